// Plug-in discovery and scanning: search folders, the listing walk (bundles, nesting, links,
// letter case, non-ASCII names), the records read from each test plug-in, failure records,
// de-duplication and sorting.
#include "engine/plugins/module_loader.h"
#include "engine/plugins/plugin_scanner.h"

#include "fixtures/sfz_bank.h"
#include "fixtures/test_plugins.h"
#include "support/case_name.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// ---- small pieces -------------------------------------------------------------------------

struct SplitCase : test::NamedCase {
    // May be null, which must give no pieces just as an empty text does.
    const char* text;
    Strings pieces;
};

class SplitSubcategories : public ::testing::TestWithParam<SplitCase> {};

// Blanks and tabs go from the ends of each piece only, so "Pitch Shift" keeps its inner blank.
// Trimming comes before the empty check: in "\tFx\t|\t\t|Delay" the middle piece shrinks to
// nothing and is dropped, leaving two.
TEST_P(SplitSubcategories, TrimsAndDropsEmptyPieces) {
    EXPECT_EQ(split_subcategories(GetParam().text), GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitSubcategories,
    ::testing::Values(SplitCase{{"Null"}, nullptr, {}}, SplitCase{{"Empty"}, "", {}},
                      SplitCase{{"One"}, "Fx", {"Fx"}},
                      SplitCase{{"BlanksAndTrailingBar"},
                                " Fx | Instrument |Synth|",
                                {"Fx", "Instrument", "Synth"}},
                      SplitCase{{"Tabs"}, "\tFx\t|\t\t|Delay", {"Fx", "Delay"}},
                      SplitCase{{"OnlyBars"}, "|||", {}},
                      SplitCase{{"InnerBlanksKept"}, "Fx|Pitch Shift", {"Fx", "Pitch Shift"}}),
    test::CaseName());

// The text is two capital hex digits a byte, in array order. Byte 0x01 must keep its leading zero,
// or "01AB" would lose a digit and the text would no longer be 32 long; 0xF0 covers bytes with the
// high bit set.
TEST(PluginInfoRecord, DefaultsAndUidText) {
    PluginInfo info;
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.format, PluginFormat::VST3);
    EXPECT_EQ(info.uid_string(), std::string(32, '0'));
    info.uid[0] = 0x01;
    info.uid[1] = 0xAB;
    EXPECT_EQ(info.uid_string(), "01AB" + std::string(28, '0'));
    info.uid.fill(0xF0);
    EXPECT_EQ(info.uid_string(), [] {
        std::string s;
        for (int i = 0; i < 16; ++i)
            s += "F0";
        return s;
    }());
}

TEST(PluginSearchFolders, SystemFoldersThenHome) {
    {
        // The inner block ends this override before the next one begins, so the two changes to
        // HOME never overlap.
        test::ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(default_vst3_search_paths(),
                  (Strings{"/usr/lib/vst3", "/usr/local/lib/vst3", "/home/someone/.vst3"}));
        EXPECT_EQ(clap_search_paths(), (Strings{"/usr/lib/clap", "/home/someone/.clap"}));
    }
    // Without HOME the home entry is left out altogether, rather than listed as a bare "/.vst3".
    test::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(default_vst3_search_paths(), (Strings{"/usr/lib/vst3", "/usr/local/lib/vst3"}));
    EXPECT_EQ(clap_search_paths(), (Strings{"/usr/lib/clap"}));
}

// ---- listing --------------------------------------------------------------------------------

// Entries of a test tree, made in order: "d:path" a folder, "f:path" an empty file,
// "l:path>target" a symbolic link, "p:path" a FIFO. Parents are made as needed.
void make_tree(const std::string& root, const Strings& entries) {
    for (const std::string& entry : entries) {
        // The kind is the first character and the path starts after the colon, at index 2.
        const char kind = entry[0];
        std::string rest = entry.substr(2);
        std::string target;
        // The first '>' splits link from target, so no entry name may contain one.
        if (const std::size_t arrow = rest.find('>'); arrow != std::string::npos) {
            target = rest.substr(arrow + 1);
            rest.resize(arrow);
        }
        const fs::path path = fs::path(root) / rest;
        // This is what lets an entry name a deep path, such as A.vst3/Contents/x86_64-linux/A.so,
        // without listing its folders first.
        fs::create_directories(path.parent_path());
        switch (kind) {
        case 'd':
            fs::create_directories(path);
            break;
        case 'f':
            // One byte is written, so the file has contents but could never load as a module.
            std::ofstream(path).put('x');
            break;
        case 'l':
            // The target is stored as written and is resolved from the link's own folder. It need
            // not exist, which is how dangling and circular links are made.
            fs::create_symlink(target, path);
            break;
        case 'p':
            // A fatal assertion here, like the FAIL below, returns from this helper only; the
            // calling test is marked failed but keeps running.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        default:
            FAIL() << entry;
        }
    }
}

