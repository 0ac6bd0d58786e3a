/*
 * Puts a bare listening socket at a JACK server's path, with a thread that accepts and closes each
 * connection until the destructor ends it and clears the path.
 */
#include "tests/cpp/support/server_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace sorvel::test {

// For the name "a" and user id 1000 this gives /dev/shm/jack_a_1000_0.
std::string jack_server_socket_path(const std::string& name) {
    return "/dev/shm/jack_" + name + "_" + std::to_string(::getuid()) + "_0";
}

ListeningSocket::ListeningSocket(std::string path) : path_(std::move(path)) {
    // bind fails on a path that exists, so a file found there has to move first.
    if (::access(path_.c_str(), F_OK) == 0) {
        aside_ = path_ + ".aside";
        if (std::rename(path_.c_str(), aside_.c_str()) != 0)
            return;
    }
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0)
        return;
    listening_ = true;
    dropper_ = std::thread([this] {
        while (!stop_.load(std::memory_order_relaxed)) { // relaxed: a flag only
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client >= 0)
                ::close(client);
        }
    });
}

ListeningSocket::~ListeningSocket() {
    // Set before the shutdown, so that the loop finds it true once accept returns.
    stop_.store(true, std::memory_order_relaxed);
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR); // ends the accept
    if (dropper_.joinable())
        dropper_.join();
    // Closed only after the join, because until then the thread may still pass fd_ to accept.
    if (fd_ >= 0)
        ::close(fd_);
    ::unlink(path_.c_str());
    if (!aside_.empty())
        std::rename(aside_.c_str(), path_.c_str());
}

} // namespace sorvel::test
