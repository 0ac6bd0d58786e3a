#pragma once
// Writing a file whole or not at all. The new contents go to a temporary file of their own
// beside the target, which replaces the target in one rename only after every byte was
// written, flushed to the device and closed; the folder is flushed after the rename where it
// can be. Until the rename the target keeps its old contents byte for byte, whatever fails (a
// full disk, a file-size limit, an exception, a crash); a replacement that is not committed
// removes its temporary.
#include <cstddef>
#include <string>

namespace sorvel {

class FileReplacement {
public:
    FileReplacement() = default;
    // Abandons an open replacement (see abandon).
    ~FileReplacement() { abandon(); }
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // [control, writer] Creates the temporary for the UTF-8 target path, write-only and
    // close-on-exec: a new name in the target's folder, created exclusively and never through
    // a link. A target that is a link is followed, so the link stays and its file is replaced.
    // Refuses (false, `error` saying why, nothing created) a path with a NUL byte, a target
    // that exists and is not a regular file ("not a regular file"), or a folder that takes no
    // new file. The temporary has the existing target's permission bits, or 0666 less the
    // umask for a new one. Allocates; throws only std::bad_alloc, before anything is created.
    bool open(const std::string& target, std::string& error);

    // [control, writer] The temporary's descriptor while open, else -1. Stays owned here.
    int fd() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }

    // [control, writer] Writes all `size` bytes at the current position, retrying short and
    // interrupted writes; false on the first failure (the replacement stays open for abandon).
    bool write(const void* data, std::size_t size) noexcept;

    // [control, writer] Flushes the temporary to the device, closes it, renames it over the
    // target and flushes the folder, so that a crash after a true result keeps the new file.
    // False, with `error` set and the temporary removed, when a step up to the rename fails;
    // the target is then as it was. True once the rename is done: the folder's flush is best
    // effort (a folder that cannot be opened for reading or synced is left as it is, and a
    // failure other than those is logged to stderr). Nothing is left open either way.
    bool commit(std::string& error) noexcept;

    // [control, writer] Closes and removes the temporary; the target is untouched. Nothing
    // when not open.
    void abandon() noexcept;

private:
    // [control, writer] Flushes folder_ after a rename; never fails the commit.
    void sync_folder() const noexcept;

    int fd_ = -1;
    std::string target_;
    std::string temporary_;
    std::string folder_; // of the target, where the rename happens
};

} // namespace sorvel
