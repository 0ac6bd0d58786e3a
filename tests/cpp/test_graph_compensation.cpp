#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "tests/cpp/fixtures/graph_harness.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace sorvel {
namespace {

using test::ConstantNode;
using test::GraphHarness;
using test::ImpulseNode;
using test::RecorderNode;
using Pair = std::pair<std::int32_t, std::int32_t>;

// Passes its input through a line of its own latency, as a latent plug-in would.
class DelayingNode : public AudioNode {
public:
    DelayingNode(std::int32_t node_id, std::int32_t latency) {
        id = node_id;
        num_inputs = 2;
        num_outputs = 2;
        local_latency = latency;
        line_.resize(EdgeDelayLine::kEdgeCapacityFrames);
        line_.set_delay(static_cast<std::uint64_t>(latency));
    }
    void process(AudioBlock& block, std::uint64_t frames) override {
        line_.process_in_place(block.samples, frames);
    }

private:
    EdgeDelayLine line_;
};

// Frames of the recording whose left sample is not 0, with their values.
std::map<std::uint64_t, float> sounding_frames(const RecorderNode& rec) {
    std::map<std::uint64_t, float> out;
    for (std::size_t f = 0; 2 * f < rec.samples.size(); ++f) {
        if (rec.samples[2 * f] != 0.0f)
            out[f] = rec.samples[2 * f];
    }
    return out;
}

std::int32_t comp_delay(const AudioGraph& graph, Pair edge) {
    for (const Connection& c : graph.connections()) {
        if (c.source_id == edge.first && c.dest_id == edge.second)
            return c.comp_delay;
    }
    ADD_FAILURE() << "no connection " << edge.first << " -> " << edge.second;
    return -1;
}

// --- the solve ----------------------------------------------------------------------------

struct SolveEdge {
    Pair ends;
    std::uint8_t dest_input = 0;
    std::int32_t expected_delay = 0;
};

struct SolveCase : test::NamedCase {
    std::vector<Pair> nodes; // id, own latency; in order of adding
    std::vector<SolveEdge> edges;
    std::vector<std::int32_t> skipped;
    std::vector<Pair> accumulated; // id, expected accumulated latency
    bool solved;
};

class GraphCompensationSolve : public ::testing::TestWithParam<SolveCase> {};

// The live solve writes nodes and connections; the staged solve (without overrides) must
// find the same values in its tables.
TEST_P(GraphCompensationSolve, LinesUpEveryInputOfANode) {
    const SolveCase& c = GetParam();
    GraphHarness h;
    for (const Pair& n : c.nodes)
        h.add<ConstantNode>(n.first).local_latency = n.second;
    for (const SolveEdge& e : c.edges) {
        Connection& made = h.graph.connect(e.ends.first, e.ends.second);
        made.dest_input = e.dest_input;
        made.comp_delay = 999; // overwritten by every solve
    }
    for (std::int32_t id : c.skipped)
        ASSERT_TRUE(h.graph._set_skip_graph_process_for_test(id, true));

    EXPECT_EQ(h.graph.solve_pdc(), c.solved);
    for (const Pair& a : c.accumulated)
        EXPECT_EQ(h.graph.find_node(a.first)->accumulated_latency.load(), a.second)
            << "node " << a.first;
    for (const SolveEdge& e : c.edges)
        EXPECT_EQ(comp_delay(h.graph, e.ends), e.expected_delay)
            << e.ends.first << " -> " << e.ends.second;

    ASSERT_TRUE(h.graph.solve_pdc_with_overrides({}));
    const StagedCompensation& staged = h.graph.staged_compensation();
    EXPECT_TRUE(staged.ready.load());
    for (const Pair& a : c.accumulated) {
        for (const StagedNodeLatency& n : staged.nodes) {
            if (n.node->id == a.first) {
                EXPECT_EQ(n.accumulated_latency, a.second) << "staged node " << a.first;
            }
        }
    }
    ASSERT_EQ(staged.edges.size(), c.edges.size());
    for (const StagedEdgeDelay& r : staged.edges)
        EXPECT_EQ(r.delay, r.connection->comp_delay)
            << "staged " << r.edge->source_id << " -> " << r.edge->dest_id;
}

INSTANTIATE_TEST_SUITE_P(Topologies, GraphCompensationSolve,
                         ::testing::Values(
                             // 1 -> 3 directly and 1 -> 2 -> 3 with 2 reporting 100 frames.
                             SolveCase{{"Diamond"},
                                       {{1, 0}, {2, 100}, {3, 7}},
                                       {{{1, 3}, 0, 100}, {{1, 2}, 0, 0}, {{2, 3}, 0, 0}},
                                       {},
                                       {{1, 0}, {2, 100}, {3, 107}},
                                       true},
                             // Main inputs of 3 arrive at 100; sidechains line up with them without
                             // holding 3 back, also when one arrives later than the main inputs.
                             SolveCase{{"Sidechain"},
                                       {{1, 100}, {2, 30}, {4, 150}, {3, 0}},
                                       {{{1, 3}, 0, 0}, {{2, 3}, 2, 70}, {{4, 3}, 1, 0}},
                                       {},
                                       {{1, 100}, {2, 30}, {4, 150}, {3, 100}},
                                       true},
                             SolveCase{{"LatenciesAddUpAlongAChain"},
                                       {{1, 10}, {2, 20}, {3, 30}},
                                       {{{1, 2}, 0, 0}, {{2, 3}, 0, 0}},
                                       {},
                                       {{1, 10}, {2, 30}, {3, 60}},
                                       true},
                             // A source left out of the order (here a skipped insert) counts 0.
                             SolveCase{{"SourceOutsideTheOrderCountsZero"},
                                       {{1, 20}, {2, 50}, {3, 0}},
                                       {{{1, 3}, 0, 0}, {{2, 3}, 0, 20}},
                                       {2},
                                       {{1, 20}, {2, 0}, {3, 20}},
                                       true},
                             SolveCase{{"CycleLeavesEverythingZero"},
                                       {{1, 10}, {2, 10}, {3, 5}, {4, 0}},
                                       {{{1, 2}, 0, 0}, {{2, 1}, 0, 0}, {{3, 4}, 0, 0}},
                                       {},
                                       {{1, 0}, {2, 0}, {3, 0}, {4, 0}},
                                       false}),
                         test::CaseName());

// With compensation the direct path waits for the latent one: an impulse sent down both
// arrives once, doubled, at the latent path's time.
TEST(GraphCompensation, DiamondPathsArriveTogether) {
    GraphHarness h(64);
    h.add<ImpulseNode>(1, 10);
    h.add<DelayingNode>(2, 100);
    auto& rec = h.add<RecorderNode>(3, 256);
    h.graph.connect(1, 2);
    h.graph.connect(1, 3);
    h.graph.connect(2, 3);
    h.prepare();
    ASSERT_TRUE(h.graph.solve_pdc());
    h.graph.apply_edge_compensation();
    for (int block = 0; block < 4; ++block)
        h.run(64);
    EXPECT_EQ(sounding_frames(rec), (std::map<std::uint64_t, float>{{110, 2.0f}}));
}

// --- the live apply -------------------------------------------------------------------------

struct ApplyCase : test::NamedCase {
    std::int32_t requested;
    std::int64_t line_delay; // -1: no line
    std::uint64_t arrival;   // frame at which an impulse sent at frame 0 arrives
};

class GraphCompensationApply : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(GraphCompensationApply, AttachesLinesOfAtMostTheEdgeCapacity) {
    const ApplyCase& c = GetParam();
    GraphHarness h(512);
    h.add<ImpulseNode>(1, 0);
    auto& rec = h.add<RecorderNode>(2, 17000);
    h.graph.connect(1, 2);
    h.graph.set_edge_comp_delay(1, 2, c.requested);
    h.prepare();
    h.graph.apply_edge_compensation();

