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

// [control, writer] A write-only, close-on-exec, blocking descriptor of the file that the UTF-8
// path names (links followed): an existing regular file is emptied, a missing one is created
// (mode 0666 less the umask). -1 with `error` saying why otherwise ("not a regular file" for a
// FIFO, socket, device or directory, which are left untouched; the system's reason; "path
// contains a NUL byte"). Never blocks on a FIFO. The caller closes the result.
int open_regular_file_for_writing(const std::string& path, std::string& error) noexcept;

// [control] Whether open_regular_file_for_writing could take the path, judged without opening
// anything: no NUL byte, and either an existing, writable regular file or a new name in an
// existing, writable folder. `error` says why not.
bool is_writable_file_target(const std::string& path, std::string& error) noexcept;

} // namespace sorvel
