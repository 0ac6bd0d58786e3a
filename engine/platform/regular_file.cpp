#include "engine/platform/regular_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel {
namespace {

// Stores a reason without letting an allocation failure leave a noexcept function.
void set_error(std::string& error, const char* text) noexcept {
    try {
        error = text;
    } catch (...) {
    }
}

bool has_nul(const std::string& path, std::string& error) noexcept {
    if (path.find('\0') == std::string::npos)
        return false;
    set_error(error, "path contains a NUL byte");
    return true;
}

// Clears O_NONBLOCK, which only kept the open from waiting on a FIFO.
bool make_blocking(int fd, std::string& error) noexcept {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        return true;
    set_error(error, std::strerror(errno));
    return false;
}

// The shared first steps of both opens: the path is refused with a NUL byte; the descriptor
// is opened with O_NONBLOCK, so that a FIFO never makes the open wait (reading: no writer yet;
// writing: a FIFO without a reader fails with ENXIO), and is kept only for a regular file.
// `st` receives the file's status. The descriptor stays non-blocking.
int open_without_waiting(const std::string& path, int flags, struct stat& st,
                         std::string& error) noexcept {
    if (has_nul(path, error))
        return -1;
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) {
        set_error(error, errno == ENXIO ? "not a regular file" : std::strerror(errno));
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        set_error(error, "not a regular file");
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int open_regular_file(const std::string& path, std::uint64_t& bytes, std::string& error) noexcept {
    bytes = 0;
    struct stat st {};
    const int fd = open_without_waiting(path, O_RDONLY, st, error);
    if (fd < 0)
        return -1;
    if (!make_blocking(fd, error)) {
        ::close(fd);
        return -1;
    }
    bytes = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

int open_regular_file_for_reading(const std::string& path) noexcept {
    std::uint64_t bytes = 0;
    std::string error;
    return open_regular_file(path, bytes, error);
}

int open_regular_file_for_writing(const std::string& path, std::string& error) noexcept {
    // No O_TRUNC: the type is checked first, so nothing but a regular file is ever emptied.
    struct stat st {};
    const int fd = open_without_waiting(path, O_WRONLY | O_CREAT, st, error);
    if (fd < 0)
        return -1;
    if (::ftruncate(fd, 0) != 0) {
        set_error(error, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    if (!make_blocking(fd, error)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool is_writable_file_target(const std::string& path, std::string& error) noexcept {
    if (has_nul(path, error))
        return false;
    if (path.empty()) {
        set_error(error, "empty path");
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            set_error(error, "not a regular file");
            return false;
        }
        if (::access(path.c_str(), W_OK) != 0) {
            set_error(error, std::strerror(errno));
            return false;
        }
        return true;
    }
    if (errno != ENOENT) {
        set_error(error, std::strerror(errno));
        return false;
    }
    // A new name: its folder must exist and take a new entry.
    std::string folder;
    try {
        const std::string::size_type slash = path.rfind('/');
        folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    } catch (...) {
        set_error(error, "out of memory");
        return false;
    }
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        set_error(error, "folder does not exist");
        return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        set_error(error, std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace sorvel
