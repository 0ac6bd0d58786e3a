// The critical-path profiler: histogram and percentile tables, slot classification, the
// per-block feed (directly and from serial and parallel graph blocks), the trace, and the
// arming order.
#include "engine/graph/critical_path_profiler.h"
#include "engine/graph/executor/graph_executor.h"
#include "engine/graph/graph_chain.h"
#include "tests/cpp/fixtures/graph_harness.h"
#include "tests/cpp/fixtures/pool_start.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace sorvel {
namespace {

using Profiler = CriticalPathProfiler;

// Ticks for a duration in microseconds (10 ticks a microsecond).
std::uint64_t us_ticks(double us) {
    // The cast drops any fraction of a tick, so 60 us gives 600 ticks and anything under 0.1 us
    // gives 0. The expected microseconds in the feed tests hold only while the profiler converts
    // ticks at this same rate.
    return static_cast<std::uint64_t>(us * 10.0);
}

// --- histograms ------------------------------------------------------------------------

struct BinCase : test::NamedCase {
    double us = 0.0;
    int bin = 0;
    std::uint64_t ns = 0; // what the sum and the maximum take
};

class CriticalPathHistogram : public ::testing::TestWithParam<BinCase> {};

// Each case starts from a fresh histogram with one sample, so checking every bin shows both that
// the right one was hit and that no other was touched. With a single sample the sum and the
// maximum must both equal the case's ns.
TEST_P(CriticalPathHistogram, PlacesASampleInItsBin) {
    const BinCase& c = GetParam();
    auto h = std::make_unique<Profiler::Histogram>();
    Profiler::add_histogram_sample(*h, c.us);
    for (int b = 0; b < Profiler::kBins; ++b)
        ASSERT_EQ(h->bins[b].load(), b == c.bin ? 1u : 0u) << "bin " << b;
    EXPECT_EQ(h->count.load(), 1u);
    EXPECT_EQ(h->sum_ns.load(), c.ns);
    EXPECT_EQ(h->max_ns.load(), c.ns);
}

// Regular bins are 16 us wide: 15.99 falls in bin 0, 16.0 in bin 1, and 16383.99 / 16 = 1023.99 in
// bin 1023. Bin 1024 takes everything else, from 16384 up as well as negative values and NaN.
// Those last two still count as a sample but add 0 ns. 1e17 us would be 1e20 ns, more than 64 bits
// hold, so the sum and the maximum saturate instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Table, CriticalPathHistogram,
    ::testing::Values(BinCase{{"zero"}, 0.0, 0, 0}, BinCase{{"just_below_16"}, 15.99, 0, 15990},
                      BinCase{{"exactly_16"}, 16.0, 1, 16000},
                      BinCase{{"last_regular_bin"}, 16383.99, 1023, 16383990},
                      BinCase{{"exactly_16384"}, 16384.0, 1024, 16384000},
                      BinCase{{"negative"}, -5.0, 1024, 0},
                      BinCase{{"not_a_number"}, std::nan(""), 1024, 0},
                      BinCase{{"huge"}, 1e17, 1024, std::numeric_limits<std::uint64_t>::max()}),
    test::CaseName());

struct PercentileCase : test::NamedCase {
    std::vector<std::pair<double, int>> samples; // (microseconds, how many)
    double q = 0.5;
    double expected = 0.0;
};

class CriticalPathPercentile : public ::testing::TestWithParam<PercentileCase> {};

// A percentile is read by counting through the bins until the wanted share of samples is reached,
// so the result is a bin edge and not a sample: one 10 us block reads as 16.
TEST_P(CriticalPathPercentile, ReadsTheUpperEdgeOfTheBinReachingTheTarget) {
    const PercentileCase& c = GetParam();
    auto h = std::make_unique<Profiler::Histogram>();
    for (const auto& [us, n] : c.samples) {
        for (int i = 0; i < n; ++i)
            Profiler::add_histogram_sample(*h, us);
    }
    EXPECT_DOUBLE_EQ(Profiler::percentile_us(*h, c.q), c.expected);
}

