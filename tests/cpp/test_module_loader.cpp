/*
 * Covers the path from a plug-in file on disk to a loaded module: checking its ELF header, opening
 * it, looking up symbols, finding the binary inside a VST3 bundle and tracing the load. Header
 * cases are built byte by byte in memory and written to a temporary folder, while the other tests
 * use plug-ins built for the purpose. The header check runs without mapping the file, and
 * VST3Module.load reports its refusals on stderr, so those tests capture that stream. The trace
 * test starts this same binary again as a child process.
 */
#include "engine/plugins/module_loader.h"
#include "engine/plugins/vst3/vst3_module.h"

#include "fixtures/sfz_bank.h"
#include "fixtures/test_plugins.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// POSIX leaves this declaration to the program. The trace test copies the list to build the
// child's environment.
extern "C" char** environ;

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// The stream closes on return, so the bytes are on disk before the file is inspected.
void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// An ELF header (nothing after it) of the given class, byte order and machine.
std::vector<unsigned char> elf_header(int elf_class, int data, std::uint16_t machine) {
    // An ELF header takes 64 bytes in the 64-bit class (2) and 52 in the 32-bit class (1). Unset
    // fields stay zero, so the header announces no program headers.
    std::vector<unsigned char> h(elf_class == 2 ? 64 : 52, 0);
    h[0] = 0x7F;
    h[1] = 'E';
    h[2] = 'L';
    h[3] = 'F';
    h[4] = static_cast<unsigned char>(elf_class);
    h[5] = static_cast<unsigned char>(data);
    h[6] = 1;  // version
    h[16] = 3; // shared object
    // The machine number follows the chosen byte order. For 183 (0xB7), little-endian gives B7 00
    // and big-endian gives 00 B7.
    h[18] = static_cast<unsigned char>(data == 1 ? machine & 0xFF : machine >> 8);
    h[19] = static_cast<unsigned char>(data == 1 ? machine >> 8 : machine & 0xFF);
    return h;
}

// A 64-bit x86_64 header followed by one program header whose segment covers `segment_bytes`
// from the file's start; the file holds the two headers only (120 bytes).
std::vector<unsigned char> elf_with_segment(std::uint64_t segment_bytes, std::uint16_t count = 1) {
    std::vector<unsigned char> h = elf_header(2, 1, 62);
    h[32] = 64;           // e_phoff: right after the header
    h[54] = 56;           // e_phentsize
    // The count may claim more entries than the single one stored. With 2 the table would end at
    // 64 + 2 * 56 = 176, past the 120 bytes of the file.
    h[56] = count & 0xFF; // e_phnum
    h[57] = count >> 8;
    std::vector<unsigned char> segment(56, 0);
    // The segment's file offset stays 0, so its end equals its size: 120 just fits and 121 is one
    // byte too many.
    segment[0] = 1;             // PT_LOAD
    // Writes the size in little-endian order, lowest byte first; 120 becomes 78 followed by seven
    // zero bytes.
    for (int i = 0; i < 8; ++i) // p_filesz
        segment[32 + i] = static_cast<unsigned char>(segment_bytes >> (8 * i));
    h.insert(h.end(), segment.begin(), segment.end());
    return h;
}

// The architecture can be filled in even for a refused file, because the machine is read before
// the segments are checked.
struct ElfCase : test::NamedCase {
    std::vector<unsigned char> bytes;
    bool ok;
    std::string architecture;
    std::string error;
};

class ModuleHeaderCheck : public ::testing::TestWithParam<ElfCase> {};

TEST_P(ModuleHeaderCheck, ReadsTheElfHeaderBeforeLoading) {
    test::TempDir dir;
    const std::string path = dir.file("module.so");
    write_bytes(path, GetParam().bytes);
    const PeModuleCheck check = inspect_pe_module(path);
    EXPECT_EQ(check.ok, GetParam().ok);
    EXPECT_EQ(check.architecture, GetParam().architecture);
    EXPECT_EQ(check.error, GetParam().error);
}

