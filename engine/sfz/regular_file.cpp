#include "engine/sfz/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel::sfz {

int open_regular_file(const std::string& path, std::uint64_t& bytes, std::string& error) noexcept {
    bytes = 0;
    try {
        // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting; the
        // type check below then refuses it. For a regular file the flag changes nothing.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            error = std::strerror(errno);
            return -1;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            error = "not a regular file";
            ::close(fd);
            return -1;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        bytes = static_cast<std::uint64_t>(st.st_size);
        return fd;
    } catch (...) { // the error text could not be stored
        return -1;
    }
}

TextRead read_regular_file(const std::string& path, std::uint64_t max_bytes, std::string& out,
                           std::string& error) {
    out.clear();
    std::uint64_t bytes = 0;
    const int fd = open_regular_file(path, bytes, error);
    if (fd < 0)
        return TextRead::Failed;
    TextRead result = TextRead::Ok;
    if (bytes > max_bytes) {
        result = TextRead::TooLarge;
    } else {
        // The size is a hint: a file that grows meanwhile is read up to one byte past the
        // limit, which is enough to refuse it.
        out.resize(static_cast<std::size_t>(bytes));
        std::size_t held = 0;
        for (;;) {
            if (held == out.size()) {
                if (held > max_bytes) {
                    result = TextRead::TooLarge;
                    break;
                }
                out.resize(static_cast<std::size_t>(
                    std::min<std::uint64_t>(max_bytes + 1, std::uint64_t{held} * 2 + 4096)));
            }
            const ssize_t got = ::read(fd, out.data() + held, out.size() - held);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                error = std::strerror(errno);
                result = TextRead::Failed;
                break;
            }
            if (got == 0)
                break;
            held += static_cast<std::size_t>(got);
        }
        out.resize(held);
    }
    ::close(fd);
    if (result != TextRead::Ok)
        out.clear();
    return result;
}

} // namespace sorvel::sfz
