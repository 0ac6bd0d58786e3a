#include "engine/platform/regular_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

int open_regular_file_unchanged(const std::string& path, bool& created,
                                std::string& error) noexcept {
    created = false;
    if (has_nul(path, error))
        return -1;
    // Two tries, for a file removed between them; a name that is a link is never created
    // through, so `created` always means this call made the file the path names.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(
            path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) {
            set_error(error, std::strerror(errno));
            return -1;
        }
        struct stat st {};
        const int existing = open_without_waiting(path, O_WRONLY, st, error);
        if (existing >= 0) {
            if (make_blocking(existing, error))
                return existing;
            ::close(existing);
            return -1;
        }
        // Gone again since the exclusive open, or a link to a missing file.
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0)
                set_error(error, "link leads nowhere");
            return -1;
        }
    }
    return -1;
}

bool identify_open_file(int fd, FileIdentity& identity) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.new_name.clear();
    return true;
}

bool reserve_file_start(int fd, std::uint64_t bytes, std::string& error) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < bytes) {
        set_error(error, std::strerror(EFBIG));
        return false;
    }
    int rc = 0;
    do {
        // Keeps the size: blocks allocated beyond the end change nothing the file holds.
        rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        set_error(error, std::strerror(errno));
        return false;
    }
    // A filesystem that cannot allocate ahead: the file's own blocks, once it is emptied, or
    // free space (the superuser may use the reserved blocks too) must take the bytes.
    struct stat st {};
    struct statvfs fs {};
    if (::fstat(fd, &st) == 0 && st.st_blocks > 0)
        return true;
    if (::fstatvfs(fd, &fs) != 0) {
        set_error(error, std::strerror(errno));
        return false;
    }
    const std::uint64_t blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    if (blocks * fs.f_frsize >= bytes)
        return true;
    set_error(error, std::strerror(ENOSPC));
    return false;
}

bool is_writable_file_target(const std::string& path, FileIdentity& identity,
                             std::string& error) noexcept {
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
        identity = FileIdentity{st.st_dev, st.st_ino, {}};
        return true;
    }
    if (errno != ENOENT) {
        set_error(error, std::strerror(errno));
        return false;
    }
    if (::lstat(path.c_str(), &st) == 0) {
        set_error(error, "link leads nowhere");
        return false;
    }
    // A new name: its folder must exist and take a new entry.
    std::string folder;
    std::string name;
    try {
        const std::string::size_type slash = path.rfind('/');
        folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
        name = slash == std::string::npos ? path : path.substr(slash + 1);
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
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.new_name = std::move(name);
    return true;
}

} // namespace sorvel
