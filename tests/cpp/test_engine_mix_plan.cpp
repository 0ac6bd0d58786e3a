// The engine's mix plan read side and its latency rules: the cycle test, clearing all routing,
// bus-chain slots naming no plug-in, the own and insert latencies each node gets, the plan a
// bypass would give, the bypass that changes nothing, the figures of a failed solve, and
// plug-ins of a removed bus freed on a control thread.
#include "engine/core/audio_engine.h"
#include "engine/graph/node_lifetime.h"
#include "engine/nodes/bus_node.h"
#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/master_strip.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/engine_rig.h"
#include "tests/cpp/fixtures/test_inserts.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace sorvel {
namespace {

using test::EngineRig;

// The raw pointer is taken before the move because `owned` is null afterwards. The engine then
// owns the node, so a caller may use the returned pointer only while the engine still keeps it.
test::DelayInsert* add_delay(AudioEngine& e, std::int32_t id, std::int32_t latency) {
    auto owned = std::make_unique<test::DelayInsert>(id, latency);
    test::DelayInsert* raw = owned.get();
    e._adopt_plugin_node_for_test(std::move(owned));
    return raw;
}

// --- cycle test ---------------------------------------------------------------------------

struct CycleCase : test::NamedCase {
    // The existing edges, as (from, to) pairs. `source` and `dest` describe the edge being asked
    // about, which is not part of this list.
    std::vector<std::pair<std::int32_t, std::int32_t>> edges;
    std::int32_t source = 0;
    std::int32_t dest = 0;
    bool cycle = false;
};

class EngineCycleTest : public ::testing::TestWithParam<CycleCase> {};

// The edges go straight onto the graph, without commands or routing rules, so a case may use ids
// such as 7000 that belong to no node. The question is purely one of reachability: adding source
// -> dest closes a loop exactly when dest already reaches source.
TEST_P(EngineCycleTest, AnswersWhetherTheEdgeClosesALoop) {
    EngineRig rig;
    for (const auto& [from, to] : GetParam().edges)
        rig.engine().graph().connect(from, to);
    // Counted before the query, so that a test edge added during the search and left behind would
    // show up as a difference afterwards.
    const std::size_t edges = rig.engine().graph().connections().size();
    EXPECT_EQ(rig.engine().would_create_cycle(GetParam().source, GetParam().dest),
              GetParam().cycle);
    EXPECT_EQ(rig.engine().graph().connections().size(), edges); // read-only
}

// In the back-edge case 7000 reaches 7003 over three edges, so 7003 -> 7000 closes a loop. In the
// forward case 7000 -> 7002 only runs beside the path 7000 -> 7001 -> 7002, which is no loop. Two
// busses that meet in the master share a destination, but edges have a direction, so neither
// reaches the other. A node into itself counts as a loop even with no edges at all.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineCycleTest,
    ::testing::Values(
        CycleCase{{"SameId"}, {}, 7, 7, true},
        CycleCase{{"UnconnectedNodes"}, {}, 7000, 7001, false},
        CycleCase{
            {"BackEdgeOverAPath"}, {{7000, 7001}, {7001, 7002}, {7002, 7003}}, 7003, 7000, true},
        CycleCase{{"ForwardEdgeOverAPath"}, {{7000, 7001}, {7001, 7002}}, 7000, 7002, false},
        CycleCase{{"BusIntoItsFeeder"},
                  {{EngineRig::kBusA, EngineRig::kBusB}},
                  EngineRig::kBusB,
                  EngineRig::kBusA,
                  true},
        CycleCase{{"TwoBussesIntoTheMaster"}, {}, EngineRig::kBusA, EngineRig::kBusB, false}),
    test::CaseName{});

