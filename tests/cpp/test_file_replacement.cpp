// Files written whole or not at all: the render writers under a file-size limit (a full disk
// behaves the same) keep an existing target byte for byte and leave no temporary or partial new
// file; a FileReplacement replaces a file through a link, keeps its permission bits, refuses a
// folder and a link that leads nowhere, removes its temporary when not committed, leaves no
// descriptor open when the rename fails, and reports a replacement in a folder it may write but
// not read (a drop folder) as done; a FileReplacementSet puts all its files in place or, when a
// rename fails part-way, gives every target back what it held.
#include "engine/files/render_writers.h"
#include "engine/platform/file_replacement.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/child_process.h"
#include "tests/cpp/support/file_size_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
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

// Every entry of a folder by name with its bytes (hidden ones included).
Listing list_folder(const std::string& path) {
    Listing out;
    for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
        std::ifstream in(entry.path(), std::ios::binary);
        out[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in),
                                                 std::istreambuf_iterator<char>()};
    }
    return out;
}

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

    Listing list() const { return list_folder(path_); }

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
    ASSERT_TRUE(replacement.write("new", 3, error));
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
        ASSERT_TRUE(dropped.write("partial", 7, error));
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
    ASSERT_TRUE(replacement.write("new contents", 12, error));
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
            if (!replacement.open(target, error) || !replacement.write("new", 3, error))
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

// A set of three replacements, each target in a folder of its own: a.wav and c.wav exist, b.wav
// is new. The rename of one file fails (its temporary removed behind the set's back) once the
// renames before it are done, or none fails. Where the targets are files the process may write
// but not read, owned by another user, the kernel's protected hard links refuse the second link
// that keeps a previous file, so the set moves the file aside instead (run as nobody in a
// child, with root's files).
struct SetCase : test::NamedCase {
    int fails_at; // -1: every rename succeeds
    bool moved_aside;
};

// How a child that commits a set ended.
enum SetExit : int {
    kSetAsExpected = 0,
    kSetUnexpected = 1,
    kSetSetupFailed = 3,
    kSetNoUnprivilegedUser = 77,
};

// The temporaries of a set in `folder` (their names start with ".sorvel-").
std::vector<std::string> temporaries_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".sorvel-", 0) == 0)
            out.push_back(entry.path().string());
    return out;
}

class FileReplacementSetCommit : public ::testing::TestWithParam<SetCase> {};

// Catches a set that renamed its files one by one without keeping what the targets held: a
// rename that failed part-way left the earlier targets replaced (a render's earlier stems lost
// while the render reported failure).
TEST_P(FileReplacementSetCommit, PutsEveryFileInPlaceOrGivesEveryTargetBackWhatItHeld) {
    const SetCase& c = GetParam();
    const bool root = ::geteuid() == 0;
    if (c.moved_aside && !root) {
        GTEST_SKIP() << "needs root to make files that the child may write but not read";
    }
    constexpr uid_t kNobody = 65534;
    // Under /tmp itself: the test's own folder is closed to other users.
    std::string pattern = "/tmp/file_replacement_set_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string base = pattern;
    ASSERT_EQ(::chmod(base.c_str(), 0711), 0);
    const std::vector<std::string> names = {"a.wav", "b.wav", "c.wav"};
    std::vector<std::string> folders;
    std::vector<std::string> targets;
    std::vector<Listing> before;
    for (std::size_t i = 0; i < names.size(); ++i) {
        folders.push_back(base + "/f" + std::to_string(i));
        targets.push_back(folders[i] + "/" + names[i]);
        ASSERT_EQ(::mkdir(folders[i].c_str(), 0755), 0);
        if (c.moved_aside) {
            ASSERT_EQ(::chown(folders[i].c_str(), kNobody, kNobody), 0);
        }
        if (i != 1) {
            ASSERT_TRUE(write_file(targets[i], "old " + names[i]));
            ASSERT_EQ(::chmod(targets[i].c_str(), c.moved_aside ? 0222 : 0644), 0);
        }
        before.push_back(list_folder(folders[i]));
    }

    const test::ChildEnd end = test::run_in_child(
        [&] {
            if (c.moved_aside &&
                (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
                ::_exit(kSetNoUnprivilegedUser);
            // The case means something only where a second link is refused.
            const std::string probe = folders[0] + "/probe";
            if (c.moved_aside && ::link(targets[0].c_str(), probe.c_str()) == 0) {
                std::fputs("hard links to the targets are allowed here\n", stderr);
                ::_exit(kSetSetupFailed);
            }
            FileReplacementSet set;
            std::size_t failed = 99;
            std::string error;
            if (!set.open(targets, failed, error)) {
                std::fprintf(stderr, "open failed at %zu: %s\n", failed, error.c_str());
                ::_exit(kSetSetupFailed);
            }
            for (std::size_t i = 0; i < set.size(); ++i) {
                const std::string text = "new " + names[i];
                if (!set[i].write(text.data(), text.size(), error) || !set[i].finish(error))
                    ::_exit(kSetSetupFailed);
            }
            if (c.fails_at >= 0)
                for (const std::string& temporary :
                     temporaries_in(folders[static_cast<std::size_t>(c.fails_at)]))
                    ::unlink(temporary.c_str());
            const bool committed = set.commit(failed, error);
            if (c.fails_at < 0 && !committed) {
                std::fprintf(stderr, "commit failed at %zu: %s\n", failed, error.c_str());
                ::_exit(kSetUnexpected);
            }
            if (c.fails_at >= 0 && (committed || failed != static_cast<std::size_t>(c.fails_at) ||
                                    error != "No such file or directory")) {
                std::fprintf(stderr, "commit: %d, failed at %zu: %s\n", committed ? 1 : 0, failed,
                             error.c_str());
                ::_exit(kSetUnexpected);
            }
            ::_exit(kSetAsExpected);
        },
        std::chrono::seconds(60));

    std::vector<Listing> after;
    for (const std::string& folder : folders)
        after.push_back(list_folder(folder));
    std::error_code ignored;
    fs::remove_all(base, ignored);

    ASSERT_FALSE(end.hung);
    ASSERT_TRUE(end.exited) << end.error_text;
    if (end.exit_code == kSetNoUnprivilegedUser) {
        GTEST_SKIP() << "cannot run as an unprivileged user here";
    }
    ASSERT_EQ(end.exit_code, kSetAsExpected) << end.error_text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (c.fails_at >= 0) {
            EXPECT_EQ(after[i], before[i]) << folders[i] << " is not as it was";
            continue;
        }
        const std::string text = "new " + names[i];
        EXPECT_EQ(after[i], (Listing{{names[i], std::vector<char>(text.begin(), text.end())}}))
            << folders[i] << ": not the new file alone";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FileReplacementSetCommit,
                         ::testing::Values(SetCase{{"all_in_place"}, -1, false},
                                           SetCase{{"first_rename_fails"}, 0, false},
                                           SetCase{{"new_file_rename_fails"}, 1, false},
                                           SetCase{{"last_rename_fails"}, 2, false},
                                           SetCase{{"moved_aside_all_in_place"}, -1, true},
                                           SetCase{{"moved_aside_first_rename_fails"}, 0, true},
                                           SetCase{{"moved_aside_last_rename_fails"}, 2, true}),
                         test::CaseName());

} // namespace
} // namespace sorvel
