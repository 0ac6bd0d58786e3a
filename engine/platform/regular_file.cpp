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

} // namespace

int open_regular_file(const std::string& path, std::uint64_t& bytes, std::string& error) noexcept {
    bytes = 0;
    if (path.find('\0') != std::string::npos) {
        set_error(error, "path contains a NUL byte");
        return -1;
    }
    // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting; the type
    // check below then refuses it. For a regular file the flag changes nothing and is cleared.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        set_error(error, std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        set_error(error, "not a regular file");
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        set_error(error, std::strerror(errno));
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

} // namespace sorvel
