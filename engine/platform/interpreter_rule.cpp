#include "engine/platform/interpreter_rule.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace sorvel {

namespace {

// Installed at import, before the threads that read them run an engine call (a test may
// replace them while no other thread uses the engine).
InterpreterHooks g_hooks;
std::atomic<bool> g_hooks_installed{false};

struct HeldLocks {
    std::array<std::uint32_t, kEngineLockCount> depth{}; // per lock, recursion included
    std::uint32_t total = 0;
    std::uint32_t waits = 0;           // EngineLockWait scopes open
    void* interpreter_token = nullptr; // from a wait's release, not yet restored
    bool deferred = false;             // run_deferred asked for
    bool running_deferred = false;
};

thread_local HeldLocks t_held;

const InterpreterHooks* hooks() noexcept {
    return g_hooks_installed.load(std::memory_order_acquire) ? &g_hooks : nullptr;
}

[[maybe_unused]] const char* first_held_lock() noexcept {
    for (std::size_t i = 0; i < kEngineLockCount; ++i)
        if (t_held.depth[i] != 0)
            return engine_lock_name(static_cast<EngineLock>(i));
    return "none";
}

// Once the thread holds no engine lock and is in no wait: takes back the interpreter lock a wait
// let go, then runs what it deferred. What the deferred entries defer again (under locks they
// take) runs in this same loop, before the outermost call returns.
void settle_when_free() noexcept {
    if (t_held.total != 0 || t_held.waits != 0)
        return;
    const InterpreterHooks* h = hooks();
    if (t_held.interpreter_token != nullptr) {
        void* token = t_held.interpreter_token;
        t_held.interpreter_token = nullptr;
        if (h != nullptr)
            h->restore(token);
    }
    if (!t_held.deferred || t_held.running_deferred)
        return;
    if (h == nullptr || h->run_deferred == nullptr) {
        t_held.deferred = false;
        return;
    }
    t_held.running_deferred = true;
    while (t_held.deferred) {
        t_held.deferred = false;
        h->run_deferred();
    }
    t_held.running_deferred = false;
}

} // namespace

const char* engine_lock_name(EngineLock lock) noexcept {
    switch (lock) {
    case EngineLock::Control:
        return "control mutex (render gate)";
    case EngineLock::Library:
        return "audio library mutex";
    case EngineLock::JackGate:
        return "libjack gate";
    case EngineLock::SandboxHost:
        return "sandbox host mutex";
    case EngineLock::GraphWait:
        return "graph lock wait for the device";
    }
    return "engine lock";
}

void install_interpreter_hooks(const InterpreterHooks& installed) noexcept {
    g_hooks_installed.store(false, std::memory_order_relaxed);
    g_hooks = installed;
    // Release: pairs with the acquire load in hooks(), so a reader that sees the flag sees the
    // table whole.
    g_hooks_installed.store(installed.held != nullptr, std::memory_order_release);
}

bool interpreter_held() noexcept {
    const InterpreterHooks* h = hooks();
    return h != nullptr && h->held != nullptr && h->held();
}

bool holds_engine_lock() noexcept {
    return t_held.total != 0;
}

std::uint32_t engine_lock_count() noexcept {
    return t_held.total;
}

void note_engine_lock_taken(EngineLock lock) noexcept {
    ++t_held.depth[static_cast<std::size_t>(lock)];
    ++t_held.total;
}

void note_engine_lock_released(EngineLock lock) noexcept {
    --t_held.depth[static_cast<std::size_t>(lock)];
    --t_held.total;
    settle_when_free();
}

void defer_until_engine_locks_released() noexcept {
    t_held.deferred = true;
}

void check_interpreter_entry(const char* entry) noexcept {
#if defined(SORVEL_THREAD_CHECKS)
    if (t_held.total == 0)
        return;
    std::fprintf(stderr,
                 "sorvel: lock rule broken: %s entered while this thread holds the %s "
                 "(engine code must not enter Python holding an engine lock)\n",
                 entry, first_held_lock());
    std::fflush(stderr);
    std::abort();
#else
    (void)entry;
#endif
}

void check_engine_lock_wait(EngineLock lock) noexcept {
#if defined(SORVEL_THREAD_CHECKS)
    if (!interpreter_held())
        return;
    std::fprintf(stderr,
                 "sorvel: lock rule broken: waiting for the %s while this thread holds the "
                 "Python interpreter lock\n",
                 engine_lock_name(lock));
    std::fflush(stderr);
    std::abort();
#else
    (void)lock;
#endif
}

EngineLockWait::EngineLockWait(EngineLock lock) noexcept {
    ++t_held.waits;
    const InterpreterHooks* h = hooks();
    if (h == nullptr || !h->held())
        return;
    // Not held again until the thread is free (settle_when_free), so never while a lock taken
    // in this wait is held: a thread without the interpreter lock may hold that lock meanwhile
    // and wait for the interpreter lock in turn.
    t_held.interpreter_token = h->release();
    check_engine_lock_wait(lock);
}

EngineLockWait::~EngineLockWait() {
    --t_held.waits;
    settle_when_free();
}

} // namespace sorvel
