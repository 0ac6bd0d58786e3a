/*
 * Checks the plan that an audio graph builds for rendering a block: which nodes get an entry, how
 * edges are grouped, and when each output buffer goes back to the arena. The tests add nodes and
 * edges through the harness, call prepare() and then read the plan through the graph. The later
 * tests drive blocks by hand: begin_block(), then for an output acquire, publish and release by
 * its readers, then end_block(). A count on each entry, made of reader references and holds for
 * the final mix, decides when a buffer is free. The last test runs that count with two reader
 * threads.
 */
#include "engine/graph/audio_graph.h"
#include "engine/graph/graph_plan.h"
#include "tests/cpp/fixtures/graph_harness.h"
#include "tests/cpp/fixtures/test_nodes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using test::ConstantNode;
using test::GraphHarness;

struct PlanConnection {
    std::int32_t source;
    std::int32_t dest;
    // Zero is the output whose readers are counted as consumers; the cases below treat any other
    // value as an auxiliary output, which adds no consumer.
    std::uint8_t source_output = 0;
};

// A plan over constant nodes with the given ids, in order of adding.
struct PlanCase {
    const char* name;
    std::vector<std::int32_t> nodes;
    std::vector<PlanConnection> connections;
    // Nodes flagged to be skipped; they stay in the graph but get no plan entry, so they are
    // absent from the expected entries too.
    std::vector<std::int32_t> skipped;
    // Expected, per plan entry in plan order: node id and consumers.
    std::vector<std::pair<std::int32_t, std::int32_t>> entries;
    // In plan order, not id order: FanOut plans 3 before 2, so its leaves are {3, 2}.
    std::vector<std::int32_t> leaves;
    // Edges from output 0 whose source has no plan entry. A missing destination does not count, so
    // 1 to 99 gives 0.
    std::uint64_t unresolved;
};

class GraphPlanBuild : public ::testing::TestWithParam<PlanCase> {};

TEST_P(GraphPlanBuild, CountsReadersLeavesAndUnresolvedEdges) {
    const PlanCase& c = GetParam();
    GraphHarness h(16);
    for (std::int32_t id : c.nodes)
        h.add<ConstantNode>(id);
    // The source output is written before prepare(), so the plan read below is built with it.
    for (const PlanConnection& pc : c.connections)
        h.graph.connect(pc.source, pc.dest).source_output = pc.source_output;
    for (std::int32_t id : c.skipped)
        h.graph._set_skip_graph_process_for_test(id, true);
    h.prepare();
    const GraphPlan& plan = h.graph.plan();
    std::vector<std::pair<std::int32_t, std::int32_t>> entries;
    for (const PlanEntry& e : plan.entries())
        entries.emplace_back(e.node->id, e.consumers);
    EXPECT_EQ(entries, c.entries);
    std::vector<std::int32_t> leaves;
    for (const PlanLeaf& leaf : plan.leaves())
        leaves.push_back(leaf.node->id);
    EXPECT_EQ(leaves, c.leaves);
    EXPECT_EQ(plan.unresolved_edges(), c.unresolved);
    // With no solo list each leaf has one hold for the mix, so the two counts agree.
    EXPECT_EQ(plan.output_holds().size(), c.leaves.size());
    // Edges stay in the plan even when their source or destination has no entry; the cycle case
    // still lists both of its edges.
    EXPECT_EQ(plan.edges().size(), c.connections.size());
    // The arena has one buffer per planned entry, so a skipped node or one in a cycle takes none.
    EXPECT_EQ(plan.arena().count(), c.entries.size());
}

