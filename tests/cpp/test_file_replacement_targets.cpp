// What a replacement checks of its target before anything is written, for what its commit will
// need: two targets of one set that are one file by any path are refused, naming the earlier
// one; a relative target stays the file of the working folder at the open; a file of another
// owner in a sticky folder is refused with the reason the rename would meet; and temporaries
// that cannot be removed are named.
#include "engine/platform/file_replacement.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/child_process.h"
#include "tests/cpp/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// The names in a folder, hidden ones included, sorted.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// The working folder for a scope.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::string& path) : saved_(fs::current_path()) {
        fs::current_path(path);
    }
    ~WorkingFolder() {
        std::error_code ignored;
        fs::current_path(saved_, ignored);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    fs::path saved_;
};

struct SameFileCase : test::NamedCase {
    // Makes what the case needs in the folder and returns the two targets.
    std::function<std::vector<std::string>(const test::TempDir&)> targets;
    bool same;
};

class FileReplacementSetSameFile : public ::testing::TestWithParam<SameFileCase> {};

// Catches a set that compared its targets' texts only: two stems whose files were one through a
// link or another spelling both wrote it, the render succeeded and one stem's audio was lost.
TEST_P(FileReplacementSetSameFile, TwoTargetsThatAreOneFileAreRefusedAtTheOpen) {
    const SameFileCase& c = GetParam();
    const test::TempDir folder;
    const std::vector<std::string> targets = c.targets(folder);
    const std::vector<std::string> before = names_in(folder.path());

    FileReplacementSet set;
    std::size_t failed = 99;
    std::size_t same_as = 99;
    std::string error;
    {
        const WorkingFolder here(folder.path()); // for the relative spellings
        EXPECT_EQ(set.open(targets, failed, error, &same_as), !c.same) << error;
    }
    if (!c.same) {
        EXPECT_EQ(same_as, FileReplacementSet::kNone);
        set.abandon();
    } else {
        EXPECT_EQ(failed, 1u);
        EXPECT_EQ(same_as, 0u);
        EXPECT_EQ(error, "the same file as another target");
    }
    EXPECT_EQ(names_in(folder.path()), before) << "a temporary was left";
}

