/*
 * Tests how ChannelFxNode drives its chain of inserts: which ones process a block, which ones
 * sleep, and when the node itself may sleep. The chain gets a list of slots and a lookup from id
 * to plug-in, and a process call then works in place on the host's block. Input silence is set on
 * the node before the call and output silence is read from it afterwards. Muting and the
 * compensation delay are covered because both decide whether the node may sleep, and a final test
 * checks that repeated processing does not allocate.
 */
#include "engine/graph/thread_buffers.h"
#include "engine/nodes/channel_fx_node.h"
#include "tests/cpp/fixtures/test_inserts.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvel {
namespace {

struct WalkCase : test::NamedCase {
    bool input_silent;
    std::vector<bool> can_sleep; // per insert
    std::vector<float> add;      // per insert: a non-zero add makes the insert sound
    std::vector<bool> bypass;    // per slot
    int missing_slot;            // slot whose id the lookup does not know, -1 none
    // Expected calls in order: a positive id for an insert that processed the block, the negated
    // id for one that slept. The three inserts have the ids 200 to 202.
    std::vector<std::int32_t> log;
    bool output_silent;
};

class ChannelFxInsertWalk : public ::testing::TestWithParam<WalkCase> {};

// The inline insert walk: inserts run in list order on the host's block; while the running
// silence flag is set each may sleep; one that cannot sleep runs, and the next inserts see its
// output_silent; bypassed slots and unknown ids are skipped.
TEST_P(ChannelFxInsertWalk, RunsOrSleepsInOrder) {
    const WalkCase& c = GetParam();
    test::InsertRig rig(3);
    for (int i = 0; i < 3; ++i) {
        rig[i].can_sleep = c.can_sleep[i];
        rig[i].add = c.add[i];
        rig.slots[i].bypass = c.bypass[i];
    }
    // No insert in the rig has the id 999, so the lookup finds nothing for this slot.
    if (c.missing_slot >= 0)
        rig.slots[c.missing_slot].node_id = 999;
    ChannelFxNode fx;
    rig.wire(fx.chain());
    ThreadBuffers buffers;
    buffers.allocate(64, 2);
    fx.thread_buffers = &buffers;
    fx.input_silent = c.input_silent;
    // The samples agree with the flag, since the walk is told about silence and the contents
    // should not contradict it.
    std::vector<float> v(2 * 64, c.input_silent ? 0.0f : 0.5f);
    AudioBlock b{v.data(), 64, 2};
    fx.process(b, 64);
    EXPECT_EQ(rig.log.take(), c.log);
    EXPECT_EQ(fx.output_silent, c.output_silent);
    // Inserts that ran or slept must have been given the host's thread buffers; skipped ones are
    // left out of the check.
    for (int i = 0; i < 3; ++i) {
        if (rig[i].processed + rig[i].slept > 0) {
            EXPECT_EQ(rig[i].seen_buffers, &buffers) << i;
        }
    }
}

// In the second case insert 200 sleeps on the silent input, 201 cannot sleep and adds 0.5, and so
// 202 has to run although it could sleep. In the third 201 runs too but adds nothing, so the block
// is still silent and 202 sleeps. With sounding input being able to sleep makes no difference. In
// the last case slot 1 is bypassed and slot 2 unknown, which leaves only 200.
INSTANTIATE_TEST_SUITE_P(Table, ChannelFxInsertWalk,
                         ::testing::Values(WalkCase{{"silent_all_sleep"},
                                                    true,
                                                    {true, true, true},
                                                    {0, 0, 0},
                                                    {false, false, false},
                                                    -1,
                                                    {-200, -201, -202},
                                                    true},
                                           WalkCase{{"awake_sounding_insert_wakes_the_rest"},
                                                    true,
                                                    {true, false, true},
                                                    {0, 0.5f, 0},
                                                    {false, false, false},
                                                    -1,
                                                    {-200, 201, 202},
                                                    false},
                                           WalkCase{{"awake_silent_insert_keeps_silence"},
                                                    true,
                                                    {true, false, true},
                                                    {0, 0, 0},
                                                    {false, false, false},
                                                    -1,
                                                    {-200, 201, -202},
                                                    true},
                                           WalkCase{{"sound_runs_everything"},
                                                    false,
                                                    {true, true, true},
                                                    {0, 0, 0},
                                                    {false, false, false},
                                                    -1,
                                                    {200, 201, 202},
                                                    false},
                                           WalkCase{{"bypassed_and_unknown_skipped"},
                                                    false,
                                                    {true, true, true},
                                                    {0, 0, 0},
                                                    {false, true, false},
                                                    2,
                                                    {200},
                                                    false}),
                         test::CaseName{});

TEST(ChannelFxNode, PlaceholderInsertsPassAudioThrough) {
    PluginNode a, b;
    a.load_offline_placeholder("/x/A.vst3", "", "", "", "", false, false);
    b.load_offline_placeholder("/x/B.clap", "", "", "", "", false, false);
    a.id = 200;
    b.id = 201;
    std::vector<PluginSlot> slots{{200, false}, {201, false}};
    ChannelFxNode fx;
    fx.chain().set_slots(&slots);
    // Slots refer to plug-ins by id only, and an id that is not known gives null.
    fx.chain().set_lookup([&](std::uint32_t id) -> PluginNode* {
        return id == 200 ? &a : id == 201 ? &b : nullptr;
    });
    std::vector<float> v(2 * 32, 0.25f);
    AudioBlock blk{v.data(), 32, 2};
    fx.process(blk, 32);
    EXPECT_EQ(v, std::vector<float>(64, 0.25f));
    EXPECT_FALSE(fx.output_silent);
    // The placeholder leaves the samples unchanged but still counts the block as processed.
    EXPECT_EQ(a.processed_blocks(), 1u);
    EXPECT_FALSE(fx.try_sleep(32)); // a placeholder never may sleep
    // The chain was given a pointer to this vector, so the change takes effect without setting the
    // slots again, and the vector has to outlive its use by the chain.
    slots[0].bypass = slots[1].bypass = true;
    EXPECT_TRUE(fx.try_sleep(32)); // bypassed inserts are not asked
}

TEST(ChannelFxNode, SleepAndCallbackThreadFollowTheInserts) {
    test::InsertRig rig(2);
    ChannelFxNode fx;
    EXPECT_TRUE(fx.try_sleep(64)); // no list, no lookup
    EXPECT_FALSE(fx.requires_callback_thread());
    rig.wire(fx.chain());
    EXPECT_TRUE(fx.try_sleep(64));
    // One insert that must stay awake is enough to keep the whole node awake.
    rig[1].can_sleep = false;
    EXPECT_FALSE(fx.try_sleep(64));
    rig.slots[1].bypass = true;
    EXPECT_TRUE(fx.try_sleep(64));

    // A bypassed sandboxed plug-in still makes the insert point callback-thread-only.
    EXPECT_FALSE(fx.requires_callback_thread());
    // Slot 1 is still bypassed here, and its insert nevertheless decides the answer.
    rig[1].needs_callback_thread = true;
    EXPECT_TRUE(fx.requires_callback_thread());
    PluginNode sandboxed;
    sandboxed.load_offline_placeholder("w.vst3", "", "", "", "", true, false);
    sandboxed.id = 300;
    // The only slot is bypassed from the start, so the result below cannot come from an active
    // insert.
    std::vector<PluginSlot> slots{{300, true}};
    ChannelFxNode fx2;
    fx2.chain().set_slots(&slots);
    fx2.chain().set_lookup([&](std::uint32_t) { return &sandboxed; });
    EXPECT_TRUE(fx2.requires_callback_thread());

    fx.set_muted(true);
    // The insert that cannot sleep is active again, and without the mute try_sleep would return
    // false as it did above.
    rig.slots[1].bypass = false;
    EXPECT_TRUE(fx.try_sleep(64));
}

// Follows loud audio into the compensation delay and checks that muting discards it, so that
// nothing old is heard after the mute ends.
TEST(ChannelFxNode, MutedHostSkipsInsertsAndItsTailWaits) {
    test::InsertRig rig(1);
    ChannelFxNode fx;
    rig.wire(fx.chain());
    fx.compensation().resize(16384);
    // At 128 frames the delay is longer than the 64-frame block, so the first output is still the
    // silence the delay started with.
    fx.compensation().set_delay(128);
    std::vector<float> v(2 * 64, 1.0f);
    AudioBlock b{v.data(), 64, 2};
    fx.process(b, 64);
    EXPECT_EQ(v[0], 0.0f); // delayed
    fx.input_silent = true;
    EXPECT_FALSE(fx.try_sleep(64)); // 64 loud frames still inside
    fx.set_effectively_muted(true);
    // Loud input again, so the zeros expected below can only come from the mute.
    std::vector<float> w(2 * 64, 1.0f);
    AudioBlock bw{w.data(), 64, 2};
    fx.process(bw, 64);
    EXPECT_EQ(w, std::vector<float>(128, 0.0f));
    EXPECT_TRUE(fx.output_silent);
    // Still the one call from the first block: the muted pass did not run the insert.
    EXPECT_EQ(rig[0].processed, 1);
    // After the mute the old contents are gone: silent input is silent output at once.
    fx.set_effectively_muted(false);
    // The input is still flagged silent, so only leftover audio in the delay could keep the node
    // awake.
    EXPECT_TRUE(fx.try_sleep(64));
}

TEST(ChannelFxNode, SteadyStateDoesNotAllocate) {
    test::InsertRig rig(3);
    // With the middle insert unable to sleep, a silent block goes through both the sleeping and
    // the running path.
    rig[1].can_sleep = false;
    ChannelFxNode fx;
    rig.wire(fx.chain());
    // Sizing the delay may allocate, so it is done before the counted section.
    fx.compensation().resize(16384);
    fx.compensation().set_delay(64);
    std::vector<float> v(2 * 256, 0.1f), z(2 * 256, 0.0f);
    EXPECT_EQ(test::count_realtime_allocations([&] {
                  // Alternates sounding and silent blocks, so that changes between the two states
                  // are counted as well as the states themselves.
                  for (int i = 0; i < 50; ++i) {
                      AudioBlock b{v.data(), 256, 2}, bz{z.data(), 256, 2};
                      fx.input_silent = false;
                      fx.process(b, 256);
                      fx.input_silent = true;
                      fx.process(bz, 256);
                      fx.try_sleep(256);
                      // Empties the log each round, so that it does not fill up over the 50
                      // rounds.
                      rig.log.count = 0;
                  }
              }),
              0u);
}

} // namespace
} // namespace sorvel
