#include "engine/platform/scan_guard.h"

#include <csignal>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace sorvel {
namespace {

constexpr int kGuardedSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// Room for the handler, which only calls _exit, well above the system's minimum.
constexpr std::size_t kAlternateStackBytes = 64 * 1024;

void give_thread_an_alternate_stack() noexcept {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    const long minimum = ::sysconf(_SC_MINSIGSTKSZ);
    const std::size_t bytes =
        kAlternateStackBytes + (minimum > 0 ? static_cast<std::size_t>(minimum) : 0);
    // Mapped, not allocated: the stack stays for the life of the thread, which in a scan
    // child is the life of the process.
    void* memory =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = bytes;
    if (::sigaltstack(&stack, nullptr) != 0)
        ::munmap(memory, bytes);
}

} // namespace

int scan_guard_exit_code(int signal) noexcept {
    switch (signal) {
    case SIGABRT:
        return kScanExitAbort;
    case SIGSEGV:
    case SIGBUS:
        return kScanExitSegmentationFault;
    case SIGILL:
        return kScanExitIllegalInstruction;
    case SIGFPE:
        return kScanExitFloatingPoint;
    default:
        return 128 + signal;
    }
}

void scan_guard_signal_handler(int signal) noexcept {
    ::_exit(scan_guard_exit_code(signal));
}

void install_scan_crash_guard() noexcept {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    give_thread_an_alternate_stack();
    struct sigaction action {};
    action.sa_handler = scan_guard_signal_handler;
    // While one thread ends the process, the other guarded signals wait on it, so the exit
    // code is the first fault's. The handler stays installed (no SA_RESETHAND): a second
    // thread that faults meanwhile must also end in the handler, not in a default action.
    ::sigemptyset(&action.sa_mask);
    for (const int s : kGuardedSignals)
        ::sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_ONSTACK;
    for (const int s : kGuardedSignals)
        ::sigaction(s, &action, nullptr);
}

} // namespace sorvel