// An empty histogram gives 0, while q = 0 with one sample still gives that sample's bin edge. With
// 99 short samples and one outlier, p99 is met by the 99th sample in bin 0 and reads 16; p999
// needs the 100th. That one sits in the overflow bin, which has no upper edge, so it reads 16384.
// In the spread cases p50 needs 2 of 4 samples, ending in bin 1 at 32, and p90 needs 3.6, so all
// four, ending in bin 3 at 64.
INSTANTIATE_TEST_SUITE_P(
    Table, CriticalPathPercentile,
    ::testing::Values(
        PercentileCase{{"empty"}, {}, 0.5, 0.0},
        PercentileCase{{"one_block_p50"}, {{10.0, 1}}, 0.5, 16.0},
        PercentileCase{{"one_block_p999"}, {{10.0, 1}}, 0.999, 16.0},
        PercentileCase{{"one_block_q0"}, {{10.0, 1}}, 0.0, 16.0},
        PercentileCase{{"overflow_outlier_p50"}, {{5.0, 99}, {20000.0, 1}}, 0.5, 16.0},
        PercentileCase{{"overflow_outlier_p99"}, {{5.0, 99}, {20000.0, 1}}, 0.99, 16.0},
        PercentileCase{{"overflow_outlier_p999"}, {{5.0, 99}, {20000.0, 1}}, 0.999, 16384.0},
        PercentileCase{{"spread_p50"}, {{1.0, 1}, {17.0, 1}, {33.0, 1}, {49.0, 1}}, 0.5, 32.0},
        PercentileCase{{"spread_p90"}, {{1.0, 1}, {17.0, 1}, {33.0, 1}, {49.0, 1}}, 0.9, 64.0}),
    test::CaseName());

// --- classification and the per-block feed ---------------------------------------------

// A sorted graph of constant sources whose chain the profiler reads.
struct ChainRig {
    // Nodes must exist before they are connected, and prepare() comes last so that the chain the
    // tests read already covers every node and edge.
    explicit ChainRig(std::initializer_list<std::int32_t> ids,
                      std::initializer_list<std::pair<std::int32_t, std::int32_t>> edges)
        : harness(64) {
        harness.add_constants(ids);
        for (const auto& [from, to] : edges)
            harness.graph.connect(from, to);
        harness.prepare();
    }
    const GraphChain& chain() const { return harness.graph.chain(); }
    // The profiler is fed by slot, the node's place in the sorted chain, while the tests think in
    // node ids. An unknown id fails the test without stopping it, and the 0 returned is then only
    // a filler.
    std::uint32_t slot(std::int32_t id) const {
        for (const GraphChainNode& n : chain().nodes()) {
            if (n.node_id == id)
                return static_cast<std::uint32_t>(n.slot);
        }
        ADD_FAILURE() << "no slot for " << id;
        return 0;
    }
    test::GraphHarness harness;
};

// The path through C takes the slower input: max(100, 300) + 50 = 350 us, while the total adds all
// three nodes to 450. The 500 us comes from end_block alone and is not derived from node times.
TEST(CriticalPathProfiler, TwoBranchesJoinedGiveTheLongerPathAndTheTotal) {
    // A (100 us) and B (300 us) both feed C (50 us); B is live.
    ChainRig rig({1, 2, 3}, {{1, 3}, {2, 3}});
    Profiler profiler;
    profiler.set_live_sources({2});
    profiler.classify_slots(rig.chain());
    ASSERT_TRUE(profiler.arm(4));
    ASSERT_TRUE(profiler.begin_block(3, rig.chain().generation(), false));
    // Both inputs are reported before the node they feed, the order a running graph also keeps.
    profiler.node_finished(rig.slot(1), us_ticks(100), rig.chain());
    profiler.node_finished(rig.slot(2), us_ticks(300), rig.chain());
    profiler.node_finished(rig.slot(3), us_ticks(50), rig.chain());
    profiler.end_block(us_ticks(500));

    const CriticalPathReport r = profiler.report();
    EXPECT_EQ(r.blocks, 1u);
    EXPECT_DOUBLE_EQ(r.cp_max_us, 350.0);
    EXPECT_DOUBLE_EQ(r.cp_mean_us, 350.0);
    EXPECT_DOUBLE_EQ(r.total_max_us, 450.0);
    EXPECT_DOUBLE_EQ(r.graph_max_us, 500.0);
    EXPECT_DOUBLE_EQ(r.live_mean_us, 350.0); // B and C
    EXPECT_DOUBLE_EQ(r.ahead_mean_us, 100.0);
    // 350 / 16 = 21.875, so the sample lies in bin 21, whose upper edge is 22 * 16 = 352. The
    // percentile is therefore slightly above the exact maximum of 350.
    EXPECT_DOUBLE_EQ(r.cp_p50_us, 352.0); // bin 21 ends at 352
    EXPECT_EQ(r.live_only_slots, 2u);
    EXPECT_EQ(r.ahead_slots, 1u);
    EXPECT_EQ(r.live_source_count, 1u);
    const auto samples = profiler.trace(0, 10);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_FLOAT_EQ(samples[0].cp_us, 350.0f);
    EXPECT_FLOAT_EQ(samples[0].total_us, 450.0f);
    EXPECT_EQ(samples[0].nodes, 3);
    EXPECT_EQ(samples[0].flags, 0);
}

