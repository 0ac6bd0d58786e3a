/*
 * Checks how an audio graph orders its nodes, which flags its edits change, when edge values reach
 * the built plan, and that buffers stay balanced when two nodes share an id. Tests add nodes to a
 * GraphHarness, connect them by id, then call sort() for the order alone or prepare() for an order
 * plus a plan that can run. Two flags carry the state between these steps: sort() clears
 * is_dirty() but leaves rebuild_pending() set, and prepare() clears both. The table-driven suites
 * describe their cases in a struct and run one test body over them.
 */
#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "tests/cpp/fixtures/graph_harness.h"
#include "tests/cpp/fixtures/test_nodes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sorvel {
namespace {

using test::ConstantNode;
using test::GraphHarness;
using Edge = std::pair<std::int32_t, std::int32_t>;

// Reduces the order left by the latest sort to plain ids, so a test can compare it with a literal
// list. It does not sort by itself: call sort() or prepare() first.
std::vector<std::int32_t> sorted_ids(const AudioGraph& graph) {
    std::vector<std::int32_t> ids;
    for (const AudioNode* node : graph.sorted_nodes())
        ids.push_back(node->id);
    return ids;
}

// --- the sort ------------------------------------------------------------------------

struct SortCase {
    const char* name;
    std::vector<std::int32_t> nodes; // in order of adding
    std::vector<Edge> edges;         // in order of connecting
    // Marked through the skip hook before the sort. These ids must exist, since the hook returns
    // false for an unknown one; they are missing from the order, but find_node() still returns
    // them.
    std::vector<std::int32_t> skipped;
    std::vector<std::int32_t> order;
    // Also true without a loop, when a node waits for a source id that has no node: the edge {99,
    // 2} among nodes 1 and 2 gives order {1} and cycle true.
    bool cycle;
};

class AudioGraphSort : public ::testing::TestWithParam<SortCase> {};

TEST_P(AudioGraphSort, OrdersSourcesFirstAndLeavesOutWhatCannotRun) {
    const SortCase& c = GetParam();
    GraphHarness h;
    for (std::int32_t id : c.nodes)
        h.add<ConstantNode>(id);
    for (const Edge& e : c.edges)
        h.graph.connect(e.first, e.second);
    for (std::int32_t id : c.skipped)
        ASSERT_TRUE(h.graph._set_skip_graph_process_for_test(id, true));
    h.graph.sort();
    EXPECT_EQ(sorted_ids(h.graph), c.order);
    EXPECT_EQ(h.graph.last_sort_had_cycle(), c.cycle);
    EXPECT_FALSE(h.graph.is_dirty());
    // Sorting settles the order but builds no plan, so the rebuild stays pending until prepare().
    EXPECT_TRUE(h.graph.rebuild_pending());
    EXPECT_EQ(h.graph.sort_count(), 1u);
    for (std::int32_t id : c.skipped)
        EXPECT_NE(h.graph.find_node(id), nullptr);
}

// The expected orders follow from taking the most recently readied node first. In Diamond, node 1
// readies 2 and then 3, so 3 runs next; 4 still waits for 2 and comes last: {1, 3, 2, 4}. Nodes in
// or behind a loop are not readied, which is why CycleKeepsItsDownstreamOut leaves just {1}, while
// DanglingDestinationIsNoCycle still orders both nodes.
INSTANTIATE_TEST_SUITE_P(
    Topologies, AudioGraphSort,
    ::testing::Values(
        SortCase{"Empty", {}, {}, {}, {}, false},
        SortCase{"IndependentRunInReverseOrderOfAdding", {1, 2, 3}, {}, {}, {3, 2, 1}, false},
        SortCase{"SuccessorsInReverseConnectionOrder",
                 {1, 2, 3},
                 {{1, 2}, {1, 3}},
                 {},
                 {1, 3, 2},
                 false},
        SortCase{"ChainAddedBackwards", {3, 2, 1}, {{1, 2}, {2, 3}}, {}, {1, 2, 3}, false},
        SortCase{
            "Diamond", {1, 2, 3, 4}, {{1, 2}, {1, 3}, {2, 4}, {3, 4}}, {}, {1, 3, 2, 4}, false},
        SortCase{"TwoNodeCycle", {1, 2}, {{1, 2}, {2, 1}}, {}, {}, true},
        SortCase{"CycleBesideAFreeNode", {1, 2, 3}, {{1, 2}, {2, 1}}, {}, {3}, true},
        SortCase{"SelfLoop", {1}, {{1, 1}}, {}, {}, true},
        SortCase{"CycleKeepsItsDownstreamOut",
                 {1, 2, 3, 4},
                 {{1, 2}, {2, 3}, {3, 2}, {3, 4}},
                 {},
                 {1},
                 true},
        SortCase{"DanglingSourceKeepsDestinationOut", {1, 2}, {{99, 2}}, {}, {1}, true},
        SortCase{"DanglingSourceKeepsDownstreamOut", {1, 2, 3}, {{99, 2}, {2, 3}}, {}, {1}, true},
        SortCase{"DanglingDestinationIsNoCycle", {1, 2}, {{1, 99}}, {}, {2, 1}, false},
        SortCase{"SkippedNodeIsOrderedButNotRun", {1, 2, 3}, {{1, 2}, {2, 3}}, {2}, {1, 3}, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Nodes 1 and 2, connected 1 -> 2, prepared.
void prepared_pair(GraphHarness& h) {
    h.add_constants({1, 2});
    h.graph.connect(1, 2);
    // Must come last: it sorts and builds the plan from the nodes and the edge above, leaving both
    // flags clear for the edit that follows.
    h.prepare();
}

// --- edits and the flags they change -------------------------------------------------

struct EditCase {
    const char* name;
    std::function<void(GraphHarness&)> edit;
    std::uint64_t generation_step;
    bool dirty;
    bool rebuild_pending;
    std::size_t nodes;
    std::size_t connections;
};

class AudioGraphEdit : public ::testing::TestWithParam<EditCase> {};

// Starts from a prepared graph 1 -> 2 (both nodes present, plan ready).
TEST_P(AudioGraphEdit, ChangesGenerationAndFlagsAsDocumented) {
    const EditCase& c = GetParam();
    GraphHarness h;
    prepared_pair(h);
    ASSERT_TRUE(h.graph.plan_ready(1024));
    const std::uint64_t generation = h.graph.generation();
    c.edit(h);
    EXPECT_EQ(h.graph.generation() - generation, c.generation_step);
    EXPECT_EQ(h.graph.is_dirty(), c.dirty);
    EXPECT_EQ(h.graph.rebuild_pending(), c.rebuild_pending);
    EXPECT_EQ(h.graph.node_count(), c.nodes);
    EXPECT_EQ(h.graph.connections().size(), c.connections);
    EXPECT_EQ(h.graph.plan_ready(1024), !c.dirty && !c.rebuild_pending);
}

// Static storage keeps these nodes alive past the edit lambda, because the graph is given their
// address and is still queried after the lambda returns.
ConstantNode g_twin{1}; // shares id 1 with the harness's first node
ConstantNode g_new{3};

// An edit that matches nothing may still count: DisconnectAbsentPair and RemoveUnknownNode step
// the generation and mark the graph dirty. A null node, a duplicate id and an already connected
// pair leave the counter and flags alone, and the skip hook sets dirty without a step.
INSTANTIATE_TEST_SUITE_P(
    Edits, AudioGraphEdit,
    ::testing::Values(
        EditCase{"AddNull", [](GraphHarness& h) { h.graph.add_node(nullptr); }, 0, false, false, 2,
                 1},
        EditCase{"AddDuplicateId", [](GraphHarness& h) { h.graph.add_node(&g_twin); }, 0, false,
                 false, 2, 1},
        EditCase{"AddNew", [](GraphHarness& h) { h.graph.add_node(&g_new); }, 1, true, false, 3, 1},
        EditCase{"ConnectExisting",
                 [](GraphHarness& h) {
                     Connection& c = h.graph.connect(1, 2);
                     c.gain = 0.5f; // the very same record
                     EXPECT_EQ(h.graph.connections()[0].gain, 0.5f);
                 },
                 0, false, false, 2, 1},
        EditCase{"ConnectNewPairOfUnknownIds",
                 [](GraphHarness& h) {
                     const Connection& c = h.graph.connect(7, 8);
                     EXPECT_EQ(c.gain, 1.0f);
                     EXPECT_EQ(c.comp_delay, 0);
                     EXPECT_EQ(c.dest_input + c.source_output, 0);
                 },
                 1, true, false, 2, 2},
        EditCase{"DisconnectAbsentPair", [](GraphHarness& h) { h.graph.disconnect(7, 8); }, 1, true,
                 false, 2, 1},
        EditCase{"DisconnectPair", [](GraphHarness& h) { h.graph.disconnect(1, 2); }, 1, true,
                 false, 2, 0},
        EditCase{"DisconnectNode", [](GraphHarness& h) { h.graph.disconnect_node(2); }, 1, true,
                 false, 2, 0},
        EditCase{"RemoveNode", [](GraphHarness& h) { h.graph.remove_node(2); }, 1, true, true, 1,
                 0},
        EditCase{"RemoveUnknownNode", [](GraphHarness& h) { h.graph.remove_node(42); }, 1, true,
                 true, 2, 1},
        EditCase{
            "SkipHookOnKnownId",
            [](GraphHarness& h) { EXPECT_TRUE(h.graph._set_skip_graph_process_for_test(2, true)); },
            0, true, false, 2, 1},
        EditCase{"SkipHookOnUnknownId",
                 [](GraphHarness& h) {
                     EXPECT_FALSE(h.graph._set_skip_graph_process_for_test(99, true));
                 },
                 0, false, false, 2, 1},
        EditCase{"ValueSetters",
                 [](GraphHarness& h) {
                     // The setters change values in place, with no step of the generation and no
                     // flag set. The ramp overwrites the 0.25 set just before, and the record
                     // holds the ramp's target of 0.5 at once.
                     h.graph.set_edge_gain(1, 2, 0.25f);
                     h.graph.ramp_edge_gain(1, 2, 0.5f);
                     h.graph.set_edge_comp_delay(1, 2, 100);
                     h.graph.set_edge_dest_input(1, 2, 2);
                     h.graph.set_edge_source_output(1, 2, 1);
                     h.graph.set_edge_gain(5, 6, 0.25f); // no such edge: nothing
                     h.graph.set_solo_node_ids({1});
                     const Connection& c = h.graph.connections()[0];
                     EXPECT_EQ(c.gain, 0.5f);
                     EXPECT_EQ(c.comp_delay, 100);
                     EXPECT_EQ(c.dest_input, 2);
                     EXPECT_EQ(c.source_output, 1);
                 },
                 0, false, false, 2, 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AudioGraph, StartsDirtyWithAPendingRebuildAndSortsEmptyWithoutCycle) {
    AudioGraph graph;
    EXPECT_TRUE(graph.is_dirty());
    EXPECT_TRUE(graph.rebuild_pending());
    EXPECT_TRUE(graph.idle_gating());
    EXPECT_FALSE(graph.plan_ready(0));
    EXPECT_EQ(graph.find_node(1), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&graph) % 64, 0u);
    // Preparing for zero frames on an empty graph is enough to sort and build; the plan is then
    // ready for 0 frames and not for 1.
    graph.prepare(0, PlanRebuildSite::ControlThread);
    EXPECT_FALSE(graph.last_sort_had_cycle());
    EXPECT_TRUE(graph.plan_ready(0));
    EXPECT_FALSE(graph.plan_ready(1));
}

TEST(AudioGraph, SortClearsOutputSilentAndRemoveKeepsTheOrderOfTheRest) {
    GraphHarness h;
    auto& a = h.add<ConstantNode>(1);
    h.add<ConstantNode>(2);
    h.add<ConstantNode>(3);
    h.graph.connect(1, 2);
    h.graph.connect(3, 2);
    h.graph.connect(1, 3);
    a.output_silent = true;
    // Drops 1 -> 2 and 3 -> 2 together with the node, so 1 -> 3 is the one edge left and puts 3
    // after 1 in the order.
    h.graph.remove_node(2);
    ASSERT_EQ(h.graph.connections().size(), 1u);
    EXPECT_EQ(h.graph.connections()[0].source_id, 1);
    EXPECT_EQ(h.graph.connections()[0].dest_id, 3);
    h.graph.sort();
    EXPECT_FALSE(a.output_silent);
    EXPECT_EQ(sorted_ids(h.graph), (std::vector<std::int32_t>{1, 3}));
}

TEST(AudioGraph, EdgeValuesWaitForTheNextBuildWhileARebuildIsPending) {
    GraphHarness h;
    prepared_pair(h);
    h.graph.sort(); // rebuild pending from here on
    // With no plan to write to, the gain goes into the connection record, and the next prepare()
    // starts the edge at 0.5 as its current gain.
    h.graph.set_edge_gain(1, 2, 0.5f);
    EXPECT_EQ(h.graph.plan().find_edge(1, 2), nullptr); // the plan is not built
    h.prepare();
    EXPECT_EQ(h.graph.plan().find_edge(1, 2)->current_gain, 0.5f);
    // Now the plan exists, so the setter reaches its edge directly, without another prepare().
    h.graph.set_edge_gain(1, 2, 0.25f);
    EXPECT_EQ(h.graph.plan().find_edge(1, 2)->target_gain, 0.25f);
}

// Gains must be finite: a NaN or infinite gain would reach every sample of the edge.
TEST(AudioGraph, NonFiniteEdgeGainsAreIgnored) {
    GraphHarness h;
    prepared_pair(h);
    for (float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        h.graph.set_edge_gain(1, 2, bad);
        h.graph.ramp_edge_gain(1, 2, -bad);
    }
    EXPECT_EQ(h.graph.connections()[0].gain, 1.0f);
    // The pointer stays usable through the ramps below because value setters do not rebuild the
    // plan.
    const PlanEdge* edge = h.graph.plan().find_edge(1, 2);
    EXPECT_EQ(edge->current_gain, 1.0f);
    EXPECT_EQ(edge->ramp_frames, 0u);
    h.graph.ramp_edge_gain(1, 2, 1.0f); // to the current gain: no ramp
    EXPECT_EQ(edge->ramp_frames, 0u);
    h.graph.ramp_edge_gain(1, 2, 0.0f);
    EXPECT_EQ(edge->ramp_frames, AudioGraph::kRampFrames);
}

// Ids stay unique only as long as nobody renames a node after adding it. A shared id then
// stands for the first node that has it; the graph must still sort, plan and run without
// running a reader before its source or leaving a buffer in use.
struct SharedIdCase {
    const char* name;
    std::vector<std::int32_t> order; // ids in order of adding; node 3 is then renamed to 1
    std::vector<Edge> edges;
};

class AudioGraphSharedId : public ::testing::TestWithParam<SharedIdCase> {};

TEST_P(AudioGraphSharedId, StaysBalancedBlockAfterBlock) {
    GraphHarness h(64);
    AudioNode* renamed = nullptr;
    // Node 4 passes its input on at gain 1, and nodes 1, 2 and 3 give 0.5, 0.25 and 0.125. The
    // order in each case includes 3, so renamed is set before it is used.
    for (std::int32_t id : GetParam().order) {
        if (id == 4)
            h.add<test::GainNode>(4, 1.0f);
        else if (id == 3)
            renamed = &h.add<ConstantNode>(3, 0.125f);
        else
            h.add<ConstantNode>(id, id == 1 ? 0.5f : 0.25f);
    }
    for (const Edge& e : GetParam().edges)
        h.graph.connect(e.first, e.second);
    // Renamed after connecting and before preparing, so the sort and the plan meet two nodes with
    // id 1 from the start.
    renamed->id = 1;
    h.prepare();
    // Several blocks, because a buffer left in use by one block shows up as a growing count or a
    // failed acquire in later ones.
    for (int block = 0; block < 4; ++block) {
        h.run(64);
        EXPECT_EQ(h.graph.plan_report().live_buffers, 0u);
        // A result of 0.875 would mean that the renamed node's 0.125 was mixed in as well.
        EXPECT_FLOAT_EQ(h.at(63, 1), 0.75f); // 0.5 + 0.25 reach the output once
    }
    const GraphPlanReport r = h.graph.plan_report();
    EXPECT_EQ(r.buffer_release_errors, 0u);
    EXPECT_EQ(r.buffer_acquire_failures, 0u);
    EXPECT_EQ(r.buffer_reference_underflows, 0u);
    EXPECT_EQ(r.buffer_unbalanced_blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Topologies, AudioGraphSharedId,
    ::testing::Values(SharedIdCase{"Unconnected", {1, 2, 3, 4}, {}},
                      SharedIdCase{"SharedIdFeedsANode", {1, 2, 3, 4}, {{1, 4}}},
                      SharedIdCase{"SharedIdAndAnotherFeedANode", {1, 2, 3, 4}, {{1, 4}, {2, 4}}},
                      // Both holders of id 1 are ready before node 2: releasing 4 once per
                      // holder would run it before its other source.
                      SharedIdCase{
                          "SharedIdReadyTwiceBeforeTheOtherSource", {2, 1, 3, 4}, {{1, 4}, {2, 4}}},
                      SharedIdCase{"SharedIdIsFed", {1, 2, 3, 4}, {{2, 1}, {1, 4}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace sorvel
