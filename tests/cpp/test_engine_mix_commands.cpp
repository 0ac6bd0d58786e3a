// Bus, routing, send and insert commands: refused ids and indices, cycles, sends against
// routings, insert chains and bus removal.
#include "engine/core/audio_engine.h"
#include "engine/nodes/channel_strip.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/engine_rig.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace sorvel {
namespace {

using test::EngineRig;

// These ids are refused inside the call itself, before anything is queued, so no flush is needed
// to see the result. The values 99 and 200 lie on either side of the ids such as 120, 130 and 140
// that the tests below create successfully.
TEST(EngineBusRegistry, OutOfRangeIdsQueueNothing) {
    EngineRig rig;
    for (std::int32_t id : {-1, 0, 5, 99, 200, 1500})
        rig.engine().cmd_create_bus(id);
    EXPECT_TRUE(rig.engine().command_queue_empty());
    // A refused id is not a dropped command; that counter moves when the ring has no room, as in
    // the full-ring test below.
    EXPECT_EQ(rig.engine().commands_dropped(), 0u);
}

// Duplicates are caught when the command is issued, not when it is drained: the second creation is
// refused although the first has not been applied yet. The registry the call checks therefore has
// to include busses that are still queued.
TEST(EngineBusRegistry, DuplicateCreateAndUnknownRemoveQueueNothing) {
    EngineRig rig;
    rig.engine().cmd_create_bus(120);
    rig.engine().cmd_create_bus(120);
    EXPECT_EQ(rig.engine().command_ring().pending(), 1u);
    rig.engine().cmd_remove_bus(121);
    EXPECT_EQ(rig.engine().command_ring().pending(), 1u);
    ASSERT_TRUE(rig.engine().flush_command_queue());
    // The rig brings two busses of its own, so one applied creation makes three; a second 120
    // would show up here as a fourth.
    EXPECT_EQ(rig.engine().bus_nodes().size(), 3u);
    // Removed and created again: both queued, applied in order.
    rig.engine().cmd_remove_bus(120);
    // The id has to be free as soon as its removal is queued. If it were released only when the
    // removal is applied, this creation would be refused as a duplicate and one command would be
    // pending instead of two.
    rig.engine().cmd_create_bus(120);
    EXPECT_EQ(rig.engine().command_ring().pending(), 2u);
    ASSERT_TRUE(rig.engine().flush_command_queue());
    EXPECT_NE(rig.engine().bus_node_by_id(120), nullptr);
}

// A creation that finds the ring full has to undo its registration as well as free the bus. If the
// id stayed registered, the second attempt would be refused as a duplicate and the lookup at the
// end would return null.
TEST(EngineBusRegistry, FullRingFreesTheBusAndUnregisters) {
    EngineRig rig;
    // 255 commands fill the ring exactly: the drop count of 1 below belongs to the bus creation,
    // so all of the stops were accepted.
    for (int i = 0; i < 255; ++i)
        rig.engine().cmd_stop();
    rig.engine().cmd_create_bus(130);
    EXPECT_EQ(rig.engine().commands_dropped(), 1u);
    ASSERT_TRUE(rig.engine().flush_command_queue());
    rig.engine().cmd_create_bus(130); // the id is free again
    ASSERT_TRUE(rig.engine().flush_command_queue());
    EXPECT_NE(rig.engine().bus_node_by_id(130), nullptr);
}

// A bus whose creation is still queued when the engine goes is freed with it (the leak check
// of the sanitizer build reports it otherwise).
TEST(EngineBusRegistry, QueuedBusIsFreedWithTheEngine) {
    auto engine = std::make_unique<AudioEngine>();
    engine->cmd_create_bus(140);
    // Guards the premise of the test: had the command been applied already, the bus would belong
    // to the running engine and the path for queued commands would not be exercised.
    ASSERT_FALSE(engine->command_queue_empty());
    engine.reset();
}

// Track indices a caller can pass beyond the 500 tracks, and busses that do not exist, are
// ignored by the drain, whatever the kind, and nothing reaches a per-track list.
struct IndexCase : test::NamedCase {
    // Issues the one command under test; the test body does the draining and the checks.
    std::function<void(AudioEngine&)> push;
};

class EngineRefusedIndices : public ::testing::TestWithParam<IndexCase> {};

// Each case issues one bad command, lets an audio block drain it and then checks that no list,
// slot or edge has changed. The per-track lists start empty and grow on demand (arming track 70
// leaves 71 entries), so an accepted index of 500 would show as a list of 501.
TEST_P(EngineRefusedIndices, Ignored) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    // Taken before the command, because the rig already has edges of its own and only a change in
    // their number matters.
    const std::size_t edges = e.graph().connections().size();
    GetParam().push(e);
    rig.run_block();
    EXPECT_TRUE(e.command_queue_empty());
    EXPECT_EQ(e.commands_dropped(), 0u);
    EXPECT_TRUE(e.sends().empty());
    EXPECT_TRUE(e.routings().empty());
    EXPECT_TRUE(e.track_armed().empty());
    EXPECT_TRUE(e.track_monitor_modes().empty());
    EXPECT_TRUE(e.track_instruments().empty());
    // Also checks the reading side: asking for the slots of a track past the end gives an empty
    // list.
    EXPECT_TRUE(e.channel_slot_nodes(500).empty());
    EXPECT_EQ(e.graph().connections().size(), edges);
}

