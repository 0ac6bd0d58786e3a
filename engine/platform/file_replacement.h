#pragma once
// Writing files whole or not at all. The new contents go to a temporary file of their own
// beside the target, which replaces the target in one rename only after every byte was
// written, flushed to the device and closed; the folder is flushed after the rename where it
// can be. Until the rename the target keeps its old contents byte for byte, whatever fails (a
// full disk, a file-size limit, an exception, a crash); a replacement that is not committed
// removes its temporary, and a process that ends before it (exit, a termination signal) does
// too (temporary_files.h). FileReplacementSet does the same for several files at once: none
// of them replaces its target unless all do, and two of them are never one file.
//
// The target's folder is held open from the open to the end: the temporary is made, renamed
// and removed relative to that folder, never through its path again. A folder that the target
// path no longer names at the commit (moved, renamed or removed meanwhile, or a folder above
// it) fails the commit with that cause, and the temporary is removed where the folder now is;
// a commit never reports a file put in place that is not at the target path.
#include "engine/platform/regular_file.h"
#include "engine/platform/temporary_files.h"

#include <cstddef>
#include <deque>
#include <string>
#include <sys/stat.h>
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
    // a link, and listed for removal should the process end before this object does
    // (temporary_files.h). A relative path is taken against the working folder now; a target
    // that is a link is followed, so the link stays and its file is replaced. Refuses (false,
    // `error` saying why, nothing created) an empty path, a path with a NUL byte, a target
    // that exists and is not a regular file ("not a regular file") or may not be written or
    // replaced (a file of another owner in a sticky folder: "Operation not permitted"), or a
    // folder that takes no new file (the system's reason: a folder that does not exist gives
    // "No such file or directory"). Holds a descriptor of the target's folder until the
    // replacement ends. The temporary has the existing target's permission bits,
    // or 0666 less the umask for a new one. Allocates; throws only std::bad_alloc, before
    // anything is created.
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
    // was. False as well when the target path no longer leads to the held folder, before the
    // rename (the error says where the folder went) or, should it move during the rename,
    // after it (the error says the new file is in that folder, under the target's name). True
    // once the rename is done in the folder the target path names: the folder's flush is best
    // effort (a folder that
    // cannot be opened for reading or synced is left as it is, and a failure other than those
    // is logged to stderr). Nothing is left open either way.
    bool commit(std::string& error) noexcept;

    // [control, writer] Closes and removes the temporary, in its folder wherever that folder
    // is now; the target is untouched. Nothing when not open. A temporary that cannot be
    // removed (its folder made read-only meanwhile) is logged and, when `left_behind` is
    // given, appended to it as "<path> (<reason>)" with the path the folder has now, after a
    // ", " when it holds one already. Lets the folder go.
    void abandon(std::string* left_behind = nullptr) noexcept;

    // [control, writer, open] Which file the target is (the link's file for a link).
    const FileIdentity& identity() const noexcept { return identity_; }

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
    // [control, writer] Flushes the folder after a rename; never fails the commit.
    void sync_folder() const noexcept;
    // [control, writer, open] Whether the target path still leads to the held folder; false
    // with `error` saying where the folder went (`when` ends the text: "while the file was
    // written", say).
    bool folder_in_place(std::string& error, const char* when) const noexcept;
    // [control, writer, open] The path the held folder has now, as the kernel names it (empty
    // when it cannot say).
    std::string folder_now() const;

    int fd_ = -1;
    int folder_fd_ = -1;          // the target's folder, held from open to abandon
    bool folder_readable_ = true; // else held as O_PATH (a drop folder): it cannot be synced
    std::string target_;          // the target's path, for messages
    std::string target_name_;     // its name in the folder
    std::string temporary_;       // the temporary's name in the folder, while it exists
    ListedTemporaryFile listed_;  // temporary_, while it exists under its own name
    FileIdentity identity_;
    std::string folder_; // the folder's path at the open
    dev_t folder_device_ = 0;
    ino_t folder_inode_ = 0;
    std::string previous_name_; // in the folder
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
    // set is left. A target that is the same file as an earlier one by any path (a link to
    // it, a hard link, another spelling of its folder) is refused too: *same_as, when given,
    // is then the earlier one's index (kNone otherwise). Allocates; throws only
    // std::bad_alloc, leaving nothing created.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    bool open(const std::vector<std::string>& targets, std::size_t& failed, std::string& error,
              std::size_t* same_as = nullptr);

    // [control, writer]
    std::size_t size() const noexcept { return files_.size(); }
    FileReplacement& operator[](std::size_t i) noexcept { return files_[i]; }

    // [control, writer] Finishes the replacements still open, then puts every one in place as
    // above. True once every rename is done (folder flushes as in FileReplacement::commit).
    // False, with `failed` the index of the file whose step failed and `error` why: every
    // target then holds what it held before, and nothing of the set is left but temporaries
    // that could not be removed (named in *left_behind as abandon names them). The folders
    // are flushed once each, a target's that a link leads into another folder included.
    bool commit(std::size_t& failed, std::string& error,
                std::string* left_behind = nullptr) noexcept;

    // [control, writer] Abandons every replacement; the targets are untouched. Temporaries
    // that cannot be removed are named in *left_behind (FileReplacement::abandon).
    void abandon(std::string* left_behind = nullptr) noexcept;

private:
    std::deque<FileReplacement> files_;
};

// [any] Whether a rename over (or removal of) the existing file `target` in `folder` is refused
// for the folder's sticky bit, as the kernel decides it: EPERM when the folder is sticky and
// the process owns neither the file nor the folder and may not act as any file's owner
// (CAP_FOWNER); 0 otherwise.
int sticky_folder_refusal(const struct stat& folder, const struct stat& target, uid_t euid,
                          bool may_own_any_file) noexcept;

// [any] Whether the process has CAP_FOWNER in its effective set (root normally has).
bool process_may_own_any_file() noexcept;

} // namespace sorvel
