/*
 * Reads a whole regular file into a string while holding it to a byte limit. The size found on
 * opening picks the first buffer, but the read loop decides the outcome. The descriptor is closed
 * on every outcome once opened, and out is left empty unless the result is Ok.
 */
#include "engine/sfz/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel::sfz {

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
                // Always larger than held, so read never gets a zero count and a return of 0 means
                // end of file. With 100 bytes held and a limit of 1000, the buffer grows to 1001.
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
