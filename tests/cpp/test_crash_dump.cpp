// Native crash and hang dumps. Crashes, and every test that needs a process without an
// earlier installation, run in forked children, so a crash takes only the child.
#include "engine/platform/crash_dump.h"
#include "engine/platform/thread.h"

#include "fixtures/sfz_bank.h"
#include "support/allocation_trap.h"
#include "support/case_name.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set when GCC builds with address or thread sanitizing. The crash-kind tests and the
// allocator-lock test skip themselves under it; the hang, installation and classification tests
// still run.
#define SORVEL_SANITIZED_BUILD 1
#endif

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 4 * 1048576 = 4194304 bytes, passed to the installer as the largest dump allowed. The crash
// tests also check the finished file against it, so a dump that grows past this fails them.
constexpr std::uint64_t kCap = 4u << 20;
constexpr auto kPatience = 60s;

// Binary mode keeps the bytes as written, so string lengths and end markers can be compared
// exactly. A file that can't be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The raw text of a key's value in the one-line sidecar (quotes removed).
std::string json_field(const std::string& json, const std::string& key) {
    // The quotes and the colon are part of the search text, so "pid" can't match inside a longer
    // key. It also means the sidecar must have no space between key and colon.
    const std::string tag = "\"" + key + "\":";
    const auto at = json.find(tag);
    if (at == std::string::npos)
        return "<missing>";
    auto begin = at + tag.size();
    const bool quoted = json[begin] == '"';
    if (quoted)
        ++begin;
    // A quoted value ends at the next quote, with no handling of escapes, so values read this way
    // must not contain an escaped quote. A bare number or boolean ends at the comma or closing
    // brace: from "pid":42, the result is 42.
    const auto end = quoted ? json.find('"', begin) : json.find_first_of(",}", begin);
    // If no terminator is found, the text runs to the end of the string without its last
    // character, which in a sidecar is the newline.
    return json.substr(begin, (end == std::string::npos ? json.size() - 1 : end) - begin);
}

// A child that ran its checks to the end; the exit code names the check that failed.
::testing::AssertionResult exited_cleanly(const test::ChildEnd& end) {
    // The order matters: the exit code is looked at only once the child is known to have exited by
    // itself, and the signal only when it did not.
    if (end.hung)
        return ::testing::AssertionFailure() << "the child hung";
    if (!end.exited)
        return ::testing::AssertionFailure() << "the child died by signal " << end.signal;
    if (end.exit_code != 0)
        return ::testing::AssertionFailure() << "the child's check " << end.exit_code << " failed";
    return ::testing::AssertionSuccess();
}

// Runs body in a forked child that leaves no core file when it dies by a signal.
test::ChildEnd run_in_crash_child(const std::function<void()>& body,
                                  std::chrono::seconds patience) {
    return test::run_in_child(
        [&] {
            // Soft and hard limits are both zero. They are set inside the child, so the test
            // process keeps its own core limit.
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            body();
        },
        patience);
}

// The two lists are filled in directory order, which is unspecified, so equal indices need not
// belong together. Callers first assert one entry in each list and then use index 0.
struct DumpFiles {
    std::vector<fs::path> dumps, sidecars;
};

// Files with another extension are ignored, which lets a test keep its own files, such as
// "plain-file", in the same directory.
DumpFiles list_dump_files(const std::string& dir) {
    DumpFiles f;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".dmp")
            f.dumps.push_back(e.path());
        else if (e.path().extension() == ".json")
            f.sidecars.push_back(e.path());
    }
    return f;
}

// ---- the crash kinds ---------------------------------------------------------------------

enum class CrashKind : std::uint8_t {
    Segfault,
    Abort,
    IllegalInstruction,
    DivideByZero,
    BusError,
    StackOverflowOnThread,
    StackOverflowOnNamedThread,
    // Raised through the engine's own injection function instead of a fault in this file; the
    // table expects it to end in SIGTRAP.
    InjectedTrap
};

// Kept out of line so that it has code of its own in the test executable; the classification test
// below also uses its address as a sample of the executable.
[[gnu::noinline]] void crash_segfault() {
    // Both the pointer and its target are volatile: the compiler can neither assume the pointer's
    // value is null nor drop the store.
    volatile int* volatile p = nullptr;
    *p = 1;
}