// 500 is the first index past the last track, 499. Bus 150 is a different kind of refusal: its id
// lies between ids that can be created, but no such bus exists in the rig.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineRefusedIndices,
    ::testing::Values(
        IndexCase{{"send_level"},
                  [](AudioEngine& e) { e.cmd_set_bus_send_level(500, EngineRig::kBusA, 0.5f); }},
        IndexCase{{"send_level_huge"},
                  [](AudioEngine& e) {
                      // The largest unsigned value becomes -1 when converted to a signed 32-bit
                      // index, which a check of the upper bound alone would let through. With the
                      // pre-fader flag set, the source would be an insert point, and 2500 plus
                      // this value wraps to 2499.
                      e.cmd_set_bus_send_level(0xFFFFFFFFu, EngineRig::kBusA, 0.5f, true);
                  }},
        IndexCase{{"routing"},
                  [](AudioEngine& e) { e.cmd_set_routing(500, EngineRig::kBusA, false); }},
        IndexCase{{"routing_negative"},
                  [](AudioEngine& e) { e.cmd_set_routing(-3, EngineRig::kBusA, false); }},
        IndexCase{{"remove_routing"},
                  [](AudioEngine& e) { e.cmd_remove_routing(700, EngineRig::kBusA, false); }},
        IndexCase{{"insert_channel"},
                  [](AudioEngine& e) {
                      // An instrument goes into the per-track instrument list and an effect into
                      // the channel's chain, so the two channel cases use one of each to cover
                      // both destinations.
                      e.cmd_insert_plugin(PluginTarget::Channel, 500, 0, EngineRig::kInstrumentId);
                  }},
        IndexCase{{"insert_channel_negative"},
                  [](AudioEngine& e) {
                      e.cmd_insert_plugin(PluginTarget::Channel, -1, 0, EngineRig::kEffectId);
                  }},
        IndexCase{{"armed"}, [](AudioEngine& e) { e.cmd_set_track_armed(500, true); }},
        IndexCase{{"monitor"}, [](AudioEngine& e) { e.cmd_set_track_monitor(0xFFFFFFFFu, 2); }},
        IndexCase{{"channel_gain"}, [](AudioEngine& e) { e.cmd_set_channel_gain(999, 0.0f); }},
        IndexCase{{"channel_solo"}, [](AudioEngine& e) { e.cmd_set_channel_solo(2, true); }},
        IndexCase{{"send_to_missing_bus"},
                  [](AudioEngine& e) { e.cmd_set_bus_send_level(0, 150, 0.5f); }},
        IndexCase{{"routing_to_missing_bus"},
                  [](AudioEngine& e) { e.cmd_set_routing(0, 150, false); }},
        IndexCase{{"bus_routing_to_missing_bus"},
                  [](AudioEngine& e) { e.cmd_set_routing(EngineRig::kBusA, 150, true); }}),
    test::CaseName{});

