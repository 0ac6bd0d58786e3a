// Threads named as owners: tokens no later thread carries, work handed to a named thread, and
// the duties a thread runs as it ends.
#include "engine/platform/thread.h"
#include "engine/platform/thread_handoff.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

// The token of a thread that has ended, with its kernel id.
struct EndedThread {
    ThreadToken token = 0;
    std::uint32_t id = 0;
};

EndedThread run_and_end(const std::function<void()>& body = [] {}) {
    EndedThread ended;
    std::thread t([&] {
        open_thread_inbox();
        ended.token = current_thread_token();
        ended.id = current_thread_id();
        body();
    });
    t.join();
    return ended;
}

TEST(ThreadToken, NoLaterThreadCarriesAnEndedThreadsToken) {
    // Catches a thread named by its kernel id, which the kernel gives to later threads: one of
    // these thousands of threads would then read as the ended one.
    const EndedThread first = run_and_end();
    ASSERT_NE(first.token, 0u);
    std::set<ThreadToken> seen{first.token, current_thread_token()};
    constexpr int kThreads = 4000;
    int same_kernel_id = 0;
    for (int i = 0; i < kThreads; ++i) {
        ThreadToken token = 0;
        std::uint32_t id = 0;
        std::thread t([&] {
            token = current_thread_token();
            id = current_thread_id();
        });
        t.join();
        EXPECT_TRUE(seen.insert(token).second) << "token " << token << " taken twice";
        same_kernel_id += id == first.id ? 1 : 0;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads + 2));
    EXPECT_EQ(current_thread_token(), current_thread_token()); // stable on one thread
    std::printf("threads given the ended thread's kernel id: %d of %d\n", same_kernel_id, kThreads);
}

TEST(ThreadToken, AThreadGivenAnEndedThreadsKernelIdTakesNoWorkHandedToThatThread) {
    // The ended thread's inbox is gone; a later thread that carries its kernel id (the seam
    // plays the kernel's reuse) and has an inbox of its own receives nothing meant for it.
    const EndedThread ended = run_and_end();
    int ran = 0;
    std::function<void()> work = [&] { ++ran; };
    std::thread later([&] {
        assume_thread_id_for_test(ended.id);
        open_thread_inbox();
        EXPECT_EQ(current_thread_id(), ended.id);
        EXPECT_NE(current_thread_token(), ended.token);
        EXPECT_FALSE(hand_to_thread(ended.token, work));
        EXPECT_FALSE(thread_takes_work(ended.token));
        run_work_handed_to_this_thread();
    });
    later.join();
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(static_cast<bool>(work)); // left to the giver
}

// How a thread's duties end: run at its exit on that thread, or withdrawn first.
struct DutyCase : test::NamedCase {
    bool withdrawn;
    int expected_runs;
};

class ThreadEndDuty : public ::testing::TestWithParam<DutyCase> {};

TEST_P(ThreadEndDuty, RunsOnTheEndingThreadUnlessWithdrawn) {
    // Catches a duty left to another thread, run twice, or run after it was withdrawn.
    const DutyCase& c = GetParam();
    int runs = 0;
    ThreadToken ran_on = 0;
    bool took_work_while_running = false;
    int key = 0;
    const EndedThread ended = run_and_end([&] {
        at_this_thread_end(&key, [&] {
            ++runs;
            ran_on = current_thread_token();
            // Hands still reach the ending thread while its duties run.
            took_work_while_running = thread_takes_work(current_thread_token());
        });
        if (c.withdrawn)
            withdraw_this_thread_end(&key);
        EXPECT_EQ(runs, 0);
    });
    EXPECT_EQ(runs, c.expected_runs);
    if (c.expected_runs > 0) {
        EXPECT_EQ(ran_on, ended.token);
        EXPECT_TRUE(took_work_while_running);
    }
    EXPECT_FALSE(thread_takes_work(ended.token));
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadEndDuty,
                         ::testing::Values(DutyCase{{"runs"}, false, 1},
                                           DutyCase{{"withdrawn"}, true, 0}),
                         test::CaseName{});

TEST(ThreadHandoffConcurrency, WorkHandedWhileTheThreadEndsRunsOnItOrStaysWithTheGiver) {
    // A giver that hands to a thread during its end: the work runs on the ending thread, or
    // the hand fails and the giver keeps the work; never both, never neither.
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<ThreadToken> token{0};
        std::atomic<int> ran{0};
        std::thread owner([&] {
            open_thread_inbox();
            // Release: pairs with the giver's acquire load below.
            token.store(current_thread_token(), std::memory_order_release);
        });
        ThreadToken t = 0;
        while ((t = token.load(std::memory_order_acquire)) == 0)
            std::this_thread::yield();
        std::function<void()> work = [&] { ran.fetch_add(1, std::memory_order_relaxed); };
        const bool handed = hand_to_thread(t, work);
        owner.join();
        EXPECT_EQ(ran.load(std::memory_order_relaxed), handed ? 1 : 0) << "round " << round;
        EXPECT_EQ(static_cast<bool>(work), !handed);
    }
}

} // namespace
} // namespace sorvel