    const PlanEdge& edge = *h.graph.plan().find_edge(1, 2);
    EXPECT_EQ(comp_delay(h.graph, {1, 2}), c.requested);
    if (c.line_delay < 0) {
        EXPECT_EQ(edge.delay_line, -1);
        EXPECT_EQ(edge.comp_delay, 0);
    } else {
        ASSERT_EQ(edge.delay_line, 0);
        EXPECT_EQ(edge.comp_delay, c.requested);
        EXPECT_EQ(h.graph.edge_delays()[0].delay(), static_cast<std::uint64_t>(c.line_delay));
        EXPECT_EQ(h.graph.edge_delays()[0].capacity(), EdgeDelayLine::kEdgeCapacityFrames);
    }
    for (int block = 0; block < 33; ++block)
        h.run(512);
    EXPECT_EQ(sounding_frames(rec), (std::map<std::uint64_t, float>{{c.arrival, 1.0f}}));
}

INSTANTIATE_TEST_SUITE_P(Delays, GraphCompensationApply,
                         ::testing::Values(ApplyCase{{"None"}, 0, -1, 0},
                                           ApplyCase{{"Negative"}, -5, -1, 0},
                                           ApplyCase{{"OneFrame"}, 1, 1, 1},
                                           ApplyCase{{"Hundred"}, 100, 100, 100},
                                           ApplyCase{{"AtCapacity"}, 16384, 16384, 16384},
                                           ApplyCase{{"ClampedToCapacity"}, 20000, 16384, 16384}),
                         test::CaseName());

// --- the staged swap ------------------------------------------------------------------------

// Impulse 1 (at frame 150) and the sources 2 (silent, 100 frames late) and 3 (0.25, 50 frames
// late) feed recorder 4; live compensation delays 1 -> 4 by 100 and 3 -> 4 by 50. Node 3's
// latency then drops to 0 at frame 192, while the impulse is inside the 1 -> 4 line.
struct SwapFixture {
    explicit SwapFixture(GraphHarness& h)
        : impulse(h.add<ImpulseNode>(1, 150)), late(h.add<ConstantNode>(2, 0.0f)),
          tone(h.add<ConstantNode>(3, 0.25f)), rec(h.add<RecorderNode>(4, 512)) {
        late.local_latency = 100;
        tone.local_latency = 50;
        for (std::int32_t source : {1, 2, 3})
            h.graph.connect(source, 4);
        h.prepare();
        EXPECT_TRUE(h.graph.solve_pdc());
        h.graph.apply_edge_compensation();
    }
    ImpulseNode& impulse;
    ConstantNode& late;
    ConstantNode& tone;
    RecorderNode& rec;
};

enum class SwapPath { Staged, Live };

struct SwapCase : test::NamedCase {
    SwapPath path;
    std::map<std::uint64_t, float> impulses; // frames where the recording exceeds the tone
};

class GraphCompensationSwap : public ::testing::TestWithParam<SwapCase> {};

// The staged swap keeps the 1 -> 4 line running: the impulse crosses it exactly once, on
// time. The live path restarts every delayed edge and loses it. Both restart 3 -> 4, whose
// delay changes, from silence.
TEST_P(GraphCompensationSwap, UnchangedEdgesKeepPlayingAcrossTheSwap) {
    const SwapCase& c = GetParam();
    GraphHarness h(64);
    SwapFixture f(h);
    for (int block = 0; block < 3; ++block)
        h.run(64);
    if (c.path == SwapPath::Staged) {
        // A later override of the same node wins.
        ASSERT_TRUE(h.graph.solve_pdc_with_overrides({{3, 40}, {3, 0}}));
        EXPECT_TRUE(h.graph.apply_staged_compensation());
    } else {
        f.tone.local_latency = 0;
        ASSERT_TRUE(h.graph.solve_pdc());
        h.graph.apply_edge_compensation();
    }
    for (int block = 0; block < 3; ++block)
        h.run(64);

    EXPECT_EQ(f.tone.local_latency.load(), 0);
    EXPECT_EQ(f.rec.accumulated_latency.load(), 100);
    EXPECT_EQ(comp_delay(h.graph, {1, 4}), 100);
    EXPECT_EQ(comp_delay(h.graph, {2, 4}), 0);
    EXPECT_EQ(comp_delay(h.graph, {3, 4}), 100);
    ASSERT_EQ(f.rec.samples.size(), 2u * 384);
    std::map<std::uint64_t, float> impulses;
    for (std::uint64_t frame = 0; frame < 384; ++frame) {
        const bool tone_heard = (frame >= 50 && frame < 192) || frame >= 292;
        const float rest = f.rec.samples[2 * frame] - (tone_heard ? 0.25f : 0.0f);
        if (rest != 0.0f)
            impulses[frame] = rest;
    }
    EXPECT_EQ(impulses, c.impulses);
}

INSTANTIATE_TEST_SUITE_P(Paths, GraphCompensationSwap,
                         ::testing::Values(SwapCase{{"Staged"}, SwapPath::Staged, {{250, 1.0f}}},
                                           SwapCase{{"Live"}, SwapPath::Live, {}}),
                         test::CaseName());

struct StaleCase : test::NamedCase {
    std::function<void(GraphHarness&)> between; // after staging, before the swap
};

class GraphCompensationStale : public ::testing::TestWithParam<StaleCase> {};

// Tables staged against an older structure or plan must never be written through: the swap
// refuses, drops them, and leaves the live edges, connections and latencies as they are.
TEST_P(GraphCompensationStale, SwapRefusesAndDropsTheTables) {
    const StaleCase& c = GetParam();
    GraphHarness h(64);
    SwapFixture f(h);
    h.run(64);
    ASSERT_TRUE(h.graph.solve_pdc_with_overrides({{3, 0}}));
    c.between(h);

    struct EdgeState {
        std::int32_t comp_delay;
        std::int32_t line;
        bool operator==(const EdgeState&) const = default;
    };
    const auto edge_states = [&h] {
        std::vector<EdgeState> states;
        for (const PlanEdge& e : h.graph.plan().edges())
            states.push_back({e.comp_delay, e.delay_line});
        return states;
    };
    const std::vector<EdgeState> edges_before = edge_states();
    const std::int32_t delay_before = comp_delay(h.graph, {3, 4});
    const std::int32_t latency_before = f.tone.local_latency.load();
    EXPECT_FALSE(h.graph.apply_staged_compensation());
    EXPECT_FALSE(h.graph.staged_compensation().ready.load());
    EXPECT_FALSE(h.graph.apply_staged_compensation());
    EXPECT_EQ(edge_states(), edges_before);
    EXPECT_EQ(comp_delay(h.graph, {3, 4}), delay_before);
    EXPECT_EQ(f.tone.local_latency.load(), latency_before);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, GraphCompensationStale,
    ::testing::Values(
        StaleCase{{"EdgeAddedAndPrepared"},
                  [](GraphHarness& h) {
                      h.graph.connect(2, 3);
                      h.prepare();
                  }},
        StaleCase{{"EdgeRemovedNotPrepared"}, [](GraphHarness& h) { h.graph.disconnect(2, 4); }},
        StaleCase{{"PlanRebuiltWithoutEdit"},
                  [](GraphHarness& h) {
                      h.graph.sort();
                      h.prepare();
                  }},
        StaleCase{{"SkipHookAndPrepared"},
                  [](GraphHarness& h) {
                      h.graph._set_skip_graph_process_for_test(2, true);
                      h.prepare();
                  }},
        StaleCase{{"AlreadyApplied"},
                  [](GraphHarness& h) { ASSERT_TRUE(h.graph.apply_staged_compensation()); }},
        StaleCase{{"StagedAgainAndRefusedWhileDirty"},
                  [](GraphHarness& h) {
                      h.graph.connect(2, 3);
                      EXPECT_FALSE(h.graph.solve_pdc_with_overrides({{3, 0}}));
                      h.prepare();
                  }}),
    test::CaseName());

TEST(GraphCompensation, StagedSolveRefusesWhileTheGraphAwaitsItsPlan) {
    GraphHarness h(64);
    h.add_constants({1, 2});
    h.graph.connect(1, 2);
    EXPECT_FALSE(h.graph.solve_pdc_with_overrides({})); // dirty
    h.graph.sort();
    EXPECT_FALSE(h.graph.solve_pdc_with_overrides({})); // plan rebuild pending
    EXPECT_FALSE(h.graph.staged_compensation().ready.load());
    h.prepare();
    EXPECT_TRUE(h.graph.solve_pdc_with_overrides({}));
}

// The audio thread's swap exchanges storage only: accepted or refused, it allocates and
// frees nothing, nor do the blocks around it.
TEST(GraphCompensation, SwapAllocatesNothing) {
    GraphHarness h(64);
    SwapFixture f(h);
    h.run(64);
    ASSERT_TRUE(h.graph.solve_pdc_with_overrides({{3, 0}}));
    bool accepted = false;
    bool refused = true;
    const std::uint64_t violations = test::count_realtime_allocations([&] {
        h.run(64);
        accepted = h.graph.apply_staged_compensation();
        h.run(64);
        refused = h.graph.apply_staged_compensation();
        h.run(64);
    });
    EXPECT_EQ(violations, 0u);
    EXPECT_TRUE(accepted);
    EXPECT_FALSE(refused);
    EXPECT_EQ(f.tone.local_latency.load(), 0);
}

} // namespace
} // namespace sorvel
