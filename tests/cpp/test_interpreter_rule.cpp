// The rule between an interpreter's lock and the engine locks: the check of its two halves, the
// waits that let the interpreter lock go, and the calls deferred until a thread's last engine
// lock is free. The interpreter is a stand-in: a mutex and the hooks the module would install.
#include "engine/common/render_gate.h"
#include "engine/platform/interpreter_rule.h"
#include "engine/platform/jack_library_gate.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using std::chrono::seconds;

using LibraryMutex = RuledMutex<std::mutex, EngineLock::Library>;
using SandboxMutex = RuledMutex<std::mutex, EngineLock::SandboxHost>;

// The stand-in interpreter lock: a mutex and, per thread, whether it is held.
std::mutex g_interpreter;
thread_local bool t_interpreter_held = false;

void enter_interpreter() {
    g_interpreter.lock();
    t_interpreter_held = true;
}

void leave_interpreter() {
    t_interpreter_held = false;
    g_interpreter.unlock();
}

InterpreterHooks stand_in_hooks() {
    InterpreterHooks hooks;
    hooks.held = []() noexcept { return t_interpreter_held; };
    hooks.release = []() noexcept -> void* {
        leave_interpreter();
        return &g_interpreter;
    };
    hooks.restore = [](void*) noexcept { enter_interpreter(); };
    return hooks;
}

// The checks of the rule are compiled out of builds without SORVEL_THREAD_CHECKS (Release):
// a test of a check has nothing to run there.
#if defined(SORVEL_THREAD_CHECKS)
constexpr bool kRuleChecked = true;
#else
constexpr bool kRuleChecked = false;
#endif
constexpr const char* kNotChecked =
    "the lock-rule checks are compiled out of this build (no SORVEL_THREAD_CHECKS)";

// Removes the hooks a test installed, also when it fails.
struct HooksInstalled {
    explicit HooksInstalled(const InterpreterHooks& hooks) { install_interpreter_hooks(hooks); }
    ~HooksInstalled() { install_interpreter_hooks(InterpreterHooks{}); }
};

// ---- the check ----------------------------------------------------------------------------

struct HeldLockCase : test::NamedCase {
    const char* lock_name; // null: no lock held, the entry is allowed
    std::function<void(const std::function<void()>&)> holding;
};

ControlMutex g_control;
LibraryMutex g_library;
SandboxMutex g_sandbox;

// Runs the body while `mutex` is held.
template <class Mutex>
std::function<void(const std::function<void()>&)> holding(Mutex& mutex) {
    return [&mutex](const std::function<void()>& body) {
        const std::lock_guard lock(mutex);
        body();
    };
}

const HeldLockCase kHeldLockCases[] = {
    {{"NoLock"}, nullptr, [](const std::function<void()>& body) { body(); }},
    {{"ControlMutex"}, "control mutex", holding(g_control)},
    {{"ControlMutexTakenTwice"},
     "control mutex",
     [](const std::function<void()>& body) {
         const std::lock_guard outer(g_control);
         { const std::lock_guard inner(g_control); }
         body();
     }},
    {{"LibraryMutex"}, "audio library mutex", holding(g_library)},
    {{"SandboxHostMutex"}, "sandbox host mutex", holding(g_sandbox)},
    {{"LibjackGateShared"},
     "libjack gate",
     [](const std::function<void()>& body) {
         const JackLibraryGate::SharedUse use(std::chrono::milliseconds(100),
                                              JackLibraryGate::Use::ClientCalls);
         ASSERT_TRUE(use.held());
         body();
     }},
    {{"LibjackGateAlone"},
     "libjack gate",
     [](const std::function<void()>& body) {
         ASSERT_TRUE(JackLibraryGate::try_enter_alone(std::chrono::milliseconds(100)));
         body();
         JackLibraryGate::leave_alone();
     }},
};

class InterpreterRuleEntry : public ::testing::TestWithParam<HeldLockCase> {};

// Catches an entry into the interpreter made while an engine lock is held going unreported.
TEST_P(InterpreterRuleEntry, AnEntryUnderAnEngineLockEndsTheProcessNamingBoth) {
    const HeldLockCase& c = GetParam();
    if (c.lock_name != nullptr && !kRuleChecked)
        GTEST_SKIP() << kNotChecked;
    const test::ChildEnd end = test::run_in_child(
        [&c] { c.holding([] { check_interpreter_entry("the editor visibility callback"); }); },
        seconds(30));
    ASSERT_FALSE(end.hung);
    if (c.lock_name == nullptr) {
        EXPECT_TRUE(end.exited) << end.error_text;
        EXPECT_EQ(end.exit_code, 0) << end.error_text;
        EXPECT_EQ(end.error_text, "");
        return;
    }
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.signal, SIGABRT);
    EXPECT_NE(end.error_text.find("the editor visibility callback"), std::string::npos)
        << end.error_text;
    EXPECT_NE(end.error_text.find(c.lock_name), std::string::npos) << end.error_text;
}