// A bus routed into a bus feeds that bus's insert chain; the loop back through the chain is
// found and the routing refused, leaving the lists and edges as they were.
TEST(EngineBusRouting, FeedsTheChainAndRefusesALoopThroughIt) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    // A latency of 0 keeps compensation out of this test; the insert is only there to stand
    // between the two busses in the graph.
    add_delay(e, 260, 0);
    e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusA, 0, 260);
    e.cmd_set_routing(EngineRig::kBusB, EngineRig::kBusA, true);
    ASSERT_TRUE(e.flush_command_queue());
    EXPECT_TRUE(rig.has_edge(EngineRig::kBusB, 260));
    EXPECT_FALSE(rig.has_edge(EngineRig::kBusB, EngineRig::kBusA));
    // The path is now kBusB -> 260 -> kBusA, so kBusA -> kBusB would close a loop although no
    // direct edge joins the busses. The search has to follow the insert's edges to find it.
    EXPECT_TRUE(e.would_create_cycle(EngineRig::kBusA, EngineRig::kBusB));

    // The refusal shows in the state, not in the flush: the queue still drains and returns true,
    // the routing list keeps its one entry, and kBusA keeps its edge to the master. A caller can't
    // learn of the refusal from the flush result.
    e.cmd_set_routing(EngineRig::kBusA, EngineRig::kBusB, true);
    ASSERT_TRUE(e.flush_command_queue());
    EXPECT_EQ(e.routings().size(), 1u);
    EXPECT_FALSE(rig.has_edge(EngineRig::kBusA, EngineRig::kBusB));
    EXPECT_TRUE(rig.has_edge(EngineRig::kBusA, AudioEngine::kMasterStripId));

    // Removing the routing has to take away the edge into the insert, which is where the feeder
    // was really wired, and give kBusB its master edge back. Without that edge the bus would fall
    // silent.
    e.cmd_remove_routing(EngineRig::kBusB, EngineRig::kBusA, true);
    ASSERT_TRUE(e.flush_command_queue());
    EXPECT_FALSE(rig.has_edge(EngineRig::kBusB, 260));
    EXPECT_TRUE(rig.has_edge(EngineRig::kBusB, AudioEngine::kMasterStripId));
}

// A track set-up rebuilds the track side of routings and sends against the bus chains as they
// are: into the first live slot, so a track routed into a bus whose chain starts with a gap
// is still heard through the bus, aligned with the direct tracks.
TEST(EngineTrackStrips, SetUpRewiresRoutingsIntoTheLiveChain) {
    AudioEngine e;
    e.set_channel_strip_count(3);
    e.setup_track_nodes(2, {}, {});
    e.cmd_create_bus(101);
    auto owned = std::make_unique<test::DelayInsert>(260, 48);
    e._adopt_plugin_node_for_test(std::move(owned));
    // No node with id 998 was adopted, so slot 0 is a gap and slot 1 holds the first live plug-in.
    // The command is accepted all the same.
    e.cmd_insert_plugin(PluginTarget::Bus, 101, 0, 998);
    e.cmd_insert_plugin(PluginTarget::Bus, 101, 1, 260);
    e.cmd_set_routing(0, 101, false);
    e.cmd_set_bus_send_level(1, 101, 0.5f, true);
    ASSERT_TRUE(e.flush_command_queue());
    // The second set-up grows the tracks from two to three while the routing, the send and the bus
    // chain already exist. No command is queued after it, so the edges checked below are the ones
    // the set-up itself made.
    e.setup_track_nodes(3, {}, {});
    const auto has_edge = [&e](std::int32_t from, std::int32_t to) {
        return std::any_of(
            e.graph().connections().begin(), e.graph().connections().end(),
            [&](const Connection& c) { return c.source_id == from && c.dest_id == to; });
    };
    EXPECT_TRUE(has_edge(1500, 260));
    EXPECT_TRUE(has_edge(2501, 260));
    EXPECT_TRUE(has_edge(260, 101));
    EXPECT_FALSE(has_edge(1500, 998));
    // A routed track has to lose its direct master edge, or it would be heard twice: once through
    // the bus and once past it.
    EXPECT_FALSE(has_edge(1500, AudioEngine::kMasterStripId));
    e.solve_and_apply_pdc();
    EXPECT_EQ(e.max_pipeline_latency_samples(), 48);
    // The bus reports 48, the latency of its one live insert; the missing plug-in in slot 0 adds
    // nothing.
    EXPECT_EQ(e.bus_node_by_id(101)->insert_latency(), 48);
}

// --- clearing all routing -------------------------------------------------------------------

