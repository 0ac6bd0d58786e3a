#pragma once
// Probes of the current process.
#include <cstdint>

namespace sorvel {

// [any] The resident set of this process in bytes (resident pages from /proc/self/statm times
// the page size); 0 when it cannot be read. Makes system calls; not for the audio path.
std::uint64_t process_rss_bytes() noexcept;

} // namespace sorvel