INSTANTIATE_TEST_SUITE_P(Locks, InterpreterRuleEntry, ::testing::ValuesIn(kHeldLockCases),
                         test::CaseName());

// Catches a wait for an engine lock that keeps the interpreter lock going unreported: here an
// interpreter whose release does not let go.
TEST(InterpreterRuleWait, AWaitHoldingTheInterpreterLockEndsTheProcessNamingTheLock) {
    if (!kRuleChecked)
        GTEST_SKIP() << kNotChecked;
    const test::ChildEnd end = test::run_in_child(
        [] {
            InterpreterHooks hooks = stand_in_hooks();
            hooks.release = []() noexcept -> void* { return &g_interpreter; }; // keeps it
            hooks.restore = [](void*) noexcept {};
            install_interpreter_hooks(hooks);
            enter_interpreter();
            const EngineLockWait wait(EngineLock::Library);
        },
        seconds(30));
    ASSERT_FALSE(end.hung);
    EXPECT_EQ(end.signal, SIGABRT);
    EXPECT_NE(end.error_text.find("waiting for the audio library mutex"), std::string::npos)
        << end.error_text;
    EXPECT_NE(end.error_text.find("interpreter lock"), std::string::npos) << end.error_text;
}

// ---- the waits ----------------------------------------------------------------------------

// A thread holds `lock` and then needs the interpreter, as an engine call that reaches a
// callback; another thread holding the interpreter waits for `lock`. Run in a child: a
// deadlock is a hang there, reported after the patience.
template <class Mutex>
test::ChildEnd holder_needs_the_interpreter(Mutex& lock, bool waiter_holds_another_lock) {
    return test::run_in_child(
        [&lock, waiter_holds_another_lock] {
            install_interpreter_hooks(stand_in_hooks());
            // Release and acquire: the holder has the lock once the flag is seen.
            std::atomic<bool> holding{false};
            std::thread holder([&] {
                const std::lock_guard held(lock);
                holding.store(true, std::memory_order_release);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                enter_interpreter();
                leave_interpreter();
            });
            while (!holding.load(std::memory_order_acquire))
                std::this_thread::yield();
            enter_interpreter();
            if (waiter_holds_another_lock) {
                const std::lock_guard outer(g_sandbox);
                const std::lock_guard waited(lock);
            } else {
                const std::lock_guard waited(lock);
            }
            if (!t_interpreter_held)
                std::abort(); // the wait must give the interpreter back
            leave_interpreter();
            holder.join();
        },
        seconds(20));
}

struct WaitCase : test::NamedCase {
    bool nested;
    std::function<test::ChildEnd(bool)> run;
};

const WaitCase kWaitCases[] = {
    {{"ControlMutex"}, false, [](bool n) { return holder_needs_the_interpreter(g_control, n); }},
    {{"ControlMutexNested"},
     true,
     [](bool n) { return holder_needs_the_interpreter(g_control, n); }},
    {{"LibraryMutex"}, false, [](bool n) { return holder_needs_the_interpreter(g_library, n); }},
    {{"LibraryMutexNested"},
     true,
     [](bool n) { return holder_needs_the_interpreter(g_library, n); }},
};

class InterpreterRuleWaits : public ::testing::TestWithParam<WaitCase> {};

// Catches the deadlock of a thread that waits for an engine lock holding the interpreter lock
// while the lock's holder waits for the interpreter.
TEST_P(InterpreterRuleWaits, AWaitLetsTheInterpreterLockGo) {
    const WaitCase& c = GetParam();
    const test::ChildEnd end = c.run(c.nested);
    EXPECT_FALSE(end.hung) << "deadlock";
    EXPECT_TRUE(end.exited) << end.error_text;
    EXPECT_EQ(end.exit_code, 0) << end.error_text;
}

INSTANTIATE_TEST_SUITE_P(Locks, InterpreterRuleWaits, ::testing::ValuesIn(kWaitCases),
                         test::CaseName());

// A thread that waited for an engine lock, letting the interpreter lock go, holds the engine
// lock without the interpreter lock and takes the interpreter lock back only once it holds no
// engine lock: a thread never waits for the interpreter lock holding an engine lock, which the
// interpreter's holder may be waiting for in turn (at exit it never lets the interpreter go).

using Body = std::function<void()>;

struct TakeBackCase : test::NamedCase {
    std::function<void(const Body&)> other_holds;  // another thread's hold of the lock
    std::function<void(const Body&)> thread_takes; // the test thread's take; body where held
};

const TakeBackCase kTakeBackCases[] = {
    {{"ControlMutex"}, holding(g_control), holding(g_control)},
    {{"LibraryMutexInsideSandboxMutex"},
     holding(g_library),
     [](const Body& body) {
         const std::lock_guard outer(g_sandbox);
         {
             const std::lock_guard inner(g_library);
             body();
         }
         body();
     }},
    {{"LibjackGateShared"},
     [](const Body& body) {
         ASSERT_TRUE(JackLibraryGate::try_enter_alone(seconds(10)));
         body();
         JackLibraryGate::leave_alone();
     },
     [](const Body& body) {
         const JackLibraryGate::SharedUse use(seconds(10), JackLibraryGate::Use::ClientCalls);
         ASSERT_TRUE(use.held());
         body();
     }},
};