TEST(EngineClearRouting, EverySourceGoesBackToTheMasterAndBussesStay) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    add_delay(e, 260, 32);
    e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusB, 0, 260);
    e.cmd_set_routing(0, EngineRig::kBusA, false);
    e.cmd_set_routing(EngineRig::kBusA, EngineRig::kBusB, true);
    // The last argument picks where the send taps the track. With true the edge leaves 2501, the
    // track's node ahead of its strip, and with false it leaves the strip, 1501. The first send
    // enters bus B at its insert 260, the second enters bus A directly because that bus has no
    // inserts.
    e.cmd_set_bus_send_level(1, EngineRig::kBusB, 0.5f, true);
    e.cmd_set_bus_send_level(1, EngineRig::kBusA, 0.5f, false);
    ASSERT_TRUE(e.flush_command_queue());
    ASSERT_TRUE(rig.has_edge(EngineRig::kBusA, 260));
    ASSERT_TRUE(rig.has_edge(2501, 260));

    e.clear_routing_state();
    EXPECT_TRUE(e.routings().empty());
    EXPECT_TRUE(e.sends().empty());
    // Spelling out the first `std::pair` fixes the element type for the whole list; the plain
    // braces after it could not be deduced alone.
    for (auto [from, to] : {std::pair{1500, EngineRig::kBusA},
                            {EngineRig::kBusA, 260},
                            {EngineRig::kBusA, EngineRig::kBusB},
                            {2501, 260},
                            {1501, EngineRig::kBusA}})
        EXPECT_FALSE(rig.has_edge(from, to)) << from << " -> " << to;
    // Node 3 is the master. Track 1 had only sends, so its master edge must simply survive, while
    // track 0 and bus A must get theirs back. The edge 260 -> kBusB belongs to the bus's chain and
    // not to any routing, so clearing leaves it alone.
    for (auto [from, to] : {std::pair{1500, 3},
                            {1501, 3},
                            {EngineRig::kBusA, 3},
                            {EngineRig::kBusB, 3},
                            {260, EngineRig::kBusB}})
        EXPECT_TRUE(rig.has_edge(from, to)) << from << " -> " << to;
    EXPECT_EQ(e.bus_slot_nodes(EngineRig::kBusB).size(), 1u);
    EXPECT_EQ(e.bus_nodes().size(), 2u);
}

TEST(EngineClearRouting, RefusedDuringAnOfflineRenderOnAnotherThread) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    e.cmd_set_routing(0, EngineRig::kBusA, false);
    ASSERT_TRUE(e.flush_command_queue());
    // Two promises put the threads in step. `begun` holds this thread until the render has
    // started, and `checked` keeps the render open until the refusal has been tested; without the
    // second, the render could end first and the call would be allowed.
    std::promise<bool> begun;
    std::promise<void> checked;
    std::future<bool> begun_result = begun.get_future();
    std::thread render([&] {
        begun.set_value(e.begin_offline_render());
        checked.get_future().wait();
        e.end_offline_render();
    });
    // A failed EXPECT carries on, so `checked` is still set and the thread joined. Returning early
    // from here would destroy a joinable std::thread, which terminates the process.
    EXPECT_TRUE(begun_result.get());
    EXPECT_THROW(e.clear_routing_state(), std::runtime_error);
    EXPECT_EQ(e.routings().size(), 1u);
    checked.set_value();
    render.join();
}

// --- bus chains with slots naming no plug-in --------------------------------------------------

// A slot whose plug-in is gone is skipped: feeders reach the first live slot, live slots are
// chained around the gap, and nothing is wired to the missing id (which would be the route
// target and silence the bus).
TEST(EngineBusChainGap, SlotsNamingNoPluginAreSkipped) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    add_delay(e, 260, 0);
    add_delay(e, 261, 0);
    // Four slots with gaps at 0 and 2: 998 (missing), 260, 999 (missing), 261. The live chain is
    // therefore 260 -> 261 -> kBusA, and a track, a send and another bus must all enter at 260.
    e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusA, 0, 998);
    e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusA, 1, 260);
    e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusA, 2, 999);
    e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusA, 3, 261);
    e.cmd_set_routing(0, EngineRig::kBusA, false);
    e.cmd_set_bus_send_level(1, EngineRig::kBusA, 0.25f, true);
    e.cmd_set_routing(EngineRig::kBusB, EngineRig::kBusA, true);
    ASSERT_TRUE(e.flush_command_queue());

    EXPECT_EQ(e.bus_route_target(EngineRig::kBusA), 260);
    for (auto [from, to] : {std::pair{1500, 260},
                            {2501, 260},
                            {EngineRig::kBusB, 260},
                            {260, 261},
                            {261, EngineRig::kBusA}})
        EXPECT_TRUE(rig.has_edge(from, to)) << from << " -> " << to;
    ASSERT_NE(rig.edge(2501, 260), nullptr);
    // The send level is the gain of the edge itself, so it has to be carried along when the edge
    // is led to the first live slot instead of slot 0.
    EXPECT_FLOAT_EQ(rig.edge(2501, 260)->gain, 0.25f);
    // Looks at both ends of each connection, since a gap could be wired as a destination by a
    // feeder or as a source by the chain.
    for (const Connection& c : e.graph().connections()) {
        for (std::int32_t missing : {998, 999}) {
            EXPECT_NE(c.source_id, missing);
            EXPECT_NE(c.dest_id, missing);
        }
    }
    EXPECT_FALSE(rig.has_edge(1500, EngineRig::kBusA));
    e.graph().sort();
    EXPECT_FALSE(e.graph().last_sort_had_cycle());
}

