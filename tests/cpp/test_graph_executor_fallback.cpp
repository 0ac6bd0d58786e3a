// The choice between serial and parallel blocks, and the serial fallback: every reason
// latched through the injected test fault, the explicit policy latch, and what later blocks
// do.
#include "engine/graph/executor/graph_executor.h"
#include "tests/cpp/fixtures/parallel_rig.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/scoped_env.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvel {
namespace {

constexpr std::uint64_t kFrames = 128;
const test::DagShape kShape{32, 3, 0.1, 5};

struct FaultCase : test::NamedCase {
    std::uint32_t reason = 0;
    bool in_flight = false;
};

std::vector<FaultCase> every_fault() {
    std::vector<FaultCase> cases;
    for (std::uint32_t reason = 1; reason <= 12; ++reason) {
        for (bool in_flight : {false, true}) {
            FaultCase c;
            c.name = "reason_" + std::to_string(reason) + (in_flight ? "_in_flight" : "_seeding");
            c.reason = reason;
            c.in_flight = in_flight;
            cases.push_back(c);
        }
    }
    return cases;
}

class InjectedFaultConcurrency : public ::testing::TestWithParam<FaultCase> {};

// Catches a fault that is not latched with its reason and moment, a faulty block that is
// mixed anyway, and a later block that still runs in parallel.
TEST_P(InjectedFaultConcurrency, LatchesTheReasonAndLaterBlocksRunSerially) {
    const FaultCase& c = GetParam();
    test::ScopedEnv allow("SORVEL_EF7C_GUARD_TEST", "1");
    test::ParallelRig rig(kShape, 2);
    ASSERT_TRUE(rig.run_block(kFrames)); // block 1 runs in parallel
    ASSERT_EQ(rig.executor.report().blocks_run_parallel, 1u);

    ASSERT_TRUE(rig.executor.arm_guard_test_fault(c.reason, c.in_flight));
    EXPECT_FALSE(rig.executor.arm_guard_test_fault(c.reason, c.in_flight)); // already armed
    const bool matched = rig.run_block(kFrames); // block 2 takes the fault
    GraphExecutorReport r = rig.executor.report();
    EXPECT_TRUE(r.automatic_serial_fallback_latched);
    EXPECT_EQ(r.automatic_serial_fallback_reason, c.reason);
    EXPECT_EQ(r.automatic_serial_fallback_in_flight, c.in_flight);
    EXPECT_EQ(r.automatic_serial_fallback_trigger_block, 2u);
    EXPECT_EQ(r.automatic_serial_fallback_count, 1u);
    EXPECT_FALSE(r.parallel_graph_enabled);
    EXPECT_FALSE(rig.executor.parallel_enabled());
    if (c.in_flight) {
        // Aborted while active: nothing of it is mixed.
        EXPECT_TRUE(rig.output_silent(kFrames));
        EXPECT_EQ(r.parallel_failures, 1u);
        EXPECT_EQ(r.blocks_run_parallel, 2u);
        EXPECT_EQ(r.post_fallback_blocks_inline, 0u);
    } else {
        // Refused before activation: rendered by the serial loop instead.
        EXPECT_TRUE(matched);
        EXPECT_EQ(r.parallel_fallbacks, 1u);
        EXPECT_EQ(r.blocks_run_parallel, 1u);
        EXPECT_EQ(r.post_fallback_blocks_inline, 1u);
    }

    const std::uint64_t inline_before = r.blocks_run_inline;
    const std::uint64_t post_before = r.post_fallback_blocks_inline;
    rig.run_block(kFrames, false);
    rig.run_block(kFrames, false);
    r = rig.executor.report();
    EXPECT_EQ(r.blocks_run_inline, inline_before + 2);
    EXPECT_EQ(r.post_fallback_blocks_inline, post_before + 2);
    EXPECT_EQ(r.post_fallback_blocks_parallel, 0u);
    EXPECT_FALSE(rig.executor.arm_guard_test_fault(c.reason, c.in_flight)); // latched for good
}

INSTANTIATE_TEST_SUITE_P(EveryReason, InjectedFaultConcurrency, ::testing::ValuesIn(every_fault()),
                         test::CaseName());

TEST(ExecutorFallback, ArmingNeedsTheEnvironmentAndAValidReason) {
    test::ParallelRig rig(kShape, 1);
    {
        test::ScopedEnv deny("SORVEL_EF7C_GUARD_TEST", nullptr);
        EXPECT_FALSE(rig.executor.arm_guard_test_fault(7, true));
    }
    {
        test::ScopedEnv deny("SORVEL_EF7C_GUARD_TEST", "0");
        EXPECT_FALSE(rig.executor.arm_guard_test_fault(7, true));
    }
    test::ScopedEnv allow("SORVEL_EF7C_GUARD_TEST", "yes");
    EXPECT_FALSE(rig.executor.arm_guard_test_fault(0, false));
    EXPECT_FALSE(rig.executor.arm_guard_test_fault(13, false));
    EXPECT_TRUE(rig.run_block(kFrames)); // nothing armed: a normal parallel block
    const GraphExecutorReport r = rig.executor.report();
    EXPECT_FALSE(r.automatic_serial_fallback_latched);
    EXPECT_EQ(r.blocks_run_parallel, 1u);
}

TEST(ExecutorFallback, PolicyFailureLatchesReasonTwelveAtBlockZero) {
    test::ParallelRig rig(kShape, 1);
    EXPECT_FALSE(rig.executor.latch_serial_fallback(13, false, 5));
    EXPECT_FALSE(rig.executor.latch_serial_fallback(0, false, 5));
    EXPECT_TRUE(rig.executor.latch_serial_policy_failure());
    EXPECT_FALSE(rig.executor.latch_serial_policy_failure()); // the first reason wins
    EXPECT_FALSE(rig.executor.latch_serial_fallback(3, true, 9));
    for (int b = 0; b < 3; ++b)
        EXPECT_TRUE(rig.run_block(kFrames));
    const GraphExecutorReport r = rig.executor.report();
    EXPECT_EQ(r.automatic_serial_fallback_reason, 12u);
    EXPECT_EQ(r.automatic_serial_fallback_trigger_block, 0u);
    EXPECT_FALSE(r.automatic_serial_fallback_in_flight);
    EXPECT_EQ(r.post_fallback_blocks_inline, 3u);
    EXPECT_EQ(r.blocks_run_inline, 3u);
    EXPECT_EQ(r.parallel_fallbacks + r.blocks_serial_threshold + r.blocks_serial_unprofiled, 0u);
    EXPECT_TRUE(r.parallel_graph_requested);
}

// --- which path a block takes ----------------------------------------------------------

struct PathCase : test::NamedCase {
    std::int32_t nodes = 0;
    std::int32_t workers = 0;
    std::uint64_t cost_ticks = 0; // the whole graph's estimate, spread over its nodes
    std::uint64_t GraphExecutorReport::*counter = nullptr;
};

class ExecutorBlockPath : public ::testing::TestWithParam<PathCase> {};

// Catches a block taking the wrong path at the threshold and eligibility edges.
TEST_P(ExecutorBlockPath, CountsTheBlockWhereItRan) {
    const PathCase& c = GetParam();
    test::ParallelRig rig({c.nodes, 2, 0.0, 17}, c.workers);
    // The estimate is the sum of the nodes' moving averages; 1 tick is 0.1 us.
    rig.dag.seed_costs(0);
    for (std::size_t i = 0; i < rig.dag.nodes.size(); ++i) {
        const std::uint64_t share =
            c.cost_ticks / rig.dag.nodes.size() + (i < c.cost_ticks % rig.dag.nodes.size() ? 1 : 0);
        if (share > 0)
            rig.dag.nodes[i]->timing.add_cost_sample(share);
    }
    EXPECT_TRUE(rig.run_block(kFrames));
    const GraphExecutorReport r = rig.executor.report();
    EXPECT_EQ(r.*c.counter, 1u);
    EXPECT_EQ(r.blocks_run_inline + r.blocks_run_parallel, 1u);
    EXPECT_FALSE(r.automatic_serial_fallback_latched);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, ExecutorBlockPath,
    ::testing::Values(
        PathCase{{"at_threshold"}, 8, 2, 5000, &GraphExecutorReport::blocks_run_parallel},
        PathCase{
            {"just_below_threshold"}, 8, 2, 4999, &GraphExecutorReport::blocks_serial_threshold},
        PathCase{{"unprofiled"}, 8, 2, 0, &GraphExecutorReport::blocks_serial_unprofiled},
        PathCase{{"one_node"}, 1, 2, 9000, &GraphExecutorReport::parallel_fallbacks},
        PathCase{{"two_nodes"}, 2, 2, 9000, &GraphExecutorReport::blocks_run_parallel},
        PathCase{{"no_workers"}, 8, 0, 9000, &GraphExecutorReport::parallel_fallbacks}),
    test::CaseName());

} // namespace
} // namespace sorvel
