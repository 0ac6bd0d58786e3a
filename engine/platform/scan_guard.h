#pragma once
// The crash guard of a plug-in scan child: a process that exists only to load and query
// plug-ins, so that a plug-in that faults or aborts ends it at once, quietly, with an exit
// code the parent recognises (a scan record of "crashed", "aborted" and so on), and with no
// core dump or message.
//
// Not for the application's main process: the guard replaces whatever handlers a crash
// reporter installed there, for the rest of the process's life.
namespace sorvel {

// Exit codes of a guarded process, by the signal that ended it.
inline constexpr int kScanExitAbort = 150;              // SIGABRT
inline constexpr int kScanExitSegmentationFault = 139;  // SIGSEGV, and SIGBUS
inline constexpr int kScanExitIllegalInstruction = 132; // SIGILL
inline constexpr int kScanExitFloatingPoint = 136;      // SIGFPE

// [any] The exit code the guard gives for a signal; 128 + the number for a signal it does not
// name. Async-signal-safe.
int scan_guard_exit_code(int signal) noexcept;

// [any] The guard's handler: ends the process with _exit and scan_guard_exit_code(signal).
// Async-signal-safe; never returns.
[[noreturn]] void scan_guard_signal_handler(int signal) noexcept;

// [control] Sets the core-file limit to 0, gives the calling thread an alternate signal stack
// (kept when it has one; a stack overflow on that thread still reaches the handler), and
// installs scan_guard_signal_handler for SIGABRT, SIGSEGV, SIGBUS, SIGILL and SIGFPE,
// dropping the previous handlers. Reports nothing and is never undone; a second call installs
// the same again.
void install_scan_crash_guard() noexcept;

} // namespace sorvel
