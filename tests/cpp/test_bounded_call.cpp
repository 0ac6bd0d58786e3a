// A call with a bounded wait: its result when it returns in time, none when it does not, and
// the call left behind finishes later on its own without reaching its caller's frame.
#include "engine/devices/bounded_call.h"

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
    EXPECT_EQ(run_bounded([] { return 42; }, 5000ms), std::optional<int>(42));
}

// Catches a wait that follows a stuck call past its budget, and a stuck call that later
// touches what the caller freed: everything it uses is its own (here, shared state).
TEST(BoundedCall, ConcurrencyAStuckCallIsLeftBehindAndFinishesOnItsOwn) {
    auto gate = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::shared_future<void> open = gate->get_future().share();
    const auto start = std::chrono::steady_clock::now();
    const std::optional<int> result = run_bounded(
        [open, finished] {
            open.wait();
            finished->store(true, std::memory_order_release); // pairs with the poll below
            return 7;
        },
        100ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result.has_value());
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 5000ms); // generous: a loaded machine may be slow to wake the caller
    gate->set_value();
    gate.reset();
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!finished->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(finished->load(std::memory_order_acquire));
}

} // namespace
} // namespace sorvel