TEST(CriticalPathProfiler, LiveSourcesMarkEverythingDownstream) {
    // 1 -> 4 -> 6 and 2 -> 5 -> 6; 3 alone. Live: 1 (and an id that is no node).
    ChainRig rig({1, 2, 3, 4, 5, 6}, {{1, 4}, {4, 6}, {2, 5}, {5, 6}});
    Profiler profiler;
    // The set is given with a repeated id and one that matches no node. The source count is of
    // distinct ids, so 99 is included, but it marks no slot.
    profiler.set_live_sources({1, 99, 1});
    profiler.classify_slots(rig.chain());
    CriticalPathReport r = profiler.report();
    EXPECT_EQ(r.live_source_count, 2u); // duplicates dropped
    EXPECT_EQ(r.classified_slots, 6u);
    EXPECT_EQ(r.live_only_slots, 3u); // 1, 4, 6
    EXPECT_EQ(r.ahead_slots, 3u);     // 2, 5, 3
    EXPECT_EQ(r.generation, rig.chain().generation());
    EXPECT_TRUE(r.est_sized);

    // A trace capacity of 0 still arms the profiler: the statistics below are gathered and only
    // the per-block samples are missing.
    ASSERT_TRUE(profiler.arm(0));
    ASSERT_TRUE(profiler.begin_block(6, rig.chain().generation(), true));
    for (std::int32_t id : {1, 2, 3, 4, 5, 6})
        profiler.node_finished(rig.slot(id), us_ticks(10), rig.chain());
    profiler.end_block(us_ticks(70));
    r = profiler.report();
    // Every node takes 10 us, so the three live slots and the three others each sum to 30. The
    // longest path, such as 1 -> 4 -> 6, is also 30.
    EXPECT_DOUBLE_EQ(r.live_mean_us, 30.0);
    EXPECT_DOUBLE_EQ(r.ahead_mean_us, 30.0);
    EXPECT_DOUBLE_EQ(r.cp_max_us, 30.0);
    EXPECT_EQ(r.parallel_blocks, 1u);
    EXPECT_EQ(r.trace_capacity, 0u);
    EXPECT_TRUE(profiler.trace(0, 5).empty());
}

TEST(CriticalPathProfiler, BlocksThatDoNotMatchTheClassificationAreSkipped) {
    ChainRig rig({1, 2, 3}, {{1, 3}});
    Profiler profiler;
    // A refused block counts as skipped only while the profiler is armed, so this one leaves the
    // counter at 0.
    EXPECT_FALSE(profiler.begin_block(3, rig.chain().generation(), false)); // disarmed
    EXPECT_EQ(profiler.report().skipped_blocks, 0u);
    EXPECT_FALSE(profiler.measuring());

    profiler.classify_slots(rig.chain());
    ASSERT_TRUE(profiler.arm(0));
    const std::uint64_t generation = rig.chain().generation();
    // The node count and the generation must both match the classified chain. A wrong count, a
    // wrong generation and an empty block are each refused, counted, and leave no measurement
    // open.
    EXPECT_FALSE(profiler.begin_block(2, generation, false));
    EXPECT_FALSE(profiler.begin_block(3, generation + 1, false));
    EXPECT_FALSE(profiler.begin_block(0, generation, false));
    EXPECT_EQ(profiler.report().skipped_blocks, 3u);
    EXPECT_FALSE(profiler.measuring());

    // A sort that changes the node count reclassifies; the old plan's blocks no longer match.
    rig.harness.add<test::ConstantNode>(4, 1.0f);
    rig.harness.prepare();
    profiler.classify_slots(rig.chain());
    EXPECT_FALSE(profiler.begin_block(3, generation, false));
    EXPECT_TRUE(profiler.begin_block(4, rig.chain().generation(), false));
    // An opened block has to be closed by end_block or abort_block. Aborting counts it separately
    // and keeps it out of the block statistics.
    profiler.abort_block();
    const CriticalPathReport r = profiler.report();
    EXPECT_EQ(r.skipped_blocks, 4u);
    EXPECT_EQ(r.aborted_blocks, 1u);
    EXPECT_EQ(r.blocks, 0u);
}

