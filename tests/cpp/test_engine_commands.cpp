// The engine's command kinds, each pushed and then applied by one test block, and the
// drain's limits, hold and refusals.
#include "engine/core/audio_engine.h"
#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/master_strip.h"
#include "engine/nodes/metronome.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/engine_doubles.h"
#include "tests/cpp/fixtures/engine_rig.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace sorvel {
namespace {

using test::EngineRig;
using Step = std::function<void(EngineRig&)>;

// Every command kind is tested by the same three steps on a fresh EngineRig: an optional setup
// brings the engine into a state worth changing, push queues the command, and check reads the
// result after exactly one block. The table below supplies the steps, so a new kind needs only a
// new row. The drain tests after it leave the kinds aside and examine the queue itself: how many
// records one block takes, what happens when it is full, and how drains, structure access and a
// running stream exclude one another.
struct KindCase : test::NamedCase {
    Step setup; // applied before the push (may flush), or empty
    Step push;
    Step check; // after one test block
};

class EngineCommandKinds : public ::testing::TestWithParam<KindCase> {};

// Wraps each row in the same bookkeeping: something was really queued, one block emptied the queue
// in one drain, and nothing was dropped. The row's own check runs last, once the command is known
// to have been taken.
TEST_P(EngineCommandKinds, AppliedByOneBlock) {
    const KindCase& c = GetParam();
    EngineRig rig;
    if (c.setup) {
        c.setup(rig);
        // Applies the setup's commands now, so that the block under test drains only what push
        // queues.
        ASSERT_TRUE(rig.engine().flush_command_queue());
    }
    // Read after the flush, so that any drain belonging to the setup is not counted against the
    // single one expected below.
    const std::uint64_t epoch = rig.engine().command_drain_epoch();
    c.push(rig);
    // Guards against a command that takes effect directly on the calling thread; its check would
    // pass without testing the drain at all.
    ASSERT_FALSE(rig.engine().command_queue_empty());
    rig.run_block();
    EXPECT_TRUE(rig.engine().command_queue_empty());
    EXPECT_EQ(rig.engine().command_drain_epoch(), epoch + 1);
    EXPECT_EQ(rig.engine().commands_dropped(), 0u);
    c.check(rig);
}

AudioEngine& eng(EngineRig& r) {
    return r.engine();
}
// The index is not checked, so a row may only name tracks the rig has set up. The strip is fetched
// anew on every call, so no reference is kept across a block.
ChannelStrip& strip(EngineRig& r, int i) {
    return *eng(r).channel_strips()[i];
}
ChannelFxNode& point(EngineRig& r, int i) {
    return *eng(r).channel_fx_nodes()[i];
}
// The lookup gives null for a bus that does not exist, as the remove row relies on, and this
// helper dereferences it. A row that creates a bus must therefore assert the lookup before calling
// it.
BusNode& bus(EngineRig& r, std::int32_t id) {
    return *eng(r).bus_node_by_id(id);
}

// A node the AddNode row hands to the graph; the graph never owns it, so it outlives every
// engine of the suite.
AudioNode& added_node() {
    // Built on the first call and kept until the program ends. Every call returns the same
    // address, which lets the check compare the node in the graph with the one that was pushed.
    static test::ConstantNode node(0, 0.0f);
    return node;
}

// The rows follow the numbers of the command kinds, which also begin their names. The unused and
// unknown kinds have rows too: they must be consumed like the others and change nothing.
const KindCase kKindCases[] = {
    {{"k00_play"},
     {},
     [](EngineRig& r) { eng(r).cmd_play(); },
     [](EngineRig& r) { EXPECT_TRUE(eng(r).transport().is_playing()); }},
    {{"k01_stop"},
     [](EngineRig& r) {
         // Playing and away from zero, so that stop has both the running state and the position to
         // reset.
         eng(r).cmd_play();
         eng(r).cmd_seek(4.0);
     },
     [](EngineRig& r) { eng(r).cmd_stop(); },
     [](EngineRig& r) {
         EXPECT_FALSE(eng(r).transport().is_playing());
         EXPECT_EQ(eng(r).transport().position_samples(), 0);
     }},
    {{"k02_pause"},
     [](EngineRig& r) { eng(r).cmd_play(); },
     [](EngineRig& r) { eng(r).cmd_pause(); },
     [](EngineRig& r) { EXPECT_TRUE(eng(r).transport().is_paused()); }},
    {{"k03_seek"},
     {},
     [](EngineRig& r) { eng(r).cmd_seek(8.0); },
     [](EngineRig& r) {
         EXPECT_EQ(eng(r).transport().position_beats(), 8.0);
         // At 120 bpm and 44100 Hz a beat is 22050 samples, so beat 8 is 8 * 22050 = 176400.
         EXPECT_EQ(eng(r).transport().position_samples(), 176400); // 4 s at 120 bpm
     }},
    {{"k04_unused"},
     {},
     [](EngineRig& r) { eng(r).push_command(make_command(CommandKind::Unused4)); },
     [](EngineRig& r) { EXPECT_FALSE(eng(r).transport().is_playing()); }},
    {{"k05_set_loop"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_loop(2.0, 6.0, true); },
     [](EngineRig& r) {
         EXPECT_TRUE(eng(r).transport().loop_enabled());
         EXPECT_EQ(eng(r).transport().loop_start_beat(), 2.0);
         EXPECT_EQ(eng(r).transport().loop_end_beat(), 6.0);
     }},
    {{"k06_time_signature"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_time_signature(3, 8); },
     [](EngineRig& r) {
         EXPECT_EQ(eng(r).transport().time_sig_numerator(), 3);
         EXPECT_EQ(eng(r).transport().time_sig_denominator(), 8);
         // The metronome holds its own copy of the signature, so the one command has to reach both
         // it and the transport.
         EXPECT_EQ(eng(r).metronome()->time_sig_numerator(), 3);
     }},
    {{"k07_add_node"},
     {},
     [](EngineRig& r) {
         // The record carries only an id and a pointer. The node was constructed with id 0, yet it
         // is found under the 3700 given here.
         eng(r).push_command(make_command(CommandKind::AddNode, std::int32_t{3700}, &added_node()));
     },
     [](EngineRig& r) {
         EXPECT_EQ(eng(r).graph().find_node(3700), &added_node());
         // Takes the shared node out again before the rig is torn down, so no graph is left
         // pointing at it.
         eng(r).graph().remove_node(3700);
     }},
    {{"k08_remove_node"},
     {},
     [](EngineRig& r) {
         eng(r).push_command(make_command(CommandKind::RemoveNode, std::int32_t{1}));
     },
     [](EngineRig& r) {
         // Removing takes the node out of the graph only. Node 1 is the metronome, which the
         // engine still holds, as the next check shows.
         EXPECT_EQ(eng(r).graph().find_node(1), nullptr);
         EXPECT_NE(eng(r).metronome(), nullptr); // not deleted
     }},
    {{"k09_connect"},
     {},
     [](EngineRig& r) {
         eng(r).push_command(make_command(CommandKind::Connect, std::int32_t{1}, std::int32_t{5}));
     },
     [](EngineRig& r) { EXPECT_TRUE(r.has_edge(1, 5)); }},
    {{"k10_disconnect"},
     {},
     [](EngineRig& r) {
         eng(r).push_command(
             make_command(CommandKind::Disconnect, std::int32_t{1}, std::int32_t{3}));
     },
     [](EngineRig& r) { EXPECT_FALSE(r.has_edge(1, 3)); }},
    {{"k11_metronome_enabled"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_metronome_enabled(false); },
     [](EngineRig& r) { EXPECT_FALSE(eng(r).metronome()->enabled()); }},
    {{"k12_metronome_volume"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_metronome_volume(0.25f); },
     [](EngineRig& r) { EXPECT_EQ(eng(r).metronome()->volume(), 0.25f); }},
    {{"k13_channel_gain"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_channel_gain(1, 0.5f); },
     [](EngineRig& r) {
         // Both strips are read, so a command that hit the wrong index or all tracks at once would
         // show.
         EXPECT_EQ(strip(r, 1).gain(), 0.5f);
         EXPECT_EQ(strip(r, 0).gain(), 1.0f);
     }},
    {{"k14_channel_pan"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_channel_pan(0, -1.0f); },
     [](EngineRig& r) {
         EXPECT_EQ(strip(r, 0).pan(), -1.0f);
         EXPECT_GT(strip(r, 0).pan_gain_left(), strip(r, 0).pan_gain_right());
     }},
    {{"k15_channel_mute"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_channel_mute(1, true); },
     [](EngineRig& r) {
         EXPECT_TRUE(strip(r, 1).muted());
         // A track's mute lives in two nodes, its strip and its insert point, and the drain has to
         // set both.
         EXPECT_TRUE(point(r, 1).muted());
         EXPECT_FALSE(strip(r, 0).muted());
     }},
    {{"k16_channel_solo"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_channel_solo(0, true); },
     [](EngineRig& r) {
         EXPECT_FALSE(strip(r, 0).effectively_muted());
         // Track 1 was never muted itself. Its effective state is derived from the solo on track
         // 0, so setting one track's solo means updating the others.
         EXPECT_TRUE(strip(r, 1).effectively_muted());
         EXPECT_TRUE(point(r, 1).effectively_muted());
         EXPECT_FALSE(point(r, 0).effectively_muted());
     }},
    {{"k17_master_gain"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_master_gain(0.5f); },
     [](EngineRig& r) { EXPECT_EQ(eng(r).master_strip()->gain(), 0.5f); }},
    {{"k18_master_width_state"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_master_width_state(true, 1.5f, -3.0f, 2.0f, 120.0f, 2); },
     [](EngineRig& r) {
         EXPECT_TRUE(eng(r).master_strip()->width_stage().enabled());
         EXPECT_EQ(eng(r).master_strip()->width_stage().width(), 1.5f);
         // The last argument of the state command is the anchor slot, so this command also moves
         // what the next row sets on its own.
         EXPECT_EQ(eng(r).master_strip()->width_anchor_slot(), 2u);
     }},
    {{"k19_master_width_anchor"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_master_width_anchor_slot(1); },
     [](EngineRig& r) { EXPECT_EQ(eng(r).master_strip()->width_anchor_slot(), 1u); }},
    {{"k20_create_bus"},
     {},
     [](EngineRig& r) { eng(r).cmd_create_bus(150, "C"); },
     [](EngineRig& r) {
         // Must be an assert: it leaves the check before bus() would dereference a null pointer.
         ASSERT_NE(eng(r).bus_node_by_id(150), nullptr);
         EXPECT_EQ(bus(r, 150).label(), "C");
         // The engine's bus list and the graph must refer to the same node, not to two nodes that
         // share an id.
         EXPECT_EQ(eng(r).graph().find_node(150), eng(r).bus_node_by_id(150));
         EXPECT_TRUE(r.has_edge(150, 3));
         // The id was chosen by the caller, so the engine's own counter has to move past it or it
         // could hand out 150 again.
         EXPECT_EQ(eng(r).next_bus_id(), 151);
     }},
    {{"k21_remove_bus"},
     {},
     [](EngineRig& r) { eng(r).cmd_remove_bus(EngineRig::kBusA); },
     [](EngineRig& r) {
         EXPECT_EQ(eng(r).bus_node_by_id(EngineRig::kBusA), nullptr);
         EXPECT_EQ(eng(r).graph().find_node(EngineRig::kBusA), nullptr);
         EXPECT_TRUE(eng(r)._retired_nodes_waiting_for_test()); // freed on a control thread
         // The drain only unlinks the bus and sets it aside. The reap is a separate step, so the
         // memory is not released inside the block.
         eng(r)._reap_retired_nodes_for_test();
         EXPECT_FALSE(eng(r)._retired_nodes_waiting_for_test());
     }},
    {{"k22_bus_gain"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_bus_gain(EngineRig::kBusA, 0.5f); },
     [](EngineRig& r) { EXPECT_EQ(bus(r, EngineRig::kBusA).gain(), 0.5f); }},
    {{"k23_bus_pan"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_bus_pan(EngineRig::kBusA, 0.25f); },
     [](EngineRig& r) { EXPECT_EQ(bus(r, EngineRig::kBusA).pan(), 0.25f); }},
    {{"k24_bus_mute"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_bus_mute(EngineRig::kBusB, true); },
     [](EngineRig& r) {
         EXPECT_TRUE(bus(r, EngineRig::kBusB).muted());
         // Mute acts on one bus alone, unlike solo in the next row, which changes the effective
         // state of the others.
         EXPECT_FALSE(bus(r, EngineRig::kBusA).effectively_muted());
     }},
    {{"k25_bus_solo"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_bus_solo(EngineRig::kBusA, true); },
     [](EngineRig& r) {
         EXPECT_FALSE(bus(r, EngineRig::kBusA).effectively_muted());
         EXPECT_TRUE(bus(r, EngineRig::kBusB).effectively_muted());
     }},
    {{"k26_send_level"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_bus_send_level(0, EngineRig::kBusA, 0.5f); },
     [](EngineRig& r) {
         ASSERT_EQ(eng(r).sends().size(), 1u);
         EXPECT_EQ(eng(r).sends()[0].level, 0.5f);
         EXPECT_TRUE(r.has_edge(1500, EngineRig::kBusA));
         EXPECT_TRUE(r.has_edge(1500, 3)); // a send leaves the track's output alone
     }},
    {{"k27_set_routing"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_routing(0, EngineRig::kBusA, false); },
     [](EngineRig& r) {
         ASSERT_EQ(eng(r).routings().size(), 1u);
         // Routing moves the track's output: the edge to the bus replaces the one to the master.
         // The send above adds an edge and keeps the master's.
         EXPECT_TRUE(r.has_edge(1500, EngineRig::kBusA));
         EXPECT_FALSE(r.has_edge(1500, 3));
     }},
    {{"k28_remove_routing"},
     [](EngineRig& r) { eng(r).cmd_set_routing(0, EngineRig::kBusA, false); },
     [](EngineRig& r) { eng(r).cmd_remove_routing(0, EngineRig::kBusA, false); },
     [](EngineRig& r) {
         EXPECT_TRUE(eng(r).routings().empty());
         EXPECT_FALSE(r.has_edge(1500, EngineRig::kBusA));
         // With its last routing gone the track must get its master edge back, otherwise it would
         // fall silent.
         EXPECT_TRUE(r.has_edge(1500, 3));
     }},
    {{"k29_bus_sidechain"},
     {},
     [](EngineRig& r) {
         eng(r).cmd_set_bus_sidechain(EngineRig::kBusA, SidechainSourceType::Bus, EngineRig::kBusB);
     },
     [](EngineRig& r) {
         EXPECT_EQ(bus(r, EngineRig::kBusA).sidechain_source_type(), SidechainSourceType::Bus);
         EXPECT_EQ(bus(r, EngineRig::kBusA).sidechain_source_id(), EngineRig::kBusB);
     }},
    {{"k30_sidechain_route"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_sidechain_route(1, EngineRig::kBusA, 1, 0.5f); },
     [](EngineRig& r) {
         // An absent edge comes back as null, hence the assert before its fields are read. The
         // existence of the edge is not enough here: the input number and the gain travel in the
         // same record.
         const Connection* c = r.edge(1, EngineRig::kBusA);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->dest_input, 1);
         EXPECT_EQ(c->gain, 0.5f);
     }},
    {{"k31_plugin_output_route"},
     {},
     [](EngineRig& r) {
         eng(r).cmd_set_plugin_output_route(EngineRig::kEffectId, EngineRig::kBusA, 2);
     },
     [](EngineRig& r) {
         const Connection* c = r.edge(EngineRig::kEffectId, EngineRig::kBusA);
         ASSERT_NE(c, nullptr);
         // The third argument selects which output of the plug-in feeds the bus; a route that fell
         // back to the first output would still make an edge and pass the null check.
         EXPECT_EQ(c->source_output, 2);
     }},
    {{"k32_plugin_bypass"},
     {},
     [](EngineRig& r) {
         eng(r).push_command(
             make_command(CommandKind::SetPluginBypass, std::int32_t{EngineRig::kEffectId}, true));
     },
     [](EngineRig& r) {
         EXPECT_TRUE(r.effect()->is_bypassed());
         // One block is enough for the bypass mix to reach its full value.
         EXPECT_EQ(r.effect()->bypass_mix(), 1.0f);
     }},
    {{"k33_insert_plugin"},
     {},
     [](EngineRig& r) {
         eng(r).cmd_insert_plugin(PluginTarget::Master, 0, 0, EngineRig::kEffectId);
     },
     [](EngineRig& r) {
         ASSERT_EQ(eng(r).master_slots().size(), 1u);
         EXPECT_EQ(eng(r).master_slots()[0].node_id, EngineRig::kEffectId);
         // The flag follows membership of a slot: it is set when the plug-in enters the chain and
         // cleared by the remove row below.
         EXPECT_TRUE(r.effect()->skip_graph_process);
     }},
    {{"k34_remove_plugin"},
     [](EngineRig& r) {
         // Fills the slot first; without it the removal would find an empty chain and the check
         // would prove nothing.
         eng(r).cmd_insert_plugin(PluginTarget::Master, 0, 0, EngineRig::kEffectId);
     },
     [](EngineRig& r) { eng(r).cmd_remove_plugin(PluginTarget::Master, 0, 0); },
     [](EngineRig& r) {
         EXPECT_TRUE(eng(r).master_slots().empty());
         EXPECT_FALSE(r.effect()->skip_graph_process);
         EXPECT_NE(r.effect(), nullptr); // stays in the plug-in list
     }},
    {{"k35_plugin_parameter"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_plugin_parameter(EngineRig::kEffectId, 3, 0.25f); },
     [](EngineRig& r) { EXPECT_NE(r.effect(), nullptr); }},
    {{"k36_punch"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_punch(2.0, 4.0, true); },
     [](EngineRig& r) {
         EXPECT_TRUE(eng(r).punch_enabled());
         EXPECT_EQ(eng(r).punch_in_beat(), 2.0);
         EXPECT_EQ(eng(r).punch_out_beat(), 4.0);
     }},
    {{"k37_track_armed"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_track_armed(3, true); },
     [](EngineRig& r) {
         // Arming track 3 on a list that is too short extends it to four entries, with the tracks
         // in between left unarmed.
         EXPECT_EQ(eng(r).track_armed(), (std::vector<std::uint8_t>{0, 0, 0, 1}));
     }},
    {{"k38_track_monitor"},
     {},
     [](EngineRig& r) { eng(r).cmd_set_track_monitor(2, 2); },
     [](EngineRig& r) {
         EXPECT_EQ(eng(r).track_monitor_modes(), (std::vector<std::uint8_t>{0, 0, 2}));
     }},
    {{"k39_unknown"},
     {},
     [](EngineRig& r) { eng(r).push_command(CommandBuilder(std::uint8_t{39}).command()); },
     [](EngineRig& r) { EXPECT_FALSE(eng(r).transport().is_playing()); }},
    {{"k255_unknown"},
     {},
     [](EngineRig& r) { eng(r).push_command(CommandBuilder(std::uint8_t{255}).command()); },
     [](EngineRig& r) { EXPECT_FALSE(eng(r).transport().is_playing()); }},
};