// The commands are applied in order, so A to B is in place when B to A arrives, and the later one
// is refused. The refusal must leave B's existing edge to the master (node 3) alone, or both
// busses would fall silent.
TEST(EngineRouting, BusCycleIsRefused) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    e.cmd_set_routing(EngineRig::kBusA, EngineRig::kBusB, true);
    e.cmd_set_routing(EngineRig::kBusB, EngineRig::kBusA, true);
    ASSERT_TRUE(e.flush_command_queue());
    ASSERT_EQ(e.routings().size(), 1u);
    EXPECT_TRUE(rig.has_edge(EngineRig::kBusA, EngineRig::kBusB));
    EXPECT_FALSE(rig.has_edge(EngineRig::kBusA, 3));
    EXPECT_FALSE(rig.has_edge(EngineRig::kBusB, EngineRig::kBusA));
    EXPECT_TRUE(rig.has_edge(EngineRig::kBusB, 3)); // still on the master
}

// Removing a routing normally puts the source back on the master. For a source that does not
// exist, that step must be skipped, or the graph would gain an edge from 150 to 3 with no node
// behind it.
TEST(EngineRouting, RemovingAnUnknownBusRoutingAddsNoEdgeFromAMissingNode) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    e.cmd_remove_routing(150, EngineRig::kBusA, true);
    ASSERT_TRUE(e.flush_command_queue());
    EXPECT_FALSE(rig.has_edge(150, 3));
    // The cycle flag describes the latest sort, so the graph is sorted explicitly before it is
    // read.
    e.graph().sort();
    EXPECT_FALSE(e.graph().last_sort_had_cycle());
}

// A second routing replaces the first instead of adding to it; otherwise track 0 would be heard
// through both busses. Node 1500 is the strip of track 0.
TEST(EngineRouting, TrackHasOneOutputRouting) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    e.cmd_set_routing(0, EngineRig::kBusA, false);
    e.cmd_set_routing(0, EngineRig::kBusB, false);
    ASSERT_TRUE(e.flush_command_queue());
    ASSERT_EQ(e.routings().size(), 1u);
    EXPECT_EQ(e.routings()[0].dest_id, EngineRig::kBusB);
    EXPECT_FALSE(rig.has_edge(1500, EngineRig::kBusA));
    EXPECT_TRUE(rig.has_edge(1500, EngineRig::kBusB));
}

// A pre-fader send leaves from the insert point (2500 + track) and a post-fader send from the
// strip (1500 + track). The test takes one send through both forms and then to zero, checking that
// the old edge goes each time.
TEST(EngineSends, LevelZeroRemovesTheSendAndItsEdges) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    e.cmd_set_bus_send_level(1, EngineRig::kBusA, 0.5f, true);
    ASSERT_TRUE(e.flush_command_queue());
    EXPECT_TRUE(rig.has_edge(2501, EngineRig::kBusA));
    // Switching to post-fader moves the edge to the strip.
    e.cmd_set_bus_send_level(1, EngineRig::kBusA, 0.5f, false);
    ASSERT_TRUE(e.flush_command_queue());
    EXPECT_FALSE(rig.has_edge(2501, EngineRig::kBusA));
    EXPECT_TRUE(rig.has_edge(1501, EngineRig::kBusA));
    e.cmd_set_bus_send_level(1, EngineRig::kBusA, 0.0f);
    ASSERT_TRUE(e.flush_command_queue());
    EXPECT_TRUE(e.sends().empty());
    EXPECT_FALSE(rig.has_edge(1501, EngineRig::kBusA));
    EXPECT_FALSE(rig.has_edge(2501, EngineRig::kBusA));
}

