#pragma once
// Folders for the files a test writes: under the temporary folder the environment names
// ($TMPDIR, else /tmp), named after the process that made them, and removed with everything
// in them. Two checkouts testing on one machine, or the parallel processes of one run, never
// share a file, and a run leaves nothing behind.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

namespace sorvel::test {

// A fresh folder (sorvel_<pid>_XXXXXX), removed with its contents when the object goes: in the
// temporary folder the environment names, or in `base` (as /tmp, whose folders other users may
// enter, for a test that runs a child as another user). Only the process that made it removes
// it: a forked child that exits runs the destructors of static objects too.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern =
            (base / ("sorvel_" + std::to_string(::getpid()) + "_XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder from " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        if (::getpid() != owner_)
            return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const noexcept { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    pid_t owner_ = ::getpid();
};

// [control] One folder for the whole process, made at the first call and removed when the
// process exits normally (CTest runs each test in a process of its own, so it goes with the
// test).
inline const TempDir& process_temp_dir() {
    static const TempDir dir;
    return dir;
}

} // namespace sorvel::test