TEST(EngineBusChainGap, AChainOfOnlyMissingPluginsFeedsTheBusDirectly) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusA, 0, 998);
    e.cmd_set_routing(0, EngineRig::kBusA, false);
    ASSERT_TRUE(e.flush_command_queue());
    // With no live slot left, the bus itself is the entry point, just as for a bus without
    // inserts.
    EXPECT_EQ(e.bus_route_target(EngineRig::kBusA), EngineRig::kBusA);
    EXPECT_TRUE(rig.has_edge(1500, EngineRig::kBusA));
    EXPECT_FALSE(rig.has_edge(1500, 998));
}

// --- latency rules ------------------------------------------------------------------------

// Channel inserts 260 (300 frames) and 261 (512, bypassed) on track 0, bus inserts 262 (40)
// and 263 (25, auto-bypassed) on bus A, master insert 264 (11), instrument 265 (7) on track 1.
class LatencyRules : public ::testing::Test {
protected:
    void SetUp() override {
        AudioEngine& e = rig_.engine();
        add_delay(e, 260, 300);
        add_delay(e, 261, 512)->bypass(true);
        add_delay(e, 262, 40);
        add_delay(e, 263, 25)->force_auto_bypass_for_test();
        add_delay(e, 264, 11);
        // The instrument is set up completely before it is adopted, because the move leaves
        // `instrument` null. An auto-bypassed node counts as 0 latency, so the flag has to be
        // cleared for the 7 frames to count.
        auto instrument = std::make_unique<PluginNode>();
        instrument->load_offline_placeholder("/test/i.so", "uid", "VST3", "I", "test", false, true);
        instrument->id = 265;
        instrument->clear_auto_bypass();
        instrument->set_latency_samples_for_test(7);
        e._adopt_plugin_node_for_test(std::move(instrument));
        e.cmd_insert_plugin(PluginTarget::Channel, 0, 0, 260);
        e.cmd_insert_plugin(PluginTarget::Channel, 0, 1, 261);
        e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusA, 0, 262);
        e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusA, 1, 263);
        e.cmd_insert_plugin(PluginTarget::Master, 0, 0, 264);
        e.cmd_insert_plugin(PluginTarget::Channel, 1, 0, 265);
        ASSERT_TRUE(e.flush_command_queue());
    }
    // The node must be in the graph, as the lookup result is used unchecked. The value is whatever
    // the last computation stored, so call compute_local_latencies() or a solve first.
    std::int32_t local(std::int32_t id) {
        return rig_.engine().graph().find_node(id)->local_latency.load();
    }
    // GoogleTest builds a new fixture object for each test, so latencies, flags and generation
    // counts start afresh and one test's bypass can't alter the figures of the next.
    EngineRig rig_;
};

TEST_F(LatencyRules, EachNodeGetsItsOwnLatency) {
    AudioEngine& e = rig_.engine();
    e.compute_local_latencies();
    EXPECT_EQ(local(2500), 300); // the bypassed 512 counts nothing
    // Track 1 does hold a plug-in, but an instrument is a node of its own with its own latency.
    // Counting it here as well would add the same 7 frames twice.
    EXPECT_EQ(local(2501), 0);
    EXPECT_EQ(local(1500), 0);
    EXPECT_EQ(local(262), 40); // a bus insert carries its own latency
    EXPECT_EQ(local(263), 0);  // auto-bypassed
    EXPECT_EQ(local(EngineRig::kBusA), 0);
    EXPECT_EQ(local(AudioEngine::kMasterStripId), 11);
    EXPECT_EQ(local(260), 0); // inline inserts count through their host
    EXPECT_EQ(local(264), 0);
    EXPECT_EQ(local(265), e.plugin_lookup_fn(265)->is_auto_bypassed() ? 0 : 7);
    // Hands the computed sums on to the nodes that host the inserts. Bus A gets 40 + 0, since its
    // second insert is auto-bypassed.
    e.recompute_pdc();
    EXPECT_EQ(e.channel_strips()[0]->insert_latency(), 300);
    EXPECT_EQ(e.channel_fx_nodes()[0]->insert_latency(), 300);
    EXPECT_EQ(e.bus_node_by_id(EngineRig::kBusA)->insert_latency(), 40);
}