INSTANTIATE_TEST_SUITE_P(Table, EngineCommandKinds, ::testing::ValuesIn(kKindCases),
                         test::CaseName{});

// --- drain limits ---------------------------------------------------------------------------

TEST(EngineCommandDrain, TwentyCommandsOverThreeBlocks) {
    // A block takes at most eight commands, so twenty need three blocks: 20 - 8 = 12, 12 - 8 = 4,
    // then the last 4. Each command carries its own number as the gain, so the final 19 shows that
    // the last one pushed was also the last one applied.
    EngineRig rig;
    for (int i = 0; i < 20; ++i)
        rig.engine().cmd_set_master_gain(static_cast<float>(i));
    const std::uint64_t epoch = rig.engine().command_drain_epoch();
    const std::uint64_t expected_pending[] = {12, 4, 0};
    for (int block = 0; block < 3; ++block) {
        rig.run_block();
        EXPECT_EQ(rig.engine().command_ring().pending(), expected_pending[block]);
        // The epoch counts drains, not commands: the third block takes only four and still adds
        // one.
        EXPECT_EQ(rig.engine().command_drain_epoch(), epoch + block + 1);
    }
    EXPECT_EQ(rig.engine().master_strip()->gain(), 19.0f);
}

TEST(EngineCommandDrain, UnknownKindsCountTowardsTheEight) {
    EngineRig rig;
    // Eight records that do nothing, alternating between the unused kind and a number no kind has.
    // They fill one block's whole allowance, so the play behind them has to wait for the second
    // block.
    for (int i = 0; i < 8; ++i)
        rig.engine().push_command(make_command(i % 2 ? CommandKind::Unused4 : CommandKind{60}));
    rig.engine().cmd_play();
    rig.run_block();
    EXPECT_FALSE(rig.engine().transport().is_playing());
    rig.run_block();
    EXPECT_TRUE(rig.engine().transport().is_playing());
}

