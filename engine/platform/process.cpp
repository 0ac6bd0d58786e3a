#include "engine/platform/process.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace sorvel {

std::uint64_t process_rss_bytes() noexcept {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // "size resident shared text lib data dt", in pages; one short read holds it all.
    char text[256];
    ssize_t got;
    do
        got = ::read(fd, text, sizeof text - 1);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    char* end = nullptr;
    std::strtoull(text, &end, 10); // total program size
    if (end == text)
        return 0;
    const char* resident_start = end;
    const unsigned long long resident = std::strtoull(resident_start, &end, 10);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (end == resident_start || page <= 0)
        return 0;
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

} // namespace sorvel