[[gnu::noinline]] void crash_divide_by_zero() {
    // Volatile operands force a real integer division at run time; with constants the compiler
    // could fold or remove it. On x86 the division by zero raises SIGFPE.
    volatile int zero = 0, seven = 7;
    volatile int r = seven / zero;
    (void)r;
}

[[gnu::noinline]] void crash_bus_error() {
    // A mapping past the end of an empty file: touching it raises SIGBUS.
    const int fd = ::memfd_create("sorvel-bus", 0);
    // The file has length 0, yet mapping 4096 bytes of it succeeds. The fault comes only at the
    // write below, because no file page backs that address.
    auto* p = static_cast<volatile char*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    p[0] = 1;
}

// Read again on each call, so the compiler can't conclude that the recursion has no end and treat
// it as undefined behaviour.
volatile bool g_keep_recursing = true;

[[gnu::noinline]] int recurse_forever(int depth) {
    if (!g_keep_recursing)
        return 0;
    // Each call must use up real stack. With at least 256 bytes a frame, a stack of 8 MiB (8388608
    // bytes) is gone before 32768 calls.
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    // Reading the frame after the inner call returns keeps this from being a tail call, which
    // could be turned into a loop that never uses up the stack.
    return recurse_forever(depth + 1) + frame[0];
}

// The thread that overflows gives itself an alternate stack first: without one the kernel
// has no stack to run the handler on.
void crash_stack_overflow_on_thread() {
    std::thread t([] {
        // Must come before the recursion. An alternate signal stack belongs to one thread, so one
        // set up on the main thread would not help here.
        install_crash_alt_stack_for_current_thread();
        (void)recurse_forever(0);
    });
    t.join();
}

// An engine thread (executor worker, MIDI owner, sampler loader, simulated render thread)
// starts by naming itself; that alone must give it the alternate stack the handler needs.
void crash_stack_overflow_on_named_thread() {
    std::thread t([] {
        // There is deliberately no explicit alternate-stack call here: if naming the thread
        // stopped providing one, this case would fail while the one above still passed.
        set_current_thread_name("sorvel-graph-1");
        (void)recurse_forever(0);
    });
    t.join();
}

// A case that returns means its crash did not happen, and the caller then exits with code 3. Abort
// and IllegalInstruction need no break, since neither std::abort nor __builtin_trap returns.
void crash(CrashKind kind) {
    switch (kind) {
    case CrashKind::Segfault:
        crash_segfault();
        break;
    case CrashKind::Abort:
        std::abort();
    case CrashKind::IllegalInstruction:
        __builtin_trap();
    case CrashKind::DivideByZero:
        crash_divide_by_zero();
        break;
    case CrashKind::BusError:
        crash_bus_error();
        break;
    case CrashKind::StackOverflowOnThread:
        crash_stack_overflow_on_thread();
        break;
    case CrashKind::StackOverflowOnNamedThread:
        crash_stack_overflow_on_named_thread();
        break;
    case CrashKind::InjectedTrap:
        inject_windows_native_crash_for_test(kNativeCrashTestToken);
        break;
    }
}

struct CrashCase : test::NamedCase {
    CrashKind kind;
    int signal_number;
    // The code as the sidecar spells it, compared as text, so the digits' case and the leading 0x
    // count.
    const char* code;
    const char* module; // nullptr: any
};

class CrashDumpKinds : public ::testing::TestWithParam<CrashCase> {};

