// Parallel blocks against the serial loop, and the scheduler's lock-free queues under two
// threads. These suites run under ThreadSanitizer.
#include "engine/graph/executor/graph_executor.h"
#include "engine/graph/executor/parallel_state.h"
#include "engine/graph/thread_buffers.h"
#include "tests/cpp/fixtures/graph_harness.h"
#include "tests/cpp/fixtures/parallel_rig.h"
#include "tests/cpp/fixtures/pool_start.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedThreads = true;
#else
constexpr bool kSanitizedThreads = false;
#endif

constexpr std::uint64_t kMaxFrames = 256;

struct DagCase : test::NamedCase {
    test::DagShape shape;
    std::int32_t workers = 0;
    std::uint64_t blocks = 0;
    bool parallel = true; // every block is expected to run in parallel
    // A pause after every fourth block, longer than an idle worker spins: the workers move
    // between spinning for the next block and parking on the semaphore.
    std::chrono::microseconds pause{0};
};

DagCase dag_case(const char* name, test::DagShape shape, std::int32_t workers, std::uint64_t blocks,
                 bool parallel = true, std::chrono::microseconds pause = {}) {
    DagCase c;
    c.pause = pause;
    c.name = std::string(name) + "_" + std::to_string(workers) + "w";
    c.shape = shape;
    c.workers = workers;
    c.blocks = blocks;
    c.parallel = parallel;
    return c;
}

class ExecutorConcurrency : public ::testing::TestWithParam<DagCase> {};

// Catches any parallel-only fault that changes the signal: a node run twice or not at all, a
// successor run before its predecessor, a buffer reused too early, a callback-only node run
// on a worker.
TEST_P(ExecutorConcurrency, ParallelBlocksAreBitIdenticalToSerial) {
    const DagCase& c = GetParam();
    std::printf("seed %u, %d nodes, %d workers\n", c.shape.seed, c.shape.nodes, c.workers);
    test::ParallelRig rig(c.shape, c.workers, kMaxFrames);
    // ThreadSanitizer slows blocks down some twentyfold; fewer blocks keep the suite short.
    const std::uint64_t blocks =
        kSanitizedThreads ? std::max<std::uint64_t>(c.blocks / 15, 4) : c.blocks;
    std::mt19937 rng(c.shape.seed * 7919u);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        // Every third block is full; the others have random sizes, down to one frame.
        const std::uint64_t frames = b % 3 == 0 ? kMaxFrames : 1 + rng() % kMaxFrames;
        ASSERT_TRUE(rig.run_block(frames)) << "block " << b << " frames " << frames;
        if (c.pause.count() > 0 && b % 4 == 3)
            std::this_thread::sleep_for(c.pause);
    }

    const GraphExecutorReport r = rig.executor.report();
    EXPECT_FALSE(r.automatic_serial_fallback_latched) << r.automatic_serial_fallback_reason;
    EXPECT_EQ(rig.dag.off_callback_runs(), 0u);
    EXPECT_TRUE(rig.dag.every_node_ran(blocks));
    const auto nodes = static_cast<std::uint64_t>(c.shape.nodes);
    if (c.parallel) {
        EXPECT_EQ(r.blocks_run_parallel, blocks);
        EXPECT_EQ(r.nodes_run_caller + r.nodes_run_workers, blocks * nodes);
        EXPECT_EQ(r.local_pops + r.steals, blocks * nodes);
        EXPECT_EQ(r.callback_affinity_nodes_run,
                  blocks * static_cast<std::uint64_t>(rig.dag.callback_only_count()));
        EXPECT_GT(r.nodes_run_workers, 0u); // the workers really took part
    } else {
        EXPECT_EQ(r.blocks_run_parallel, 0u);
        EXPECT_EQ(r.parallel_fallbacks, blocks);
    }
}

