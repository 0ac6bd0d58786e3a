// The scheduling trace: per-participant loads and the worst-block record.
#include "engine/graph/executor/graph_executor.h"
#include "engine/graph/graph_chain.h"
#include "tests/cpp/fixtures/parallel_rig.h"
#include "tests/cpp/fixtures/pool_start.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/support/joining_thread.h"
#include "tests/cpp/support/scoped_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <vector>

namespace sorvel {
namespace {

// Catches loads that do not add up over the participants and a worst block that does not
// describe the slowest nodes of the longest block.
TEST(ExecutorTraceConcurrency, LoadsAddUpAndTheWorstBlockNamesItsSlowestNodes) {
    test::ScopedEnv trace("SORVEL_GRAPH_TRACE_SCHEDULER", "1");
    constexpr int kNodes = 24;
    AudioGraph graph;
    std::vector<std::unique_ptr<test::BusyNode>> nodes;
    for (int i = 0; i < kNodes; ++i) {
        // 30 to 76 us: every slot runs long enough to be timed, and their times differ.
        nodes.push_back(std::make_unique<test::BusyNode>(10 + i, 300 + 20 * i));
        graph.add_node(nodes.back().get());
    }
    GraphTimingHooks hooks;
    hooks.parallel_costs.store(true);
    graph.attach_timing_hooks(&hooks);
    graph.prepare(128, PlanRebuildSite::ControlThread);
    GraphExecutor executor;
    executor.create();
    test::start_pool_for_test(executor, 64, 2, 7);
    std::vector<float> out(128);
    for (int b = 0; b < 6; ++b) {
        AudioBlock block{out.data(), 64, 2};
        executor.process_block(graph, block, 64, 2);
    }
    const GraphExecutorReport r = executor.report();
    ASSERT_EQ(r.blocks_run_parallel, 5u); // the first block only measured the costs
    EXPECT_EQ(r.participant_count, 8);
    const double load =
        std::accumulate(r.participant_load_pct.begin(), r.participant_load_pct.begin() + 8, 0.0);
    EXPECT_NEAR(load, 100.0, 1e-9);
    EXPECT_GE(r.active_thread_count, 1);
    EXPECT_GT(r.max_parallel_block_us, 0.0);
    EXPECT_EQ(r.worst_block_participant_count, 8);
    const std::uint64_t worst_nodes = std::accumulate(r.worst_block_participant_nodes.begin(),
                                                      r.worst_block_participant_nodes.end(), 0ull);
    EXPECT_EQ(worst_nodes, static_cast<std::uint64_t>(kNodes));
    EXPECT_EQ(r.worst_block_top_node_count, 8);
    const auto& chain = graph.chain().nodes();
    for (int j = 0; j < 8; ++j) {
        EXPECT_GE(r.worst_block_top_node_us[j], 30.0);
        if (j > 0) {
            EXPECT_LE(r.worst_block_top_node_us[j], r.worst_block_top_node_us[j - 1]);
        }
        EXPECT_EQ(r.worst_block_top_node_ids[j],
                  static_cast<std::uint32_t>(chain[r.worst_block_top_node_slots[j]].node_id));
    }
    EXPECT_GE(r.worst_block_top_node_us[0], 76.0); // the slowest node leads
}

// Catches top-node entries invented for slots that never ran in an aborted block.
TEST(ExecutorTraceConcurrency, AnAbortedWorstBlockListsOnlyTheSlotsThatRan) {
    test::ScopedEnv trace("SORVEL_GRAPH_TRACE_SCHEDULER", "1");
    test::ScopedEnv allow("SORVEL_EF7C_GUARD_TEST", "1");
    test::ParallelRig rig({20, 2, 0.0, 29}, 2);
    ASSERT_TRUE(rig.executor.arm_guard_test_fault(7, true));
    {
        // Only the designated slot runs before the fault strikes. The block waits until a
        // worker ran it: one that never comes would hold the test until CTest's limit, so the
        // block runs on a thread of its own and a stop aborts it past a minute.
        test::JoiningThread block([&] { rig.executor.stop(); }, [&] { rig.run_block(256, false); });
        ASSERT_TRUE(block.finished_within(std::chrono::minutes(1)))
            << "no worker ran the designated slot; the block was aborted by a stop";
    }
    const GraphExecutorReport r = rig.executor.report();
    ASSERT_TRUE(r.automatic_serial_fallback_in_flight);
    EXPECT_EQ(r.worst_block_top_node_count, 8);
    const auto& chain = rig.dag.graph.chain();
    const std::uint32_t designated = chain.ready().back(); // no callback-only nodes here
    EXPECT_EQ(r.worst_block_top_node_slots[0], designated);
    EXPECT_EQ(r.worst_block_top_node_ids[0],
              static_cast<std::uint32_t>(chain.nodes()[designated].node_id));
    EXPECT_GT(r.worst_block_top_node_us[0], 0.0);
    for (int j = 1; j < 8; ++j) {
        EXPECT_EQ(r.worst_block_top_node_slots[j], 0u);
        EXPECT_EQ(r.worst_block_top_node_us[j], 0.0);
    }
    const std::uint64_t ran = std::accumulate(r.worst_block_participant_nodes.begin(),
                                              r.worst_block_participant_nodes.end(), 0ull);
    EXPECT_EQ(ran, 1u);
}

} // namespace
} // namespace sorvel
