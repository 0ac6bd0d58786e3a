#include "engine/platform/file_replacement.h"

#include "engine/platform/clock.h"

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

// The target a write through `path` replaces: a link is followed to its file, so the link
// itself survives the rename. Empty with `error` set when the link leads nowhere.
std::string resolve_link(const std::string& path, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        set_error(error, std::strerror(errno));
        return {};
    }
    std::string out;
    try {
        out = resolved;
    } catch (...) {
        std::free(resolved);
        throw;
    }
    std::free(resolved);
    return out;
}

std::string folder_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return path.substr(0, slash == 0 ? 1 : slash);
}

// A fresh hidden name in `folder` for a temporary or a kept previous file.
std::string temporary_name(const std::string& folder, int attempt) {
    std::array<char, 40> leaf{};
    std::snprintf(leaf.data(), leaf.size(), "/.sorvel-%016llx.tmp",
                  static_cast<unsigned long long>(name_bits(attempt)));
    return folder + leaf.data();
}

} // namespace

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
    std::string resolved = resolve_link(target, error);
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
    // A set's commit may keep the target's present file under this name (keep_previous):
    // made here, where allocating is allowed.
    std::string previous = temporary_name(folder, 0);
    std::string name;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        name = temporary_name(folder, attempt);
        // O_EXCL with O_CREAT never follows a link, not even one that leads nowhere.
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                     0666);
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
    // Moves of strings do not throw: from here the replacement owns its temporary.
    target_ = std::move(resolved);
    temporary_ = std::move(name);
    folder_ = std::move(folder);
    previous_name_ = std::move(previous);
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
    if (!rename_into_place(error)) {
        abandon();
        return false;
    }
    // From here the new file is in place, and the call says so whatever the folder does.
    sync_folder();
    abandon();
    return true;
}

bool FileReplacement::rename_into_place(std::string& error) noexcept {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        set_error(error, std::strerror(errno));
        return false;
    }
    temporary_.clear();
    in_place_ = true;
    return true;
}

bool FileReplacement::keep_previous(std::string& error) noexcept {
    struct stat st {};
    if (::stat(target_.c_str(), &st) != 0) {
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
    if (::link(target_.c_str(), previous_name_.c_str()) == 0) {
        previous_ = Previous::Linked;
        return true;
    }
    // The name made at open was taken since: the commit fails rather than clobber it.
    if (errno != EEXIST && ::rename(target_.c_str(), previous_name_.c_str()) == 0) {
        previous_ = Previous::MovedAside;
        return true;
    }
    set_error(error, std::strerror(errno));
    return false;
}

void FileReplacement::restore_previous() noexcept {
    int failed = 0;
    if (previous_ == Previous::None) {
        if (in_place_ && ::unlink(target_.c_str()) != 0)
            failed = errno;
    } else if (in_place_ || previous_ == Previous::MovedAside) {
        if (::rename(previous_name_.c_str(), target_.c_str()) != 0)
            failed = errno;
    } else {
        ::unlink(previous_name_.c_str()); // a second link: the target still has its file
    }
    // Nothing more can be done here; the log names where the previous file waits.
    if (failed != 0 && previous_ == Previous::None)
        std::fprintf(stderr, "[sorvel] could not remove the new file '%s' again: %s\n",
                     target_.c_str(), std::strerror(failed));
    else if (failed != 0)
        std::fprintf(stderr,
                     "[sorvel] could not give '%s' back its previous file, kept as '%s': %s\n",
                     target_.c_str(), previous_name_.c_str(), std::strerror(failed));
    previous_ = Previous::None;
    in_place_ = false;
}

void FileReplacement::drop_previous() noexcept {
    if (previous_ != Previous::None)
        ::unlink(previous_name_.c_str());
    previous_ = Previous::None;
}

void FileReplacement::sync_folder() const noexcept {
    // The rename is an entry of the folder: until the folder reaches the device, a crash can
    // bring the old file back. Best effort: a file system that cannot sync folders (EINVAL)
    // keeps its entries in step by itself, and a folder the process may write but not read (a
    // drop folder) cannot be opened to sync it; both are taken as they are. Any other failure
    // is logged.
    const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        if (errno != EACCES)
            std::fprintf(stderr,
                         "[sorvel] replaced a file in '%s', but could not open the folder: %s\n",
                         folder_.c_str(), std::strerror(errno));
        return;
    }
    if (::fsync(folder) != 0 && errno != EINVAL)
        std::fprintf(stderr,
                     "[sorvel] replaced a file in '%s', but its folder was not synced: %s\n",
                     folder_.c_str(), std::strerror(errno));
    ::close(folder);
}

void FileReplacement::abandon() noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
    temporary_.clear();
    target_.clear();
    folder_.clear();
    previous_name_.clear();
    previous_ = Previous::None;
    in_place_ = false;
}

bool FileReplacementSet::open(const std::vector<std::string>& targets, std::size_t& failed,
                              std::string& error) {
    abandon();
    try {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (!files_.emplace_back().open(targets[i], error)) {
                failed = i;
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

bool FileReplacementSet::commit(std::size_t& failed, std::string& error) noexcept {
    const std::size_t n = files_.size();
    // Undoes whatever the steps below did, last file first.
    const auto fail = [&](std::size_t at) {
        failed = at;
        for (std::size_t i = n; i-- > 0;)
            files_[i].restore_previous();
        abandon();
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
        if (!files_[i].keep_previous(error))
            return fail(i);
    for (std::size_t i = 0; i < n; ++i)
        if (!files_[i].rename_into_place(error))
            return fail(i);
    for (std::size_t i = 0; i < n; ++i) {
        files_[i].drop_previous();
        if (i == 0 || files_[i].folder_ != files_[i - 1].folder_)
            files_[i].sync_folder();
    }
    abandon();
    return true;
}

void FileReplacementSet::abandon() noexcept {
    files_.clear();
}

} // namespace sorvel