// Release and acquire: set by the wait's release of the stand-in interpreter lock, read by the
// other thread, which lets its lock go only then, so the test thread's take surely waits.
std::atomic<bool> g_let_go_for_a_wait{false};

class InterpreterRuleTakeBack : public ::testing::TestWithParam<TakeBackCase> {};

// Catches a wait that takes the interpreter lock back while the thread holds an engine lock.
TEST_P(InterpreterRuleTakeBack, TheInterpreterLockComesBackOnceNoEngineLockIsHeld) {
    const TakeBackCase& c = GetParam();
    InterpreterHooks hooks = stand_in_hooks();
    hooks.release = []() noexcept -> void* {
        leave_interpreter();
        g_let_go_for_a_wait.store(true, std::memory_order_release);
        return &g_interpreter;
    };
    const HooksInstalled installed(hooks);
    g_let_go_for_a_wait.store(false, std::memory_order_relaxed);
    // Release and acquire: the other thread holds the lock once it is seen Holding.
    enum class Other { Starting, Holding, Done };
    std::atomic<Other> other_state{Other::Starting};
    std::thread other([&] {
        c.other_holds([&] {
            other_state.store(Other::Holding, std::memory_order_release);
            const auto until = std::chrono::steady_clock::now() + seconds(10);
            while (!g_let_go_for_a_wait.load(std::memory_order_acquire) &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        });
        other_state.store(Other::Done, std::memory_order_release);
    });
    while (other_state.load(std::memory_order_acquire) == Other::Starting)
        std::this_thread::yield();
    if (other_state.load(std::memory_order_acquire) == Other::Done) {
        other.join();
        FAIL() << "the other thread did not take the lock";
    }
    enter_interpreter();
    std::vector<bool> held_under_engine_locks;
    c.thread_takes([&] { held_under_engine_locks.push_back(t_interpreter_held); });
    const bool held_after = t_interpreter_held;
    if (held_after)
        leave_interpreter();
    other.join();
    EXPECT_TRUE(g_let_go_for_a_wait.load(std::memory_order_relaxed)) << "the take did not wait";
    EXPECT_FALSE(held_under_engine_locks.empty());
    for (const bool held : held_under_engine_locks)
        EXPECT_FALSE(held);
    EXPECT_TRUE(held_after);
}

INSTANTIATE_TEST_SUITE_P(Locks, InterpreterRuleTakeBack, ::testing::ValuesIn(kTakeBackCases),
                         test::CaseName());

// ---- deferred entries ---------------------------------------------------------------------

int g_deferred_runs = 0;
bool g_ran_holding_a_lock = false;

// Catches a deferred entry run while the thread still holds an engine lock, or never run.
TEST(InterpreterRuleDeferral, DeferredEntriesRunOnceTheLastEngineLockIsFree) {
    InterpreterHooks hooks = stand_in_hooks();
    hooks.run_deferred = []() noexcept {
        ++g_deferred_runs;
        g_ran_holding_a_lock = g_ran_holding_a_lock || holds_engine_lock();
    };
    const HooksInstalled installed(hooks);
    g_deferred_runs = 0;
    g_ran_holding_a_lock = false;
    {
        const std::lock_guard control(g_control);
        {
            const std::lock_guard library(g_library);
            defer_until_engine_locks_released();
        }
        EXPECT_EQ(g_deferred_runs, 0);
        { const std::lock_guard again(g_control); }
        EXPECT_EQ(g_deferred_runs, 0);
        EXPECT_TRUE(holds_engine_lock());
    }
    EXPECT_EQ(g_deferred_runs, 1);
    EXPECT_FALSE(g_ran_holding_a_lock);
    EXPECT_FALSE(holds_engine_lock());
    { const std::lock_guard control(g_control); }
    EXPECT_EQ(g_deferred_runs, 1);
}

// Catches a deferred entry that defers another (it takes an engine lock and its plug-in raises
// a callback under it) leaving that one for a later engine call instead of running it before
// the outermost call returns.
TEST(InterpreterRuleDeferral, AnEntryDeferredByADeferredEntryRunsBeforeTheCallReturns) {
    InterpreterHooks hooks = stand_in_hooks();
    hooks.run_deferred = []() noexcept {
        ++g_deferred_runs;
        if (g_deferred_runs == 1) {
            const std::lock_guard library(g_library);
            defer_until_engine_locks_released();
        }
    };
    const HooksInstalled installed(hooks);
    g_deferred_runs = 0;
    {
        const std::lock_guard control(g_control);
        defer_until_engine_locks_released();
    }
    EXPECT_EQ(g_deferred_runs, 2);
    { const std::lock_guard control(g_control); }
    EXPECT_EQ(g_deferred_runs, 2);
}

} // namespace
} // namespace sorvel