struct ListCase : test::NamedCase {
    // Given in lower case with its dot; the names on disk may use other letter case.
    const char* extension;
    Strings entries;
    Strings listed; // relative to the folder; walk order is the file system's, so compared sorted
};

class BundleListing : public ::testing::TestWithParam<ListCase> {};

TEST_P(BundleListing, ListsMatchingBundlesOnly) {
    const ListCase& c = GetParam();
    test::TempDir dir;
    // The searched folder sits one level down in the temporary folder, so entries beginning with
    // "../" land beside it: out of reach of the walk except through a link.
    const std::string folder = dir.file("plugins");
    // Made before the tree, because a path through "plugins/.." resolves only once plugins exists.
    fs::create_directories(folder);
    make_tree(folder, c.entries);
    Strings listed = list_bundle_paths({folder}, c.extension);
    for (std::string& path : listed) {
        // Checked before the cut: erasing a fixed length from a path outside the folder would
        // leave a misleading name. The assertion also requires paths to come back under the folder
        // exactly as it was given.
        ASSERT_EQ(path.rfind(folder + "/", 0), 0u) << path;
        path.erase(0, folder.size() + 1);
    }
    std::sort(listed.begin(), listed.end());
    Strings expected = c.listed;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

// A matching name ends the descent, so D.VST3/E.vst3 yields D.VST3 alone. A name needs something
// before the extension: ".vst3" is left out while ".hidden.vst3" counts. A link with a matching
// name is listed if it leads to a real bundle, but a link to an ordinary folder is not followed,
// which also keeps "loop>." from recursing.
INSTANTIATE_TEST_SUITE_P(
    Table, BundleListing,
    ::testing::Values(
        ListCase{{"BundleFolderIsNotEntered"},
                 ".vst3",
                 {"f:A.vst3/Contents/x86_64-linux/A.so", "d:A.vst3/Inner.vst3"},
                 {"A.vst3"}},
        ListCase{{"NestedFolders"},
                 ".vst3",
                 {"d:vendor/deeper/B.vst3", "f:vendor/C.vst3", "f:vendor/readme.txt"},
                 {"vendor/deeper/B.vst3", "vendor/C.vst3"}},
        ListCase{
            {"CapitalExtension"}, ".vst3", {"d:D.VST3/E.vst3", "f:F.Vst3"}, {"D.VST3", "F.Vst3"}},
        ListCase{{"CapitalClap"},
                 ".clap",
                 {"f:G.CLAP", "f:g.clap", "d:H.Clap"},
                 {"G.CLAP", "g.clap", "H.Clap"}},
        ListCase{{"NamesWithoutTheExtension"},
                 ".vst3",
                 {"f:.vst3", "f:I.vst3.bak", "f:Jvst3", "f:K.vst", "f:.hidden.vst3"},
                 {".hidden.vst3"}},
        ListCase{{"NonAsciiNames"},
                 ".clap",
                 {"f:Gr\u00fc\u00dfe.clap", "d:\u30b7\u30f3\u30bb/\u97f3.clap", "f:caf\u00e9.CLAP"},
                 {"Gr\u00fc\u00dfe.clap", "\u30b7\u30f3\u30bb/\u97f3.clap", "caf\u00e9.CLAP"}},
        ListCase{{"LinkToABundleIsListedButNotEntered"},
                 ".vst3",
                 {"d:../elsewhere/Real.vst3/Nested.vst3", "l:Linked.vst3>../elsewhere/Real.vst3"},
                 {"Linked.vst3"}},
        ListCase{{"LinkedFoldersAreNotWalked"},
                 ".vst3",
                 {"f:../other/Hidden.vst3", "l:more>../other", "f:Shown.vst3"},
                 {"Shown.vst3"}},
        ListCase{{"LinkLoopsAndDanglingLinksAreSkipped"},
                 ".vst3",
                 {"l:loop>.", "l:Self.vst3>Self.vst3", "l:Gone.vst3>nowhere", "f:Kept.vst3",
                  "l:Ping.vst3>Pong.vst3", "l:Pong.vst3>Ping.vst3"},
                 {"Kept.vst3"}},
        ListCase{
            {"OtherFileTypesAreSkipped"}, ".clap", {"p:Pipe.clap", "f:File.clap"}, {"File.clap"}}),
    test::CaseName());

// Results follow the order of the folders passed in, so two/A.clap comes before one/B.clap. A file
// given as a folder adds nothing, even when its own name carries the extension, and a missing
// folder does not stop the search of those after it.
TEST(BundleListingFolders, KeepsFolderOrderAndSkipsMissingOrNonFolders) {
    test::TempDir dir;
    make_tree(dir.path(), {"f:one/B.clap", "f:two/A.clap", "f:file.clap"});
    EXPECT_EQ(list_bundle_paths(
                  {dir.file("two"), dir.file("missing"), dir.file("file.clap"), dir.file("one")},
                  ".clap"),
              (Strings{dir.file("two/A.clap"), dir.file("one/B.clap")}));
}

TEST(BundleListingFolders, HomeFoldersAreSearched) {
    test::TempDir dir;
    make_tree(dir.path(), {"d:.vst3/X.vst3", "f:.clap/y.clap"});
    test::ScopedEnv home("HOME", dir.path().c_str());
    // The system folders are searched too, so plug-ins installed on the machine are dropped before
    // comparing; otherwise the result would depend on where the test runs.
    const auto under_home = [&](Strings paths) {
        std::erase_if(paths, [&](const std::string& p) { return p.rfind(dir.path(), 0) != 0; });
        return paths;
    };
    EXPECT_EQ(under_home(list_vst3_paths()), (Strings{dir.file(".vst3/X.vst3")}));
    EXPECT_EQ(under_home(list_clap_paths()), (Strings{dir.file(".clap/y.clap")}));
}

// ---- records of each test plug-in -----------------------------------------------------------

// One record as text: name|vendor|category|subcategories|instrument|version|id|ok|error
std::string describe(const PluginInfo& p) {
    std::string subs;
    for (const std::string& s : p.subcategories)
        subs += (subs.empty() ? "" : ",") + s;
    // The prefix keeps a CLAP id apart from the 32 hex digits of a VST 3 class id, so a record
    // filed under the wrong format cannot compare equal.
    const std::string id = p.format == PluginFormat::CLAP ? "clap:" + p.clap_id : p.uid_string();
    return p.name + "|" + p.vendor + "|" + p.category + "|" + subs + "|" +
           (p.is_instrument ? "instrument" : "-") + "|" + p.version + "|" + id + "|" +
           (p.ok ? "ok" : "failed") + "|" + p.error;
}

// Keeps the order of the scan, so comparing the result also checks the order of records within a
// bundle.
Strings describe_all(const std::vector<PluginInfo>& infos) {
    Strings out;
    for (const PluginInfo& p : infos)
        out.push_back(describe(p));
    return out;
}

// The text of an id that is still all zero, as in a record that failed before any class was read.
constexpr const char* kNoUid = "00000000000000000000000000000000";

struct RecordCase : test::NamedCase {
    const char* file; // in the test plug-in folder
    // Empty when the scan must stay silent, which differs from one record marked as failed.
    Strings records;
};

class ScanBundleOfTestPlugin : public ::testing::TestWithParam<RecordCase> {};

// The path and architecture checks cover failed records too: a module that loads but refuses to
// start still reports what it was built for. The expected x86_64 ties this test to plug-ins built
// for that machine.
TEST_P(ScanBundleOfTestPlugin, ReadsItsRecords) {
    const RecordCase& c = GetParam();
    const std::string path = test::test_plugin_path(c.file);
    const std::vector<PluginInfo> infos = scan_bundle(path);
    EXPECT_EQ(describe_all(infos), c.records);
    for (const PluginInfo& p : infos) {
        EXPECT_EQ(p.module_path, path);
        EXPECT_EQ(p.architecture, "x86_64");
    }
}

// A VST 3 module that refuses its entry call or lacks the factory export gives a failed record
// named after the file, while a null factory gives none; a CLAP file that refuses init or has no
// factory is silent as well. For CLAP, only the "instrument" feature sets the instrument flag:
// "synthesizer" alone gives "-" and the category "CLAP". "Scan Both" is flagged as an instrument
// yet has the category "Audio Effect".
INSTANTIATE_TEST_SUITE_P(
    Table, ScanBundleOfTestPlugin,
    ::testing::Values(
        RecordCase{{"Vst3Gain"},
                   "SorvelTestGain.vst3",
                   {"Sorvel Test Gain|Sorvel Tests|Audio Module Class|Fx|-|1.0.0|"
                    "5A0B7E116A1E4C019D2B000100000001|ok|"}},
        RecordCase{{"Vst3Sine"},
                   "SorvelTestSine.vst3",
                   {"Sorvel Test Sine|Sorvel Tests|Audio Module Class|Instrument,Synth|"
                    "instrument|1.0.0|5A0B7E116A1E4C019D2B000200000001|ok|"}},
        RecordCase{{"ClapGain"},
                   "sorvel_test_gain.clap",
                   {"Sorvel Test Gain|Sorvel Tests|Audio Effect|audio-effect,stereo|-|1.0.0|"
                    "clap:org.sorvel.test.gain|ok|"}},
        RecordCase{{"ClapSine"},
                   "sorvel_test_sine.clap",
                   {"Sorvel Test Sine|Sorvel Tests|Instrument|instrument,synthesizer,stereo|"
                    "instrument|1.0.0|clap:org.sorvel.test.sine|ok|"}},
        RecordCase{{"Vst3FactoryWithoutClassInfo2"},
                   "SorvelScanFactoryOne.vst3",
                   {"Sorvel Scan Factory One||Audio Module Class||-||"
                    "5A0B7E116A1E4C019D2B000300000001|ok|"}},
        RecordCase{{"Vst3RefusingEntry"},
                   "SorvelScanRefusingEntry.vst3",
                   {std::string("SorvelScanRefusingEntry||||-||") + kNoUid +
                    "|failed|VST3 InitDll refused module initialization"}},
        RecordCase{{"Vst3WithoutFactoryExport"},
                   "SorvelScanNoFactoryExport.vst3",
                   {std::string("SorvelScanNoFactoryExport||||-||") + kNoUid +
                    "|failed|GetPluginFactory export is missing"}},
        RecordCase{{"Vst3NullFactory"}, "SorvelScanNullFactory.vst3", {}},
        RecordCase{{"ClapDescriptors"},
                   "sorvel_scan_descriptors.clap",
                   {"Scan Both|Sorvel Tests|Audio Effect|instrument,audio-effect|instrument|2.1|"
                    "clap:org.sorvel.scan.both|ok|",
                    "Scan Synth||CLAP|synthesizer|-||clap:org.sorvel.scan.synth|ok|",
                    "Scan Analyzer||Analyzer|stereo,analyzer,note-effect|-||"
                    "clap:org.sorvel.scan.analyzer|ok|",
                    "Scan Instrument||Instrument|instrument|instrument||"
                    "clap:org.sorvel.scan.instrument|ok|",
                    "Scan Note||Note Effect|note-effect|-||clap:org.sorvel.scan.note|ok|",
                    "Scan Bare||CLAP||-||clap:org.sorvel.scan.bare|ok|"}},
        RecordCase{{"ClapRefusingInit"}, "sorvel_scan_refusing_init.clap", {}},
        RecordCase{{"ClapWithoutFactory"}, "sorvel_scan_no_factory.clap", {}},
        RecordCase{{"OtherExtension"}, "libsorvel_test_no_entry.so", {}}),
    test::CaseName());

// ---- generated bundles: dispatch, failure records, de-duplication, sorting -----------------

void write_bytes(const std::string& path, const std::string& bytes) {
    // Binary mode and an explicit length keep the zero bytes that fill most of an ELF header;
    // writing it as a C string would stop at the first one.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

// The identification and machine fields of an ELF header, padded to the header's size.
std::string elf_header(unsigned char elf_class, std::uint16_t machine) {
    // Class 2 is 64-bit, with a 64-byte header; the 32-bit header has 52 bytes. What is not set
    // below stays zero.
    std::string header(elf_class == 2 ? 64 : 52, '\0');
    header[0] = 0x7F, header[1] = 'E', header[2] = 'L', header[3] = 'F';
    header[4] = static_cast<char>(elf_class);
    header[5] = 1; // little-endian
    header[6] = 1;
    // The machine field is two bytes at offset 18, low byte first to agree with the byte order
    // declared above: 183 is stored as B7 00.
    header[18] = static_cast<char>(machine & 0xFF);
    header[19] = static_cast<char>(machine >> 8);
    return header;
}

// Works on copies in a temporary folder, so a test can rename a real plug-in without touching the
// built one. GoogleTest makes a new fixture object for each test, so no copies carry over.
class ScanGeneratedBundle : public ::testing::Test {
protected:
    std::string copy_of(const char* file, const std::string& name) {
        const std::string copy = dir_.file(name);
        // The recursive option copies a bundle folder whole and a single file alike. Parent
        // folders are not created, and an existing file is not overwritten, so a nested name needs
        // its folder first and each name serves once per test.
        fs::copy(test::test_plugin_path(file), copy, fs::copy_options::recursive);
        return copy;
    }
    test::TempDir dir_;
};

// Both gain files are working plug-ins, so an empty result under a changed name comes from the
// name alone. A path that does not exist gives no record rather than a failed one.
TEST_F(ScanGeneratedBundle, DispatchFollowsTheLowerCasedExtensionOfTheWholePath) {
    EXPECT_EQ(scan_bundle(copy_of(test::kClapGainFile, "Gain.CLAP")).size(), 1u);
    EXPECT_EQ(scan_bundle(copy_of(test::kVst3GainBundle, "Gain.VsT3")).size(), 1u);
    EXPECT_TRUE(scan_bundle(copy_of(test::kClapGainFile, "gain_without_dot")).empty());
    EXPECT_TRUE(scan_bundle(copy_of(test::kClapGainFile, "gain.so")).empty());
    EXPECT_TRUE(scan_bundle(dir_.file("missing.clap")).empty());
    EXPECT_TRUE(scan_bundle(dir_.file("missing.vst3")).empty());
}

// Three cases without a failure record: a folder where CLAP expects a file, a library that loads
// but has no plug-in entry, and a bundle that holds only a module for another system.
TEST_F(ScanGeneratedBundle, SilentOutcomesGiveNoRecord) {
    fs::create_directories(dir_.file("Folder.clap"));
    EXPECT_TRUE(scan_bundle(dir_.file("Folder.clap")).empty());
    EXPECT_TRUE(scan_bundle(copy_of(test::kNoEntryLibrary, "NoEntry.clap")).empty());
    make_tree(dir_.path(), {"f:Windows.vst3/Contents/x86_64-linux/Windows.dll"});
    EXPECT_TRUE(scan_bundle(dir_.file("Windows.vst3")).empty());
}

struct FailureCase : test::NamedCase {
    // The stem gives the expected record name and the extension the expected format, so both must
    // be known even when nothing can be read from the module.
    const char* file;
    std::string bytes;
    const char* architecture;
    const char* error; // null: the loader's own text, not empty
};

class ScanFailureRecord : public ::testing::TestWithParam<FailureCase> {};

// The file is written straight to the scanned path, so the .vst3 rows also cover a plug-in that is
// a single file and not a bundle folder.
TEST_P(ScanFailureRecord, OneRecordWithTheReason) {
    const FailureCase& c = GetParam();
    test::TempDir dir;
    const std::string path = dir.file(c.file);
    write_bytes(path, c.bytes);
    const std::vector<PluginInfo> infos = scan_bundle(path);
    ASSERT_EQ(infos.size(), 1u);
    const PluginInfo& p = infos[0];
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.name, fs::path(c.file).stem().string());
    EXPECT_EQ(p.module_path, path);
    EXPECT_EQ(p.architecture, c.architecture);
    EXPECT_EQ(p.format,
              fs::path(c.file).extension() == ".clap" ? PluginFormat::CLAP : PluginFormat::VST3);
    EXPECT_EQ(p.uid_string(), kNoUid);
    if (c.error)
        EXPECT_EQ(p.error, c.error);
    else
        EXPECT_FALSE(p.error.empty());
}

// The first two rows carry valid headers for other machines and fail on architecture. The junk
// text fails before any architecture is known. The last header names the right machine, so it
// passes that check and fails in the loader, whose wording belongs to the system and is not
// compared.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanFailureRecord,
    ::testing::Values(FailureCase{{"ThirtyTwoBitClap"},
                                  "Old.clap",
                                  elf_header(1, 3),
                                  "x86",
                                  "incompatible architecture: x86"},
                      FailureCase{{"ArmVst3Module"},
                                  "Arm.vst3",
                                  elf_header(2, 183),
                                  "arm64",
                                  "incompatible architecture: arm64"},
                      FailureCase{{"NotAnElfFile"},
                                  "Junk.vst3",
                                  "not a module at all",
                                  "",
                                  "invalid or truncated ELF plug-in module"},
                      FailureCase{
                          {"HeaderWithoutBody"}, "Cut.clap", elf_header(2, 62), "x86_64", nullptr}),
    test::CaseName());