// NaN compares false with every number, so an ordinary range check or a test for zero would not
// catch it. The valid level set first has to survive unchanged.
TEST(EngineSends, NonFiniteLevelIsIgnored) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    e.cmd_set_bus_send_level(0, EngineRig::kBusA, 0.5f);
    e.cmd_set_bus_send_level(0, EngineRig::kBusA, std::numeric_limits<float>::quiet_NaN());
    ASSERT_TRUE(e.flush_command_queue());
    ASSERT_EQ(e.sends().size(), 1u);
    EXPECT_EQ(e.sends()[0].level, 0.5f);
}

// The routing already carries track 0 into bus A, and a second edge would add the signal twice.
// The send is still recorded in the list, but it neither creates the pre-fader edge nor changes
// the routing's gain from 1.
TEST(EngineSends, RoutedTrackGetsNoSeparateSendEdge) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    e.cmd_set_routing(0, EngineRig::kBusA, false);
    e.cmd_set_bus_send_level(0, EngineRig::kBusA, 0.5f, true);
    ASSERT_TRUE(e.flush_command_queue());
    EXPECT_EQ(e.sends().size(), 1u);
    EXPECT_FALSE(rig.has_edge(2500, EngineRig::kBusA));
    EXPECT_EQ(rig.edge(1500, EngineRig::kBusA)->gain, 1.0f);
}

TEST(EngineTracks, ArmingTrack70GrowsTheListTo71) {
    EngineRig rig(16);
    rig.engine().cmd_set_track_armed(70, true);
    ASSERT_TRUE(rig.engine().flush_command_queue());
    ASSERT_EQ(rig.engine().track_armed().size(), 71u);
    EXPECT_EQ(rig.engine().track_armed()[70], 1);
}

// The first plug-in of the chain becomes the entry point of the bus, so feeders are moved from the
// bus to the plug-in. Removing it has to reverse all three edges, not only the one between plug-in
// and bus.
TEST(EngineInserts, BusChainIsWiredBetweenFeedersAndBus) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    e.cmd_set_routing(0, EngineRig::kBusA, false);
    e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusA, 0, EngineRig::kEffectId);
    ASSERT_TRUE(e.flush_command_queue());
    EXPECT_EQ(e.bus_route_target(EngineRig::kBusA), EngineRig::kEffectId);
    EXPECT_TRUE(rig.has_edge(1500, EngineRig::kEffectId));
    EXPECT_TRUE(rig.has_edge(EngineRig::kEffectId, EngineRig::kBusA));
    EXPECT_FALSE(rig.has_edge(1500, EngineRig::kBusA));

    e.cmd_remove_plugin(PluginTarget::Bus, EngineRig::kBusA, 0);
    ASSERT_TRUE(e.flush_command_queue());
    EXPECT_TRUE(rig.has_edge(1500, EngineRig::kBusA));
    EXPECT_FALSE(rig.has_edge(1500, EngineRig::kEffectId));
    EXPECT_FALSE(rig.has_edge(EngineRig::kEffectId, EngineRig::kBusA));
}

// One node can sit in only one chain. The first command in queue order wins, here the master's,
// and the two later ones change nothing.
TEST(EngineInserts, NodeAlreadyInAChainIsIgnored) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    e.cmd_insert_plugin(PluginTarget::Master, 0, 0, EngineRig::kEffectId);
    e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusA, 0, EngineRig::kEffectId);
    e.cmd_insert_plugin(PluginTarget::Channel, 1, 0, EngineRig::kEffectId);
    ASSERT_TRUE(e.flush_command_queue());
    EXPECT_EQ(e.master_slots().size(), 1u);
    EXPECT_TRUE(e.bus_slot_nodes(EngineRig::kBusA).empty());
    EXPECT_TRUE(e.channel_slot_nodes(1).empty());
}

