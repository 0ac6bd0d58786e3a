// A call with a bounded wait: its result when it returns in time, none when it does not, and
// the call left behind finishes later on its own without reaching its caller's frame.
#include "engine/platform/bounded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

TEST(BoundedCall, AReturningCallGivesItsResult) {
    const BoundedResult done = run_bounded([] { return 42; }, 5000ms);
    EXPECT_EQ(done.value, std::optional<int>(42));
    EXPECT_FALSE(done.abandoned);
}

// Catches a wait that follows a stuck call past its budget, and a stuck call that later
// touches what the caller freed: everything it uses is its own (here, shared state).
TEST(BoundedCall, ConcurrencyAStuckCallIsLeftBehindAndFinishesOnItsOwn) {
    auto gate = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::shared_future<void> open = gate->get_future().share();
    const auto start = std::chrono::steady_clock::now();
    const BoundedResult result = run_bounded(
        [open, finished] {
            open.wait();
            finished->store(true, std::memory_order_release); // pairs with the poll below
            return 7;
        },
        100ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result.returned());
    EXPECT_FALSE(result.abandoned);
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 5000ms); // generous: a loaded machine may be slow to wake the caller
    gate->set_value();
    gate.reset();
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!finished->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(finished->load(std::memory_order_acquire));
}

// Catches a call that gives up for good (a library whose own check failed) still holding its
// caller for the whole budget, or returning into the code that gave up.
TEST(BoundedCall, AnAbandonedCallEndsTheWaitAtOnceAndNeverReturns) {
    auto returned = std::make_shared<std::atomic<bool>>(false);
    const auto start = std::chrono::steady_clock::now();
    const BoundedResult result = run_bounded(
        [returned]() -> int {
            abandon_bounded_call();
            returned->store(true, std::memory_order_relaxed); // never reached
        },
        60s);
    EXPECT_TRUE(result.abandoned);
    EXPECT_FALSE(result.returned());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned->load(std::memory_order_relaxed));
}

} // namespace
} // namespace sorvel
