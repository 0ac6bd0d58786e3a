// Files written whole or not at all: the render writers under a file-size limit (a full disk
// behaves the same) keep an existing target byte for byte and leave no temporary or partial new
// file; a FileReplacement replaces a file through a link, keeps its permission bits, refuses a
// folder and a link that leads nowhere, removes its temporary when not committed, leaves no
// descriptor open when the rename fails, and reports a replacement in a folder it may write but
// not read (a drop folder) as done.
#include "engine/files/render_writers.h"
#include "engine/platform/file_replacement.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/child_process.h"
#include "tests/cpp/support/file_size_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

using Listing = std::map<std::string, std::vector<char>>;

// A fresh folder of the test's own, removed with everything in it.
class PrivateFolder {
public:
    PrivateFolder() {
        std::string pattern = ::testing::TempDir() + "file_replacement_XXXXXX";
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~PrivateFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const noexcept { return path_; }

    // Every entry by name with its bytes (hidden ones included).
    Listing list() const {
        Listing out;
        for (const fs::directory_entry& entry : fs::directory_iterator(path_)) {
            std::ifstream in(entry.path(), std::ios::binary);
            out[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in),
                                                     std::istreambuf_iterator<char>()};
        }
        return out;
    }

private:
    std::string path_;
};

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

struct FailedWriteCase : test::NamedCase {
    const char* file;
    bool flac;
    std::int32_t bits;
};

class FailedRenderWrite : public ::testing::TestWithParam<FailedWriteCase> {
protected:
    bool write(const std::string& path, const std::vector<float>& buffer) const {
        const FailedWriteCase& c = GetParam();
        return c.flac ? write_flac_file(path, buffer, 2, 44100.0, c.bits)
                      : write_wav_file(path, buffer, 2, 44100.0, c.bits);
    }
};

// Caught fault: the writers emptied the target before writing, so a write that failed part
// way left a truncated file (whose header still read as valid) in place of the earlier one.
TEST_P(FailedRenderWrite, KeepsTheExistingTargetAndLeavesNoFileBehind) {
    PrivateFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string target = folder / GetParam().file;
    ASSERT_TRUE(write(target, std::vector<float>(2 * 20000, 0.25f)));
    const Listing before = folder.list();
    ASSERT_EQ(before.size(), 1u);

    const std::vector<float> longer(2 * 50000, -0.5f);
    {
        const test::FileSizeLimit full(16 * 1024);
        EXPECT_FALSE(write(target, longer));
        EXPECT_FALSE(write(folder / (std::string("new_") + GetParam().file), longer));
    }
    EXPECT_EQ(folder.list(), before);
    // The same write with room to spare replaces the file.
    ASSERT_TRUE(write(target, longer));
    const Listing after = folder.list();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after.begin()->second, before.begin()->second);
}

INSTANTIATE_TEST_SUITE_P(Table, FailedRenderWrite,
                         ::testing::Values(FailedWriteCase{{"wav_pcm16"}, "a.wav", false, 16},
                                           FailedWriteCase{{"wav_float"}, "a.wav", false, 32},
                                           FailedWriteCase{{"flac_pcm24"}, "a.flac", true, 24}),
                         test::CaseName());