// The copies share their class id, so a scan over several paths keeps the first, here A.vst3, and
// drops the second. Single-bundle scans share no memory of ids: scanning B alone still finds its
// plug-in after A was scanned.
TEST_F(ScanGeneratedBundle, ACopiedBundleCountsOncePerWholeScanButOncePerBundleScan) {
    const std::string a = copy_of(test::kVst3GainBundle, "A.vst3");
    const std::string b = copy_of(test::kVst3GainBundle, "B.vst3");
    const std::vector<PluginInfo> whole = scan_vst3_paths({a, b});
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].module_path, a);
    EXPECT_EQ(scan_bundle(a).size(), 1u);
    EXPECT_EQ(scan_bundle(b).size(), 1u);
    EXPECT_EQ(scan_clap_paths(
                  {copy_of(test::kClapGainFile, "a.clap"), copy_of(test::kClapGainFile, "b.clap")})
                  .size(),
              1u);
}

TEST_F(ScanGeneratedBundle, WholeScansOfTheHomeFoldersAreSortedByName) {
    // The target folders must exist before copy_of places files in them.
    make_tree(dir_.path(), {"d:.vst3", "d:.clap/vendor"});
    copy_of(test::kVst3SineBundle, ".vst3/Sine.vst3");
    copy_of(test::kVst3GainBundle, ".vst3/Gain.vst3");
    copy_of("sorvel_scan_descriptors.clap", ".clap/vendor/descriptors.clap");
    copy_of(test::kClapSineFile, ".clap/sine.clap");
    test::ScopedEnv home("HOME", dir_.path().c_str());
    // Keeps only plug-ins under the temporary home, in scan order, so that others installed in the
    // system folders cannot upset the comparison or the count.
    const auto names = [&](const std::vector<PluginInfo>& infos) {
        Strings out;
        for (const PluginInfo& p : infos)
            if (p.module_path.rfind(dir_.path(), 0) == 0)
                out.push_back(p.name);
        return out;
    };
    EXPECT_EQ(names(scan_vst3_plugins()), (Strings{"Sorvel Test Gain", "Sorvel Test Sine"}));
    // The first six come from one file whose descriptors start with "Scan Both" and "Scan Synth",
    // so this order can only come from sorting.
    const Strings clap = {"Scan Analyzer", "Scan Bare",  "Scan Both",       "Scan Instrument",
                          "Scan Note",     "Scan Synth", "Sorvel Test Sine"};
    EXPECT_EQ(names(scan_clap_plugins()), clap);
    const Strings all = names(scan_all_plugins());
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    // Two VST 3 plug-ins and seven CLAP ones. The sine is counted in both formats, as
    // de-duplication does not merge plug-ins by name.
    EXPECT_EQ(all.size(), 9u);
    EXPECT_EQ(std::count(all.begin(), all.end(), "Sorvel Test Sine"), 2);
}