INSTANTIATE_TEST_SUITE_P(RandomDags, ExecutorConcurrency,
                         ::testing::Values(dag_case("fan_in", {48, 4, 0.05, 11}, 1, 3000),
                                           dag_case("fan_in", {48, 4, 0.05, 11}, 2, 3000),
                                           dag_case("fan_in", {48, 4, 0.05, 11}, 7, 3000),
                                           dag_case("wide", {400, 2, 0.03, 23}, 1, 1000),
                                           dag_case("wide", {400, 2, 0.03, 23}, 2, 1000),
                                           dag_case("wide", {400, 2, 0.03, 23}, 7, 1000),
                                           dag_case("callback_heavy", {96, 3, 0.4, 37}, 2, 2000),
                                           dag_case("callback_heavy", {96, 3, 0.4, 37}, 7, 2000),
                                           dag_case("full_scheduler", {4096, 2, 0.02, 41}, 7, 60),
                                           dag_case("beyond_scheduler", {4097, 2, 0.02, 43}, 2, 30,
                                                    false),
                                           dag_case("paced", {48, 4, 0.05, 13}, 2, 600, true,
                                                    std::chrono::microseconds(400)),
                                           dag_case("paced", {48, 4, 0.05, 13}, 7, 600, true,
                                                    std::chrono::microseconds(400))),
                         test::CaseName());

// --- the final mix, shared among the participants ---------------------------------------

// A source whose every sample differs: value plus a step per float of the block.
class RampNode : public AudioNode {
public:
    RampNode(std::int32_t node_id, float value) : value_(value) { id = node_id; }
    void process(AudioBlock& block, std::uint64_t frames) override {
        for (std::uint64_t i = 0; i < frames * 2; ++i)
            block.samples[i] += value_ + 1e-3f * static_cast<float>(i);
    }

private:
    float value_;
};

struct MixCase : test::NamedCase {
    bool solo = false; // a solo list picks three of the leaves
    std::uint64_t frames = 64;
};

class FinalMixConcurrency : public ::testing::TestWithParam<MixCase> {};

// Catches a final mix shared out in slices that sums a float twice, misses one, adds the
// leaves in another order than the serial mix, or counts a skipped leaf once per slice.
TEST_P(FinalMixConcurrency, SlicesMixLikeTheSerialLoop) {
    const MixCase& c = GetParam();
    constexpr int kLeaves = 24;
    constexpr std::uint64_t kMaxMixFrames = 256;
    test::GraphHarness h(kMaxMixFrames);
    GraphSleepCounters counters;
    h.graph.attach_sleep_counters(&counters);
    int silent = 0;
    for (int i = 0; i < kLeaves; ++i) {
        // Values whose sums round differently in another order; every fifth leaf is silent.
        AudioNode* node = nullptr;
        if (i % 5 == 4) {
            node = &h.add<test::SelfSilencingNode>(10 + i, 1.0f, 0);
            ++silent;
        } else {
            node = &h.add<RampNode>(10 + i, 1.0f / static_cast<float>(3 + i) + 1e4f * (i % 3));
        }
        node->timing.add_cost_sample(1000); // 100 us each: a parallel block
    }
    h.prepare();
    if (c.solo) {
        ASSERT_TRUE(h.graph.set_solo_node_ids({11, 17, 30}));
    }
    GraphExecutor executor;
    executor.create();
    test::start_pool_for_test(executor, kMaxMixFrames, 2, 7);

    constexpr int kBlocks = 200;
    for (int b = 0; b < kBlocks; ++b) {
        const std::vector<float> serial = h.run(c.frames, 0.5f);
        std::vector<float> parallel(kMaxMixFrames * 2, 0.5f);
        AudioBlock block{parallel.data(), c.frames, 2};
        executor.process_block(h.graph, block, c.frames, 2);
        ASSERT_EQ(std::memcmp(parallel.data(), serial.data(), c.frames * 2 * sizeof(float)), 0)
            << "block " << b;
    }
    const GraphExecutorReport r = executor.report();
    EXPECT_EQ(r.blocks_run_parallel, static_cast<std::uint64_t>(kBlocks));
    EXPECT_FALSE(r.automatic_serial_fallback_latched) << r.automatic_serial_fallback_reason;
    // Skipped leaf sums: one per silent leaf and block, serial and parallel alike.
    const std::uint64_t skipped = c.solo ? 0u : static_cast<std::uint64_t>(silent) * kBlocks * 2;
    EXPECT_EQ(counters.leaf_sums_skipped.load(), skipped);
    executor.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, FinalMixConcurrency,
                         ::testing::Values(MixCase{{"Leaves64Frames"}, false, 64},
                                           MixCase{{"LeavesOneFrame"}, false, 1},
                                           MixCase{{"LeavesOddSlices"}, false, 200},
                                           MixCase{{"SoloTaps"}, true, 200}),
                         test::CaseName());

