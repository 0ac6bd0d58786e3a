#pragma once
// Files that exist only for a moment (the hidden temporaries of file replacements) and that
// their owner removes on every ordinary way out. A process can also end on a way that skips
// its owners: exit() while another thread is still writing one (an interpreter ending under a
// render on a daemon thread), or a termination signal whose action is the default one. The
// files listed here are removed on both: by an exit handler, and by a handler of SIGTERM,
// SIGHUP and SIGINT installed where the process had left the signal at its default action,
// which then ends the process as the default action would. A signal the application handles
// (Python's SIGINT, or any handler it installs later) stays its own.
//
// Threads: [any]. Listing and unlisting allocate or free and keep the termination signals off
// the calling thread for their few instructions; the removal (from the exit handler or the
// signal handler) reads the list under the same short lock and calls only unlinkat. Only the
// process that listed a file removes it: a forked child's exit leaves its parent's files alone.
// A file is listed by its folder's descriptor and its name there, so that it is removed where
// it is even when its folder was moved since it was listed.
#include <string>

namespace sorvel {

// A listed file; unlisted when it goes. Movable, not copyable.
class ListedTemporaryFile {
public:
    ListedTemporaryFile() noexcept = default;
    // [any] Lists the file `name` of the folder open as `folder` (a descriptor of the folder,
    // O_PATH will do; AT_FDCWD with an absolute name for a path). The descriptor stays the
    // caller's, and open until the file is unlisted: the removal uses it. A full list leaves the
    // file unlisted.
    ListedTemporaryFile(int folder, const std::string& name) noexcept;
    ~ListedTemporaryFile() { unlist(); }
    ListedTemporaryFile(ListedTemporaryFile&& other) noexcept;
    ListedTemporaryFile& operator=(ListedTemporaryFile&& other) noexcept;
    ListedTemporaryFile(const ListedTemporaryFile&) = delete;
    ListedTemporaryFile& operator=(const ListedTemporaryFile&) = delete;

    // [any] Takes the file off the list (its owner removed it or gave it another name).
    void unlist() noexcept;
    bool listed() const noexcept { return slot_ >= 0; }

private:
    int slot_ = -1;
};

// [any] Removes every listed file now, as the exit and signal handlers do; the list keeps its
// entries. For tests.
void remove_listed_temporary_files_for_test() noexcept;

} // namespace sorvel