// The byte 0xC3 is 195 as unsigned and sorts after 'Z' (90); as a signed char it would be -61 and
// put the accented name first. "Al" precedes "Alpha" because a prefix sorts before the longer
// name.
TEST(PluginSorting, ComparesBytesAsUnsigned) {
    std::vector<PluginInfo> infos(4);
    infos[0].name = "\xC3\xA9tude";
    infos[1].name = "Zeta";
    infos[2].name = "Alpha";
    infos[3].name = "Al";
    sort_plugin_infos(infos);
    EXPECT_EQ(describe_all(infos)[0].substr(0, 2), "Al");
    EXPECT_EQ(infos[1].name, "Alpha");
    EXPECT_EQ(infos[2].name, "Zeta");
    EXPECT_EQ(infos[3].name, "\xC3\xA9tude");
}

// A link is judged by what it points to, but the path comes back as given, not resolved. Folders,
// pipes and missing paths all give an empty result, so a caller cannot tell them apart.
TEST(RegularFilePath, OnlyRegularFiles) {
    test::TempDir dir;
    make_tree(dir.path(), {"f:file", "d:folder", "l:link>file", "p:pipe"});
    EXPECT_EQ(regular_file_path(dir.file("file")), dir.file("file"));
    EXPECT_EQ(regular_file_path(dir.file("link")), dir.file("link"));
    EXPECT_EQ(regular_file_path(dir.file("folder")), "");
    EXPECT_EQ(regular_file_path(dir.file("pipe")), "");
    EXPECT_EQ(regular_file_path(dir.file("missing")), "");
}

} // namespace
} // namespace sorvel