// The child installs the handler and crashes; the parent then judges how it died and reads the
// files it left. The temporary directory belongs to the parent, so it outlives the child.
TEST_P(CrashDumpKinds, LeaveADumpAndASidecarAndDieByTheSignal) {
#ifdef SORVEL_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers own the fault signals and the alternate stacks";
#endif
    const CrashCase& c = GetParam();
    test::TempDir dir;
    const test::ChildEnd status = run_in_crash_child(
        [&] {
            // Code 2 means the installation was refused. _exit ends the forked copy at once,
            // without running the test process's exit handlers a second time.
            if (!install_windows_crash_handler(dir.path(), "document", kCap))
                ::_exit(2);
            crash(c.kind);
            ::_exit(3); // the crash did not happen
        },
        kPatience);
    ASSERT_FALSE(status.hung) << "the child hung";
    ASSERT_FALSE(status.exited) << "exit code " << status.exit_code;
    // Writing the dump must not swallow the crash: the process still has to die by the signal that
    // started it.
    EXPECT_EQ(status.signal, c.signal_number);

    const DumpFiles files = list_dump_files(dir.path());
    ASSERT_EQ(files.dumps.size(), 1u);
    ASSERT_EQ(files.sidecars.size(), 1u);
    const std::string json = read_file(files.sidecars[0]);
    const std::string dump = read_file(files.dumps[0]);
    EXPECT_EQ(json.back(), '\n');
    // The sidecar is compact JSON without any space, which json_field relies on when it searches
    // for a key directly followed by its colon.
    EXPECT_EQ(json.find(' '), std::string::npos) << json;
    // rfind with position 0 can match only at the start, so this is a prefix test that also fixes
    // the order of the first two keys.
    EXPECT_EQ(json.rfind("{\"schema_version\":1,\"timestamp_utc\":\"", 0), 0u) << json;
    EXPECT_EQ(json_field(json, "kind"), "crash");
    EXPECT_EQ(json_field(json, "role"), "document");
    EXPECT_EQ(json_field(json, "exception_code"), c.code);
    if (c.module) {
        EXPECT_EQ(json_field(json, "module"), c.module);
    }
    EXPECT_EQ(json_field(json, "dump_file"), files.dumps[0].filename().string());
    EXPECT_EQ(json_field(json, "dump_created"), "true");
    EXPECT_EQ(json_field(json, "win32_error"), "0");
    // The recorded size must be that of the finished file, so it has to be taken after the last
    // byte was written.
    EXPECT_EQ(std::stoull(json_field(json, "dump_bytes")), fs::file_size(files.dumps[0]));
    EXPECT_LE(fs::file_size(files.dumps[0]), kCap);
    const std::string pid = json_field(json, "pid");
    const std::string tid = json_field(json, "thread_id");
    // On Linux the main thread's id equals the process id. The two overflow kinds crash on a
    // second thread, so their ids must differ; the other kinds crash on the child's main thread.
    if (c.kind == CrashKind::StackOverflowOnThread ||
        c.kind == CrashKind::StackOverflowOnNamedThread)
        EXPECT_NE(tid, pid) << "the dump names the overflowing thread";
    else
        EXPECT_EQ(tid, pid);
    // The file name carries the same ids as the sidecar: process 412 with thread 415 gives a name
    // containing "-pid412-t415-q".
    EXPECT_NE(files.dumps[0].filename().string().find("-pid" + pid + "-t" + tid + "-q"),
              std::string::npos);
    for (const char* section :
         {"registers:\n", "backtrace:\n  #0 0x", "stack: sp 0x", "threads:\n  tid ", "maps:\n"})
        EXPECT_NE(dump.find(section), std::string::npos) << section;
    // The end marker is the last thing in a complete dump, so its presence shows that the writer
    // got through all sections, even after a stack overflow.
    EXPECT_TRUE(dump.ends_with("end\n")) << "the dump was cut short";
    const auto stack = dump.find("stack: sp 0x");
    ASSERT_NE(stack, std::string::npos);
    // Skips to the line after the "stack: sp" heading and compares its first four characters. A
    // heading without a row of bytes below it fails here.
    EXPECT_EQ(dump.compare(dump.find('\n', stack) + 1, 4, "  0x"), 0)
        << "no stack bytes around the faulting stack pointer";
}

// The module goes by the code that was running, not by the address touched: the null write and the
// write to the empty file's mapping both count as the application. Abort is external because the
// signal is raised from inside the C library.
INSTANTIATE_TEST_SUITE_P(
    Signals, CrashDumpKinds,
    ::testing::Values(
        CrashCase{{"Segfault"}, CrashKind::Segfault, SIGSEGV, "0xC0000005", "sorvel-application"},
        CrashCase{{"Abort"}, CrashKind::Abort, SIGABRT, "0x40000015", "external-or-system"},
        CrashCase{{"IllegalInstruction"},
                  CrashKind::IllegalInstruction,
                  SIGILL,
                  "0xC000001D",
                  "sorvel-application"},
        CrashCase{
            {"DivideByZero"}, CrashKind::DivideByZero, SIGFPE, "0xC0000094", "sorvel-application"},
        CrashCase{{"BusError"}, CrashKind::BusError, SIGBUS, "0xC0000006", "sorvel-application"},
        CrashCase{{"StackOverflowOnThread"},
                  CrashKind::StackOverflowOnThread,
                  SIGSEGV,
                  "0xC0000005",
                  "sorvel-application"},
        CrashCase{{"StackOverflowOnNamedThread"},
                  CrashKind::StackOverflowOnNamedThread,
                  SIGSEGV,
                  "0xC0000005",
                  "sorvel-application"},
        CrashCase{{"InjectedTrap"},
                  CrashKind::InjectedTrap,
                  SIGTRAP,
                  "0xE0422201",
                  "sorvel-application"}),
    test::CaseName{});