// Being a leaf and having no consumers are separate facts: in the auxiliary case node 1 has 0
// consumers, yet its outgoing edge keeps it out of the leaves. In the cycle neither 1 nor 2 can be
// ordered, so both edges lack a planned source, which gives 2 unresolved, and node 3 alone is
// planned.
INSTANTIATE_TEST_SUITE_P(
    Graphs, GraphPlanBuild,
    ::testing::Values(
        PlanCase{"Chain", {1, 2, 3}, {{1, 2}, {2, 3}}, {}, {{1, 1}, {2, 1}, {3, 0}}, {3}, 0},
        PlanCase{"FanOut", {1, 2, 3}, {{1, 2}, {1, 3}}, {}, {{1, 2}, {3, 0}, {2, 0}}, {3, 2}, 0},
        PlanCase{"AuxEdgeIsNoConsumerButNoLeafEither",
                 {1, 2},
                 {{1, 2, 1}},
                 {},
                 {{1, 0}, {2, 0}},
                 {2},
                 0},
        PlanCase{"EdgeToAMissingNodeMakesNoLeaf", {1, 2}, {{1, 99}}, {}, {{2, 0}, {1, 0}}, {2}, 0},
        PlanCase{"SkippedSourceIsUnresolved", {1, 2}, {{1, 2}}, {1}, {{2, 0}}, {2}, 1},
        PlanCase{"SkippedAuxSourceIsNotUnresolved", {1, 2}, {{1, 2, 3}}, {1}, {{2, 0}}, {2}, 0},
        PlanCase{"CycleLeavesUnresolvedEdges", {1, 2, 3}, {{1, 2}, {2, 1}}, {}, {{3, 0}}, {3}, 2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The connections alternate between destinations on purpose. Node 3 must list sources 1, 2 and
// node 4 must list 2, 1, so sorting by source id would fail for node 4.
TEST(GraphPlan, GroupsEdgesByDestinationInConnectionOrder) {
    GraphHarness h(16);
    h.add_constants({1, 2, 3, 4});
    h.graph.connect(1, 3);
    h.graph.connect(2, 4);
    h.graph.connect(2, 3);
    h.graph.connect(1, 4);
    h.prepare();
    const GraphPlan& plan = h.graph.plan();
    for (std::int32_t dest : {3, 4}) {
        const PlanInputRange* range = h.graph.plan().entry_for_node(dest);
        ASSERT_NE(range, nullptr);
        ASSERT_EQ(range->edge_count, 2);
        // The edges of one destination lie side by side, so first_edge and edge_count are enough
        // to walk them.
        const PlanEdge& first = plan.edges()[range->first_edge];
        const PlanEdge& second = plan.edges()[range->first_edge + 1];
        EXPECT_EQ(first.dest_id, dest);
        EXPECT_EQ(second.dest_id, dest);
        EXPECT_EQ(first.source_id, dest == 3 ? 1 : 2);
        EXPECT_EQ(second.source_id, dest == 3 ? 2 : 1);
        // The range and the entry each store where the edges start; both must point at the same
        // run.
        const PlanEntry& entry = plan.entries()[range->plan_index];
        EXPECT_EQ(entry.node->id, dest);
        EXPECT_EQ(entry.first_edge, range->first_edge);
    }
}

struct SoloCase {
    const char* name;
    std::vector<std::int32_t> solo;
    std::vector<std::int32_t> taps; // node ids
    // Distinct outputs held for the mix, which may be fewer than the taps.
    std::size_t holds;
};

class GraphPlanSolo : public ::testing::TestWithParam<SoloCase> {};

// The graph is 1 to 2 with 3 on its own, so the leaves are 2 and 3 and an empty solo list holds 2
// outputs. A non-empty list replaces those holds: soloing 1 holds 1 alone. For {2, 2} there are
// two taps but one hold, and 42 has no entry, so it drops out.
TEST_P(GraphPlanSolo, TapsResolvedIdsAndHoldsEachOnce) {
    GraphHarness h(16);
    h.add_constants({1, 2, 3});
    h.graph.connect(1, 2);
    h.prepare();
    h.graph.set_solo_node_ids(GetParam().solo);
    const GraphPlan& plan = h.graph.plan();
    std::vector<std::int32_t> taps;
    // Taps are indices into the plan's entries, not node ids, so they are mapped back before
    // comparing.
    for (std::uint32_t index : plan.solo_taps())
        taps.push_back(plan.entries()[index].node->id);
    EXPECT_EQ(taps, GetParam().taps);
    EXPECT_EQ(plan.output_holds().size(), GetParam().holds);
    int held = 0;
    // A hold is recorded both on the entry and in the list of output holds; the two must agree or
    // a buffer would be returned too early or never.
    for (const PlanEntry& e : plan.entries())
        held += e.holds;
    EXPECT_EQ(held, static_cast<int>(GetParam().holds));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, GraphPlanSolo,
    ::testing::Values(SoloCase{"NoSoloHoldsEveryLeaf", {}, {}, 2},
                      SoloCase{"RepeatedIdIsTappedTwiceHeldOnce", {2, 2}, {2, 2}, 1},
                      SoloCase{"NonLeafCanBeSoloed", {1}, {1}, 1},
                      SoloCase{"IdOutsideThePlanIsSkipped", {42, 3}, {3}, 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(GraphPlan, SourceOutputPatchesKeepConsumerAndUnresolvedCounts) {
    GraphHarness h(16);
    h.add_constants({1, 2, 3});
    h.graph.connect(1, 2);
    h.graph.connect(3, 2);
    h.graph._set_skip_graph_process_for_test(3, true);
    h.prepare();
    GraphPlan& plan = h.graph.plan();
    // This reference is used across all the patches below, so they have to update the entry in
    // place.
    PlanEntry& source = plan.entries()[0];
    ASSERT_EQ(source.node->id, 1);
    ASSERT_EQ(source.consumers, 1);
    ASSERT_EQ(plan.unresolved_edges(), 1u);
    // Moving both edges off output 0 takes 1 from each count: node 1 loses its one consumer, and
    // the edge from the skipped node 3 stops being unresolved.
    h.graph.set_edge_source_output(1, 2, 2);
    h.graph.set_edge_source_output(3, 2, 2);
    EXPECT_EQ(source.consumers, 0);
    EXPECT_EQ(plan.unresolved_edges(), 0u);
    h.graph.set_edge_source_output(1, 2, 1); // aux to aux: no change
    EXPECT_EQ(source.consumers, 0);
    // Going back to output 0 must restore both counts to 1, so the patch works in either
    // direction.
    h.graph.set_edge_source_output(1, 2, 0);
    h.graph.set_edge_source_output(3, 2, 0);
    EXPECT_EQ(source.consumers, 1);
    EXPECT_EQ(plan.unresolved_edges(), 1u);
    EXPECT_EQ(plan.find_edge(1, 2)->source_output, 0);
}

TEST(GraphPlan, BuffersGrowOnlyAndCountResizesAndSafePointRebuilds) {
    GraphHarness h(16);
    h.add<ConstantNode>(1);
    h.graph.prepare(100, PlanRebuildSite::CallbackSafePoint);
    GraphPlanReport r = h.graph.plan_report();
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.block_floats, 100u);
    // 100 floats round up to 112, the next multiple of 16, and the single node's buffer takes 112
    // * 4 = 448 bytes.
    EXPECT_EQ(r.stride_floats, 112u);
    EXPECT_EQ(r.arena_bytes, 112u * 4u);
    EXPECT_EQ(r.rebuilds, 1u);
    EXPECT_EQ(r.arena_resizes, 1u);
    EXPECT_EQ(r.rebuilds_at_safe_point, 2u); // the build and the resize
    EXPECT_TRUE(r.arena_aligned);
    // A smaller block fits in the buffers already there, so nothing is resized and the maximum
    // stays 100.
    h.graph.prepare(50, PlanRebuildSite::ControlThread);
    EXPECT_EQ(h.graph.plan_report().arena_resizes, 1u);
    EXPECT_EQ(h.graph.max_block_floats(), 100u);
    h.graph.prepare(200, PlanRebuildSite::ControlThread);
    r = h.graph.plan_report();
    EXPECT_EQ(r.arena_resizes, 2u);
    EXPECT_EQ(r.block_floats, 200u);
    // The growth to 200 was made from the control thread, so the safe point count stays at 2.
    EXPECT_EQ(r.rebuilds_at_safe_point, 2u);
    // A rebuild keeps the size reached.
    h.graph.connect(1, 7);
    // The new edge makes the plan stale even though node 7 does not exist. A size of 0 asks for no
    // growth, so this call rebuilds and keeps 200.
    h.graph.prepare(0, PlanRebuildSite::ControlThread);
    r = h.graph.plan_report();
    EXPECT_EQ(r.rebuilds, 2u);
    EXPECT_EQ(r.generation, 2u);
    EXPECT_EQ(r.block_floats, 200u);
    EXPECT_TRUE(h.graph.plan_ready(200));
}

// A size that cannot be allocated throws and leaves the plan as it was.
TEST(GraphPlan, FailedGrowthKeepsSizes) {
    GraphHarness h(16);
    h.add<ConstantNode>(1);
    h.graph.prepare(64, PlanRebuildSite::ControlThread);
    // 2^62 floats of 4 bytes are 2^64 bytes, one more than 64 bits can hold; an unchecked product
    // would wrap to 0 and look like a tiny request.
    EXPECT_THROW(h.graph.prepare(std::uint64_t{1} << 62, PlanRebuildSite::ControlThread),
                 std::overflow_error);
    // The graph and the plan each report a block size, and both must still say 64 after the throw.
    EXPECT_EQ(h.graph.max_block_floats(), 64u);
    EXPECT_EQ(h.graph.plan().block_floats(), 64u);
    EXPECT_TRUE(h.graph.plan_ready(64));
}

// Reference counting within a block, driven step by step.
TEST(GraphPlan, OutputsReturnWhenTheirLastReaderIsDone) {
    GraphHarness h(16);
    h.add_constants({1, 2, 3, 4});
    h.graph.connect(1, 2);
    h.graph.connect(1, 3);
    h.graph.connect(4, 99); // 4: no planned reader, not a leaf
    h.prepare();
    GraphPlan& plan = h.graph.plan();
    // Plan order need not follow the ids, so each step is looked up by its node.
    auto step_of = [&](std::int32_t id) {
        for (std::uint32_t i = 0; i < plan.entries().size(); ++i)
            if (plan.entries()[i].node->id == id)
                return i;
        return ~0u;
    };
    ASSERT_TRUE(plan.begin_block());
    const std::uint32_t s4 = step_of(4);
    ASSERT_GE(plan.acquire_output(s4).index, 0);
    plan.publish_output(s4, false);
    EXPECT_EQ(plan.output_buffer(s4), nullptr); // back at publish
    const std::uint32_t s1 = step_of(1);
    ASSERT_GE(plan.acquire_output(s1).index, 0);
    plan.publish_output(s1, false);
    // One reference each for readers 2 and 3; node 1 is no leaf, so no hold is added.
    EXPECT_EQ(plan.entries()[s1].refcount.load(), 2);
    {
        // A lease takes over one of the references counted at publish rather than adding one, so
        // two leases account for the whole count of 2.
        PlanBufferLease a = plan.input_lease(*plan.find_edge(1, 2));
        PlanBufferLease b = plan.input_lease(*plan.find_edge(1, 3));
        EXPECT_EQ(a.data(), plan.output_buffer(s1));
        // The count goes from 2 to 1 here and the buffer stays out. The emptied b releases nothing
        // when it is destroyed, and a brings the count to 0 at the end of the scope.
        a = std::move(b); // releases a's reference, takes b's
        EXPECT_NE(plan.output_buffer(s1), nullptr);
        EXPECT_TRUE(b.empty());
    }
    EXPECT_EQ(plan.output_buffer(s1), nullptr); // the last reader returned it
    EXPECT_EQ(plan.arena().usage().in_use, 0u);
    const std::uint32_t s2 = step_of(2);
    ASSERT_GE(plan.acquire_output(s2).index, 0); // a leaf: held until the mix
    plan.publish_output(s2, false);
    EXPECT_NE(plan.output_buffer(s2), nullptr);
    // An extra release of a finished output is counted, not obeyed.
    plan.release_reference(plan.entries()[s1]);
    EXPECT_EQ(plan.buffer_reference_underflows(), 1u);
    // Stands for the end of the mix: it drops the hold that kept the leaf's buffer out after
    // publishing.
    plan.release_output_holds();
    EXPECT_EQ(plan.output_buffer(s2), nullptr);
    EXPECT_TRUE(plan.end_block());
    EXPECT_EQ(plan.arena().last_block_peak(), 1u); // each output was back before the next
}

TEST(GraphPlan, BlockAfterALeftoverBufferIsRefusedAndCleansUp) {
    GraphHarness h(16);
    h.add<ConstantNode>(1);
    h.prepare();
    GraphPlan& plan = h.graph.plan();
    ASSERT_TRUE(plan.begin_block());
    ASSERT_GE(plan.acquire_output(0).index, 0); // never published nor mixed
    // The buffer taken above is still in use, so the block cannot close as balanced.
    EXPECT_FALSE(plan.end_block());
    h.run(16);
    GraphPlanReport r = h.graph.plan_report();
    EXPECT_EQ(r.buffer_unbalanced_blocks, 2u); // the bad block and the refused start
    EXPECT_EQ(r.live_buffers, 0u);
    // The refused run has returned the leftover buffer, so this one renders again and gives the
    // constant at index 15.
    h.run(16);
    EXPECT_FLOAT_EQ(h.at(15, 1), 1.0f);
}

// Catches a reference count that is not atomic, or ordered so that two readers both see
// themselves as the last: the buffer would be released twice (or never), and the arena's
// in-use count and error counters would drift.
TEST(GraphPlanConcurrency, TwoReadersReturnEachOutputExactlyOnce) {
    GraphHarness h(16);
    h.add_constants({1, 2, 3});
    h.graph.connect(1, 2);
    h.graph.connect(1, 3);
    h.prepare();
    GraphPlan& plan = h.graph.plan();
    const PlanEdge& to2 = *plan.find_edge(1, 2);
    const PlanEdge& to3 = *plan.find_edge(1, 3);
    // The loop acquires and publishes by plan index 0, which must therefore be the node both edges
    // read from.
    ASSERT_EQ(plan.entries()[0].node->id, 1);
    constexpr int kRounds = 20000;
    std::atomic<int> published{0};
    std::atomic<int> done{0};
    std::atomic<int> wrong_data{0};

    auto reader = [&](const PlanEdge& edge) {
        for (int round = 1; round <= kRounds; ++round) {
            // Acquire: pairs with the release store of published; stands in for the
            // executor's release of the producer's successors.
            while (published.load(std::memory_order_acquire) < round)
                std::this_thread::yield(); // the rounds must finish on an oversubscribed machine
            PlanBufferLease lease = plan.input_lease(edge);
            // The data is read while the lease is held, since the buffer may be returned once both
            // readers let go. Rounds up to 20000 are exact as floats, so a plain comparison is
            // enough to spot stale data.
            if (!lease.data() || lease.data()[0] != static_cast<float>(round))
                wrong_data.fetch_add(1, std::memory_order_relaxed);
            // The lease must be released before done is raised: the main thread closes the block
            // on seeing the count, and a buffer still out would make end_block() fail.
            lease.release();
            done.fetch_add(1, std::memory_order_acq_rel);
        }
    };
    std::thread r2(reader, std::cref(to2));
    std::thread r3(reader, std::cref(to3));
    for (int round = 1; round <= kRounds; ++round) {
        // Wait until both readers finished the previous round (acquire pairs with their
        // acq_rel increments), as the arena's block bracket requires.
        while (done.load(std::memory_order_acquire) < 2 * (round - 1))
            std::this_thread::yield();
        // Round 1 has no earlier block to close; the last block is closed after the joins.
        if (round > 1) {
            ASSERT_TRUE(plan.end_block());
        }
        ASSERT_TRUE(plan.begin_block());
        const ArenaBuffer out = plan.acquire_output(0);
        ASSERT_GE(out.index, 0);
        out.data[0] = static_cast<float>(round);
        plan.publish_output(0, false);
        // Stored after publish_output(), so a reader that sees the round also sees the data and
        // the full reference count.
        published.store(round, std::memory_order_release);
    }
    while (done.load(std::memory_order_acquire) < 2 * kRounds)
        std::this_thread::yield();
    r2.join();
    r3.join();
    EXPECT_TRUE(plan.end_block());
    EXPECT_EQ(wrong_data.load(), 0);
    const ArenaUsage u = plan.arena().usage();
    EXPECT_EQ(u.in_use, 0u);
    // 40000 leases must come down to 20000 releases, one per round: a double return would raise
    // the count and a lost one would lower it.
    EXPECT_EQ(u.acquisitions, static_cast<std::uint64_t>(kRounds));
    EXPECT_EQ(u.releases, static_cast<std::uint64_t>(kRounds));
    EXPECT_EQ(plan.buffer_reference_underflows(), 0u);
    EXPECT_EQ(plan.arena().release_errors(), 0u);
}

} // namespace
} // namespace sorvel
