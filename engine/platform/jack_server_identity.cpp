#include "engine/platform/jack_server_identity.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sorvel {

void JackServerIdentity::record() noexcept {
    known_ = false;
    // The server this process's clients open on: the one named by JACK_DEFAULT_SERVER, else
    // "default". Its request socket is where JACK 2 on Linux puts it.
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    if (!name || !*name)
        name = "default";
    const int n = std::snprintf(path_, sizeof path_, "/dev/shm/jack_%s_%u_0", name,
                                static_cast<unsigned>(::getuid()));
    struct stat st {};
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path_ || ::stat(path_, &st) != 0)
        return;
    known_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    changed_ = st.st_ctim;
}

namespace {

// Whether nobody listens on the socket at `path` any more. Only a refusal counts: a connection
// that would wait (a paused server's full backlog) or any other failure tells nothing.
bool refuses_connections(const char* path) noexcept {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path)
        return false;
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int rc = 0;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    const bool refused = rc != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

} // namespace

bool JackServerIdentity::replaced() const noexcept {
    if (!known_)
        return false;
    struct stat st {};
    return ::stat(path_, &st) != 0 || st.st_dev != device_ || st.st_ino != inode_ ||
           st.st_ctim.tv_sec != changed_.tv_sec || st.st_ctim.tv_nsec != changed_.tv_nsec;
}

bool JackServerIdentity::gone() const noexcept {
    return replaced() || (known_ && refuses_connections(path_));
}

bool JackServerIdentity::listening() noexcept {
    JackServerIdentity server;
    server.record();
    return server.known() && !server.gone();
}

} // namespace sorvel
