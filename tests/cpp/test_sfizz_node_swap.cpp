/*
 * Checks what happens when SfizzNode exchanges its synth, is reset, or is fed from another thread
 * while it runs. In an adoption the source's synth becomes live at once, while the old one either
 * stays on as the retired synth or goes back to the source; the tests follow this by comparing
 * pointers. The reset tests share a fixture that dirties the controllers, voices, queue, effects
 * and round robin, and then check which of these each kind of reset restores. The last test runs a
 * control thread against process.
 */
#include "engine/nodes/sfizz_node.h"
#include "engine/sfz/sfizz.h"
#include "engine/sfz/synth.h"
#include "tests/cpp/fixtures/graph_harness.h"
#include "tests/cpp/fixtures/sampler_node_bank.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using test::midi_event;
using test::NodeBank;
using test::process_block;
// In the second instrument note 62 sounds at kD, so the output tells which synth played a note:
// note 60 from the first gives kA.
constexpr float kA = NodeBank::kA, kB = NodeBank::kB, kD = NodeBank::kD;

ScheduledEvent on(int note) {
    return midi_event(EventType::NoteOn, note, 127);
}
ScheduledEvent off(int note) {
    return midi_event(EventType::NoteOff, note, 0);
}

// True only for exact zeros on both channels; a NaN sample makes it false.
bool silent(const std::vector<float>& out) {
    return std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; });
}

// --- adoption ---------------------------------------------------------------------------

struct AdoptCase : test::NamedCase {
    bool sounding;    // the live synth has a voice at the adoption
    bool had_retired; // an earlier adoption left a (finished) retired synth
};

class SfizzNodeAdoption : public ::testing::TestWithParam<AdoptCase> {};

TEST_P(SfizzNodeAdoption, RoutesTheSynths) {
    const AdoptCase& c = GetParam();
    NodeBank bank;
    SfizzNode node, earlier, source;
    for (SfizzNode* n : {&node, &earlier, &source})
        n->prepare(256, 48000.0);
    ASSERT_TRUE(node.load_sfz(bank.first()));
    ASSERT_TRUE(source.load_sfz(bank.second()));
    sfizz_synth_t* old_retired = nullptr;
    if (c.had_retired) {
        ASSERT_TRUE(earlier.load_sfz(bank.second()));
        // Note 60 is held across the first adoption, so the old synth retires while sounding. The
        // note-off then ends it, and the block leaves a retired synth that is finished but still
        // kept.
        node.handle_event(on(60), 0);
        process_block(node, 256);
        old_retired = node.live_synth();
        node.adopt_synth_from(earlier);
        node.handle_event(off(60), 0);
        process_block(node, 256);
        ASSERT_EQ(node.retired_synth(), old_retired);
        ASSERT_FALSE(node.retired_active());
    }
    if (c.sounding) {
        node.handle_event(on(62), 0);
        process_block(node, 256);
    }
    // Both pointers are taken before the adoption, since afterwards the nodes report the exchanged
    // ones.
    sfizz_synth_t* const old_live = node.live_synth();
    sfizz_synth_t* const incoming = source.live_synth();

    node.adopt_synth_from(source);
    EXPECT_EQ(node.live_synth(), incoming);
    // The old live synth retires if it still sounds, or if the node already has a retired one,
    // whose place it takes. Only a silent synth on a node without a retired one goes straight back
    // to the source. With a retired synth already there, that older one is what the source gets.
    if (c.sounding) {
        EXPECT_EQ(node.retired_synth(), old_live);
        EXPECT_TRUE(node.retired_active());
        // Null when there was no earlier adoption, which leaves the source without a synth.
        EXPECT_EQ(source.live_synth(), old_retired); // carried back to be freed
        EXPECT_EQ(node.retired_held(62), 1);
    } else if (c.had_retired) {
        EXPECT_EQ(node.retired_synth(), old_live);
        EXPECT_FALSE(node.retired_active());
        EXPECT_EQ(source.live_synth(), old_retired);
    } else {
        EXPECT_EQ(node.retired_synth(), nullptr);
        EXPECT_EQ(source.live_synth(), old_live);
    }
    // Held notes stay with the synth that started them; the new one begins with none.
    EXPECT_EQ(node.live_held(62), 0);
    EXPECT_EQ(node.sfz_path(), bank.second());
    EXPECT_TRUE(node.is_loaded());
}

INSTANTIATE_TEST_SUITE_P(Cases, SfizzNodeAdoption,
                         ::testing::Values(AdoptCase{{"Sounding"}, true, false},
                                           AdoptCase{{"Silent"}, false, false},
                                           AdoptCase{{"SilentWithRetired"}, false, true},
                                           AdoptCase{{"SoundingWithRetired"}, true, true}),
                         test::CaseName());

