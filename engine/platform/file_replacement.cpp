#include "engine/platform/file_replacement.h"

#include "engine/platform/clock.h"
#include "engine/platform/regular_file.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace sorvel {
namespace {

// How many names are tried before an open gives up on finding a free one.
constexpr int kNameAttempts = 16;

// Stores a reason without letting an allocation failure leave a noexcept function.
void set_error(std::string& error, const char* text) noexcept {
    try {
        error = text;
    } catch (...) {
    }
}

// 64 bits for a temporary's name: the kernel's generator, or the clock and process id mixed
// when it has none to give (the exclusive create still keeps two writers apart).
std::uint64_t name_bits(int attempt) noexcept {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits))
        return bits;
    bits = steady_now_ns() ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
           static_cast<std::uint64_t>(attempt);
    // splitmix64's finaliser spreads the few changing bits over the whole word.
    bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ull;
    bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBull;
    return bits ^ (bits >> 31);
}

// A path the C library made with malloc, as a string; it is freed either way. Empty with
// `error` set (errno's text) for a null one, the call's failure.
std::string take_library_path(char* path, std::string& error) {
    if (path == nullptr) {
        set_error(error, std::strerror(errno));
        return {};
    }
    std::string out;
    try {
        out = path;
    } catch (...) {
        std::free(path);
        throw;
    }
    std::free(path);
    return out;
}

// The target a write through `path` replaces: a link is followed to its file, so the link
// itself survives the rename. Empty with `error` set when the link leads nowhere.
std::string resolve_link(const std::string& path, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    return take_library_path(::realpath(path.c_str(), nullptr), error);
}

// The path as the working folder makes it now: a relative path is taken against it, so that a
// later change of that folder cannot move the file. Empty with `error` set when the working
// folder cannot be read.
std::string absolute_path(const std::string& path, std::string& error) {
    if (path.front() == '/')
        return path;
    std::string out = take_library_path(::getcwd(nullptr, 0), error);
    if (out.empty())
        return out;
    if (out.back() != '/')
        out += '/';
    return out + path;
}

std::string folder_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return path.substr(0, slash == 0 ? 1 : slash);
}

// A fresh hidden name, in the target's folder, for a temporary or a kept previous file.
std::string temporary_name(int attempt) {
    std::array<char, 40> leaf{};
    std::snprintf(leaf.data(), leaf.size(), ".sorvel-%016llx.tmp",
                  static_cast<unsigned long long>(name_bits(attempt)));
    return leaf.data();
}

// A descriptor of `folder` for the *at calls and, where the folder may be read, its flush; a
// folder the process may write and enter but not read (a drop folder) is held as O_PATH. -1
// with errno set when neither can be had.
int open_folder(const std::string& folder, bool& readable) noexcept {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    readable = fd >= 0;
    if (fd < 0 && errno == EACCES)
        fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

// Appends "<path> (<reason>)" to a list of files left behind, after a ", ".
void name_left_behind(std::string* left_behind, const std::string& path, int reason) noexcept {
    if (!left_behind)
        return;
    try {
        if (!left_behind->empty())
            *left_behind += ", ";
        *left_behind += path + " (" + std::strerror(reason) + ")";
    } catch (...) {
    }
}

} // namespace

int sticky_folder_refusal(const struct stat& folder, const struct stat& target, uid_t euid,
                          bool may_own_any_file) noexcept {
    if (!(folder.st_mode & S_ISVTX) || may_own_any_file || target.st_uid == euid ||
        folder.st_uid == euid)
        return 0;
    return EPERM;
}

bool process_may_own_any_file() noexcept {
    // CAP_FOWNER in the effective set, read from the kernel without libcap.
    struct {
        std::uint32_t version;
        int pid;
    } header{0x20080522 /* _LINUX_CAPABILITY_VERSION_3 */, 0};
    struct {
        std::uint32_t effective, permitted, inheritable;
    } data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return ::geteuid() == 0;
    constexpr int kCapFowner = 3;
    return (data[0].effective & (1u << kCapFowner)) != 0;
}