std::vector<SameFileCase> same_file_cases() {
    const auto existing = [](const test::TempDir& f) {
        return write_file(f.file("a.wav"), "earlier take");
    };
    return {
        {{"one_new_name_twice"},
         [](const test::TempDir& f) {
             return std::vector{f.file("a.wav"), f.file("a.wav")};
         },
         true},
        {{"a_link_to_an_existing_file"},
         [existing](const test::TempDir& f) {
             existing(f);
             ::symlink("a.wav", (f.file("b.wav")).c_str());
             return std::vector{f.file("a.wav"), f.file("b.wav")};
         },
         true},
        {{"a_hard_link_of_an_existing_file"},
         [existing](const test::TempDir& f) {
             existing(f);
             ::link((f.file("a.wav")).c_str(), (f.file("b.wav")).c_str());
             return std::vector{f.file("a.wav"), f.file("b.wav")};
         },
         true},
        {{"a_new_name_through_a_linked_folder"},
         [](const test::TempDir& f) {
             ::symlink(".", (f.file("alias")).c_str());
             return std::vector{f.file("a.wav"), f.file("alias/a.wav")};
         },
         true},
        {{"a_new_name_spelled_with_dot_dot"},
         [](const test::TempDir& f) {
             fs::create_directory(f.file("sub"));
             return std::vector{f.file("a.wav"), f.file("sub/../a.wav")};
         },
         true},
        {{"a_relative_and_an_absolute_spelling"},
         [](const test::TempDir& f) {
             return std::vector<std::string>{"a.wav", f.file("a.wav")};
         },
         true},
        {{"two_files"},
         [existing](const test::TempDir& f) {
             existing(f);
             return std::vector{f.file("a.wav"), f.file("b.wav")};
         },
         false},
        {{"a_link_to_another_file"},
         [existing](const test::TempDir& f) {
             existing(f);
             write_file(f.file("c.wav"), "another take");
             ::symlink("c.wav", (f.file("b.wav")).c_str());
             return std::vector{f.file("a.wav"), f.file("b.wav")};
         },
         false},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, FileReplacementSetSameFile, ::testing::ValuesIn(same_file_cases()),
                         test::CaseName{});

// Catches a replacement that kept a relative target as it was given: an application that
// changed its working folder while a render ran made the commit look for the temporary in the
// new folder, so the render failed after its last block and left the full-size temporary in
// the first one.
TEST(FileReplacement, ARelativeTargetStaysTheFileOfTheWorkingFolderAtTheOpen) {
    const test::TempDir first;
    const test::TempDir second;
    std::string error;
    FileReplacement committed;
    FileReplacement abandoned;
    {
        const WorkingFolder here(first.path());
        ASSERT_TRUE(committed.open("take.wav", error)) << error;
        ASSERT_TRUE(abandoned.open("other.wav", error)) << error;
    }
    {
        const WorkingFolder there(second.path());
        ASSERT_TRUE(committed.write("new", 3, error)) << error;
        ASSERT_TRUE(committed.commit(error)) << error;
        abandoned.abandon();
    }
    EXPECT_EQ(names_in(first.path()), std::vector<std::string>{"take.wav"});
    EXPECT_EQ(names_in(second.path()), std::vector<std::string>{});
}

struct StickyCase : test::NamedCase {
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t file_owner;
    bool may_own_any_file;
    int refusal;
};

class StickyFolderRefusal : public ::testing::TestWithParam<StickyCase> {};

// The kernel's rule for a rename over a file in a sticky folder, as the open judges it for the
// process (uid 1000 here).
TEST_P(StickyFolderRefusal, FollowsTheKernelsRule) {
    const StickyCase& c = GetParam();
    struct stat folder {};
    struct stat file {};
    folder.st_mode = S_IFDIR | c.folder_mode;
    folder.st_uid = c.folder_owner;
    file.st_mode = S_IFREG | 0666;
    file.st_uid = c.file_owner;
    EXPECT_EQ(sticky_folder_refusal(folder, file, 1000, c.may_own_any_file), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StickyFolderRefusal,
    ::testing::Values(StickyCase{{"plain_folder_of_another_owner"}, 0777, 0, 0, false, 0},
                      StickyCase{{"sticky_file_of_another_owner"}, 01777, 0, 2000, false, EPERM},
                      StickyCase{{"sticky_own_file"}, 01777, 0, 1000, false, 0},
                      StickyCase{{"sticky_own_folder"}, 01777, 1000, 2000, false, 0},
                      StickyCase{{"sticky_with_cap_fowner"}, 01777, 0, 2000, true, 0}),
    test::CaseName{});

// How a child that runs as nobody ended.
enum ChildExit : int {
    kAsExpected = 0,
    kUnexpected = 1,
    kNoUnprivilegedUser = 77,
};

// In a child as nobody (root would pass every check), or as the user the tests run as.
test::ChildEnd as_nobody(const std::function<int()>& body) {
    const bool root = ::geteuid() == 0;
    return test::run_in_child(
        [&] {
            if (root &&
                (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
                ::_exit(kNoUnprivilegedUser);
            ::_exit(body());
        },
        std::chrono::seconds(60));
}

// Catches an open that checked only the file's own write permission: a file of another owner
// in a sticky folder (as /tmp) passed it, and the render failed "Operation not permitted" at
// its commit, after all its work. A file of the process's own in the same folder is taken.
TEST(FileReplacement, AFileOfAnotherOwnerInAStickyFolderIsRefusedAtTheOpen) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file another owner";
    const test::TempDir folder(
        "/tmp"); // under /tmp itself: the test's own folder is closed to others
    ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0);
    const std::string theirs = folder.file("theirs.wav");
    const std::string mine = folder.file("mine.wav");
    ASSERT_TRUE(write_file(theirs, "their take"));
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0); // writable by anyone, but not replaceable
    ASSERT_TRUE(write_file(mine, "my take"));
    ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);

    const test::ChildEnd end = as_nobody([&] {
        FileReplacement replacement;
        std::string error;
        if (replacement.open(theirs, error) || error != "Operation not permitted") {
            std::fprintf(stderr, "their file: %s\n", error.c_str());
            return kUnexpected;
        }
        if (!replacement.open(mine, error) || !replacement.write("new", 3, error) ||
            !replacement.commit(error)) {
            std::fprintf(stderr, "my file: %s\n", error.c_str());
            return kUnexpected;
        }
        return kAsExpected;
    });
    ASSERT_FALSE(end.hung);
    ASSERT_TRUE(end.exited) << end.error_text;
    if (end.exit_code == kNoUnprivilegedUser)
        GTEST_SKIP() << "cannot run as an unprivileged user here";
    EXPECT_EQ(end.exit_code, kAsExpected) << end.error_text;
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"mine.wav", "theirs.wav"}));
}

// Catches an abandon that let a failed unlink go unnoticed: a folder made read-only while a
// render ran kept its hidden temporaries and nothing said so. Both are named, with the reason.
TEST(FileReplacementSet, TemporariesThatCannotBeRemovedAreNamed) {
    const test::TempDir folder("/tmp");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.path().c_str(), kNobody, kNobody), 0);
    }
    const test::ChildEnd end = as_nobody([&] {
        FileReplacementSet set;
        std::size_t failed = 0;
        std::string error;
        if (!set.open({folder.file("a.wav"), folder.file("b.wav")}, failed, error) ||
            ::chmod(folder.path().c_str(), 0555) != 0)
            return kUnexpected;
        std::string left;
        set.abandon(&left);
        std::fprintf(stderr, "LEFT %s\n", left.c_str());
        return kAsExpected;
    });
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    ASSERT_FALSE(end.hung);
    ASSERT_TRUE(end.exited) << end.error_text;
    if (end.exit_code == kNoUnprivilegedUser)
        GTEST_SKIP() << "cannot run as an unprivileged user here";
    ASSERT_EQ(end.exit_code, kAsExpected) << end.error_text;
    const std::vector<std::string> names = names_in(folder.path());
    ASSERT_EQ(names.size(), 2u);
    const std::string named = end.error_text.substr(end.error_text.find("LEFT ") + 5);
    for (const std::string& name : names)
        EXPECT_NE(named.find(folder.file(name) + " (Permission denied)"), std::string::npos)
            << named;
    EXPECT_NE(named.find(", "), std::string::npos) << named;
    // The log says it too, for a caller that keeps no text.
    EXPECT_NE(end.error_text.find("[sorvel] could not remove the temporary file '" +
                                  folder.file(names[0]) + "': Permission denied"),
              std::string::npos)
        << end.error_text;
}

} // namespace
} // namespace sorvel
