#pragma once
// Native crash and hang dumps. Once installed, a fault on any thread of the process (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP) leaves a dump file and a one-line JSON sidecar in
// the configured directory, then the process dies by that same signal. A watchdog thread can
// ask for a "hang" dump of the living process at any time; the other threads keep running.
//
// The dump is a text file of our own (scripts/read_dump.py symbolises it): registers,
// backtrace, the faulting stack's bytes, the threads of /proc/self/task and a copy of
// /proc/self/maps. Its writer is built for a faulting thread: no heap, no stdio, no locks
// other than one atomic busy flag, only async-signal-safe system calls, fixed buffers in its
// own frame, so it still works when the crash interrupted malloc with its lock held.
#include <cstdint>
#include <string_view>

namespace sorvel {

// The result of one dump request.
struct NativeDumpResult {
    bool created = false;         // a dump file was written and kept
    std::uint64_t dump_bytes = 0; // size of the kept dump; 0 when none was kept
    // 0, a Windows-style error number (errno mapped: EEXIST 80, ENOENT 3, EACCES and EPERM 5,
    // ENOSPC 112, any other 0x20000000 + errno), 170 (not installed or another dump in
    // progress) or 223 (over the size cap).
    std::uint32_t win32_error = 0;
};

inline constexpr std::uint32_t kDumpErrorBusy = 170;
inline constexpr std::uint32_t kDumpErrorTooLarge = 223;
inline constexpr std::uint32_t kDumpErrorFileExists = 80;

// [any] The exception code a signal stands for in the sidecar (0 for a signal without one).
// Async-signal-safe.
std::uint32_t exception_code_for_signal(int signal_number) noexcept;

// The code and signal of the test crash, and the token that unlocks it.
inline constexpr std::uint32_t kInjectedCrashCode = 0xE0422201u;
inline constexpr std::string_view kNativeCrashTestToken = "SORVEL-NATIVE-CRASH-TEST-2201";

// [control] Validates and stores the dump directory (UTF-8, trailing '/' removed while longer
// than one byte, must name an existing directory), the role ("document" exactly, else "gui")
// and the size cap, then installs the handlers and an alternate signal stack for the calling
// thread. False, with the earlier configuration untouched, for an empty directory, a zero cap,
// invalid UTF-8, a NUL byte, a path that is too long or is not a directory. Waits for a dump
// in progress; a dump requested while it stores gets 170. Maps the alternate stack (mmap).
bool install_windows_crash_handler(std::string_view directory, std::string_view role,
                                   std::uint64_t max_dump_bytes) noexcept;

// [any] Gives the calling thread an alternate signal stack big enough for the dump writer,
// so a stack overflow on that thread still leaves a dump. A thread that has none runs the
// handler on its own stack, which works for every fault but an overflow. Keeps a stack that
// is already big enough; the one it maps is unmapped when the thread ends. False when the
// stack cannot be mapped. Allocates (mmap); not for a real-time thread's steady state.
bool install_crash_alt_stack_for_current_thread() noexcept;

// [control] A "hang" dump of the living process from the calling thread: its own backtrace
// and stack, and for every other thread its state and, when it waits in a system call, its
// instruction and stack pointers (the kernel's view; no thread is stopped). 170 when not
// installed or another dump is in progress. Not for the audio thread: it writes files.
NativeDumpResult write_windows_hang_dump() noexcept;

// [control] Test only. Throws std::invalid_argument "invalid native crash injection token"
// unless token is exactly kNativeCrashTestToken; otherwise raises SIGTRAP, which the handler
// records with code kInjectedCrashCode, and never returns.
void inject_windows_native_crash_for_test(std::string_view token);

// Module class of an address and its offset from the module's load base, judged from
// /proc/self/maps: "unknown" (no address, or not mapped), "sorvel-engine", "python-runtime",
// "sorvel-application" (a name rule, or else the process's executable) or
// "external-or-system" (any other mapping, anonymous ones included).
struct FaultModule {
    const char* module_class = "unknown";
    std::uint64_t offset = 0;
};

// [any] Async-signal-safe: reads /proc/self/maps with fixed buffers. Knows the executable
// from the last installation (before one, only the name rules apply).
FaultModule classify_fault_module(std::uintptr_t address) noexcept;

} // namespace sorvel