// Expected for the rows refused for their structure; a readable header for another machine gets
// the architecture message instead.
const std::string kInvalid = "invalid or truncated ELF plug-in module";

// n must not exceed the current size, since resize would then pad with zeros instead of cutting.
std::vector<unsigned char> cut(std::vector<unsigned char> bytes, std::size_t n) {
    bytes.resize(n);
    return bytes;
}

// A match needs both the x86_64 machine and the 64-bit class, so machine 62 in a 32-bit header is
// refused. Files too short for a header, or without the ELF mark, give no architecture; segment
// errors keep it. The largest 64-bit size is included because it would turn into -1 if treated as
// signed and seem to fit.
INSTANTIATE_TEST_SUITE_P(
    Table, ModuleHeaderCheck,
    ::testing::Values(
        ElfCase{{"X86_64"}, elf_header(2, 1, 62), true, "x86_64", ""},
        ElfCase{
            {"Arm64"}, elf_header(2, 1, 183), false, "arm64", "incompatible architecture: arm64"},
        ElfCase{{"X86ThirtyTwoBit"},
                elf_header(1, 1, 3),
                false,
                "x86",
                "incompatible architecture: x86"},
        ElfCase{{"ArmThirtyTwoBit"},
                elf_header(1, 1, 40),
                false,
                "arm",
                "incompatible architecture: arm"},
        ElfCase{{"UnknownMachine"},
                elf_header(2, 1, 0x1234),
                false,
                "unknown-0x1234",
                "incompatible architecture: unknown-0x1234"},
        ElfCase{{"X86_64ThirtyTwoBitClass"},
                elf_header(1, 1, 62),
                false,
                "x86_64",
                "incompatible architecture: x86_64"},
        ElfCase{{"BigEndianMachineRead"},
                elf_header(2, 2, 183),
                false,
                "arm64",
                "incompatible architecture: arm64"},
        ElfCase{{"Empty"}, {}, false, "", kInvalid},
        ElfCase{{"ShorterThanIdent"}, cut(elf_header(2, 1, 62), 10), false, "", kInvalid},
        ElfCase{{"TruncatedHeader"}, cut(elf_header(2, 1, 62), 40), false, "", kInvalid},
        ElfCase{{"WindowsModule"},
                {'M',  'Z', 0x90, 0, 3, 0, 0, 0, 4,    0, 0, 0, 0xFF, 0xFF, 0, 0,
                 0xB8, 0,   0,    0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0,    0,    0, 0},
                false,
                "",
                kInvalid},
        ElfCase{{"SegmentsInsideTheFile"}, elf_with_segment(120), true, "x86_64", ""},
        ElfCase{{"SegmentPastTheEnd"}, elf_with_segment(121), false, "x86_64", kInvalid},
        ElfCase{{"HugeSegmentSizeDoesNotWrap"},
                elf_with_segment(~std::uint64_t{0}),
                false,
                "x86_64",
                kInvalid},
        ElfCase{{"ProgramHeadersPastTheEnd"}, elf_with_segment(120, 2), false, "x86_64", kInvalid},
        ElfCase{{"ExtendedProgramHeaderCount"},
                elf_with_segment(120, 0xFFFF),
                false,
                "x86_64",
                kInvalid},
        ElfCase{{"BadClass"},
                [] {
                    // Starts from a good 64-byte header, so the class byte is the only thing wrong
                    // with it.
                    auto h = elf_header(2, 1, 62);
                    h[4] = 7;
                    return h;
                }(),
                false,
                "",
                kInvalid}),
    test::CaseName());

