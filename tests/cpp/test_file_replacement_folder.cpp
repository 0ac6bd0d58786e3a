// A replacement whose target folder is moved, replaced or removed between its open and its
// commit: the commit fails naming where the folder went, every target keeps what it held, and
// no temporary is left in the folder wherever it is now (also when the process's list of
// temporaries removes them, as its exit and signal handlers do).
#include "engine/platform/file_replacement.h"
#include "engine/platform/temporary_files.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// Every entry of a folder by name with its contents (hidden ones included); empty for a folder
// that does not exist.
std::map<std::string, std::string> listing(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path(), std::ios::binary);
        out[it->path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    return out;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// What happens to the folder "b" while its replacement is open.
enum class FolderFate { Renamed, RenamedAndRemade, Removed };

struct FolderCase : test::NamedCase {
    FolderFate fate;
    bool set; // a set of two, the other target in folder "a"; else one replacement
};

class FileReplacementFolder : public ::testing::TestWithParam<FolderCase> {};

// Catches a commit that looked for the target's folder by its path again: the rename met
// "No such file or directory" (or landed in a new folder of the same name), and the abandon's
// unlink of the old path took the temporary for gone while it stayed, full size and hidden, in
// the moved folder.
TEST_P(FileReplacementFolder, FailsNamingWhereTheFolderWentAndLeavesNothingBehind) {
    const FolderCase& c = GetParam();
    const test::TempDir root;
    const std::string a = root.file("a");
    const std::string b = root.file("b");
    const std::string moved = root.file("moved");
    fs::create_directory(a);
    fs::create_directory(b);
    write_file(a + "/one.wav", "old one");
    write_file(b + "/two.wav", "old two");

    FileReplacementSet files;
    std::vector<std::string> targets{b + "/two.wav"};
    if (c.set)
        targets.insert(targets.begin(), a + "/one.wav");
    std::size_t failed = 0;
    std::string error;
    ASSERT_TRUE(files.open(targets, failed, error)) << error;
    for (std::size_t i = 0; i < files.size(); ++i)
        ASSERT_TRUE(files[i].write("new take", 8, error)) << error;

    switch (c.fate) {
    case FolderFate::Renamed:
        fs::rename(b, moved);
        break;
    case FolderFate::RenamedAndRemade:
        fs::rename(b, moved);
        fs::create_directory(b);
        break;
    case FolderFate::Removed:
        fs::remove_all(b);
        break;
    }
    std::string left_behind;
    EXPECT_FALSE(files.commit(failed, error, &left_behind));
    EXPECT_EQ(failed, targets.size() - 1);
    const std::string went =
        c.fate == FolderFate::Removed ? "was removed" : "was moved to '" + moved + "'";
    EXPECT_EQ(error, "its folder '" + b + "' " + went + " while the file was written");
    EXPECT_EQ(left_behind, "");

    const std::map<std::string, std::string> two{{"two.wav", "old two"}};
    EXPECT_EQ(listing(c.fate == FolderFate::Removed ? b : moved),
              c.fate == FolderFate::Removed ? decltype(two){} : two);
    if (c.fate == FolderFate::RenamedAndRemade) {
        EXPECT_EQ(listing(b), decltype(two){}) << "the commit wrote into the new folder";
    }
    EXPECT_EQ(listing(a), (decltype(two){{"one.wav", "old one"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileReplacementFolder,
    ::testing::Values(FolderCase{{"renamed"}, FolderFate::Renamed, false},
                      FolderCase{{"renamed_and_remade"}, FolderFate::RenamedAndRemade, false},
                      FolderCase{{"removed"}, FolderFate::Removed, false},
                      FolderCase{{"set_renamed"}, FolderFate::Renamed, true},
                      FolderCase{{"set_renamed_and_remade"}, FolderFate::RenamedAndRemade, true},
                      FolderCase{{"set_removed"}, FolderFate::Removed, true}),
    test::CaseName{});

// Catches a list of temporaries kept by path: the process's exit or a termination signal
// unlinked the old path of a temporary whose folder had been moved, and left the file.
TEST(FileReplacementFolder, TheListRemovesATemporaryWhereItsFolderIsNow) {
    const test::TempDir root;
    const std::string b = root.file("b");
    const std::string moved = root.file("moved");
    fs::create_directory(b);
    FileReplacement file;
    std::string error;
    ASSERT_TRUE(file.open(b + "/take.wav", error)) << error;
    ASSERT_TRUE(file.write("partial", 7, error)) << error;
    fs::rename(b, moved);
    ASSERT_EQ(listing(moved).size(), 1u);
    remove_listed_temporary_files_for_test();
    EXPECT_EQ(listing(moved).size(), 0u) << "the temporary stayed in the moved folder";
    file.abandon();
}

// A folder moved away and back before the commit is the folder the target path names: the
// file is put in place.
TEST(FileReplacementFolder, AFolderMovedBackBeforeTheCommitTakesTheFile) {
    const test::TempDir root;
    const std::string b = root.file("b");
    fs::create_directory(b);
    FileReplacement file;
    std::string error;
    ASSERT_TRUE(file.open(b + "/take.wav", error)) << error;
    ASSERT_TRUE(file.write("new", 3, error)) << error;
    fs::rename(b, root.file("away"));
    fs::rename(root.file("away"), b);
    ASSERT_TRUE(file.commit(error)) << error;
    EXPECT_EQ(listing(b), (std::map<std::string, std::string>{{"take.wav", "new"}}));
}

} // namespace
} // namespace sorvel