struct TraceCase : test::NamedCase {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    std::vector<std::uint64_t> sequences;
};

class CriticalPathTrace : public ::testing::TestWithParam<TraceCase> {};

// Ten blocks go into a trace of eight. The trace keeps the first eight, sequences 0 to 7, and
// drops later ones, while the statistics still count all ten.
TEST_P(CriticalPathTrace, ReturnsTheRangeCutAtTheCount) {
    const TraceCase& c = GetParam();
    ChainRig rig({1, 2}, {});
    Profiler profiler;
    profiler.classify_slots(rig.chain());
    ASSERT_TRUE(profiler.arm(8));
    for (int b = 0; b < 10; ++b) { // the last two find the trace full
        ASSERT_TRUE(profiler.begin_block(2, rig.chain().generation(), false));
        profiler.node_finished(0, us_ticks(b), rig.chain());
        // The graph time is twice the block number, so each returned sample can be matched to its
        // own sequence: sequence 6 must carry 12 us.
        profiler.end_block(us_ticks(2 * b));
    }
    const CriticalPathReport r = profiler.report();
    EXPECT_EQ(r.blocks, 10u);
    EXPECT_EQ(r.trace_count, 8u);
    EXPECT_TRUE(r.trace_full);
    std::vector<std::uint64_t> sequences;
    for (const CriticalPathSample& s : profiler.trace(c.start, c.count)) {
        sequences.push_back(s.sequence);
        EXPECT_FLOAT_EQ(s.graph_us, 2.0f * static_cast<float>(s.sequence));
    }
    EXPECT_EQ(sequences, c.sequences);
}

// Only sequences below 8 exist, so a start of 5 with a count of 10 yields 5, 6 and 7, and a start
// at or past 8 yields nothing. In the last case start + count would wrap round to 5, below the
// start, so the range cannot be cut by comparing that plain sum.
INSTANTIATE_TEST_SUITE_P(Table, CriticalPathTrace,
                         ::testing::Values(TraceCase{{"nothing"}, 0, 0, {}},
                                           TraceCase{{"tail_cut"}, 5, 10, {5, 6, 7}},
                                           TraceCase{{"middle"}, 2, 2, {2, 3}},
                                           TraceCase{{"at_count"}, 8, 1, {}},
                                           TraceCase{{"beyond_count"}, 20, 1, {}},
                                           TraceCase{{"huge_count"}, 6, ~0ull, {6, 7}}),
                         test::CaseName());

// Catches arming that resets or frees measurement memory under an open block.
TEST(CriticalPathProfiler, ArmingWaitsForTheOpenMeasurement) {
    ChainRig rig({1, 2}, {});
    Profiler profiler;
    profiler.classify_slots(rig.chain());
    ASSERT_TRUE(profiler.arm(4));
    ASSERT_TRUE(profiler.begin_block(2, rig.chain().generation(), false));
    const auto start = std::chrono::steady_clock::now();
    // A failed arm leaves the profiler disarmed, yet the open block keeps its memory and may still
    // finish, as the next checks show.
    EXPECT_FALSE(profiler.arm(4)); // the block never ends: gives up after 250 ms
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_FALSE(profiler.armed());
    profiler.end_block(us_ticks(5)); // still open, so it completes
    EXPECT_EQ(profiler.report().blocks, 1u);
    EXPECT_EQ(profiler.trace(0, 4).size(), 1u);

    EXPECT_TRUE(profiler.arm(2)); // nothing open: statistics start again
    const CriticalPathReport r = profiler.report();
    EXPECT_TRUE(r.armed);
    EXPECT_EQ(r.blocks, 0u);
    EXPECT_EQ(r.trace_count, 0u);
    EXPECT_EQ(r.trace_capacity, 2u);
    // Disarming succeeds at once here because no block is open. A later begin_block is refused
    // without counting as skipped.
    EXPECT_TRUE(profiler.disarm());
    EXPECT_FALSE(profiler.begin_block(2, rig.chain().generation(), false));
    EXPECT_EQ(profiler.report().skipped_blocks, 0u);
}

