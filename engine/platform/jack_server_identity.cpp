#include "engine/platform/jack_server_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

bool JackServerIdentity::replaced() const noexcept {
    if (!known_)
        return false;
    struct stat st {};
    return ::stat(path_, &st) != 0 || st.st_dev != device_ || st.st_ino != inode_ ||
           st.st_ctim.tv_sec != changed_.tv_sec || st.st_ctim.tv_nsec != changed_.tv_nsec;
}

} // namespace sorvel