// A note held across an instrument replacement ends in the retired synth, which sounds
// until then; the new synth gets the stored controllers but no held notes. The retired synth
// then stays, so the idle node skips rendering without sleeping, until a reset lets it sleep.
TEST(SfizzNodeSwap, HeldNoteEndsInTheRetiredSynth) {
    NodeBank bank;
    test::NodeInGraph g(256, 48000.0, bank.first(), bank.second());
    ASSERT_TRUE(g.loaded);
    test::GraphHarness& h = g.harness;
    SfizzNode &node = g.node, &replacement = g.replacement;
    auto left = [&] { return g.left(); };

    node.handle_event(midi_event(EventType::CC, 1, 100), 0);
    node.handle_event(midi_event(EventType::PitchBend, 0, 80), 0); // (80 << 7) - 8192
    node.handle_event(midi_event(EventType::ProgramChange, 9), 0);
    node.handle_event(midi_event(EventType::ChannelAftertouch, 33), 0);
    node.handle_event(midi_event(EventType::PolyAftertouch, 64, 44), 0);
    node.handle_event(on(60), 0);
    h.run(256);
    EXPECT_EQ(left()[255], kA);

    node.adopt_synth_from(replacement);
    const sfz::Synth& fresh = *synth_of(node.live_synth());
    // The stored controllers must be in the new synth as soon as the adoption returns, as no block
    // has run since.
    EXPECT_EQ(fresh.cc_value(1), 100);
    EXPECT_EQ(fresh.midi_state().pitch_bend, 2048);
    EXPECT_EQ(fresh.midi_state().program, 9);
    EXPECT_EQ(fresh.midi_state().channel_aftertouch, 33);
    EXPECT_EQ(fresh.midi_state().poly_aftertouch[64], 44);
    EXPECT_EQ(fresh.num_active_voices(), 0);
    // The paths are exchanged along with the synths, so the source now names the instrument it
    // replaced.
    EXPECT_EQ(replacement.sfz_path(), bank.first());

    h.run(256);
    EXPECT_EQ(left()[0], kA); // the retired synth plays on
    // The new note goes to the live synth, while the note-off for 60 must find the retired synth,
    // where that note is held.
    node.handle_event(on(62), 0);
    node.handle_event(off(60), 128);
    h.run(256);
    const std::vector<float> out = left();
    // Frame 127 is the last with both synths sounding; at frame 128 the note-off leaves kD alone.
    EXPECT_EQ(out[127], kA + kD);
    EXPECT_EQ(out[128], kD);
    EXPECT_FALSE(node.retired_active());
    EXPECT_NE(node.retired_synth(), nullptr);
    EXPECT_EQ(node.live_held(62), 1);

    node.handle_event(off(62), 0);
    // Integer division gives 37, plus 2 makes 39 blocks. The idle threshold of 9600 frames is
    // passed after 38 silent blocks, so the three extra blocks in the loop below fall where
    // rendering is skipped.
    const std::uint64_t idle_blocks = 9600 / 256 + 2;
    for (std::uint64_t b = 0; b < idle_blocks + 3; ++b) {
        h.run(256);
        ASSERT_TRUE(silent(h.output));
    }
    EXPECT_EQ(node.idle_blocks(), 0u);
    EXPECT_GE(node.render_skipped_blocks(), 3u);

    // Removes the finished retired synth, the one thing that kept the idle node from sleeping.
    node.reset_playback_state();
    EXPECT_EQ(node.retired_synth(), nullptr);
    for (std::uint64_t b = 0; b < idle_blocks; ++b)
        h.run(256);
    EXPECT_GT(node.idle_blocks(), 0u);
}

// A source that received no synth back from an adoption has none: it outputs
// nothing, counts its frames as quiet and zero, and never sleeps.
TEST(SfizzNodeSwap, NodeWithoutASynth) {
    NodeBank bank;
    SfizzNode node, bare;
    ASSERT_TRUE(node.load_sfz(bank.first()));
    node.handle_event(on(60), 0);
    process_block(node, 64);
    // The node has no retired synth yet, so what bare receives is null.
    node.adopt_synth_from(bare); // the sounding synth retires; bare receives the old retired
    ASSERT_EQ(bare.live_synth(), nullptr);
    // A value other than zero shows whether the node writes to the buffer at all: it must leave
    // the samples alone and report silence through its flag.
    std::vector<float> out(128, 0.25f);
    AudioBlock block{out.data(), 64, 2};
    bare.process(block, 64);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.25f; }));
    EXPECT_TRUE(bare.output_silent);
    EXPECT_EQ(bare.quiet_frames(), 64u);
    EXPECT_EQ(bare.zero_frames(), 64u);
    EXPECT_EQ(bare.rendered_blocks(), 0u);
    // 64000 more frames, far beyond the idle threshold, so the refusal to sleep below is not a
    // matter of time.
    for (int i = 0; i < 1000; ++i)
        bare.process(block, 64);
    EXPECT_FALSE(bare.try_sleep(64));
    // Loading needs a synth to load into, so it fails here, whereas the offline reset has nothing
    // to reload and succeeds.
    EXPECT_FALSE(bare.load_sfz(bank.first()));
    EXPECT_TRUE(bare.reset_for_offline_render());
}