// The ring holds 255 records. The next push is refused rather than overwriting an older one, and
// the loss shows only in the drop counter.
TEST(EngineCommandDrain, Ring255AcceptedThe256thDroppedAndCounted) {
    EngineRig rig;
    for (int i = 0; i < 255; ++i)
        rig.engine().cmd_set_master_gain(0.5f);
    EXPECT_EQ(rig.engine().command_queue_depth_watermark(), 255u);
    EXPECT_EQ(rig.engine().commands_dropped(), 0u);
    rig.engine().cmd_play();
    EXPECT_EQ(rig.engine().commands_dropped(), 1u);
    // The refused play still asked the master strip for a loudness reset; the queue is intact.
    ASSERT_TRUE(rig.engine().flush_command_queue());
    // Still not playing after a complete flush: the refused play was lost for good, not postponed.
    EXPECT_FALSE(rig.engine().transport().is_playing());
    EXPECT_EQ(rig.engine().master_strip()->gain(), 0.5f);
}

// The store-only kinds leave the audio thread allocation-free.
TEST(EngineCommandDrain, StoreOnlyKindsDoNotAllocate) {
    EngineRig rig;
    // Exactly eight commands follow, one block's allowance. A ninth would stay in the queue and
    // fail the empty check below, so replace a command here rather than add one.
    AudioEngine& e = rig.engine();
    e.cmd_play();
    e.cmd_set_loop(1.0, 2.0, true);
    e.cmd_set_channel_gain(0, 0.5f);
    e.cmd_set_channel_solo(1, true);
    e.cmd_set_bus_gain(EngineRig::kBusA, 0.5f);
    e.cmd_set_bus_solo(EngineRig::kBusB, true);
    // Index 499 makes the list grow to 500 entries inside the counted block, so its storage has to
    // be reserved beforehand for the count to stay at zero.
    e.cmd_set_track_armed(499, true);
    e.cmd_set_track_monitor(12, 1);
    const std::uint64_t allocations = test::count_realtime_allocations([&] { rig.run_block(); });
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(e.command_queue_empty());
    EXPECT_EQ(e.track_armed().size(), 500u);
}

