// The control mutex let go around the application's answer to a plug-in's request: when a
// window lets it go (only when no other engine lock stays held), that other threads can take it
// meanwhile, and that the caller holds it again, as often as before, when the answer returns.
#include "engine/plugins/control_lock_let_go.h"

#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using LibraryMutex = RuledMutex<std::mutex, EngineLock::Library>;

// Whether another thread can take the mutex now.
bool free_for_another_thread(ControlMutex& mutex) {
    bool taken = false;
    std::thread([&] {
        taken = mutex.try_lock();
        if (taken)
            mutex.unlock();
    }).join();
    return taken;
}

// What the thread holds when the callback is raised: recursions of the control mutex with a
// scope each, recursions taken before them without one, and another engine lock.
struct LetGoCase : test::NamedCase {
    int scoped;
    int unscoped;
    bool library_held;
    bool runs; // the callback runs (false: the caller must defer it)
};

class ControlLockLetGoConcurrency : public ::testing::TestWithParam<LetGoCase> {};

// Catches a callback run under a lock (the rule broken), a lock let go that an outer call still
// counted on, and a caller that returns to the plug-in without the mutex it held.
TEST_P(ControlLockLetGoConcurrency, TheMutexIsLetGoOnlyWhenNothingElseStaysHeld) {
    const LetGoCase& c = GetParam();
    ControlMutex control;
    LibraryMutex library;
    std::unique_lock library_hold(library, std::defer_lock);
    if (c.library_held)
        library_hold.lock();
    std::vector<std::unique_lock<ControlMutex>> locks;
    std::vector<std::unique_ptr<ControlLockLetGo>> scopes;
    for (int i = 0; i < c.unscoped; ++i)
        locks.emplace_back(control);
    for (int i = 0; i < c.scoped; ++i) {
        locks.emplace_back(control);
        scopes.push_back(std::make_unique<ControlLockLetGo>(locks.back()));
    }
    const std::uint32_t held_before = engine_lock_count();

    bool ran = false;
    bool locked_inside = true;
    bool free_inside = false;
    const bool answered = run_with_control_lock_let_go([&] {
        ran = true;
        locked_inside = holds_engine_lock();
        free_inside = free_for_another_thread(control);
    });
    EXPECT_EQ(answered, c.runs);
    EXPECT_EQ(ran, c.runs);
    if (c.runs) {
        EXPECT_FALSE(locked_inside);
        EXPECT_TRUE(free_inside);
    }
    EXPECT_EQ(engine_lock_count(), held_before);
    EXPECT_EQ(free_for_another_thread(control), c.scoped + c.unscoped == 0);

    // Innermost first, as scopes of nested calls end.
    while (!scopes.empty())
        scopes.pop_back();
    while (!locks.empty())
        locks.pop_back();
    if (library_hold.owns_lock())
        library_hold.unlock();
    EXPECT_FALSE(holds_engine_lock());
}

INSTANTIATE_TEST_SUITE_P(Table, ControlLockLetGoConcurrency,
                         ::testing::Values(LetGoCase{{"NothingHeld"}, 0, 0, false, true},
                                           LetGoCase{{"OneScope"}, 1, 0, false, true},
                                           LetGoCase{{"NestedScopes"}, 2, 0, false, true},
                                           LetGoCase{{"UnderAnOuterHold"}, 1, 1, false, false},
                                           LetGoCase{{"BesideAnotherLock"}, 1, 0, true, false},
                                           LetGoCase{{"HeldWithoutScope"}, 0, 1, false, false}),
                         test::CaseName());

// A callback that opens a scope of its own and raises a callback inside it (the application
// opens another editor from its answer): the inner window lets go the inner hold only, and each
// window gives back what it let go.
TEST(ControlLockLetGoNesting, AnInnerWindowGivesBackOnlyItsOwnHold) {
    ControlMutex control;
    std::unique_lock outer_lock(control);
    const ControlLockLetGo outer(outer_lock);
    bool inner_ran = false;
    bool free_in_inner = false;
    std::uint32_t held_after_inner = 0;
    EXPECT_TRUE(run_with_control_lock_let_go([&] {
        std::unique_lock inner_lock(control);
        const ControlLockLetGo inner(inner_lock);
        EXPECT_TRUE(run_with_control_lock_let_go([&] {
            inner_ran = true;
            free_in_inner = free_for_another_thread(control);
        }));
        held_after_inner = engine_lock_count();
    }));
    EXPECT_TRUE(inner_ran);
    EXPECT_TRUE(free_in_inner);
    EXPECT_EQ(held_after_inner, 1u);
    EXPECT_EQ(engine_lock_count(), 1u);
    EXPECT_FALSE(free_for_another_thread(control));
}

} // namespace
} // namespace sorvel
