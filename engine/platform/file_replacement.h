#pragma once
// Writing files whole or not at all. The new contents go to a temporary file of their own
// beside the target, which replaces the target in one rename only after every byte was
// written, flushed to the device and closed; the folder is flushed after the rename where it
// can be. Until the rename the target keeps its old contents byte for byte, whatever fails (a
// full disk, a file-size limit, an exception, a crash); a replacement that is not committed
// removes its temporary. FileReplacementSet does the same for several files at once: none of
// them replaces its target unless all do.
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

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
    // Refuses (false, `error` saying why, nothing created) an empty path, a path with a NUL
    // byte, a target that exists and is not a regular file ("not a regular file") or may not
    // be written, or a folder that takes no new file (the system's reason: a folder that does
    // not exist gives "No such file or directory"). The temporary has the existing target's
    // permission bits, or 0666 less the umask for a new one. Allocates; throws only
    // std::bad_alloc, before anything is created.
    bool open(const std::string& target, std::string& error);

    // [control, writer] The temporary's descriptor while open, else -1. Stays owned here.
    int fd() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }

    // [control, writer] Writes all `size` bytes at the current position, retrying short and
    // interrupted writes; false on the first failure, `error` saying why (the replacement
    // stays open for abandon).
    bool write(const void* data, std::size_t size, std::string& error) noexcept;

    // [control, writer] Flushes the temporary to the device and closes it; it then waits
    // beside the target, whole, for the rename of commit or of a set's commit. False, with
    // `error` set and the temporary removed, when the flush or the close fails. True at once
    // for a replacement already finished.
    bool finish(std::string& error) noexcept;

    // [control, writer] Finishes the temporary, renames it over the target and flushes the
    // folder, so that a crash after a true result keeps the new file. False, with `error` set
    // and the temporary removed, when a step up to the rename fails; the target is then as it
    // was. True once the rename is done: the folder's flush is best effort (a folder that
    // cannot be opened for reading or synced is left as it is, and a failure other than those
    // is logged to stderr). Nothing is left open either way.
    bool commit(std::string& error) noexcept;

    // [control, writer] Closes and removes the temporary; the target is untouched. Nothing
    // when not open.
    void abandon() noexcept;

private:
    friend class FileReplacementSet;

    // What the target held before a set's commit, kept until every file of the set is in
    // place: nothing (a new file), a second link to its file, or its file moved aside.
    enum class Previous { None, Linked, MovedAside };

    // [control, writer, finished] Keeps the target's present file under a new name beside it.
    bool keep_previous(std::string& error) noexcept;
    // [control, writer, finished] The rename over the target.
    bool rename_into_place(std::string& error) noexcept;
    // [control, writer] Gives the target back what keep_previous kept, whether or not the
    // rename was done.
    void restore_previous() noexcept;
    // [control, writer, in place] Removes what keep_previous kept.
    void drop_previous() noexcept;
    // [control, writer] Flushes folder_ after a rename; never fails the commit.
    void sync_folder() const noexcept;

    int fd_ = -1;
    std::string target_;
    std::string temporary_;
    std::string folder_; // of the target, where the rename happens
    std::string previous_name_;
    Previous previous_ = Previous::None;
    bool in_place_ = false;
};

// The files of one job, put in place together. Each file is written and finished beside its
// target on its own; once every one is finished, commit renames them over their targets one
// after another. A rename replaces one file atomically, never several, so before the first
// rename every existing target keeps its present file under a second name beside it (a hard
// link; on a file system without hard links, the file itself moved aside for the moment): a
// rename that fails part-way then gives each target back what it held (the previous file
// renamed back, a new file removed again), and the set fails as a whole. Once every rename is
// done the kept files are removed and the folders flushed. A crash in the middle of a commit
// can leave a kept file beside its target under a temporary's name, never a target without a
// whole file (on a file system without hard links, one whose file waits under that name).
class FileReplacementSet {
public:
    FileReplacementSet() = default;
    // Abandons every replacement not yet committed.
    ~FileReplacementSet() { abandon(); }
    FileReplacementSet(const FileReplacementSet&) = delete;
    FileReplacementSet& operator=(const FileReplacementSet&) = delete;

    // [control, writer] Opens a replacement of every target, in order (FileReplacement::open).
    // False when one is refused: `failed` is its index, `error` says why, and nothing of the
    // set is left. Allocates; throws only std::bad_alloc, leaving nothing created.
    bool open(const std::vector<std::string>& targets, std::size_t& failed, std::string& error);

    // [control, writer]
    std::size_t size() const noexcept { return files_.size(); }
    FileReplacement& operator[](std::size_t i) noexcept { return files_[i]; }

    // [control, writer] Finishes the replacements still open, then puts every one in place as
    // above. True once every rename is done (folder flushes as in FileReplacement::commit).
    // False, with `failed` the index of the file whose step failed and `error` why: every
    // target then holds what it held before, and nothing of the set is left.
    bool commit(std::size_t& failed, std::string& error) noexcept;

    // [control, writer] Abandons every replacement; the targets are untouched.
    void abandon() noexcept;

private:
    std::deque<FileReplacement> files_;
};

} // namespace sorvel
