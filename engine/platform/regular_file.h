#pragma once
// Opening files that a path from outside names: only regular files, and never a wait. A FIFO
// would block the open (or every read) until a writer appears, a device such as /dev/zero has
// no end, and a path with a NUL byte would name only its first part.
#include <string>

namespace sorvel {

// [control] or [loader] A read-only, close-on-exec descriptor of the regular file that the
// UTF-8 path names (links followed), or -1: for a path containing a NUL byte, a missing file,
// a FIFO, socket, device or directory. Never blocks on a FIFO. The caller closes the result.
int open_regular_file_for_reading(const std::string& path) noexcept;

} // namespace sorvel