// Storing each result in a volatile global keeps the compiler from removing malloc calls whose
// memory is otherwise unused.
char* volatile g_heap_sink = nullptr;
char* volatile g_freed = nullptr;

// A writer that called malloc here would wait for the arena lock its own thread holds,
// forever: the crash happens inside malloc, which a use-after-free write has sent through a
// corrupt free list while it holds its arena's lock.
TEST(CrashDump, CrashInsideTheAllocatorWithItsLockHeldStillWritesTheDump) {
#ifdef SORVEL_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers replace the allocator";
#endif
    test::TempDir dir;
    const test::ChildEnd status = run_in_crash_child(
        [&] {
            if (!install_windows_crash_handler(dir.path(), "gui", kCap))
                ::_exit(2);
            // A new thread uses an arena with a real lock (a process's only thread skips it).
            std::thread t([] {
                // The size is chosen to be too large for glibc's per-thread cache, which by
                // default takes blocks up to 1032 bytes on 64-bit systems. The freed block
                // therefore goes to a list of the arena, which is the one protected by the lock.
                g_heap_sink = static_cast<char*>(std::malloc(2000));
                char* a = g_heap_sink;
                g_heap_sink = static_cast<char*>(std::malloc(2000)); // keeps a off the top chunk
                g_freed = a;
                std::free(a);
                // Read back through a volatile pointer, so the writes are not dropped.
                auto* links = reinterpret_cast<volatile std::uintptr_t*>(g_freed);
                // In a free glibc block the first two words of the user area hold the forward and
                // backward list links, so these two writes corrupt the arena's list.
                links[0] = 0x4141414141414141u;
                links[1] = 0x4141414141414141u;
                // The freed block of 2000 bytes can't serve a request for 3000, so malloc has to
                // go on through the list and meets the bad links.
                g_heap_sink = static_cast<char*>(std::malloc(3000)); // walks the corrupt list
            });
            t.join();
            ::_exit(3);
        },
        kPatience);
    ASSERT_FALSE(status.hung) << "the dump writer waited for the allocator's lock";
    // No particular signal is expected, since glibc's own consistency checks may end the process
    // before a bad link is followed.
    ASSERT_FALSE(status.exited) << "exit code " << status.exit_code;
    const DumpFiles files = list_dump_files(dir.path());
    ASSERT_EQ(files.dumps.size(), 1u);
    ASSERT_EQ(files.sidecars.size(), 1u);
    const std::string json = read_file(files.sidecars[0]);
    EXPECT_EQ(json_field(json, "dump_created"), "true");
    EXPECT_EQ(json_field(json, "module"), "external-or-system") << "the fault is inside libc";
    EXPECT_TRUE(read_file(files.dumps[0]).ends_with("end\n"));
}

// ---- installation and hang dumps ----------------------------------------------------------