// --- the scheduler's queues ------------------------------------------------------------

// Catches a slot taken twice or lost when the owner and a thief race for the last entries.
TEST(WorkDequeConcurrency, OwnerAndThiefTakeEverySlotExactlyOnce) {
    constexpr std::int32_t kSlots = 200000;
    constexpr std::uint32_t kCapacity = 64;
    std::vector<std::atomic<std::int32_t>> ring(kCapacity);
    WorkDeque deque;
    deque.attach(ring.data(), kCapacity);
    std::vector<std::atomic<std::uint8_t>> taken(kSlots);
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> stolen{0};

    std::atomic<bool> thief_running{false};
    std::thread thief([&] {
        thief_running.store(true, std::memory_order_release);
        std::int32_t slot = -1;
        while (!done.load(std::memory_order_acquire)) {
            if (deque.steal(slot)) {
                taken[slot].fetch_add(1, std::memory_order_relaxed);
                stolen.fetch_add(1, std::memory_order_relaxed);
            } else {
                std::this_thread::yield();
            }
        }
    });
    while (!thief_running.load(std::memory_order_acquire))
        std::this_thread::yield();
    std::int32_t next = 0;
    std::int32_t slot = -1;
    while (next < kSlots) {
        // Push a few, pop one: the deque keeps hovering around empty, where the races are.
        for (int i = 0; i < 3 && next < kSlots; ++i) {
            while (!deque.push(next))
                if (deque.pop(slot))
                    taken[slot].fetch_add(1, std::memory_order_relaxed);
            ++next;
        }
        if (deque.pop(slot))
            taken[slot].fetch_add(1, std::memory_order_relaxed);
    }
    // Leave what is queued to the thief until it has stolen something; the bound only keeps a
    // broken deque from hanging the test, and stays long for a thief short of processor time.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stolen.load() == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    while (deque.pop(slot))
        taken[slot].fetch_add(1, std::memory_order_relaxed);
    done.store(true, std::memory_order_release);
    thief.join();
    for (std::int32_t s = 0; s < kSlots; ++s)
        ASSERT_EQ(taken[s].load(), 1) << "slot " << s;
    EXPECT_GT(stolen.load(), 0);
}

// Catches a lost or repeated slot when several participants push while the block thread pops.
TEST(CallbackOnlyStackConcurrency, PushersAndThePopperAgree) {
    constexpr std::int32_t kSlots = 4096;
    CallbackOnlyStack stack(kSlots);
    std::vector<std::atomic<std::uint8_t>> taken(kSlots);
    std::atomic<std::int32_t> pushed{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < 3; ++t) {
        pushers.emplace_back([&, t] {
            for (std::int32_t s = t; s < kSlots; s += 3) {
                EXPECT_TRUE(stack.push(s));
                pushed.fetch_add(1, std::memory_order_release);
            }
        });
    }
    std::int32_t popped = 0;
    std::int32_t slot = -1;
    while (popped < kSlots) {
        if (stack.pop(slot)) {
            taken[slot].fetch_add(1, std::memory_order_relaxed);
            ++popped;
        } else if (pushed.load(std::memory_order_acquire) == kSlots) {
            break;
        } else {
            std::this_thread::yield();
        }
    }
    for (auto& t : pushers)
        t.join();
    while (stack.pop(slot)) {
        taken[slot].fetch_add(1, std::memory_order_relaxed);
        ++popped;
    }
    EXPECT_EQ(popped, kSlots);
    for (std::int32_t s = 0; s < kSlots; ++s)
        ASSERT_EQ(taken[s].load(), 1) << "slot " << s;
    EXPECT_FALSE(stack.push(kSlots)); // beyond the capacity
}

} // namespace
} // namespace sorvel
