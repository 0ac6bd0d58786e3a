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

// Which file a path names, whatever its spelling (links, "..", hard links, bind mounts): the
// device and inode of an existing file, or for a new name those of its folder and the name.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string new_name; // empty for an existing file
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// [control] Whether open_regular_file_unchanged could take the path, judged without opening
// anything: no NUL byte, and either an existing, writable regular file or a new name in an
// existing, writable folder (a link that leads nowhere is neither). `identity` receives which
// file that is; `error` says why not.
bool is_writable_file_target(const std::string& path, FileIdentity& identity,
                             std::string& error) noexcept;

// [control] A write-only, close-on-exec, blocking descriptor of the file that the UTF-8 path
// names, opened without changing it: an existing regular file keeps its contents (links
// followed), a missing name is created empty (never through a link) and `created` is set, so
// a caller that gives up can remove it again. -1 with `error` saying why otherwise ("not a
// regular file" for a FIFO, socket, device or directory, which are left untouched; "link leads
// nowhere"; the system's reason; "path contains a NUL byte"). Never blocks on a FIFO. The
// caller closes the result.
int open_regular_file_unchanged(const std::string& path, bool& created,
                                std::string& error) noexcept;

// [any] The identity of the file open as fd (new_name empty); false when fstat fails.
bool identify_open_file(int fd, FileIdentity& identity) noexcept;

// [control] Makes sure the file open as fd can take its first `bytes` bytes, without changing
// what it holds: their blocks are allocated (beyond its end without changing its size) where
// the filesystem can, else it must have free space or blocks of the file's own; the process's
// file-size limit must allow them too. False with `error` saying why (a full filesystem: the
// system's "No space left on device").
bool reserve_file_start(int fd, std::uint64_t bytes, std::string& error) noexcept;

} // namespace sorvel
