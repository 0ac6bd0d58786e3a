/*
 * Checks the dependency tables of a GraphChain slot by slot against results worked out by hand.
 * The first suite goes through AudioGraph: it adds nodes with timing samples, connects them, skips
 * some, and lets sort() build the chain, which is then read directly and through the report. The
 * second suite calls build_chain_graph on a hand-made order, so that order can hold null nodes,
 * repeated ids and edges that run backwards. The last test edits one graph again and again and
 * follows the chain's validity and generation from sort to sort.
 */
#include "engine/graph/audio_graph.h"
#include "engine/graph/graph_chain.h"
#include "tests/cpp/fixtures/graph_harness.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace sorvel {
namespace {

using test::AuxOutputNode;
using test::GraphHarness;
using Edge = std::pair<std::int32_t, std::int32_t>;
using Slots = std::vector<std::uint32_t>;

// Microseconds to performance-counter ticks (100 ns each).
constexpr std::uint64_t kTicksPerUs = 10;

struct ChainNodeSpec {
    std::int32_t id;
    std::uint64_t weight_us; // one timed block of this length; 0: never timed
    bool callback_only = false;
};

struct ChainCase : test::NamedCase {
    std::vector<ChainNodeSpec> nodes; // in order of adding
    std::vector<Edge> edges;          // in order of connecting
    std::vector<std::int32_t> skipped;
    // Expected, per slot.
    std::vector<std::int32_t> slot_ids;
    // Number of kept dependencies arriving at the slot; excluded edges do not count. The diamond's
    // join, node 4, has 2.
    std::vector<std::int32_t> refcounts;
    // A slot's own weight plus the largest bottom level among its successors. In the diamond, node
    // 1 gets 1 + max(3, 8) = 9.
    std::vector<double> bottom_levels_us;
    // Successor slots, not node ids, joined in slot order. The diamond's {2, 1, 3, 3} splits into
    // slot 0 -> 2, 1, then slot 1 -> 3 and slot 2 -> 3.
    Slots downstream;
    Slots terminals;
    // Slots with refcount 0, lowest bottom level first and ties in slot order: levels 10 and 6 in
    // slots 0 and 1 give {1, 0}.
    Slots ready;
    // The same ranges as downstream, each sorted by rising bottom level. Slot 1's successors {3,
    // 2} with levels 5 and 1 become {2, 3}.
    Slots priority_downstream;
    // Counts edges with an end outside the order: with node 2 skipped and no node 99, the edges 1
    // -> 2, 2 -> 3 and 3 -> 99 make 3.
    std::uint64_t excluded_edges;
    bool cycle;
};

class GraphChainBuild : public ::testing::TestWithParam<ChainCase> {};

TEST_P(GraphChainBuild, DerivesDependenciesBottomLevelsAndOrders) {
    const ChainCase& c = GetParam();
    GraphHarness h;
    for (const ChainNodeSpec& node_case : c.nodes) {
        auto& node = h.add<AuxOutputNode>(node_case.id, 0.0f, 64);
        node.requires_callback = node_case.callback_only;
        // A node of weight 0 gets no sample at all, so its profile_blocks is expected to stay 0
        // rather than 1.
        if (node_case.weight_us > 0)
            node.timing.add_sample(node_case.weight_us * kTicksPerUs);
    }
    // The order of these calls matters, since the expected downstream lists keep it within a slot.
    for (const Edge& e : c.edges)
        h.graph.connect(e.first, e.second);
    // Skips must come before the sort, because using the hook afterwards would invalidate the
    // chain checked below.
    for (std::int32_t id : c.skipped)
        ASSERT_TRUE(h.graph._set_skip_graph_process_for_test(id, true));
    h.graph.sort();

    const GraphChain& chain = h.graph.chain();
    EXPECT_TRUE(chain.valid());
    EXPECT_EQ(chain.source_graph_had_cycle(), c.cycle);
    // Only the single sort above counts; adding, connecting and skipping leave the generation
    // alone.
    EXPECT_EQ(chain.generation(), 1u);
    EXPECT_EQ(chain.topology_errors(), 0u);
    EXPECT_EQ(chain.excluded_edges(), c.excluded_edges);
    // Fatal on purpose: the loop below indexes nodes() by the expected size.
    ASSERT_EQ(chain.nodes().size(), c.slot_ids.size());
    // Running sum of the downstream counts. Each slot's range must start where the previous one
    // ended, so the ranges cover the list without gaps or overlaps.
    std::int32_t first = 0;
    for (std::size_t s = 0; s < c.slot_ids.size(); ++s) {
        const GraphChainNode& n = chain.nodes()[s];
        SCOPED_TRACE(testing::Message() << "slot " << s);
        EXPECT_EQ(n.slot, static_cast<std::int32_t>(s));
        EXPECT_EQ(n.node_id, c.slot_ids[s]);
        EXPECT_EQ(n.init_refcount, c.refcounts[s]);
        EXPECT_EQ(n.first_downstream, first);
        first += n.downstream_count;
        EXPECT_DOUBLE_EQ(n.bottom_level_us, c.bottom_levels_us[s]);
        EXPECT_EQ(n.terminal, n.downstream_count == 0);
        const ChainNodeSpec* node_case = nullptr;
        // The spec is found by id because slots follow the sorted order, while c.nodes follows the
        // order of adding.
        for (const ChainNodeSpec& candidate : c.nodes)
            if (candidate.id == n.node_id)
                node_case = &candidate;
        ASSERT_NE(node_case, nullptr);
        EXPECT_EQ(n.profile_blocks, node_case->weight_us > 0 ? 1u : 0u);
        EXPECT_DOUBLE_EQ(n.weight_us, static_cast<double>(node_case->weight_us));
        EXPECT_EQ(n.callback_thread_only, node_case->callback_only);
    }
    EXPECT_EQ(chain.downstream(), c.downstream);
    EXPECT_EQ(chain.terminals(), c.terminals);
    EXPECT_EQ(chain.ready(), c.ready);
    EXPECT_EQ(chain.priority_downstream(), c.priority_downstream);

    const GraphChainReport r = h.graph.chain_report();
    EXPECT_EQ(r.node_count, c.slot_ids.size());
    EXPECT_EQ(r.dependency_count, c.downstream.size());
    EXPECT_EQ(r.terminal_count, c.terminals.size());
    EXPECT_EQ(r.ready_indices, c.ready);
    EXPECT_EQ(r.priority_downstream_indices, c.priority_downstream);
}

// The rows are filled by position, with the inner braces around the name going to the NamedCase
// base. A field added to ChainCase in the middle shifts the values after it in every row.
INSTANTIATE_TEST_SUITE_P(
    Topologies, GraphChainBuild,
    ::testing::Values(
        ChainCase{{"EmptyOrder"}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, 0, false},
        // Weights 1, 2, 3 along 1 -> 2 -> 3: bottom levels 6, 5, 3.
        ChainCase{{"ThreeNodeChain"},
                  {{1, 1}, {2, 2}, {3, 3}},
                  {{1, 2}, {2, 3}},
                  {},
                  {1, 2, 3},
                  {0, 1, 1},
                  {6, 5, 3},
                  {1, 2},
                  {2},
                  {0},
                  {1, 2},
                  0,
                  false},
        // Sorted 3, 2, 1: three ready slots of equal level, listed in slot order.
        ChainCase{{"EqualLevelsInSlotOrder"},
                  {{1, 4}, {2, 4}, {3, 4, true}},
                  {},
                  {},
                  {3, 2, 1},
                  {0, 0, 0},
                  {4, 4, 4},
                  {},
                  {0, 1, 2},
                  {0, 1, 2},
                  {},
                  0,
                  false},
        // Sorted 4, 1, 3, 2. Node 1's successors stay in connection order (2 then 3) in
        // the downstream list and go least urgent first in the priority list.
        ChainCase{{"UrgencyOrdersReadyAndSuccessors"},
                  {{1, 1}, {2, 5}, {3, 1}, {4, 10}},
                  {{1, 2}, {1, 3}},
                  {},
                  {4, 1, 3, 2},
                  {0, 0, 1, 1},
                  {10, 6, 1, 5},
                  {3, 2},
                  {0, 2, 3},
                  {1, 0},
                  {2, 3},
                  0,
                  false},
        // A diamond sorted 1, 3, 2, 4: the join waits for both branches, and the heavier
        // branch (node 2) is released last, as the most urgent.
        ChainCase{{"DiamondJoinWaitsForBoth"},
                  {{1, 1}, {2, 7}, {3, 2}, {4, 1}},
                  {{1, 2}, {1, 3}, {2, 4}, {3, 4}},
                  {},
                  {1, 3, 2, 4},
                  {0, 1, 1, 2},
                  {9, 3, 8, 1},
                  {2, 1, 3, 3},
                  {3},
                  {0},
                  {1, 2, 3, 3},
                  0,
                  false},
        // Edges touching the cycle 1 <-> 2 give no dependency but are no topology error.
        ChainCase{{"EdgesIntoACycleAreOnlyExcluded"},
                  {{1, 0}, {2, 0}, {3, 0}},
                  {{1, 2}, {2, 1}, {3, 1}},
                  {},
                  {3},
                  {0},
                  {0},
                  {},
                  {0},
                  {0},
                  {},
                  3,
                  true},
        ChainCase{{"SkippedNodesAndMissingIdsAreExcluded"},
                  {{1, 0}, {2, 0}, {3, 0}},
                  {{1, 2}, {2, 3}, {3, 99}},
                  {2},
                  {1, 3},
                  {0, 0},
                  {0, 0},
                  {},
                  {0, 1},
                  {0, 1},
                  {},
                  3,
                  false}),
    test::CaseName());

// Topology errors: the records stay, the offending edges give no dependency, the chain is
// invalid (the executor then runs serially).
struct TopologyCase : test::NamedCase {
    // This list is itself the order handed to the builder, so a position here is a slot.
    std::vector<std::int32_t> slot_ids; // 0: a null node
    std::vector<Edge> edges;
    std::uint64_t errors;
    // Faulty nodes raise only the error count, whereas a faulty edge is counted both here and in
    // errors.
    std::uint64_t excluded;
};

class GraphChainTopology : public ::testing::TestWithParam<TopologyCase> {};

TEST_P(GraphChainTopology, CountsErrorsAndMarksTheChainInvalid) {
    const TopologyCase& c = GetParam();
    // Keeps the nodes alive, as sorted holds only raw pointers to them.
    std::vector<std::unique_ptr<AuxOutputNode>> owned;
    std::vector<AudioNode*> sorted;
    for (std::int32_t id : c.slot_ids) {
        if (id == 0) {
            sorted.push_back(nullptr);
            continue;
        }
        owned.push_back(std::make_unique<AuxOutputNode>(id, 0.0f, 64));
        sorted.push_back(owned.back().get());
    }
    std::vector<Connection> connections;
    for (const Edge& e : c.edges)
        connections.push_back(Connection{e.first, e.second});
    GraphChain chain;
    build_chain_graph(chain, sorted, connections.data(), connections.size(), false);
    EXPECT_FALSE(chain.valid());
    EXPECT_EQ(chain.topology_errors(), c.errors);
    EXPECT_EQ(chain.excluded_edges(), c.excluded);
    // Null and duplicate entries still take up a slot, so slot numbers keep matching positions in
    // the order.
    EXPECT_EQ(chain.nodes().size(), c.slot_ids.size());
    EXPECT_TRUE(chain.downstream().empty());
}

// In BackwardEdge, 2 -> 1 runs from slot 1 to slot 0, but a dependency must lead to a later slot.
// SelfEdge fails the same rule, with both ends in slot 0.
INSTANTIATE_TEST_SUITE_P(Faults, GraphChainTopology,
                         ::testing::Values(TopologyCase{{"DuplicateId"}, {1, 1}, {}, 1, 0},
                                           TopologyCase{{"NullNode"}, {1, 0}, {}, 1, 0},
                                           TopologyCase{{"BackwardEdge"}, {1, 2}, {{2, 1}}, 1, 1},
                                           TopologyCase{{"SelfEdge"}, {1, 2}, {{1, 1}}, 1, 1}),
                         test::CaseName());

// Validity falls with every edit (including the skip hook, which keeps the generation) and
// rises with the next sort, which also rebuilds the chain from the new structure.
TEST(GraphChain, EditsInvalidateAndTheNextSortRebuilds) {
    GraphHarness h;
    h.add_constants({1, 2});
    h.graph.connect(1, 2);
    h.prepare();
    ASSERT_TRUE(h.graph.chain().valid());
    // The 1 is the slot of node 2, not the id of node 1.
    EXPECT_EQ(h.graph.chain().downstream(), Slots{1});

    // Node 3 does not exist. The edit still invalidates the chain, and after the rebuild the edge
    // is merely excluded, so the chain is valid again.
    h.graph.connect(2, 3);
    EXPECT_FALSE(h.graph.chain().valid());
    EXPECT_FALSE(h.graph.chain_report().valid);
    h.prepare();
    EXPECT_TRUE(h.graph.chain().valid());
    EXPECT_EQ(h.graph.chain().excluded_edges(), 1u);

    ASSERT_TRUE(h.graph._set_skip_graph_process_for_test(2, true));
    EXPECT_FALSE(h.graph.chain().valid());
    h.prepare();
    EXPECT_TRUE(h.graph.chain().valid());
    // With node 2 skipped, only node 1 keeps a slot.
    EXPECT_EQ(h.graph.chain().nodes().size(), 1u);
    // One step for each of the three prepare() calls.
    EXPECT_EQ(h.graph.chain().generation(), 3u);
}

} // namespace
} // namespace sorvel