TEST(CriticalPathProfiler, SerialGraphBlocksAreMeasured) {
    test::GraphHarness h(64);
    h.add_constants({1, 2, 3});
    h.graph.connect(1, 3);
    h.graph.connect(2, 3);
    GraphTimingHooks hooks;
    hooks.parallel_costs.store(true);
    Profiler profiler;
    h.graph.attach_timing_hooks(&hooks);
    h.graph.attach_critical_path(&profiler);
    h.prepare();
    // Here the chain is classified after arming, where the tests above do it before. Either order
    // works, provided both are done before the first block.
    ASSERT_TRUE(profiler.arm(16));
    profiler.classify_slots(h.graph.chain()); // as arming through the engine does
    for (int b = 0; b < 5; ++b)
        h.run(64);
    const CriticalPathReport r = profiler.report();
    EXPECT_EQ(r.blocks, 5u);
    EXPECT_EQ(r.classified_slots, 3u);
    EXPECT_EQ(r.parallel_blocks, 0u);
    for (const CriticalPathSample& s : profiler.trace(0, 16)) {
        EXPECT_EQ(s.nodes, 3);
        EXPECT_EQ(s.flags, 0);
        // The path is made of some of the nodes whose times make up the total, so it can never
        // exceed it. The total is compared with the separately measured graph time with 1 us of
        // slack.
        EXPECT_LE(s.cp_us, s.total_us);
        EXPECT_LE(s.total_us, s.graph_us + 1.0f);
    }
    // Without timing no measurement opens.
    hooks.parallel_costs.store(false);
    h.run(64);
    EXPECT_EQ(profiler.report().blocks, 5u);
}

// Catches a measurement that loses node times reported by several participants at once.
TEST(CriticalPathProfilerConcurrency, ParallelBlocksAreMeasuredFromEveryParticipant) {
    constexpr int kNodes = 12;
    AudioGraph graph;
    std::vector<std::unique_ptr<test::BusyNode>> nodes;
    for (int i = 0; i < kNodes; ++i) {
        // The graph is given raw pointers. Holding each node through its own unique_ptr keeps
        // those addresses valid when the vector grows.
        nodes.push_back(std::make_unique<test::BusyNode>(10 + i, us_ticks(60)));
        graph.add_node(nodes.back().get());
        // Ids run from 10 to 21, and each of the last six is fed by the one six below it: 10 ->
        // 16, 11 -> 17, up to 15 -> 21. The six chains are independent, so several participants
        // can work at once.
        if (i >= 6)
            graph.connect(10 + i - 6, 10 + i); // six chains of two
    }
    GraphTimingHooks hooks;
    hooks.parallel_costs.store(true);
    Profiler profiler;
    graph.attach_timing_hooks(&hooks);
    graph.attach_critical_path(&profiler);
    graph.prepare(128, PlanRebuildSite::ControlThread);
    GraphExecutor executor;
    executor.create();
    test::start_pool_for_test(executor, 64, 2, 2);
    ASSERT_TRUE(profiler.arm(64));
    profiler.classify_slots(graph.chain()); // as arming through the engine does
    // Room for 64 frames of 2 channels.
    std::vector<float> out(128);
    constexpr int kBlocks = 12;
    for (int b = 0; b < kBlocks; ++b) {
        AudioBlock block{out.data(), 64, 2};
        executor.process_block(graph, block, 64, 2);
    }
    // The pool is stopped before either report is read, so the two block counts compared below can
    // no longer change.
    executor.stop();
    const GraphExecutorReport er = executor.report();
    const CriticalPathReport r = profiler.report();
    EXPECT_EQ(r.blocks, static_cast<std::uint64_t>(kBlocks));
    // Blocks run serially are measured too, so the block count covers all twelve while the
    // parallel count has to agree with the executor's own.
    EXPECT_EQ(r.parallel_blocks, er.blocks_run_parallel);
    EXPECT_GT(er.blocks_run_parallel, 0u); // the first block only profiles the costs
    for (const CriticalPathSample& s : profiler.trace(0, 64)) {
        EXPECT_EQ(s.nodes, kNodes);
        // Each node is busy for at least 60 us, so twelve give at least 720. A lost report would
        // show here as a lower total and above as a node count under 12.
        EXPECT_GE(s.total_us, kNodes * 60.0f);
        EXPECT_GE(s.cp_us, 120.0f); // a chain of two
        EXPECT_LE(s.cp_us, s.total_us);
    }
}

} // namespace
} // namespace sorvel
