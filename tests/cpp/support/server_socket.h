#pragma once
// A socket where a JACK server listens, for tests of what the engine tells from a server's socket
// alone: one that takes connections and drops each at once, as a server that listens but serves
// no client; and, standing in at the place of a running server's socket, a server started anew
// under the same name (the running server's socket file is kept aside meanwhile and put back).
#include <string>
#include <thread>

#include <atomic>

namespace sorvel::test {

// The socket file a JACK server named `name` listens on for this user (where JACK 2 puts it).
std::string jack_server_socket_path(const std::string& name);

class ListeningSocket {
public:
    // [control] Listens at `path`; a file already there (a running server's socket) is kept aside
    // for the object's life.
    explicit ListeningSocket(std::string path);
    // Puts a file kept aside back.
    ~ListeningSocket();
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    // [control] Whether the socket listens.
    bool listening() const noexcept { return listening_; }

private:
    std::string path_;
    std::string aside_; // where a file found at path_ waits, or empty
    int fd_ = -1;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::thread dropper_; // last: started once the members it uses exist
};

} // namespace sorvel::test
