#pragma once
// Whether the JACK server a client of this process talks to still runs, told without calling
// libjack. libjack keeps one view of a server for the whole process, and a client opened on a
// restarted server moves that view: a call through a client of the dead server may then read
// unmapped memory, before the dead server's shutdown notification has even arrived; libjack's
// own handling of a server that died can likewise pull the client from under a call. The
// server listens on a socket file that each server start creates anew: a missing or different
// file, or one nobody listens on any more (a killed server leaves its file behind), tells that
// the client's server is gone.
#include <sys/types.h>
#include <time.h>

namespace sorvel {

class JackServerIdentity {
public:
    // [any, the record's owner] Records the server that answers now: right before a client open (a
    // server replaced while the client opens then reads as gone), or right after it on the
    // thread that opened the client (a caller that wakes later may find another server started
    // by then). Without a socket file where JACK 2 puts it, nothing is recorded and gone() stays
    // false.
    void record() noexcept;
    // [any, the record's owner, right after a client open returned] Records the server that
    // answers now when the record taken before the open found none: a server that started while
    // the open waited for its turn, which the client is on. Without it nothing would ever tell
    // that client's server gone but a shutdown notification, which libjack does not always get
    // to send. A record found before the open is kept: a server replaced since reads as gone.
    void record_if_unknown() noexcept {
        if (!known_)
            record();
    }
    // [control] Forgets the record (the client was closed or dropped).
    void clear() noexcept { known_ = false; }
    // [any] Whether record() found a server's socket file.
    bool known() const noexcept { return known_; }
    // [any] True when the recorded server's socket file is gone or belongs to another start.
    // Cheap: no connection is tried (a killed server leaves its file behind).
    bool replaced() const noexcept;
    // [any] True when the server is replaced() or its socket refuses connections. A server that is
    // paused or too busy to take a connection is not gone. The connection tried is the one libjack
    // makes to check for a server: the server drops it as a client that never opened.
    bool gone() const noexcept;

    // [any] Whether a JACK server listens where this process's clients connect: its socket file
    // is there and takes connections. libjack's client open sets up state of its own before it
    // looks for a server (a thread, and a view of JACK's metadata store, whose files a server
    // starting meanwhile writes): a client is opened only while a server listens.
    static bool listening() noexcept;

private:
    bool known_ = false;
    char path_[256] = {}; // the socket file of the server recorded
    dev_t device_ = 0;
    ino_t inode_ = 0;
    struct timespec changed_ {}; // the file's status change time: its creation, for a socket
};

} // namespace sorvel
