#include "engine/platform/temporary_files.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace sorvel {
namespace {

constexpr int kSlots = 1024;
constexpr std::array<int, 3> kTerminationSignals{SIGTERM, SIGHUP, SIGINT};

// The list: a fixed table of owned C strings (names), null where free, each with the folder
// descriptor it is relative to and the process that listed it (a forked child inherits its
// parent's entries). All of it trivially destructible,
// so no static destructor frees it under a thread that still lists or unlists at exit.
std::array<char*, kSlots> g_paths{};
std::array<int, kSlots> g_folders{};
std::array<pid_t, kSlots> g_owners{};
// The table's lock. Acquire on taking pairs with the release on letting go of the previous
// holder, which orders every table write before the next holder's reads. Its holders keep the
// termination signals off their thread, so the signal handler never spins on a lock held by
// the thread it interrupted.
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;

void take_lock() noexcept {
    while (g_lock.test_and_set(std::memory_order_acquire)) {
    }
}
void let_go_lock() noexcept {
    g_lock.clear(std::memory_order_release);
}

// Keeps the termination signals off the calling thread for a scope.
class SignalsHeldOff {
public:
    SignalsHeldOff() noexcept {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : kTerminationSignals)
            sigaddset(&set, sig);
        ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalsHeldOff() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeldOff(const SignalsHeldOff&) = delete;
    SignalsHeldOff& operator=(const SignalsHeldOff&) = delete;

private:
    sigset_t saved_;
};

// [any, async-signal-safe] Unlinks every listed file of this process.
void remove_listed() noexcept {
    take_lock();
    const pid_t self = ::getpid();
    for (std::size_t i = 0; i < g_paths.size(); ++i)
        if (g_paths[i] != nullptr && g_owners[i] == self)
            ::unlinkat(g_folders[i], g_paths[i], 0);
    let_go_lock();
}

void on_exit_remove() {
    const SignalsHeldOff held;
    remove_listed();
}

void on_termination_signal(int sig) {
    const int saved_errno = errno;
    remove_listed();
    // Ends the process as the default action would: the signal, raised again with that
    // action, arrives once this handler returns.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    ::raise(sig);
    errno = saved_errno;
}

// [any] Once per process, at the first listing: the exit handler, and the signal handlers where
// the signal still has its default action.
void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(on_exit_remove);
        for (const int sig : kTerminationSignals) {
            struct sigaction current {};
            if (::sigaction(sig, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
                current.sa_handler != SIG_DFL)
                continue;
            struct sigaction action {};
            action.sa_handler = on_termination_signal;
            sigemptyset(&action.sa_mask);
            for (const int other : kTerminationSignals)
                sigaddset(&action.sa_mask, other);
            action.sa_flags = SA_RESTART;
            ::sigaction(sig, &action, nullptr);
        }
    });
}

} // namespace

ListedTemporaryFile::ListedTemporaryFile(int folder, const std::string& name) noexcept {
    try {
        install_handlers();
    } catch (...) {
        return; // std::call_once could not run: the file stays unlisted
    }
    char* copy = ::strdup(name.c_str());
    if (copy == nullptr)
        return;
    const SignalsHeldOff held;
    take_lock();
    for (std::size_t i = 0; i < g_paths.size(); ++i) {
        if (g_paths[i] == nullptr) {
            g_paths[i] = copy;
            g_folders[i] = folder;
            g_owners[i] = ::getpid();
            slot_ = static_cast<int>(i);
            break;
        }
    }
    let_go_lock();
    if (slot_ < 0)
        std::free(copy);
}

ListedTemporaryFile::ListedTemporaryFile(ListedTemporaryFile&& other) noexcept
    : slot_(other.slot_) {
    other.slot_ = -1;
}

ListedTemporaryFile& ListedTemporaryFile::operator=(ListedTemporaryFile&& other) noexcept {
    if (this != &other) {
        unlist();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

void ListedTemporaryFile::unlist() noexcept {
    if (slot_ < 0)
        return;
    char* path = nullptr;
    {
        const SignalsHeldOff held;
        take_lock();
        path = g_paths[static_cast<std::size_t>(slot_)];
        g_paths[static_cast<std::size_t>(slot_)] = nullptr;
        let_go_lock();
    }
    slot_ = -1;
    std::free(path);
}

void remove_listed_temporary_files_for_test() noexcept {
    const SignalsHeldOff held;
    remove_listed();
}

} // namespace sorvel