// --- resets -----------------------------------------------------------------------------

class SfizzNodeReset : public ::testing::Test {
protected:
    // Leaves traces in every kind of state a reset may touch. The instrument alternates between A
    // and B on key 60, so the next note shows whether the round robin was restarted, and its
    // default of 20 for controller 1 tells a reset to the instrument's value from a reset to zero.
    void SetUp() override {
        path = bank.write_sfz("rr.sfz", "<control> set_cc1=20\n"
                                        "<region> sample=A.wav key=60 loop_mode=loop_continuous "
                                        "seq_length=2 seq_position=1\n"
                                        "<region> sample=B.wav key=60 loop_mode=loop_continuous "
                                        "seq_length=2 seq_position=2\n");
        node.prepare(256, 48000.0);
        ASSERT_TRUE(node.load_sfz(path));
        SendEffectParams wet;
        wet.enabled = true;
        wet.reverb_send = 1.0f;
        wet.reverb_level = 1.0f;
        node.set_send_effect_params(wet);
        for (const ScheduledEvent& e :
             {midi_event(EventType::CC, 1, 100), midi_event(EventType::ProgramChange, 5),
              midi_event(EventType::PitchBend, 0, 90), midi_event(EventType::ChannelAftertouch, 40),
              midi_event(EventType::PolyAftertouch, 61, 50), on(60)})
            node.handle_event(e, 0);
        // Index 20 is the left sample of frame 10. The reverb's shortest comb at 48000 Hz is 1215
        // frames long, so nothing has returned from it yet and the value is exactly kA.
        EXPECT_EQ(process_block(node, 256)[20], kA); // first in the round robin
        // 5120 frames, longer than any comb, so the reverb would be heard after a reset that
        // failed to clear it.
        for (int i = 0; i < 20; ++i)
            process_block(node, 256); // the reverb fills
        node.handle_event(on(62), 0); // stays queued through the reset
    }
    // Looks up the live synth on each call, so checks made after a reset read whichever synth is
    // live by then.
    const sfz::Synth& synth() { return *synth_of(node.live_synth()); }

    NodeBank bank;
    std::string path;
    SfizzNode node;
};

TEST_F(SfizzNodeReset, OfflineRenderStartsFromALoadedCleanState) {
    ASSERT_TRUE(node.reset_for_offline_render());
    EXPECT_TRUE(node.is_loaded());
    EXPECT_EQ(node.sfz_path(), path);
    // Whole-file loading must be on in the node and in the synth's file pool alike, and it stays
    // on until end_offline_render turns both off.
    EXPECT_TRUE(node.whole_file_loading());
    EXPECT_TRUE(synth().file_pool().ram_loading());
    const sfz::MidiState& m = synth().midi_state();
    EXPECT_EQ(m.cc[1], 20); // reset all controllers: the instrument's default
    EXPECT_EQ(m.program, 0);
    EXPECT_EQ(m.pitch_bend, 0);
    EXPECT_EQ(m.channel_aftertouch, 0);
    EXPECT_EQ(m.poly_aftertouch[61], 0);
    EXPECT_EQ(synth().num_active_voices(), 0);
    EXPECT_EQ(node.queued_events(), 0u);
    EXPECT_EQ(node.quiet_frames(), 0u);

    // The effects' lines were cleared at the first block; the round robin starts over.
    EXPECT_TRUE(silent(process_block(node, 256)));
    node.handle_event(on(60), 0);
    // The fixture's note took A, so a round robin that went on would give kB here. The reset
    // reloads the instrument, which starts it over.
    EXPECT_EQ(process_block(node, 256)[2], kA);

    node.end_offline_render();
    EXPECT_FALSE(node.whole_file_loading());
    EXPECT_FALSE(synth().file_pool().ram_loading());
}

TEST_F(SfizzNodeReset, FailedReloadLeavesTheNodeUnloaded) {
    // The offline reset reads the instrument from its file again, so removing the file makes the
    // reload fail.
    std::remove(path.c_str());
    EXPECT_FALSE(node.reset_for_offline_render());
    EXPECT_FALSE(node.is_loaded());
    EXPECT_EQ(node.sfz_path(), "");
    // A failed reset also withdraws whole-file loading, so no end_offline_render is needed after
    // it.
    EXPECT_FALSE(node.whole_file_loading());
    EXPECT_TRUE(node.reset_for_offline_render()); // nothing loaded: nothing to do
}

