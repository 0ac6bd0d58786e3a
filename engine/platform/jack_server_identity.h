#pragma once
// Which JACK server incarnation a client of this process talks to, told without calling
// libjack. libjack keeps one view of a server for the whole process, and a client opened on a
// restarted server moves that view: a call through a client of the dead server may then read
// unmapped memory, before the dead server's shutdown notification has even arrived. The server
// listens on a socket file that each server start creates anew, so a missing or different file
// tells that the client's server is gone.
#include <sys/types.h>
#include <time.h>

namespace sorvel {

class JackServerIdentity {
public:
    // [control] Records the server that answers now (call right after a client opened on it).
    // Without a socket file where JACK 2 puts it, nothing is recorded and replaced() stays false.
    void record() noexcept;
    // [control] Forgets the record (the client was closed or dropped).
    void clear() noexcept { known_ = false; }
    // [control] True when the recorded server's socket file is gone or belongs to another start.
    bool replaced() const noexcept;

private:
    bool known_ = false;
    char path_[256] = {}; // the socket file of the server recorded
    dev_t device_ = 0;
    ino_t inode_ = 0;
    struct timespec changed_ {}; // the file's status change time: its creation, for a socket
};

} // namespace sorvel
