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
    std::string name;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::array<char, 40> leaf{};
        std::snprintf(leaf.data(), leaf.size(), "/.sorvel-%016llx.tmp",
                      static_cast<unsigned long long>(name_bits(attempt)));
        name = folder + leaf.data();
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
    return true;
}

bool FileReplacement::write(const void* data, std::size_t size) noexcept {
    if (fd_ < 0)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FileReplacement::commit(std::string& error) noexcept {
    if (fd_ < 0) {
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
    // Closed before the rename: a close that fails still leaves the target as it was, and no
    // descriptor stays open whatever the rename does.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        set_error(error, std::strerror(errno));
        abandon();
        return false;
    }
    temporary_.clear();
    target_.clear();
    // From here the new file is in place, and the call says so whatever the folder does.
    sync_folder();
    folder_.clear();
    return true;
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
}

} // namespace sorvel