// A structure-access hold taken on another thread keeps blocks from draining: no command is
// applied and the epoch stays; after the release the next block applies them.
TEST(EngineCommandDrainConcurrency, HoldOnAnotherThreadBlocksTheDrain) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        // The flag is set only once access is held, so the main thread cannot push and run blocks
        // before the hold is in place.
        e.begin_structure_access();
        held = true;
        // Bounds the hold. If a block waited for the release instead of skipping its drain, the
        // main thread would never get as far as setting the flag, and the test would hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!release.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        e.end_structure_access();
    });
    while (!held.load())
        std::this_thread::yield();
    // Pushing is still allowed during the hold; only the drain is kept out, so the command waits
    // in the ring.
    e.cmd_play();
    const std::uint64_t epoch = e.command_drain_epoch();
    for (int i = 0; i < 3; ++i)
        rig.run_block();
    EXPECT_FALSE(e.transport().is_playing());
    EXPECT_EQ(e.command_drain_epoch(), epoch);
    release = true;
    // The join guarantees that access has ended before the next block runs; setting the flag alone
    // would leave a race with that block's drain.
    holder.join();
    rig.run_block();
    EXPECT_TRUE(e.transport().is_playing());
    EXPECT_EQ(e.command_drain_epoch(), epoch + 1);
}

