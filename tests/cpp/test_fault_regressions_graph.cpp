// Regressions in the graph and its profiler: a profiler trace read while another thread arms,
// classification of a disarmed profiler, a node renamed to a taken id, and the solo list
// changed on the audio thread.
#include "engine/graph/audio_node.h"
#include "engine/graph/critical_path_profiler.h"
#include "engine/graph/graph_chain.h"
#include "tests/cpp/fixtures/graph_harness.h"
#include "tests/cpp/support/allocation_trap.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

// Catches trace() copying from a trace that a concurrent arm() frees (a use after free under
// ASan, a data race under TSan).
TEST(FaultRegressionConcurrency, ProfilerTraceWhileAnotherThreadArms) {
    test::GraphHarness h(64);
    h.add_constants({1, 2});
    h.prepare();
    CriticalPathProfiler profiler;
    profiler.classify_slots(h.graph.chain());
    ASSERT_TRUE(profiler.arm(64));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            for (const CriticalPathSample& s : profiler.trace(0, 64))
                ASSERT_LE(s.nodes, 2);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::uint64_t arms = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(profiler.arm(64 + arms % 64));
        for (int b = 0; b < 4; ++b) {
            ASSERT_TRUE(profiler.begin_block(2, h.graph.chain().generation(), false));
            profiler.node_finished(0, 10, h.graph.chain());
            profiler.end_block(20);
        }
        ++arms;
    }
    stop.store(true, std::memory_order_relaxed);
    reader.join();
    EXPECT_GT(arms, 0u);
}

// Catches a sort that reclassifies the slots of a profiler that is attached but not armed.
TEST(FaultRegression, SortClassifiesOnlyAnArmedProfiler) {
    test::GraphHarness h(64);
    h.add_constants({1, 2, 3});
    CriticalPathProfiler profiler;
    h.graph.attach_critical_path(&profiler);
    h.prepare();
    EXPECT_EQ(profiler.report().classified_slots, 0u);
    EXPECT_FALSE(profiler.report().est_sized);

    ASSERT_TRUE(profiler.arm(4));
    h.graph.sort();
    EXPECT_EQ(profiler.report().classified_slots, 3u);
    EXPECT_EQ(profiler.report().generation, h.graph.chain().generation());
}

// Catches a node left out of the order silently after its id was changed to one already in
// the graph: the chain counts it as a topology error and stays invalid.
TEST(FaultRegression, NodeRenamedToATakenIdIsATopologyError) {
    test::GraphHarness h(64);
    h.add_constants({1, 2, 3});
    h.prepare();
    ASSERT_TRUE(h.graph.chain().valid());
    h.graph.find_node(3)->id = 1;
    h.graph.find_node(2)->id = 1;
    h.graph.sort();
    EXPECT_EQ(h.graph.chain().topology_errors(), 2u);
    EXPECT_FALSE(h.graph.chain().valid());
    EXPECT_EQ(h.graph.sorted_nodes().size(), 1u);
}

// Catches set_solo_node_ids allocating, which would make it unusable from the command drain.
TEST(FaultRegression, SoloListChangesWithoutAllocating) {
    test::GraphHarness h(64);
    h.add_constants({1, 2, 3});
    h.prepare();
    std::array<std::int32_t, AudioGraph::kMaxSoloIds> many{};
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<std::int32_t>(1 + i % 3);
    const std::array<std::int32_t, 2> two{2, 3};
    const std::uint64_t allocations = test::count_realtime_allocations([&] {
        EXPECT_TRUE(h.graph.set_solo_node_ids(many.data(), many.size()));
        h.run(64);
        EXPECT_TRUE(h.graph.set_solo_node_ids(two.data(), two.size()));
        h.run(64);
        h.graph.clear_solo_node_ids();
        h.run(64);
    });
    EXPECT_EQ(allocations, 0u);

    EXPECT_TRUE(h.graph.set_solo_node_ids(two.data(), two.size()));
    std::vector<std::int32_t> too_many(AudioGraph::kMaxSoloIds + 1, 1);
    EXPECT_FALSE(h.graph.set_solo_node_ids(too_many));
    EXPECT_EQ(h.graph.solo_node_ids(), (std::vector<std::int32_t>{2, 3})); // unchanged
}

} // namespace
} // namespace sorvel