bool FileReplacement::open(const std::string& target, std::string& error) {
    abandon();
    if (target.find('\0') != std::string::npos) {
        set_error(error, "path contains a NUL byte");
        return false;
    }
    if (target.empty()) {
        set_error(error, "empty path");
        return false;
    }
    const std::string absolute = absolute_path(target, error);
    if (absolute.empty())
        return false;
    std::string resolved = resolve_link(absolute, error);
    if (resolved.empty())
        return false;

    struct stat st {};
    const bool exists = ::stat(resolved.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        set_error(error, std::strerror(errno));
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        set_error(error, "not a regular file");
        return false;
    }
    // A file its owner made read-only stays refused, as a write into it would be.
    if (exists && ::access(resolved.c_str(), W_OK) != 0) {
        set_error(error, std::strerror(errno));
        return false;
    }

    std::string folder = folder_of(resolved);
    std::string name = resolved.substr(resolved.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") {
        set_error(error, std::strerror(EISDIR));
        return false;
    }
    bool readable = true;
    const int folder_fd = open_folder(folder, readable);
    if (folder_fd < 0) {
        set_error(error, std::strerror(errno));
        return false;
    }
    // Closes the folder on every way out before the replacement owns it.
    struct FolderGuard {
        int fd;
        ~FolderGuard() {
            if (fd >= 0)
                ::close(fd);
        }
    } folder_guard{folder_fd};
    struct stat folder_st {};
    if (::fstat(folder_fd, &folder_st) != 0) {
        set_error(error, std::strerror(errno));
        return false;
    }
    // The rename over a file of another owner in a sticky folder (as /tmp) is refused: known now,
    // not after the whole job.
    if (exists) {
        if (const int refusal =
                sticky_folder_refusal(folder_st, st, ::geteuid(), process_may_own_any_file())) {
            set_error(error, std::strerror(refusal));
            return false;
        }
    }
    FileIdentity identity{exists ? st.st_dev : folder_st.st_dev,
                          exists ? st.st_ino : folder_st.st_ino, exists ? std::string() : name};
    // A set's commit may keep the target's present file under this name (keep_previous):
    // made here, where allocating is allowed.
    std::string previous = temporary_name(0);
    std::string temporary;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        temporary = temporary_name(attempt);
        // O_EXCL with O_CREAT never follows a link, not even one that leads nowhere.
        fd_ = ::openat(folder_fd, temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd_ >= 0 || errno != EEXIST)
            break;
    }
    if (fd_ < 0) {
        set_error(error, std::strerror(errno));
        return false;
    }
    // Best effort: the replacement keeps the permissions the target had.
    if (exists)
        (void)::fchmod(fd_, st.st_mode & 07777);
    // Listed before it is owned here: a process that ends meanwhile still removes it.
    ListedTemporaryFile listed(folder_fd, temporary);
    // Moves of strings do not throw: from here the replacement owns its temporary and folder.
    folder_fd_ = std::exchange(folder_guard.fd, -1);
    folder_readable_ = readable;
    folder_device_ = folder_st.st_dev;
    folder_inode_ = folder_st.st_ino;
    target_ = std::move(resolved);
    target_name_ = std::move(name);
    temporary_ = std::move(temporary);
    listed_ = std::move(listed);
    folder_ = std::move(folder);
    previous_name_ = std::move(previous);
    identity_ = std::move(identity);
    return true;
}