TEST_F(SfizzNodeReset, PlaybackStateResetKeepsTheInstrument) {
    node.reset_playback_state();
    EXPECT_TRUE(node.is_loaded());
    EXPECT_EQ(synth().num_active_voices(), 0);
    EXPECT_EQ(synth().midi_state().cc[1], 20);
    EXPECT_EQ(node.queued_events(), 0u);
    EXPECT_EQ(node.live_held(60), 0);
    EXPECT_TRUE(silent(process_block(node, 256))); // effects cleared at once
    node.handle_event(on(60), 0);
    EXPECT_EQ(process_block(node, 256)[2], kB); // the round robin is not part of it
}

TEST_F(SfizzNodeReset, ReuseResetUnloads) {
    node.reset_for_reuse();
    EXPECT_FALSE(node.is_loaded());
    EXPECT_EQ(node.sfz_path(), "");
    EXPECT_EQ(synth().num_regions(), 0u);
    // The node still accepts events and renders, but with no regions loaded the note finds nothing
    // to play.
    node.handle_event(on(60), 0);
    EXPECT_TRUE(silent(process_block(node, 256)));
}

// --- control threads against the node's thread ------------------------------------------

SendEffectParams numbered_params(int k) {
    SendEffectParams p; // off: only the hand-over is under test
    // Each field is tied to k by its own factor, so fields taken from two different sets no longer
    // fit together. The values stay small enough for float to hold them exactly.
    p.reverb_send = static_cast<float>(k);
    p.reverb_level = static_cast<float>(2 * k);
    p.chorus_depth_ms = static_cast<float>(3 * k);
    p.chorus_voices = k;
    return p;
}

bool consistent(const SendEffectParams& p) {
    // Takes the voice count as the reference: a send of 5 next to 6 voices means the two came from
    // different sets.
    const auto k = p.chorus_voices;
    return p.reverb_send == static_cast<float>(k) && p.reverb_level == static_cast<float>(2 * k) &&
           p.chorus_depth_ms == static_cast<float>(3 * k);
}

// Catches a torn parameter set or a lost or corrupted event when a control thread queues
// events, requests and parameters while the node runs.
TEST(SfizzNodeConcurrency, ControlThreadFeedsARunningNode) {
    constexpr int kRounds = 3000;
    NodeBank bank;
    SfizzNode node;
    node.prepare(128, 48000.0);
    ASSERT_TRUE(node.load_sfz(bank.first()));
    // Set before the first block, so the effects already follow the numbered pattern when the loop
    // first checks them.
    node.set_send_effect_params(numbered_params(0));
    std::atomic<bool> done{false};
    std::thread control([&] {
        for (int i = 1; i <= kRounds; ++i) {
            // Each round starts one of the two notes and ends the other, with offsets that stay
            // within the 128-frame block.
            node.handle_event(on(i % 2 ? 60 : 62), static_cast<std::uint64_t>(i % 128));
            node.handle_event(off(i % 2 ? 62 : 60), static_cast<std::uint64_t>(i % 100));
            node.set_send_effect_params(numbered_params(i));
            // The intervals of 97 and 131 rounds share no factor, so fades and cuts fall at
            // changing distances from each other.
            if (i % 97 == 0)
                node.request_fade_out();
            if (i % 131 == 0)
                node.all_sound_off();
            // Gives the node's thread a chance to run between batches of events.
            if (i % 16 == 0)
                std::this_thread::yield();
        }
        done.store(true, std::memory_order_release); // pairs with the acquire load below
    });
    std::vector<float> out(256);
    AudioBlock block{out.data(), 128, 2};
    bool torn = false, finite = true;
    for (;;) {
        // Read before the block is processed, not after. Once it is true, that block is sure to
        // see everything the control thread queued, and the loop ends only after it; reading the
        // flag later could end the loop with the last set still waiting.
        const bool finished = done.load(std::memory_order_acquire);
        std::fill(out.begin(), out.end(), 0.0f);
        node.process(block, 128);
        torn = torn || !consistent(node.send_effects().params());
        for (float v : out)
            finite = finite && std::isfinite(v);
        if (finished)
            break;
        std::this_thread::yield();
    }
    control.join();
    EXPECT_FALSE(torn);
    EXPECT_TRUE(finite);
    // Sets in between may be skipped, but the last one handed over must be the one in force at the
    // end.
    EXPECT_EQ(node.send_effects().params(), numbered_params(kRounds));
    EXPECT_EQ(node.queued_events(), 0u);
}

} // namespace
} // namespace sorvel