TEST_F(LatencyRules, PlanCountsTheGivenBypassAndWritesNothing) {
    AudioEngine& e = rig_.engine();
    e.compute_local_latencies();
    // Returns -1 for a node the plan doesn't list, which keeps a missing entry apart from one that
    // is listed with a latency of 0.
    const auto find = [](const std::vector<LatencyOverride>& plan, std::int32_t id) {
        const auto it = std::find_if(plan.begin(), plan.end(),
                                     [id](const LatencyOverride& o) { return o.node_id == id; });
        return it == plan.end() ? -1 : it->latency;
    };
    // Asks what the mix would be with 261 switched on: 300 + 512 = 812 on track 0's node, while
    // the other figures stay as they are. The second plan starts again from the real state, so
    // 2500 is back at 300 there.
    const std::vector<LatencyOverride> on = e.load_mix_plan(261, false);
    EXPECT_EQ(find(on, 2500), 812);
    EXPECT_EQ(find(on, 262), 40);
    EXPECT_EQ(find(on, AudioEngine::kMasterStripId), 11);
    const std::vector<LatencyOverride> off = e.load_mix_plan(262, true);
    EXPECT_EQ(find(off, 262), 0);
    EXPECT_EQ(find(off, 2500), 300);
    // A node listed twice would make the result depend on which entry is applied last, so each id
    // in a plan must occur once.
    for (const auto* plan : {&on, &off}) {
        for (const LatencyOverride& entry : *plan)
            EXPECT_EQ(
                std::count_if(plan->begin(), plan->end(),
                              [&](const LatencyOverride& o) { return o.node_id == entry.node_id; }),
                1)
                << entry.node_id;
    }
    EXPECT_EQ(local(2500), 300); // nothing written
    EXPECT_TRUE(e.plugin_lookup_fn(261)->is_bypassed());
}

TEST_F(LatencyRules, BypassToTheSameStateDoesNothing) {
    AudioEngine& e = rig_.engine();
    // Solved first, so that the generation and lock counts are read after this work and any later
    // change comes from the bypass calls alone.
    e.solve_and_apply_pdc();
    const std::uint64_t generation = e.mix_pdc_generation();
    const std::uint64_t windows = e.graph_lock_acquire_count();
    e.cmd_set_plugin_bypass(261, true);
    e.cmd_set_plugin_bypass(260, false);
    e.cmd_set_plugin_bypass(4242, true); // no such plug-in
    EXPECT_EQ(e.mix_pdc_generation(), generation);
    EXPECT_EQ(e.graph_lock_acquire_count(), windows);
    EXPECT_EQ(e.mix_pdc_pending(), PublicationState::Idle);
}

TEST_F(LatencyRules, BypassWithoutAStreamSwitchesFlagAndFigures) {
    AudioEngine& e = rig_.engine();
    e.solve_and_apply_pdc();
    // The longest path is track 0: 300 from its active insert plus 11 in the master. Bus A's 40
    // frames lie on a shorter path and don't add to it.
    EXPECT_EQ(e.max_pipeline_latency_samples(), 311);
    e.cmd_set_plugin_bypass(261, false);
    EXPECT_TRUE(!e.plugin_lookup_fn(261)->is_bypassed());
    // With no stream running there is no block to fade over, so the mix is at its end value as
    // soon as the call returns: 0 for the plug-in heard, 1 for bypassed.
    EXPECT_EQ(e.plugin_lookup_fn(261)->bypass_mix(), 0.0f);
    EXPECT_EQ(e.mix_pdc_generation(), 1u);
    // 300 + 512 + 11 = 823. Bypassing the master insert below takes off its 11 frames and leaves
    // 812.
    EXPECT_EQ(e.max_pipeline_latency_samples(), 823);
    EXPECT_EQ(e.channel_fx_nodes()[0]->insert_latency(), 812);
    e.cmd_set_plugin_bypass(264, true);
    EXPECT_EQ(e.plugin_lookup_fn(264)->bypass_mix(), 1.0f);
    EXPECT_EQ(e.max_pipeline_latency_samples(), 812);
    EXPECT_EQ(e.mix_pdc_generation(), 2u);
}