TEST(CrashDump, HangDumpBeforeInstallationIsRefusedAndAfterItDescribesTheLivingProcess) {
    test::TempDir dir;
    const test::ChildEnd status = run_in_crash_child(
        [&] {
            const NativeDumpResult before = write_windows_hang_dump();
            // The exit codes 10 to 13 tell the parent which check failed; exited_cleanly prints
            // the number.
            if (before.created || before.dump_bytes != 0 || before.win32_error != 170)
                ::_exit(10);
            // A refused request must leave nothing behind, not even a sidecar.
            if (!fs::is_empty(dir.path()))
                ::_exit(11);
            if (!install_windows_crash_handler(dir.path(), "document", kCap))
                ::_exit(12);
            const NativeDumpResult after = write_windows_hang_dump();
            if (!after.created || after.win32_error != 0 || after.dump_bytes == 0)
                ::_exit(13);
        },
        kPatience);
    ASSERT_TRUE(exited_cleanly(status));
    const DumpFiles files = list_dump_files(dir.path());
    ASSERT_EQ(files.dumps.size(), 1u);
    ASSERT_EQ(files.sidecars.size(), 1u);
    const std::string json = read_file(files.sidecars[0]);
    EXPECT_EQ(json_field(json, "kind"), "hang");
    // A hang has no fault behind it, so the code is zero, the module unknown and the offset 0.
    EXPECT_EQ(json_field(json, "exception_code"), "0x00000000");
    EXPECT_EQ(json_field(json, "module"), "unknown");
    EXPECT_EQ(json_field(json, "module_offset"), "0x0");
    EXPECT_EQ(std::stoull(json_field(json, "dump_bytes")), fs::file_size(files.dumps[0]));
    // Masking with perms::all leaves out the "unknown" bits. The mode must be exactly 0600,
    // readable and writable by the owner alone, whatever the umask adds or removes elsewhere.
    EXPECT_EQ((fs::status(files.dumps[0]).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ((fs::status(files.sidecars[0]).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
}

enum class Outcome : std::uint8_t { Refused, Installed };

struct InstallCase : test::NamedCase {
    std::string directory_suffix; // appended to the temporary directory; "@file" names a file
    std::string role;
    std::uint64_t cap;
    Outcome outcome;
    // The role found in the hang dump's sidecar. Refused cases pass "gui" but expect "document",
    // the role of the earlier installation, so the two configurations can be told apart.
    const char* stored_role;
};

class CrashDumpInstall : public ::testing::TestWithParam<InstallCase> {};

// Each case installs once in a child (after a valid installation into another directory, so
// a refusal shows that the earlier configuration stays) and writes a hang dump.
TEST_P(CrashDumpInstall, ValidatesAndStores) {
    const InstallCase& c = GetParam();
    test::TempDir earlier, dir;
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // child is forked.
    std::ofstream(dir.file("plain-file")) << "x";
    // Ordinary suffixes are appended; the two "@" markers replace the whole path instead.
    std::string directory = dir.path() + c.directory_suffix;
    if (c.directory_suffix == "@file")
        directory = dir.file("plain-file");
    else if (c.directory_suffix == "@empty")
        directory.clear();
    const test::ChildEnd status = run_in_crash_child(
        [&] {
            if (!install_windows_crash_handler(earlier.path(), "document", kCap))
                ::_exit(10);
            const bool ok = install_windows_crash_handler(directory, c.role, c.cap);
            if (ok != (c.outcome == Outcome::Installed))
                ::_exit(11);
            // The hang dump is the probe: the directory it lands in and the role it records show
            // which configuration is in force.
            if (!write_windows_hang_dump().created)
                ::_exit(12);
        },
        kPatience);
    ASSERT_TRUE(exited_cleanly(status));
    const DumpFiles in_earlier = list_dump_files(earlier.path());
    const DumpFiles in_dir = list_dump_files(dir.path());
    const DumpFiles& used = c.outcome == Outcome::Installed ? in_dir : in_earlier;
    // Exactly one dump across both directories, so a successful second installation replaces the
    // first instead of adding to it.
    EXPECT_EQ(in_earlier.dumps.size() + in_dir.dumps.size(), 1u);
    ASSERT_EQ(used.sidecars.size(), 1u);
    EXPECT_EQ(json_field(read_file(used.sidecars[0]), "role"), c.stored_role);
}

// Only the exact text "document" is kept as a role; "Document" and the empty string are stored as
// "gui". In InvalidUtf8, 0xC3 opens a two-byte sequence and 0x28 can't continue it. NulByte gives
// the length 3 explicitly, as the string would otherwise end at its first byte.
INSTANTIATE_TEST_SUITE_P(
    Table, CrashDumpInstall,
    ::testing::Values(
        InstallCase{{"Plain"}, "", "document", 1u << 20, Outcome::Installed, "document"},
        InstallCase{{"TrailingSlashes"}, "///", "gui", 1u << 20, Outcome::Installed, "gui"},
        InstallCase{{"DocumentOtherCase"}, "", "Document", 1u << 20, Outcome::Installed, "gui"},
        InstallCase{{"AnyOtherRole"}, "", "", 1u << 20, Outcome::Installed, "gui"},
        InstallCase{{"EmptyDirectory"}, "@empty", "gui", 1u << 20, Outcome::Refused, "document"},
        InstallCase{{"ZeroCap"}, "", "gui", 0, Outcome::Refused, "document"},
        InstallCase{{"PathToAFile"}, "@file", "gui", 1u << 20, Outcome::Refused, "document"},
        InstallCase{{"Missing"}, "/missing", "gui", 1u << 20, Outcome::Refused, "document"},
        InstallCase{{"InvalidUtf8"}, "/\xC3\x28", "gui", 1u << 20, Outcome::Refused, "document"},
        InstallCase{
            {"NulByte"}, std::string("\0/x", 3), "gui", 1u << 20, Outcome::Refused, "document"}),
    test::CaseName{});

TEST(CrashDump, DumpOverTheCapIsDeletedAndTheSidecarSaysSo) {
    test::TempDir dir;
    const test::ChildEnd status = run_in_crash_child(
        [&] {
            // A cap of 100 bytes is valid, so installation succeeds, but the dump can't fit. This
            // differs from a cap of 0, which is refused at installation.
            if (!install_windows_crash_handler(dir.path(), "gui", 100))
                ::_exit(10);
            const NativeDumpResult r = write_windows_hang_dump();
            if (r.created || r.dump_bytes != 0 || r.win32_error != kDumpErrorTooLarge)
                ::_exit(11);
        },
        kPatience);
    ASSERT_TRUE(exited_cleanly(status));
    const DumpFiles files = list_dump_files(dir.path());
    EXPECT_TRUE(files.dumps.empty());
    ASSERT_EQ(files.sidecars.size(), 1u);
    const std::string json = read_file(files.sidecars[0]);
    EXPECT_EQ(json_field(json, "dump_created"), "false");
    EXPECT_EQ(json_field(json, "dump_bytes"), "0");
    // The number is spelled out so that a change to kDumpErrorTooLarge shows up as a change to the
    // sidecar's format.
    EXPECT_EQ(json_field(json, "win32_error"), "223");
    // The sidecar still names the dump that was deleted; the two names differ only in their
    // extension.
    EXPECT_EQ(json_field(json, "dump_file"), files.sidecars[0].stem().string() + ".dmp");
}

TEST(CrashDump, HangDumpAllocatesNothing) {
    test::TempDir dir;
    ASSERT_TRUE(install_windows_crash_handler(dir.path(), "gui", kCap));
    NativeDumpResult r;
    // Installation stays outside the counted part, since only the writing of a dump has to do
    // without the heap.
    const std::uint64_t allocations =
        test::count_realtime_allocations([&] { r = write_windows_hang_dump(); });
    EXPECT_TRUE(r.created);
    EXPECT_EQ(allocations, 0u);
}

TEST(CrashDump, RefusedInjectionTokensThrowAndReturn) {
    std::string near(kNativeCrashTestToken);
    // Works only while the real token does not end in '3'; otherwise this copy would be accepted
    // and the trap would kill the test process.
    near.back() = '3';
    // The four tokens are wrong in different ways: last character changed, first one missing,
    // empty, and one character too long. Together they rule out prefix and suffix matching.
    for (const std::string& token : {near, std::string(kNativeCrashTestToken.substr(1)),
                                     std::string(), std::string(kNativeCrashTestToken) + "X"})
        EXPECT_THROW(inject_windows_native_crash_for_test(token), std::invalid_argument) << token;
}

// ---- module classes -----------------------------------------------------------------------

struct MappedFileCase : test::NamedCase {
    const char* file_name;
    const char* module_class;
};

class CrashDumpClassify : public ::testing::TestWithParam<MappedFileCase> {};

// A file mapped at offset 0 stands for a module of that name; the offset counts from the
// mapping's start.
TEST_P(CrashDumpClassify, MappedFileByName) {
    test::TempDir dir;
    const std::string path = dir.file(GetParam().file_name);
    std::ofstream(path) << std::string(8192, 'x');
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* p = ::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(p, MAP_FAILED);
    // 4100 is 4 bytes into the second 4096-byte page, so an offset counted from the page would
    // give 4 instead of 4100. The mapping stays valid after close, but the lookup must run before
    // munmap.
    const FaultModule m = classify_fault_module(reinterpret_cast<std::uintptr_t>(p) + 4100);
    ::munmap(p, 8192);
    EXPECT_STREQ(m.module_class, GetParam().module_class);
    EXPECT_EQ(m.offset, 4100u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, CrashDumpClassify,
    ::testing::Values(MappedFileCase{{"Engine"}, "sorvel_engine.cpython-313.so", "sorvel-engine"},
                      MappedFileCase{{"PythonDll"}, "Python313.dll", "python-runtime"},
                      MappedFileCase{{"LibPython"}, "libpython3.11.so.1.0", "python-runtime"},
                      MappedFileCase{{"Studio"}, "Sorvel Studio.bin", "sorvel-application"},
                      MappedFileCase{{"Other"}, "libother.so", "external-or-system"}),
    test::CaseName{});

TEST(CrashDump, ClassifiesTheExecutableLibrariesAndUnmappedAddresses) {
    test::TempDir dir;
    ASSERT_TRUE(install_windows_crash_handler(dir.path(), "gui", kCap)); // knows the executable
    EXPECT_STREQ(classify_fault_module(0).module_class, "unknown");
    EXPECT_STREQ(
        classify_fault_module(reinterpret_cast<std::uintptr_t>(&crash_segfault)).module_class,
        "sorvel-application");
    EXPECT_STREQ(classify_fault_module(reinterpret_cast<std::uintptr_t>(&::getpid)).module_class,
                 "external-or-system");
    void* anon = ::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(anon, MAP_FAILED);
    const FaultModule in_anon = classify_fault_module(reinterpret_cast<std::uintptr_t>(anon) + 16);
    EXPECT_STREQ(in_anon.module_class, "external-or-system");
    EXPECT_EQ(in_anon.offset, 16u);
    ::munmap(anon, 8192);
    // The same address was external a moment ago and is unknown once unmapped, so the lookup must
    // see the current mappings and not a list saved at installation.
    EXPECT_STREQ(classify_fault_module(reinterpret_cast<std::uintptr_t>(anon)).module_class,
                 "unknown");
}

// ---- overlapping requests -----------------------------------------------------------------

// Catches a writer that lets two dumps interleave: every overlapping request either writes a
// whole dump or is refused with 170 (80 when one thread asks twice within a millisecond).
TEST(CrashDumpConcurrency, OverlappingHangDumpsWriteOneAtATime) {
    test::TempDir dir;
    ASSERT_TRUE(install_windows_crash_handler(dir.path(), "gui", kCap));
    constexpr int kPerThread = 15;
    std::atomic<int> created{0}, refused{0}, other{0};
    std::atomic<bool> go{false};
    auto requester = [&] {
        // Both threads spin here until released together, which makes their requests likely to
        // overlap.
        while (!go.load(std::memory_order_acquire)) {
        }
        for (int i = 0; i < kPerThread; ++i) {
            const NativeDumpResult r = write_windows_hang_dump();
            if (r.created)
                created.fetch_add(1);
            else if (r.win32_error == kDumpErrorBusy || r.win32_error == kDumpErrorFileExists)
                refused.fetch_add(1);
            else
                other.fetch_add(1);
        }
    };
    std::thread a(requester), b(requester);
    go.store(true, std::memory_order_release);
    a.join();
    b.join();
    EXPECT_EQ(other.load(), 0);
    // Refusals alone would satisfy the total below, so this demands that at least one request got
    // through.
    EXPECT_GE(created.load(), 1);
    // Each of the 2 * 15 = 30 requests ends as either created or refused. With 12 created and 18
    // refused, the directory must hold exactly 12 dumps.
    EXPECT_EQ(created.load() + refused.load(), 2 * kPerThread);
    const DumpFiles files = list_dump_files(dir.path());
    EXPECT_EQ(static_cast<int>(files.dumps.size()), created.load());
    for (const auto& d : files.dumps) {
        const std::string text = read_file(d);
        // The first line and the end marker frame each dump; text from a second writer mixed into
        // the file's start or end would break one of them.
        EXPECT_EQ(text.rfind("SORVEL-NATIVE-DUMP 1\n", 0), 0u);
        EXPECT_TRUE(text.ends_with("end\n")) << d;
    }
}

} // namespace
} // namespace sorvel