TEST(FileReplacement, ReplacesTheFileBehindALinkAndKeepsItsPermissions) {
    PrivateFolder folder;
    const std::string file = folder / "real.bin";
    const std::string link = folder / "link.bin";
    ASSERT_TRUE(write_file(file, "old contents"));
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(::symlink("real.bin", link.c_str()), 0);

    FileReplacement replacement;
    std::string error;
    ASSERT_TRUE(replacement.open(link, error)) << error;
    ASSERT_TRUE(replacement.write("new", 3));
    EXPECT_EQ(folder.list().at("real.bin"),
              std::vector<char>({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't', 's'}));
    ASSERT_TRUE(replacement.commit(error)) << error;
    EXPECT_FALSE(replacement.is_open());

    EXPECT_TRUE(fs::is_symlink(link));
    const Listing after = folder.list();
    EXPECT_EQ(after.size(), 2u); // the file and its link; no temporary
    EXPECT_EQ(after.at("real.bin"), std::vector<char>({'n', 'e', 'w'}));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(FileReplacement, AnUncommittedReplacementRemovesItsTemporary) {
    PrivateFolder folder;
    const std::string target = folder / "kept.bin";
    ASSERT_TRUE(write_file(target, "kept"));
    const Listing before = folder.list();
    std::string error;
    {
        FileReplacement dropped;
        ASSERT_TRUE(dropped.open(target, error)) << error;
        ASSERT_TRUE(dropped.write("partial", 7));
        EXPECT_EQ(folder.list().size(), 2u); // the temporary sits beside the target
    }
    FileReplacement abandoned;
    ASSERT_TRUE(abandoned.open(folder / "never.bin", error)) << error;
    abandoned.abandon();
    EXPECT_FALSE(abandoned.is_open());
    EXPECT_EQ(folder.list(), before);
}

TEST(FileReplacement, RefusesAFolderAndALinkThatLeadsNowhere) {
    PrivateFolder folder;
    const std::string dangling = folder / "dangling.bin";
    ASSERT_EQ(::symlink("missing/file.bin", dangling.c_str()), 0);
    const Listing before = folder.list();
    FileReplacement replacement;
    std::string error;
    EXPECT_FALSE(replacement.open(folder.path(), error));
    EXPECT_EQ(error, "not a regular file");
    error.clear();
    EXPECT_FALSE(replacement.open(dangling, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(replacement.is_open());
    EXPECT_EQ(folder.list(), before);
}

// Descriptors this process has open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A rename that fails (the target became a folder that is not empty after the open) leaves
// nothing open and nothing behind, and the folder as it was. Catches a commit that renames
// before it closes the temporary: a descriptor leaked on every failed rename.
TEST(FileReplacement, AFailedRenameLeavesNoDescriptorAndNoTemporary) {
    PrivateFolder folder;
    const std::string target = folder / "target.wav";
    ASSERT_TRUE(write_file(target, "old"));
    const std::size_t descriptors = open_descriptors();

    FileReplacement replacement;
    std::string error;
    ASSERT_TRUE(replacement.open(target, error)) << error;
    ASSERT_TRUE(replacement.write("new contents", 12));
    ASSERT_TRUE(fs::remove(target));
    ASSERT_TRUE(fs::create_directory(target));
    ASSERT_TRUE(write_file(target + "/inside.txt", "kept"));

    EXPECT_FALSE(replacement.commit(error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(replacement.is_open());
    EXPECT_EQ(open_descriptors(), descriptors);
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"target.wav"}) << "no temporary left";
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(fs::file_size(target + "/inside.txt"), 4u);
}

// How a child that replaces a file in a drop folder ended.
enum DropFolderExit : int {
    kReplaced = 0,
    kCommitFailed = 1,
    kWrongContents = 2,
    kSetupFailed = 3,
    kNoUnprivilegedUser = 77,
};

// Catches a commit that reported failure after its rename had already replaced the file: a
// folder that may be written and entered but not read (mode 0333) cannot be opened to sync
// it, and the caller was told the write failed while the old file was gone. Runs as nobody in
// a child, since root ignores the folder's permissions.
TEST(FileReplacement, ACommitInADropFolderReportsTheReplacementDone) {
    const bool root = ::geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    std::string pattern = "/tmp/file_replacement_drop_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string folder = pattern;
    const std::string target = folder + "/take.wav";
    if (root) {
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    }

    const test::ChildEnd end = test::run_in_child(
        [&] {
            if (root &&
                (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
                ::_exit(kNoUnprivilegedUser);
            if (!write_file(target, "old contents") || ::chmod(folder.c_str(), 0333) != 0)
                ::_exit(kSetupFailed);
            FileReplacement replacement;
            std::string error;
            if (!replacement.open(target, error) || !replacement.write("new", 3))
                ::_exit(kSetupFailed);
            if (!replacement.commit(error))
                ::_exit(kCommitFailed);
            std::ifstream in(target, std::ios::binary);
            const std::string contents{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
            ::_exit(contents == "new" ? kReplaced : kWrongContents);
        },
        std::chrono::seconds(60));

    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::error_code ignored;
    fs::remove_all(folder, ignored);

    ASSERT_FALSE(end.hung);
    ASSERT_TRUE(end.exited) << end.error_text;
    if (end.exit_code == kNoUnprivilegedUser) {
        GTEST_SKIP() << "cannot run as an unprivileged user here";
    }
    EXPECT_EQ(end.exit_code, kReplaced) << "1: the commit failed, 2: the file is not the new "
                                           "one, 3: the setup failed; "
                                        << end.error_text;
    EXPECT_EQ(names, std::vector<std::string>{"take.wav"}) << "no temporary left";
}

} // namespace
} // namespace sorvel
