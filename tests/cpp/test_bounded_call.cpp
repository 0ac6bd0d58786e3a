// A call with a bounded wait: its result when it returns in time, none when it does not, and
// the call left behind finishes later on its own without reaching its caller's frame.
#include "engine/platform/bounded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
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

struct ClaimCase {
    const char* name;
    std::chrono::milliseconds work_before_claim; // the call's slow part
    bool claimed;                                // what the claim answers
};

class BoundedCallClaim : public ::testing::TestWithParam<ClaimCase> {};

// Catches a result made after its caller gave up taken for one the caller received (what the call
// made would then be left to no one), and a result claimed in time lost because the quick work
// after the claim ran past the budget. The caller receives a result exactly when the claim
// succeeded.
TEST_P(BoundedCallClaim, ConcurrencyTheCallerReceivesExactlyTheResultsClaimedInTime) {
    const ClaimCase& c = GetParam();
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> claim = answer->get_future();
    const BoundedResult result = run_bounded(
        [answer, wait = c.work_before_claim] {
            std::this_thread::sleep_for(wait);
            const bool claimed = claim_bounded_result();
            std::this_thread::sleep_for(300ms); // past the budget: waited for once claimed
            answer->set_value(claimed);
            return 5;
        },
        200ms);
    ASSERT_EQ(claim.wait_for(30s), std::future_status::ready) << c.name;
    EXPECT_EQ(claim.get(), c.claimed) << c.name;
    EXPECT_EQ(result.returned(), c.claimed) << c.name;
    if (c.claimed) {
        EXPECT_EQ(result.value, std::optional<int>(5)) << c.name;
    }
    EXPECT_TRUE(claim_bounded_result()) << "outside a bounded call a claim always holds";
}

INSTANTIATE_TEST_SUITE_P(Claims, BoundedCallClaim,
                         ::testing::Values(ClaimCase{"InTime", 0ms, true},
                                           ClaimCase{"AfterTheCallerGaveUp", 1500ms, false}),
                         [](const auto& claim_case) { return std::string(claim_case.param.name); });

} // namespace
} // namespace sorvel
