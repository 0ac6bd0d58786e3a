// The scan child's crash guard (each fault ends the process with its exit code, without a
// core dump or a message), the floating-point mode probe and the resident-set probe.
#include "engine/platform/fp_mode.h"
#include "engine/platform/process.h"
#include "engine/platform/scan_guard.h"
#include "engine/plugins/plugin_scanner.h"

#include "fixtures/sfz_bank.h"
#include "fixtures/test_plugins.h"
#include "support/case_name.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// A store into a page mapped without access: a genuine access violation, which the
// undefined-behaviour sanitizer (unlike a store through a null pointer) lets reach the
// processor.
void write_to_protected_page() {
    void* page = ::mmap(nullptr, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED)
        *static_cast<volatile int*>(page) = 1;
}

// The trap itself, in assembly: the undefined-behaviour sanitizer would report (or abort on)
// a division by zero written in C++ before it reached the processor.
void divide_by_zero() {
    int quotient = 1, remainder = 0;
    const int zero = 0;
    asm volatile("cltd\n\tidivl %2" : "+a"(quotient), "=&d"(remainder) : "r"(zero));
}

volatile bool g_keep_recursing = true; // never cleared; hides the endless recursion

__attribute__((noinline)) int recurse_forever(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (!g_keep_recursing)
        return frame[0];
    return recurse_forever(depth + 1) + frame[0];
}

struct GuardCase : test::NamedCase {
    void (*fault)();
    int exit_code;
};

class ScanCrashGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(ScanCrashGuard, FaultEndsTheProcessWithItsCodeQuietly) {
    const GuardCase& c = GetParam();
    test::TempDir dir; // the child's working folder, where a core file would land
    const test::ChildEnd end = test::run_in_child(
        [&] {
            if (::chdir(dir.path().c_str()) != 0)
                ::_exit(90);
            install_scan_crash_guard();
            c.fault();
            ::_exit(91); // the fault did not happen
        },
        std::chrono::seconds(60));
    ASSERT_FALSE(end.hung);
    EXPECT_TRUE(end.exited) << "killed by signal " << end.signal;
    EXPECT_EQ(end.exit_code, c.exit_code);
    EXPECT_FALSE(end.core_dumped);
    EXPECT_EQ(end.error_text, "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanCrashGuard,
    ::testing::Values(
        GuardCase{{"AccessViolation"}, write_to_protected_page, 139},
        GuardCase{{"Abort"}, [] { std::abort(); }, 150},
        GuardCase{{"IllegalInstruction"}, [] { __builtin_trap(); }, 132},
        GuardCase{{"DivideByZero"}, divide_by_zero, 136},
        GuardCase{{"BusError"}, [] { ::raise(SIGBUS); }, 139},
        GuardCase{{"StackOverflow"}, [] { recurse_forever(0); }, 139},
        // The handler is process-wide: a fault on a thread the guard was not installed on.
        GuardCase{{"NullWriteOnAnotherThread"},
                  [] { std::thread(write_to_protected_page).join(); },
                  139}),
    test::CaseName());

TEST(ScanCrashGuardSetup, CoreFilesAreOffAndASecondCallInstallsTheSame) {
    const test::ChildEnd end = test::run_in_child(
        [] {
            install_scan_crash_guard();
            install_scan_crash_guard();
            rlimit limit{};
            if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0)
                ::_exit(92);
            std::abort();
        },
        std::chrono::seconds(60));
    EXPECT_EQ(end.exit_code, 150);
}

TEST(ScanCrashGuardSetup, ExitCodesOfOtherSignalsAre128PlusTheNumber) {
    EXPECT_EQ(scan_guard_exit_code(SIGTERM), 128 + SIGTERM);
    EXPECT_EQ(scan_guard_exit_code(SIGBUS), 139);
}

// A scan of each load-time fault variant of the test plug-ins in a guarded child ends with the
// fault's code; the hang variant outlives its time-out.
struct FaultScanCase : test::NamedCase {
    const char* fault;
    bool vst3;
    int exit_code; // -1: hangs
};

class GuardedScanOfFaultPlugin : public ::testing::TestWithParam<FaultScanCase> {};

TEST_P(GuardedScanOfFaultPlugin, EndsWithTheFaultsCode) {
    const FaultScanCase& c = GetParam();
    test::TempDir dir;
    const std::string copy =
        dir.file(std::string("gain.fault-") + c.fault + (c.vst3 ? ".vst3" : ".clap"));
    fs::copy(test::test_plugin_path(c.vst3 ? test::kVst3GainBundle : test::kClapGainFile), copy,
             fs::copy_options::recursive);
    const test::ChildEnd end = test::run_in_child(
        [&] {
            ::unsetenv("SORVEL_TEST_PLUGIN_FAULT");
            install_scan_crash_guard();
            ::_exit(scan_bundle(copy).size() == 1 ? 0 : 93);
        },
        std::chrono::seconds(c.exit_code < 0 ? 3 : 60));
    if (c.exit_code < 0) {
        EXPECT_TRUE(end.hung);
        return;
    }
    ASSERT_FALSE(end.hung);
    EXPECT_EQ(end.exit_code, c.exit_code);
    EXPECT_EQ(end.error_text, "");
}

INSTANTIATE_TEST_SUITE_P(Table, GuardedScanOfFaultPlugin,
                         ::testing::Values(FaultScanCase{{"None"}, "none", false, 0},
                                           FaultScanCase{{"Crash"}, "crash-load", false, 139},
                                           FaultScanCase{{"Abort"}, "abort-load", false, 150},
                                           FaultScanCase{{"Illegal"}, "illegal-load", false, 132},
                                           FaultScanCase{{"Fpe"}, "fpe-load", false, 136},
                                           FaultScanCase{{"Hang"}, "hang-load", false, -1},
                                           FaultScanCase{{"Vst3Crash"}, "crash-load", true, 139},
                                           FaultScanCase{{"Vst3Abort"}, "abort-load", true, 150}),
                         test::CaseName());

TEST(FpModeProbe, ShowsFlushToZeroOnlyWhileItIsOn) {
    const std::uint64_t before = read_current_fp_mode();
    EXPECT_EQ(before & kMxcsrFlushToZero, 0u);
    EXPECT_EQ(before & 0x1F80u, 0x1F80u); // every exception masked
    EXPECT_EQ(before >> 32, 0u);
    {
        ScopedFlushDenormals on;
        const std::uint64_t during = read_current_fp_mode();
        EXPECT_EQ(during & kMxcsrFlushToZero, kMxcsrFlushToZero);
        EXPECT_EQ(during & kMxcsrDenormalsAreZero, kMxcsrDenormalsAreZero);
    }
    EXPECT_EQ(read_current_fp_mode() & kMxcsrFlushToZero, 0u);
}

TEST(ResidentSetProbe, GrowsWhenTheProcessTouchesMoreMemory) {
    const std::uint64_t before = process_rss_bytes();
    ASSERT_GT(before, 0u);
    constexpr std::size_t kBytes = 100u << 20;
    std::unique_ptr<char[]> block(new char[kBytes]);
    volatile char* pages = block.get();
    const long page = ::sysconf(_SC_PAGESIZE);
    for (std::size_t i = 0; i < kBytes; i += static_cast<std::size_t>(page))
        pages[i] = 1; // a page counts as resident once written
    const std::uint64_t after = process_rss_bytes();
    EXPECT_GE(after, before + (90u << 20)) << "before " << before << " after " << after;
}

} // namespace
} // namespace sorvel