TEST_F(LatencyRules, PipelineLatencyInMilliseconds) {
    AudioEngine& e = rig_.engine();
    // The fixture's longest path is 311 frames, so another 130 in the master bring it to 441,
    // which is exactly 10 ms at 44100 Hz.
    add_delay(e, 266, 441 - 311);
    e.cmd_insert_plugin(PluginTarget::Master, 0, 1, 266);
    ASSERT_TRUE(e.flush_command_queue());
    e.solve_and_apply_pdc();
    ASSERT_EQ(e.sample_rate(), 44100.0);
    EXPECT_EQ(e.max_pipeline_latency_samples(), 441);
    EXPECT_DOUBLE_EQ(e.max_pipeline_latency_ms(), 10.0);
}

TEST_F(LatencyRules, SolveOnACycleLeavesNoCompensation) {
    AudioEngine& e = rig_.engine();
    e.cmd_set_routing(0, EngineRig::kBusB, false);
    ASSERT_TRUE(e.flush_command_queue());
    e.solve_and_apply_pdc();
    // Both figures must be above 0 here, or the zeros expected after the failed solve would prove
    // nothing.
    ASSERT_GT(e.max_pipeline_latency_samples(), 0);
    ASSERT_GT(e.pdc_max_comp_delay_samples(), 0);
    // Edges made straight on the graph, past the command's own cycle refusal.
    e.graph().connect(EngineRig::kBusA, EngineRig::kBusB);
    // Closes the loop through bus A's inserts: 262 -> 263 -> kBusA -> kBusB -> 262. With no valid
    // order of nodes there is no longest path, so the solve reports failure and drops the earlier
    // compensation instead of keeping stale delays.
    e.graph().connect(EngineRig::kBusB, 262);
    EXPECT_FALSE(e.solve_latency());
    EXPECT_EQ(e.pdc_max_comp_delay_samples(), 0);
    EXPECT_EQ(e.pdc_over_budget_edge_count(), 0u);
    e.solve_and_apply_pdc();
    EXPECT_EQ(e.max_pipeline_latency_samples(), 0);
    EXPECT_EQ(e.pdc_max_comp_delay_samples(), 0);
}

TEST_F(LatencyRules, CompensationBeyondTheLineIsCounted) {
    AudioEngine& e = rig_.engine();
    add_delay(e, 266, 20000 - 40);
    // Inserting at slot 0 moves 262 down and doesn't replace it, so the bus now adds 19960 + 40 =
    // 20000 frames. The expected 20007 depends on this.
    e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusA, 0, 266);
    e.cmd_set_routing(1, EngineRig::kBusA, false);
    ASSERT_TRUE(e.flush_command_queue());
    e.solve_and_apply_pdc();
    // Sources without latency into the master wait for track 1's instrument (7) and bus path.
    EXPECT_EQ(e.pdc_max_comp_delay_samples(), 20007);
    // The figure reported is the delay needed, not the one the line can hold: 20007 is above the
    // limit of 16384 and is not clamped. Such edges are counted, so the shortfall can be seen.
    EXPECT_GE(e.pdc_over_budget_edge_count(), 1u);
    EXPECT_EQ(AudioEngine::kMaxPdcDelayFrames, 16384);
}

TEST_F(LatencyRules, CompensationOfExactlyTheLineIsWithinBudget) {
    AudioEngine& e = rig_.engine();
    // The 47 are the 40 frames of insert 262 and the 7 of track 1's instrument: 16337 + 40 + 7 =
    // 16384. The limit itself still fits, so an edge is over budget only above it.
    add_delay(e, 266, AudioEngine::kMaxPdcDelayFrames - 47);
    e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusA, 0, 266);
    e.cmd_set_routing(1, EngineRig::kBusA, false);
    ASSERT_TRUE(e.flush_command_queue());
    e.solve_and_apply_pdc();
    EXPECT_EQ(e.pdc_max_comp_delay_samples(), AudioEngine::kMaxPdcDelayFrames);
    EXPECT_EQ(e.pdc_over_budget_edge_count(), 0u);
}