TEST(EngineInserts, InstrumentReplacesTheTrackSampler) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    e.graph().connect(2001, 2501); // where a track sampler would feed the insert point
    e.cmd_insert_plugin(PluginTarget::Channel, 1, 0, EngineRig::kInstrumentId);
    ASSERT_TRUE(e.flush_command_queue());
    // Track 1 needs indices 0 and 1, hence two entries; the instrument takes no slot in the
    // channel's chain.
    ASSERT_EQ(e.track_instruments().size(), 2u);
    EXPECT_EQ(e.track_instruments()[1], rig.instrument());
    EXPECT_TRUE(rig.has_edge(EngineRig::kInstrumentId, 2501));
    EXPECT_FALSE(rig.has_edge(2001, 2501));
    EXPECT_TRUE(e.channel_slot_nodes(1).empty());
}

TEST(EngineInserts, ChannelChainReportsItsLatency) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    rig.effect()->set_latency_samples_for_test(64);
    e.cmd_insert_plugin(PluginTarget::Channel, 0, 0, EngineRig::kEffectId);
    ASSERT_TRUE(e.flush_command_queue());
    // Channel inserts are skipped by the graph's own processing pass; without this flag the effect
    // could be run there as well as for its chain.
    EXPECT_TRUE(rig.effect()->skip_graph_process);
    EXPECT_EQ(e.channel_slot_nodes(0).size(), 1u);
    // An automatically bypassed effect adds no delay, so the strip must then report 0 instead of
    // 64.
    const std::int32_t expected = rig.effect()->is_auto_bypassed() ? 0 : 64;
    EXPECT_EQ(e.channel_strips()[0]->insert_latency(), expected);
}

// Removing a bus retires it and its chain's plug-ins on the audio thread; the next control
// call frees them, and the sources routed into it return to the master.
TEST(EngineBusRemoval, RetiresBusAndChainAndRestoresSources) {
    // The setup refers to bus A in every way the removal has to clean up: a track routing, a bus
    // routing, a send, a sidechain source and an insert chain. Any one left behind would name a
    // bus that no longer exists.
    EngineRig rig;
    AudioEngine& e = rig.engine();
    e.cmd_set_routing(0, EngineRig::kBusA, false);
    e.cmd_set_routing(EngineRig::kBusB, EngineRig::kBusA, true);
    e.cmd_set_bus_send_level(1, EngineRig::kBusA, 0.5f);
    e.cmd_set_bus_sidechain(EngineRig::kBusB, SidechainSourceType::Bus, EngineRig::kBusA);
    e.cmd_insert_plugin(PluginTarget::Bus, EngineRig::kBusA, 0, EngineRig::kEffectId);
    ASSERT_TRUE(e.flush_command_queue());
    ASSERT_EQ(e.plugin_nodes().size(), 2u);

    e.cmd_remove_bus(EngineRig::kBusA);
    // An audio block applies the removal here instead of a flush, because a flush is a control
    // call and would free the retired nodes before the check that they are waiting.
    rig.run_block();
    EXPECT_EQ(e.bus_node_by_id(EngineRig::kBusA), nullptr);
    EXPECT_EQ(e.plugin_lookup_fn(EngineRig::kEffectId), nullptr);
    EXPECT_EQ(e.graph().find_node(EngineRig::kEffectId), nullptr);
    EXPECT_TRUE(e.routings().empty());
    EXPECT_TRUE(e.sends().empty());
    EXPECT_TRUE(e.bus_slot_nodes(EngineRig::kBusA).empty());
    EXPECT_TRUE(rig.has_edge(1500, 3));
    EXPECT_TRUE(rig.has_edge(EngineRig::kBusB, 3));
    EXPECT_EQ(e.bus_node_by_id(EngineRig::kBusB)->sidechain_source_type(),
              SidechainSourceType::NoSidechain);
    EXPECT_TRUE(e._retired_nodes_waiting_for_test());
    ASSERT_TRUE(e.flush_command_queue()); // takes the control mutex: frees what was retired
    EXPECT_FALSE(e._retired_nodes_waiting_for_test());
}

} // namespace
} // namespace sorvel