// The start of a built plug-in (its ELF header and program headers whole, its segments cut
// off) is refused before anything could map it: the loader would fault on the missing bytes.
TEST(ModuleHeaderCheck, TruncatedBuiltModulesAreRefused) {
    test::TempDir dir;
    for (const std::string& built :
         {test::test_plugin_path(test::kClapGainFile),
          resolve_vst3_binary(test::test_plugin_path(test::kVst3GainBundle))}) {
        std::ifstream in(built, std::ios::binary);
        std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
        // Guarantees that the cut below really removes something.
        ASSERT_GT(bytes.size(), 3000u) << built;
        const std::string path = dir.file("cut.so");
        // Both modules reuse one path; opening the output stream discards the previous content.
        write_bytes(path, cut(bytes, 3000));
        const PeModuleCheck check = inspect_pe_module(path);
        EXPECT_FALSE(check.ok) << built;
        EXPECT_EQ(check.error, kInvalid) << built;
        EXPECT_EQ(check.architecture, "x86_64") << built;
        // The uncut file passes, so the refusal above comes from the cut alone.
        EXPECT_TRUE(inspect_pe_module(built).ok) << built;
    }
}

TEST(ModuleHeaderCheck, MachineNamesUseFourUpperCaseDigits) {
    // Known machines get a name; others are printed in hex, padded to four digits, so 0x2 becomes
    // 0x0002.
    EXPECT_EQ(pe_machine_name(0xABCD), "unknown-0xABCD");
    EXPECT_EQ(pe_machine_name(0x2), "unknown-0x0002");
    EXPECT_EQ(pe_machine_name(62), "x86_64");
}

TEST(ModuleLoader, MissingFileIsRefusedWithTheSystemText) {
    test::TempDir dir;
    const std::string path = dir.file("absent.so");
    const PeModuleCheck check = inspect_pe_module(path);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.architecture, "");
    EXPECT_EQ(check.error, "cannot read plug-in module: No such file or directory");
    std::string error;
    EXPECT_EQ(load_module_secure(path, &error), nullptr);
    // rfind with position 0 tests whether the text starts with the prefix. The rest is checked
    // only for the file name.
    EXPECT_EQ(error.rfind("module or dependency is missing: ", 0), 0u) << error;
    EXPECT_NE(error.find("absent.so"), std::string::npos) << error;
    EXPECT_EQ(load_module_secure(path), nullptr); // the error text is optional
}

TEST(ModuleLoader, InvalidUtf8PathIsAFailedOpenNotTheMainProgram) {
    // The bytes FF and FE never occur in valid UTF-8. dlopen returns the main program for a null
    // name, so a path that cannot be converted must fail instead of reaching it as null.
    const std::string bad = "\xff\xfe.so";
    EXPECT_EQ(inspect_pe_module(bad).error,
              "cannot read plug-in module: No such file or directory");
    std::string error;
    EXPECT_EQ(load_module_secure(bad, &error), nullptr);
    EXPECT_EQ(load_module_secure("", &error), nullptr);
    EXPECT_EQ(error.rfind("module or dependency is missing: ", 0), 0u) << error;
}

