#pragma once
// Opening files that a path from outside names: only regular files, and never a wait. A FIFO
// would block the open (or every read) until a writer appears, a device such as /dev/zero has
// no end, and a path with a NUL byte would name only its first part.
#include <cstdint>
#include <string>

namespace sorvel {

// [control, loader] A read-only, close-on-exec, blocking descriptor of the regular file that the
// UTF-8 path names (links followed), or -1 with `error` saying why ("not a regular file" for a
// FIFO, socket, device or directory; the system's reason otherwise; "path contains a NUL byte").
// `bytes` receives the file's size at the open. Never blocks on a FIFO. The caller closes the
// result.
int open_regular_file(const std::string& path, std::uint64_t& bytes, std::string& error) noexcept;

// [control, loader] The same without the reason and size.
int open_regular_file_for_reading(const std::string& path) noexcept;

} // namespace sorvel