TEST(EngineRefreshLatencies, AsksEveryPlugin) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    // Without plug-ins nothing can have changed, so the answer is false.
    EXPECT_FALSE(e.refresh_latencies());
    add_delay(e, 260, 1)->mark_latency_dirty_for_test();
    add_delay(e, 261, 1)->mark_latency_dirty_for_test();
    // One call has to visit both plug-ins. A loop that stopped at the first change would leave 261
    // pending, and the second call would then return true.
    EXPECT_TRUE(e.refresh_latencies());
    EXPECT_FALSE(e.plugin_lookup_fn(260)->latency_change_pending());
    EXPECT_FALSE(e.refresh_latencies()); // both were taken over by the first call
}

// --- bus removal --------------------------------------------------------------------------

// Records the role of the thread that destroys it.
class DestructionProbe : public test::DelayInsert {
public:
    // `seen` is borrowed and written by the destructor, so it must stay valid until the node has
    // been freed.
    DestructionProbe(std::int32_t node_id, ThreadRole* seen)
        : test::DelayInsert(node_id, 0), seen_(seen) {}
    ~DestructionProbe() override { *seen_ = current_thread_role(); }

private:
    ThreadRole* seen_;
};

// The drain on the audio thread only retires a removed bus's plug-ins; a control thread frees
// them. Catches a free inside the block.
TEST(EngineBusRemoval, PluginsOfARemovedBusAreFreedOnAControlThread) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    ThreadRole seen = ThreadRole::Unknown;
    e._adopt_plugin_node_for_test(std::make_unique<DestructionProbe>(270, &seen));
    e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusA, 0, 270);
    ASSERT_TRUE(e.flush_command_queue());
    e.cmd_remove_bus(EngineRig::kBusA);
    // The removal is only queued by the command; running a block drains it, which takes the
    // plug-in out of the lookup but leaves the object alive.
    rig.run_block();
    EXPECT_EQ(seen, ThreadRole::Unknown); // retired, not yet freed
    EXPECT_EQ(e.plugin_lookup_fn(270), nullptr);
    // The role is given to this thread only now, after the block, so a recorded Control role can
    // come only from the reap that follows.
    const ScopedThreadRole control(ThreadRole::Control);
    e._reap_retired_nodes_for_test();
    EXPECT_EQ(seen, ThreadRole::Control);
}

// A retired node that a call still uses (a Python call on its object) is cut off by the reap
// (no new use is granted) but freed only when the call lets go of it. Catches a reap that
// ignores the use hold.
TEST(EngineBusRemoval, ARetiredNodeInUseIsFreedWhenTheCallEnds) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    ThreadRole seen = ThreadRole::Unknown;
    auto probe = std::make_unique<DestructionProbe>(270, &seen);
    const AudioNode* node = probe.get();
    // The mark is read while the probe is still owned here and names this particular object. Later
    // uses are requested with pointer and mark together, so both are kept before ownership moves
    // to the engine.
    const std::uint64_t mark = node_destruction_mark(node);
    e._adopt_plugin_node_for_test(std::move(probe));
    e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusA, 0, 270);
    ASSERT_TRUE(e.flush_command_queue());
    e.cmd_remove_bus(EngineRig::kBusA);
    rig.run_block();
    // The use begins after the node was retired but before the reap, which is still allowed. From
    // here on the reap can't free the node.
    ASSERT_TRUE(begin_node_use(node, mark));
    const ScopedThreadRole control(ThreadRole::Control);
    e._reap_retired_nodes_for_test();
    EXPECT_EQ(seen, ThreadRole::Unknown);
    // The reap is finished with the node although it still exists: it no longer waits in the
    // retired list, and freeing it is now left to whoever ends the last use.
    EXPECT_FALSE(e._retired_nodes_waiting_for_test());
    EXPECT_FALSE(begin_node_use(node, mark));
    // Ending the last use hands back the outstanding work, and run() carries it out on this
    // thread, hence the Control role below. `node` dangles afterwards and must not be used again.
    end_node_use(node).run();
    EXPECT_EQ(seen, ThreadRole::Control);
}

} // namespace
} // namespace sorvel