TEST(ModuleLoader, ForeignArchitectureFileIsRefusedByTheLoaderToo) {
    test::TempDir dir;
    const std::string path = dir.file("arm.so");
    write_bytes(path, elf_header(2, 1, 183));
    std::string error;
    EXPECT_EQ(load_module_secure(path, &error), nullptr);
    EXPECT_FALSE(error.empty());
    // The file exists, so the error must not be the one for a missing module.
    EXPECT_EQ(error.find("module or dependency is missing"), std::string::npos) << error;

    // VST3Module reports the header check's architecture message, and a refused load leaves its
    // fields empty.
    VST3Module module;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(module.load(path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VST3: rejected '" + path + "': incompatible architecture: arm64\n");
    EXPECT_EQ(module.module, nullptr);
    EXPECT_EQ(module.factory, nullptr);
    EXPECT_TRUE(module.binary_path.empty());
}

TEST(ModuleLoader, LibraryWithoutAnEntryPointIsUnloadedAgain) {
    const std::string path = test::test_plugin_path(test::kNoEntryLibrary);
    ModuleHandle handle = load_module_secure(path);
    ASSERT_NE(handle, nullptr);
    // Finding the marker shows that lookups work on this handle, so the null results below mean
    // the entry points are absent.
    EXPECT_NE(find_module_symbol(handle, "sorvel_test_no_entry_marker"), nullptr);
    EXPECT_EQ(find_module_symbol(handle, "clap_entry"), nullptr);
    EXPECT_EQ(find_module_symbol(handle, "GetPluginFactory"), nullptr);
    EXPECT_EQ(find_module_symbol(nullptr, "clap_entry"), nullptr);
    EXPECT_EQ(find_module_symbol(handle, nullptr), nullptr);
    // dlopen counts references. This one has to go first, or the last check would find the library
    // still mapped on its account.
    free_module(handle);
    free_module(nullptr);

    VST3Module module;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(module.load(path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VST3: GetPluginFactory export not found in '" + path + "'\n");
    EXPECT_EQ(module.module, nullptr);
    // Nothing keeps the library mapped after the refusal.
    EXPECT_EQ(::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(ModuleLoader, RelativeNameIsNotSearchedInLibraryFolders) {
    // "libc.so.6" would be found by a library search; a relative path in the working
    // directory is not there.
    std::string error;
    // dlopen searches the library folders only for names without a slash, and libc is already
    // loaded here, so a bare name would succeed.
    EXPECT_EQ(load_module_secure("libc.so.6", &error), nullptr);
    EXPECT_EQ(error.rfind("module or dependency is missing: ", 0), 0u) << error;
}

// ---- bundle resolution ---------------------------------------------------------------------

TEST(Vst3BundleResolution, FindsTheBinaryOfABuiltBundle) {
    const std::string bundle = test::test_plugin_path(test::kVst3GainBundle);
    const std::string binary = bundle + "/Contents/x86_64-linux/SorvelTestGain.so";
    EXPECT_EQ(resolve_vst3_binary(bundle), binary);
    EXPECT_EQ(resolve_vst3_binary(binary), binary); // a file is its own binary
}

struct BundleCase : test::NamedCase {
    std::vector<std::string> files; // relative to the bundle; a trailing '/' makes a folder
    std::string expected;           // relative to the bundle, empty for none
};

class Vst3BundleLayout : public ::testing::TestWithParam<BundleCase> {};

// Builds the listed files in an empty bundle and expects either the full path of the binary or an
// empty string.
TEST_P(Vst3BundleLayout, ResolvesOnlyARegularDotSoFile) {
    test::TempDir dir;
    const std::string bundle = dir.file("Plug.vst3");
    fs::create_directories(bundle);
    for (const std::string& f : GetParam().files) {
        // Reads the last character, so a listed name must not be empty.
        if (f.back() == '/')
            fs::create_directories(bundle + "/" + f);
        else {
            fs::create_directories(fs::path(bundle + "/" + f).parent_path());
            // The content is not a valid ELF file, so resolution has to go by name and file type;
            // the header check is a separate step.
            test::write_text(bundle + "/" + f, "x");
        }
    }
    // An empty expectation stays empty instead of becoming the bundle path with a slash.
    const std::string expected =
        GetParam().expected.empty() ? "" : bundle + "/" + GetParam().expected;
    EXPECT_EQ(resolve_vst3_binary(bundle), expected);
}

// The suffix match is case-sensitive, a folder ending in .so does not count, and the binary need
// not share the bundle's name: Other.so is found in Plug.vst3.
INSTANTIATE_TEST_SUITE_P(
    Table, Vst3BundleLayout,
    ::testing::Values(
        BundleCase{{"EmptyFolder"}, {}, ""},
        BundleCase{{"EmptyArchitectureFolder"}, {"Contents/x86_64-linux/"}, ""},
        BundleCase{{"UpperCaseSuffix"}, {"Contents/x86_64-linux/Plug.SO"}, ""},
        BundleCase{{"OtherSuffix"}, {"Contents/x86_64-linux/Plug.dll"}, ""},
        BundleCase{{"FolderNamedLikeABinary"}, {"Contents/x86_64-linux/Plug.so/"}, ""},
        BundleCase{{"WindowsFolderOnly"}, {"Contents/x86_64-win/Plug.vst3"}, ""},
        BundleCase{{"AnyName"},
                   {"Contents/x86_64-linux/Other.so", "Contents/x86_64-linux/readme.txt"},
                   "Contents/x86_64-linux/Other.so"}),
    test::CaseName());

TEST(Vst3BundleResolution, MissingPathAndLinksFollowed) {
    test::TempDir dir;
    EXPECT_EQ(resolve_vst3_binary(dir.file("Nothing.vst3")), "");
    const std::string real = test::test_plugin_path(test::kVst3GainBundle);
    const std::string link = dir.file("Linked.vst3");
    // The result keeps the link's own path and does not switch to the target's.
    fs::create_directory_symlink(real, link);
    EXPECT_EQ(resolve_vst3_binary(link), link + "/Contents/x86_64-linux/SorvelTestGain.so");
}

// ---- load trace ------------------------------------------------------------------------------

// The trace file is chosen once per process, so the trace is written by a fresh process:
// this test binary run again for the child test below, with the trace variable set.
constexpr const char* kTraceChildVariable = "SORVEL_TEST_TRACE_CHILD";

TEST(Vst3LoadTraceChild, LoadsOneModule) {
    // In an ordinary run the variable is unset and the test skips itself; the parent sets it.
    if (!std::getenv(kTraceChildVariable))
        GTEST_SKIP() << "runs only as the child of Vst3LoadTrace";
    VST3Module module;
    ASSERT_TRUE(module.load(resolve_vst3_binary(test::test_plugin_path(test::kVst3GainBundle))));
    // An empty detail and a null one both produce the bare event name, with no colon after it.
    vst3_load_trace("probe", "");
    vst3_load_trace("probe2", nullptr);
}

TEST(Vst3LoadTrace, AppendsLinesPrefixedWithTheProcessId) {
    test::TempDir dir;
    const std::string trace = dir.file("trace.log");
    // This line must survive, which shows that the trace appends to an existing file.
    test::write_text(trace, "earlier line\n");
    std::vector<std::string> env_text;
    // Extending a copy leaves this process's own environment unchanged, so no trace variable leaks
    // into later tests.
    for (char** e = environ; *e; ++e)
        env_text.emplace_back(*e);
    env_text.push_back("SORVEL_VST3_LOAD_TRACE=" + trace);
    env_text.push_back(std::string(kTraceChildVariable) + "=1");
    std::vector<char*> envp;
    // These pointers refer into env_text, so it must not grow or change from here until the spawn.
    for (std::string& e : env_text)
        envp.push_back(e.data());
    // posix_spawn finds the end of the list by its null entry, as with argv below.
    envp.push_back(nullptr);
    // Resolves the link to the path of the running binary. The string is not const because argv
    // needs writable pointers.
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=Vst3LoadTraceChild.LoadsOneModule";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, and 0 on success.
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    // Waiting for the exit ensures that the trace is complete before it is read. A failed
    // assertion in the child shows up as a nonzero status.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ifstream in(trace);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string prefix = "[pid " + std::to_string(pid) + "] ";
    const std::string binary =
        test::test_plugin_path(test::kVst3GainBundle) + "/Contents/x86_64-linux/SorvelTestGain.so";
    // Comparing the whole text also fixes the order of the lines and rules out extra ones. The pid
    // in the prefix is the child's, as returned by the spawn.
    EXPECT_EQ(text, "earlier line\n" + prefix + "module.LoadLibraryExW: " + binary + "\n" + prefix +
                        "module.GetPluginFactory ok\n" + prefix + "probe\n" + prefix + "probe2\n");
}

} // namespace
} // namespace sorvel