bool FileReplacement::write(const void* data, std::size_t size, std::string& error) noexcept {
    if (fd_ < 0) {
        set_error(error, "no replacement open");
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A regular file that takes no byte without an error has no room left.
            set_error(error, std::strerror(n < 0 ? errno : ENOSPC));
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FileReplacement::finish(std::string& error) noexcept {
    if (fd_ < 0) {
        if (!temporary_.empty())
            return true;
        set_error(error, "no replacement open");
        return false;
    }
    // Flushed first, so that neither a late write error nor a crash after the rename can
    // leave a target shorter than what was written.
    if (::fsync(fd_) != 0) {
        set_error(error, std::strerror(errno));
        abandon();
        return false;
    }
    // Closed before any rename: a close that fails still leaves the target as it was, and no
    // descriptor stays open whatever the rename does.
    if (::close(std::exchange(fd_, -1)) != 0) {
        set_error(error, std::strerror(errno));
        abandon();
        return false;
    }
    return true;
}

bool FileReplacement::commit(std::string& error) noexcept {
    if (!finish(error))
        return false;
    if (!folder_in_place(error, "while the file was written") || !rename_into_place(error)) {
        abandon();
        return false;
    }
    // A folder moved during the rename took the new file with it: not at the target path.
    if (!folder_in_place(error, "as the file was put in place")) {
        try {
            error += "; the new file is in that folder as '" + target_name_ + "'";
        } catch (...) {
        }
        abandon();
        return false;
    }
    // From here the new file is in place, and the call says so whatever the flush does.
    sync_folder();
    abandon();
    return true;
}

bool FileReplacement::folder_in_place(std::string& error, const char* when) const noexcept {
    struct stat held {};
    struct stat named {};
    if (::fstat(folder_fd_, &held) != 0) {
        set_error(error, std::strerror(errno));
        return false;
    }
    // A folder removed meanwhile has no links left, whatever took its name since.
    const bool removed = held.st_nlink == 0;
    const int named_error = ::stat(folder_.c_str(), &named) == 0 ? 0 : errno;
    if (!removed && named_error == 0 && named.st_dev == folder_device_ &&
        named.st_ino == folder_inode_)
        return true;
    try {
        if (removed) {
            error = "its folder '" + folder_ + "' was removed " + when;
        } else if (named_error != 0 && named_error != ENOENT && named_error != ENOTDIR) {
            error = "its folder '" + folder_ +
                    "' can no longer be reached: " + std::strerror(named_error);
        } else {
            const std::string now = folder_now();
            error = "its folder '" + folder_ + "' was moved" +
                    (now.empty() ? std::string() : " to '" + now + "'") + " " + when;
        }
    } catch (...) {
        set_error(error, "its folder was moved or removed");
    }
    return false;
}

std::string FileReplacement::folder_now() const {
    std::array<char, 64> link{};
    std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", folder_fd_);
    std::string out(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.data(), out.data(), out.size());
    if (n <= 0 || out[0] != '/')
        return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool FileReplacement::rename_into_place(std::string& error) noexcept {
    if (::renameat(folder_fd_, temporary_.c_str(), folder_fd_, target_name_.c_str()) != 0) {
        set_error(error, std::strerror(errno));
        return false;
    }
    temporary_.clear();
    listed_.unlist();
    in_place_ = true;
    return true;
}

bool FileReplacement::keep_previous(std::string& error) noexcept {
    struct stat st {};
    if (::fstatat(folder_fd_, target_name_.c_str(), &st, 0) != 0) {
        if (errno == ENOENT)
            return true; // a new file: nothing to keep
        set_error(error, std::strerror(errno));
        return false;
    }
    // A target that became a folder or a device meanwhile is left alone.
    if (!S_ISREG(st.st_mode)) {
        set_error(error, "not a regular file");
        return false;
    }
    if (::linkat(folder_fd_, target_name_.c_str(), folder_fd_, previous_name_.c_str(), 0) == 0) {
        previous_ = Previous::Linked;
        return true;
    }
    // The name made at open was taken since: the commit fails rather than clobber it.
    if (errno != EEXIST &&
        ::renameat(folder_fd_, target_name_.c_str(), folder_fd_, previous_name_.c_str()) == 0) {
        previous_ = Previous::MovedAside;
        return true;
    }
    set_error(error, std::strerror(errno));
    return false;
}

void FileReplacement::restore_previous() noexcept {
    int failed = 0;
    if (previous_ == Previous::None) {
        if (in_place_ && ::unlinkat(folder_fd_, target_name_.c_str(), 0) != 0)
            failed = errno;
    } else if (in_place_ || previous_ == Previous::MovedAside) {
        if (::renameat(folder_fd_, previous_name_.c_str(), folder_fd_, target_name_.c_str()) != 0)
            failed = errno;
    } else {
        // A second link: the target still has its file.
        ::unlinkat(folder_fd_, previous_name_.c_str(), 0);
    }
    // Nothing more can be done here; the log names where the previous file waits.
    if (failed != 0 && previous_ == Previous::None)
        std::fprintf(stderr, "[sorvel] could not remove the new file '%s' again: %s\n",
                     target_.c_str(), std::strerror(failed));
    else if (failed != 0)
        std::fprintf(stderr,
                     "[sorvel] could not give '%s' back its previous file, kept as '%s' in '%s': "
                     "%s\n",
                     target_.c_str(), previous_name_.c_str(), folder_.c_str(),
                     std::strerror(failed));
    previous_ = Previous::None;
    in_place_ = false;
}

void FileReplacement::drop_previous() noexcept {
    if (previous_ != Previous::None)
        ::unlinkat(folder_fd_, previous_name_.c_str(), 0);
    previous_ = Previous::None;
}

void FileReplacement::sync_folder() const noexcept {
    // The rename is an entry of the folder: until the folder reaches the device, a crash can
    // bring the old file back. Best effort: a file system that cannot sync folders (EINVAL)
    // keeps its entries in step by itself, and a folder the process may write but not read (a
    // drop folder) is held only as O_PATH, which cannot be synced; both are taken as they are.
    // Any other failure is logged.
    if (!folder_readable_)
        return;
    if (::fsync(folder_fd_) != 0 && errno != EINVAL)
        std::fprintf(stderr,
                     "[sorvel] replaced a file in '%s', but its folder was not synced: %s\n",
                     folder_.c_str(), std::strerror(errno));
}

void FileReplacement::abandon(std::string* left_behind) noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Removed in the held folder, wherever it is now: ENOENT means the file is gone.
    if (!temporary_.empty() && ::unlinkat(folder_fd_, temporary_.c_str(), 0) != 0 &&
        errno != ENOENT) {
        // Nothing more can be done here (a folder made read-only meanwhile): the log and the
        // caller name the file that stays, where its folder is now.
        const int failed = errno;
        std::string path;
        try {
            path = folder_now();
            path = (path.empty() ? folder_ : path) + "/" + temporary_;
        } catch (...) {
        }
        std::fprintf(stderr, "[sorvel] could not remove the temporary file '%s': %s\n",
                     path.c_str(), std::strerror(failed));
        name_left_behind(left_behind, path, failed);
    }
    // Unlisted before the folder goes: the list's removal uses the folder's descriptor.
    listed_.unlist();
    if (folder_fd_ >= 0)
        ::close(folder_fd_);
    folder_fd_ = -1;
    folder_readable_ = true;
    folder_device_ = 0;
    folder_inode_ = 0;
    target_name_.clear();
    temporary_.clear();
    target_.clear();
    folder_.clear();
    previous_name_.clear();
    identity_ = FileIdentity{};
    previous_ = Previous::None;
    in_place_ = false;
}

bool FileReplacementSet::open(const std::vector<std::string>& targets, std::size_t& failed,
                              std::string& error, std::size_t* same_as) {
    abandon();
    if (same_as)
        *same_as = kNone;
    try {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (!files_.emplace_back().open(targets[i], error)) {
                failed = i;
                abandon();
                return false;
            }
            // Two targets that are one file by any path: one would lose the other's contents.
            for (std::size_t k = 0; k < i; ++k) {
                if (files_[k].identity_ != files_[i].identity_)
                    continue;
                failed = i;
                if (same_as)
                    *same_as = k;
                set_error(error, "the same file as another target");
                abandon();
                return false;
            }
        }
    } catch (...) {
        abandon();
        throw;
    }
    return true;
}

bool FileReplacementSet::commit(std::size_t& failed, std::string& error,
                                std::string* left_behind) noexcept {
    const std::size_t n = files_.size();
    // Undoes whatever the steps below did, last file first.
    const auto fail = [&](std::size_t at) {
        failed = at;
        for (std::size_t i = n; i-- > 0;)
            files_[i].restore_previous();
        abandon(left_behind);
        return false;
    };
    for (std::size_t i = 0; i < n; ++i)
        if (!files_[i].finish(error))
            return fail(i);
    // One rename is all or nothing by itself.
    if (n == 1) {
        if (!files_[0].commit(error))
            return fail(0);
        abandon();
        return true;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!files_[i].folder_in_place(error, "while the file was written"))
            return fail(i);
    for (std::size_t i = 0; i < n; ++i)
        if (!files_[i].keep_previous(error))
            return fail(i);
    for (std::size_t i = 0; i < n; ++i)
        if (!files_[i].rename_into_place(error))
            return fail(i);
    // A folder moved during the renames took its new file with it: every target is given back
    // what it held, in its folder wherever that is.
    for (std::size_t i = 0; i < n; ++i)
        if (!files_[i].folder_in_place(error, "as the files were put in place"))
            return fail(i);
    for (std::size_t i = 0; i < n; ++i)
        files_[i].drop_previous();
    // Every folder a file was renamed in, each once: a target reached through a link may sit
    // in another folder than the name that was given.
    for (std::size_t i = 0; i < n; ++i) {
        bool synced = false;
        for (std::size_t k = 0; k < i && !synced; ++k)
            synced = files_[k].folder_device_ == files_[i].folder_device_ &&
                     files_[k].folder_inode_ == files_[i].folder_inode_;
        if (!synced)
            files_[i].sync_folder();
    }
    abandon();
    return true;
}

void FileReplacementSet::abandon(std::string* left_behind) noexcept {
    for (FileReplacement& file : files_)
        file.abandon(left_behind);
    files_.clear();
}

} // namespace sorvel