// Stopping MIDI capture silences the armed tracks' instruments, walking the track lists: it
// holds structure access, so it waits while a block's drain may change those lists.
TEST(EngineCommandDrainConcurrency, StopMidiCaptureWaitsForADrainInProgress) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    // The main thread plays the audio thread's part and keeps the drain open, so the other thread
    // is certain to meet one in progress.
    ASSERT_TRUE(e.command_ring().try_begin_drain()); // as a block's drain on the audio thread
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        e.stop_midi_capture();
        stopped = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends as soon as the other thread has either announced its access or, wrongly, already
    // returned. The deadline covers the case in which it does neither.
    while (!stopped.load() && e.command_ring().structure_access_count() == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // The count goes up before access is granted: the thread is registered but still waiting for
    // the drain to end.
    EXPECT_EQ(e.command_ring().structure_access_count(), 1u);
    EXPECT_FALSE(stopped.load());
    // Has to come before the join, because the other thread cannot finish while the drain is open.
    e.command_ring().end_drain();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(e.command_ring().structure_access_count(), 0u);
}

// A control thread pushes numbered records while the audio thread drains them; every record
// the ring accepted is applied once, in order. Run under TSan with real threads.
TEST(EngineCommandDrainConcurrency, PushAndDrainOnTwoThreads) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    constexpr int kCommands = 20000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        // The counter advances only when the ring accepts the record, so a full ring leads to a
        // retry of the same number and no number is skipped.
        for (int i = 1; i <= kCommands;) {
            if (e.push_command(
                    make_command(CommandKind::SetPunch, static_cast<double>(i), 0.0, true)))
                ++i;
            else
                std::this_thread::yield();
        }
        // Set after the last accepted push. The loop below reads this flag before it looks at the
        // queue, so an empty queue seen after it is final.
        done = true;
    });
    double last = 0.0;
    bool ordered = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!done.load() || !e.command_queue_empty()) &&
           std::chrono::steady_clock::now() < deadline) {
        rig.run_block();
        const double seen = e.punch_in_beat();
        // A block may apply up to eight records or none, so the value can jump or stand still
        // between two reads, but it must not go back. 20000 records need at least 2500 blocks.
        ordered = ordered && seen >= last;
        last = seen;
    }
    producer.join();
    EXPECT_TRUE(ordered);
    // The highest number is pushed last, so finding it here shows that the drain reached the end
    // of the stream.
    EXPECT_EQ(e.punch_in_beat(), static_cast<double>(kCommands));
}

TEST(EngineCommandDrain, FlushRefusedWhileRunning) {
    EngineRig rig;
    AudioEngine& e = rig.engine();
    auto log = std::make_shared<test::CallLog>();
    // The double has to be in place before initialize, so that the engine starts and stops against
    // it and needs no real device.
    e._set_audio_library_for_test(std::make_shared<test::RecordingAudioLibrary>(log));
    e.initialize();
    e._attach_stream_for_test(test::fake_stream_handle());
    e.start();
    e.cmd_play();
    // While the engine runs, the ring belongs to the callback's drain, so a flush from this thread
    // is refused and the play stays queued.
    EXPECT_FALSE(e.flush_command_queue());
    EXPECT_EQ(e.command_ring().pending(), 1u);
    e.stop();
    // Once stopped, the same call succeeds and applies the command that was left over, so the
    // refusal cost nothing.
    EXPECT_TRUE(e.flush_command_queue());
    EXPECT_TRUE(e.transport().is_playing());
}

} // namespace
} // namespace sorvel
