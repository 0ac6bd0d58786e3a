/*
 * Drives SfizzNode, which renders an SFZ instrument through a sfizz synth, and compares its output
 * with exact sample values. The usual path is prepare, load_sfz, handle_event to queue events and
 * then a processed block, at whose start queued events and requests are taken up. The bank's notes
 * sound at constant levels, so a single sample tells which notes are playing and with what gain.
 * The timing and allocation tests run the node inside a graph, where it can also skip rendering or
 * sleep.
 */
#include "engine/nodes/sfizz_node.h"
#include "engine/sfz/sfizz.h"
#include "engine/sfz/synth.h"
#include "tests/cpp/fixtures/graph_harness.h"
#include "tests/cpp/fixtures/sampler_node_bank.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace sorvel {
namespace {

using test::midi_event;
using test::NodeBank;
using test::process_block;
// With the bank's first instrument, note 60 holds the output at kA and note 62 holds it at kB, on
// both channels.
constexpr float kA = NodeBank::kA, kB = NodeBank::kB;

// Division rounded up, for counting the blocks needed to cover some frames: 288 frames in blocks
// of 256 give (288 + 255) / 256 = 2. The divisor must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
    return (a + b - 1) / b;
}

// --- events at exact offsets ------------------------------------------------------------

struct Timed {
    ScheduledEvent event;
    // Frames from the start of the next block to be processed; it may lie at or past that block's
    // end.
    std::uint64_t offset;
};

// The left and right output equal value from frame `from` up to the next segment.
struct Segment {
    // A list of segments must begin at frame 0 and ascend, because the test walks through it once
    // and never steps back.
    std::uint64_t from;
    float value;
};

struct SplitCase : test::NamedCase {
    std::vector<Timed> events; // queued in this order before the first of two 256-frame blocks
    std::vector<Segment> expected;
};

// Velocity and channel are parameters so that cases can send a velocity of zero, or values beyond
// the MIDI ranges.
ScheduledEvent on(int note, int velocity = 127, int channel = 0) {
    return midi_event(EventType::NoteOn, note, velocity, channel);
}
ScheduledEvent off(int note) {
    return midi_event(EventType::NoteOff, note, 0);
}

class SfizzNodeSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SfizzNodeSplit, EventsActAtTheirExactFrame) {
    const SplitCase& c = GetParam();
    NodeBank bank;
    SfizzNode node;
    node.prepare(256, 48000.0);
    ASSERT_TRUE(node.load_sfz(bank.first()));
    for (const Timed& t : c.events)
        node.handle_event(t.event, t.offset);
    // The two blocks are joined into 512 frames, so an event held over from the first block shows
    // up at frame 256.
    std::vector<float> out = process_block(node, 256);
    const std::vector<float> second = process_block(node, 256);
    out.insert(out.end(), second.begin(), second.end());
    std::size_t segment = 0;
    for (std::uint64_t f = 0; f < 512; ++f) {
        // Moves on once the next segment has begun: with segments at 0 and 100, frame 99 still
        // expects the first value and frame 100 the second.
        while (segment + 1 < c.expected.size() && c.expected[segment + 1].from <= f)
            ++segment;
        const float want = c.expected[segment].value;
        // Samples are interleaved, left then right. The comparison is exact because the rendered
        // levels are constants, without rounding to allow for.
        ASSERT_EQ(out[2 * f], want) << "left, frame " << f;
        ASSERT_EQ(out[2 * f + 1], want) << "right, frame " << f;
    }
}

// Together the cases fix the ordering rule: events act by offset, and those with equal offsets in
// the order they were queued, so on then off at frame 100 leaves silence while off then on leaves
// the note. Offsets of 256 or 300 both act at frame 256, the first frame of the next block.
// Masking turns note 188 into 60 and velocity 255 into 127.
INSTANTIATE_TEST_SUITE_P(
    Cases, SfizzNodeSplit,
    ::testing::Values(
        // Frames 0-99 render before the note and 100-255 after it.
        SplitCase{{"NoteOnAt100"}, {{on(60), 100}}, {{0, 0.0f}, {100, kA}}},
        SplitCase{{"NoteOnAt0"}, {{on(60), 0}}, {{0, kA}}},
        SplitCase{
            {"OnAt100OffAt200"}, {{on(60), 100}, {off(60), 200}}, {{0, 0}, {100, kA}, {200, 0}}},
        SplitCase{
            {"QueuedOutOfOrder"}, {{off(60), 200}, {on(60), 100}}, {{0, 0}, {100, kA}, {200, 0}}},
        SplitCase{{"SameOffsetOnThenOff"}, {{on(60), 100}, {off(60), 100}}, {{0, 0.0f}}},
        SplitCase{{"SameOffsetOffThenOn"}, {{off(60), 100}, {on(60), 100}}, {{0, 0}, {100, kA}}},
        SplitCase{{"AtTheBlockEndActsNextBlock"}, {{on(60), 256}}, {{0, 0}, {256, kA}}},
        SplitCase{{"BeyondTheBlockActsNextBlock"}, {{on(60), 300}}, {{0, 0}, {256, kA}}},
        SplitCase{{"ChordAddsUp"}, {{on(60), 0}, {on(62), 50}}, {{0, kA}, {50, kA + kB}}},
        SplitCase{
            {"VelocityZeroEndsTheNote"}, {{on(60), 0}, {on(60, 0), 128}}, {{0, kA}, {128, 0}}},
        SplitCase{{"DataBytesAreMaskedTo7Bits"}, {{on(60 | 0x80, 0xFF), 10}}, {{0, 0}, {10, kA}}},
        SplitCase{{"Channel15Plays"}, {{on(60, 127, 15), 10}}, {{0, 0}, {10, kA}}},
        SplitCase{{"ChannelAbove15IsDropped"}, {{on(60, 127, 16), 10}}, {{0, 0.0f}}},
        SplitCase{{"OtherTypesAreIgnored"},
                  {{midi_event(EventType::TempoChange, 60, 127), 5},
                   {midi_event(EventType::MetronomeClick, 60, 127), 5},
                   {midi_event(EventType::NoteExpression, 60, 127), 5},
                   {on(60), 20}},
                  {{0, 0}, {20, kA}}}),
    test::CaseName());

// The 513th event queued before a block is dropped: 511 or 512 controller events go first,
// then a note.
class SfizzNodeQueueLimit : public ::testing::TestWithParam<int> {};

TEST_P(SfizzNodeQueueLimit, NoteAfterTheControllers) {
    const int controllers = GetParam();
    NodeBank bank;
    SfizzNode node;
    node.prepare(64, 48000.0);
    ASSERT_TRUE(node.load_sfz(bank.first()));
    for (int i = 0; i < controllers; ++i)
        node.handle_event(midi_event(EventType::CC, 1, i & 0x7F), 0);
    node.handle_event(on(60), 0);
    // Both counts end at 512: after 511 controllers the note takes the last place, and after 512
    // it finds the queue full.
    EXPECT_EQ(node.queued_events(), 512u);
    const std::vector<float> out = process_block(node, 64);
    EXPECT_EQ(node.queued_events(), 0u);
    // Index 126 is the left sample of frame 63, the last in the block; it is silent when the note
    // was dropped.
    EXPECT_EQ(out[126], controllers < 512 ? kA : 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Counts, SfizzNodeQueueLimit, ::testing::Values(511, 512));

// --- fades, idle skipping and sleep -----------------------------------------------------

struct TimingCase : test::NamedCase {
    int rate;
    std::uint64_t block;
    // Frames in 6 ms, rounded: 264.6 becomes 265 at 44100 Hz, and 48000 Hz gives 288.
    std::int32_t fade;
    // Frames in 200 ms: 8820 at 44100 Hz and 9600 at 48000 Hz.
    std::uint64_t idle;
};

class SfizzNodeTiming : public ::testing::TestWithParam<TimingCase> {};

// A fade-out is linear over 6 ms and ends in all sound off; the node sleeps once 200 ms of
// exactly silent output have passed.
TEST_P(SfizzNodeTiming, FadeThenSleep) {
    const TimingCase& c = GetParam();
    NodeBank bank(c.rate);
    test::NodeInGraph g(c.block, c.rate, bank.first());
    ASSERT_TRUE(g.loaded);
    test::GraphHarness& h = g.harness;
    SfizzNode& node = g.node;
    EXPECT_EQ(node.fade_length(), c.fade);
    EXPECT_EQ(node.idle_threshold(), c.idle);
    node.handle_event(on(60), 0);
    h.run(c.block);
    h.run(c.block);
    EXPECT_EQ(h.at(c.block - 1), kA);

    node.request_fade_out();
    std::vector<float> faded;
    std::uint64_t blocks = 0;
    // Collects at least one block's length beyond the fade, so the zeros after the ramp are
    // checked as well as the ramp. For 288 frames in blocks of 256 this takes three blocks.
    while (faded.size() < static_cast<std::size_t>(c.fade) + c.block) {
        h.run(c.block);
        ++blocks;
        for (std::uint64_t f = 0; f < c.block; ++f)
            faded.push_back(h.at(f));
    }
    for (std::int32_t j = 0; j < c.fade; ++j) {
        // The first frame keeps full gain and the last has 1/288 at 48000 Hz; the ramp itself
        // never reaches zero, so the zeros that follow come from the sound being cut.
        const float factor = static_cast<float>(c.fade - j) / static_cast<float>(c.fade);
        ASSERT_FLOAT_EQ(faded[j], kA * factor) << "frame " << j;
    }
    for (std::size_t j = c.fade; j < faded.size(); ++j)
        ASSERT_EQ(faded[j], 0.0f) << "frame " << j;
    // The voices must have ended, not merely be multiplied by zero, or the note would return once
    // the fade was over.
    EXPECT_EQ(sfizz_get_num_active_voices(node.live_synth()), 0);
    EXPECT_EQ(node.fade_remaining(), 0);

    // Block k (counted from the fade's start) sleeps once the silent blocks since the fade
    // ended hold the idle threshold.
    const std::uint64_t expected = ceil_div(c.fade, c.block) + ceil_div(c.idle, c.block);
    // The margin of ten ends the loop when the node never sleeps, and the block count below then
    // fails.
    while (node.idle_blocks() == 0 && blocks < expected + 10) {
        h.run(c.block);
        ++blocks;
    }
    EXPECT_EQ(blocks, expected + 1) << "slept in the wrong block";
    EXPECT_EQ(node.render_skipped_blocks(), 0u); // sleeping comes first
    // Taken after the first sleeping block, so the next one must raise idle_blocks to 2 while this
    // count stays as it is.
    const std::uint64_t rendered = node.rendered_blocks();
    h.run(c.block);
    EXPECT_EQ(node.idle_blocks(), 2u);
    EXPECT_EQ(node.rendered_blocks(), rendered);
    EXPECT_GE(node.quiet_frames(), c.idle);
}

INSTANTIATE_TEST_SUITE_P(Rates, SfizzNodeTiming,
                         ::testing::Values(TimingCase{{"At44100Block64"}, 44100, 64, 265, 8820},
                                           TimingCase{{"At44100Block100"}, 44100, 100, 265, 8820},
                                           TimingCase{{"At44100Block256"}, 44100, 256, 265, 8820},
                                           TimingCase{{"At48000Block64"}, 48000, 64, 288, 9600},
                                           TimingCase{{"At48000Block100"}, 48000, 100, 288, 9600},
                                           TimingCase{{"At48000Block256"}, 48000, 256, 288, 9600}),
                         test::CaseName());

// Starts each test with note 60 already sounding for one block. At 48000 Hz a fade takes 288
// frames, four and a half of these 64-frame blocks, so a test can act in the middle of one.
class SfizzNodeRequests : public ::testing::Test {
protected:
    void SetUp() override {
        node.prepare(64, 48000.0);
        ASSERT_TRUE(node.load_sfz(bank.first()));
        node.handle_event(on(60), 0);
        process_block(node, 64);
    }
    // Declared before the node and therefore destroyed after it.
    NodeBank bank;
    SfizzNode node;
};

TEST_F(SfizzNodeRequests, FadeOutWhileFadingChangesNothing) {
    node.request_fade_out();
    process_block(node, 64);
    EXPECT_EQ(node.fade_remaining(), 288 - 64);
    node.request_fade_out();
    const std::vector<float> out = process_block(node, 64);
    // A restarted fade would show 288 - 64 = 224 here instead of 160.
    EXPECT_EQ(node.fade_remaining(), 288 - 128);
    // The first frame of the fade's second block is its frame 64, where 224 of 288 steps remain.
    EXPECT_FLOAT_EQ(out[0], kA * (224.0f / 288.0f));
}

TEST_F(SfizzNodeRequests, AllSoundOffWinsOverFadeOut) {
    node.request_fade_out();
    // Both requests are pending when the block starts, so the block has to choose between them.
    node.all_sound_off();
    const std::vector<float> out = process_block(node, 64);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f);
    EXPECT_EQ(node.fade_remaining(), 0);
    EXPECT_EQ(sfizz_get_num_active_voices(node.live_synth()), 0);
    // A second block shows that the fade was discarded and not merely put off.
    process_block(node, 64);
    EXPECT_EQ(node.fade_remaining(), 0); // the fade request went with it
}

TEST_F(SfizzNodeRequests, NoteOnDuringAFadeSilencesFirst) {
    node.request_fade_out();
    process_block(node, 64);
    // The note arrives 10 frames into the fade's second block, with the old note still at about
    // three quarters of its level.
    node.handle_event(on(62), 10);
    const std::vector<float> out = test::left_of(process_block(node, 64));
    for (int j = 0; j < 10; ++j)
        EXPECT_FLOAT_EQ(out[j], kA * (static_cast<float>(224 - j) / 288.0f)) << j;
    // From the new note's first frame the output is exactly kB: the old note is gone and the new
    // one does not inherit the fade's gain.
    for (int j = 10; j < 64; ++j)
        ASSERT_EQ(out[j], kB) << j;
    EXPECT_EQ(node.fade_remaining(), 0);
    EXPECT_EQ(sfizz_get_num_active_voices(node.live_synth()), 1);
}

TEST_F(SfizzNodeRequests, GainScalesAndIgnoresNonFiniteValues) {
    node.set_gain(0.5f);
    node.set_gain(std::numeric_limits<float>::quiet_NaN());
    node.set_gain(std::numeric_limits<float>::infinity());
    EXPECT_EQ(node.gain(), 0.5f);
    EXPECT_EQ(process_block(node, 64)[7], kA * 0.5f);
}

TEST_F(SfizzNodeRequests, EffectParametersAndResetApplyAtTheNextBlock) {
    SendEffectParams p;
    p.enabled = true;
    p.reverb_send = 1.0f;
    p.reverb_level = 1.0f;
    node.set_send_effect_params(p);
    // The setter only leaves the set for the node to collect, so the effects still show the
    // disabled defaults until a block has run.
    EXPECT_FALSE(node.send_effects().params().enabled);
    process_block(node, 64);
    EXPECT_EQ(node.send_effects().params(), p);
    // 6400 frames, longer than any reverb line at 48000 Hz, so the reverb is well filled before
    // the note ends.
    for (int i = 0; i < 100; ++i)
        process_block(node, 64);
    // The note ends at frame 0 of the block, so whatever this block outputs comes from the effects
    // alone.
    node.handle_event(off(60), 0);
    std::vector<float> tail = process_block(node, 64);
    EXPECT_NE(tail[100], 0.0f) << "the reverb should ring on";
    node.request_effects_reset();
    tail = process_block(node, 64);
    EXPECT_EQ(*std::max_element(tail.begin(), tail.end()), 0.0f);
}

// Blocks longer than the sampler library's usual limit render whole.
TEST(SfizzNode, LargeBlocksRenderWhole) {
    NodeBank bank;
    SfizzNode node;
    node.prepare(10000, 48000.0);
    EXPECT_EQ(node.max_frames(), 10000u);
    EXPECT_EQ(synth_of(node.live_synth())->samples_per_block(), 10000);
    ASSERT_TRUE(node.load_sfz(bank.first()));
    node.handle_event(on(60), 0);
    const std::vector<float> out = process_block(node, 10000);
    // Counts both channels of 10000 frames, so every sample must equal kA and no part of the block
    // may be left unrendered.
    EXPECT_EQ(std::count(out.begin(), out.end(), kA), 20000);
}

TEST(SfizzNode, StartsEmptyAndLoads) {
    NodeBank bank;
    SfizzNode node;
    EXPECT_EQ(node.num_inputs, 0);
    EXPECT_EQ(node.num_outputs, 2);
    EXPECT_EQ(node.sleep_kind(), SleepKind::PluginOrSampler);
    EXPECT_FALSE(node.is_loaded());
    // The node is usable before prepare is called, with defaults of 1024 frames and 44100 Hz.
    EXPECT_EQ(node.max_frames(), 1024u);
    EXPECT_EQ(node.fade_length(), 265); // prepared for 44100 Hz
    EXPECT_NE(node.live_synth(), nullptr);
    const std::string path = bank.first();
    ASSERT_TRUE(node.load_sfz(path));
    EXPECT_EQ(node.sfz_path(), path);
    // A failed load does not fall back to the instrument loaded before: the node ends up unloaded
    // with an empty path.
    EXPECT_FALSE(node.load_sfz(bank.dir.file("missing.sfz")));
    EXPECT_FALSE(node.is_loaded());
    EXPECT_EQ(node.sfz_path(), "");
    // A NUL names no file: the part before it must not be loaded in its place.
    EXPECT_FALSE(node.load_sfz(path + std::string(1, '\0') + "x"));
    EXPECT_EQ(synth_of(node.live_synth())->num_regions(), 0u);
}

// --- the preload setting ----------------------------------------------------------------

struct PreloadCase : test::NamedCase {
    const char* text;
    std::uint32_t frames;
    // Tells a rejected text from a missing one, since frames is 0 in both cases.
    bool invalid;
};

class SfizzNodePreload : public ::testing::TestWithParam<PreloadCase> {};

TEST_P(SfizzNodePreload, Parses) {
    const PreloadFramesSetting s = parse_preload_frames(GetParam().text);
    EXPECT_EQ(s.frames, GetParam().frames);
    EXPECT_EQ(s.invalid, GetParam().invalid);
}

// The range includes both ends, 64 and 1048576. A text counts only as a whole, so digits followed
// by a letter or a space are rejected, and a number too large to represent is invalid and does not
// wrap.
INSTANTIATE_TEST_SUITE_P(Values, SfizzNodePreload,
                         ::testing::Values(PreloadCase{{"Unset"}, nullptr, 0, false},
                                           PreloadCase{{"Empty"}, "", 0, false},
                                           PreloadCase{{"Smallest"}, "64", 64, false},
                                           PreloadCase{{"Largest"}, "1048576", 1048576, false},
                                           PreloadCase{{"BelowRange"}, "63", 0, true},
                                           PreloadCase{{"AboveRange"}, "1048577", 0, true},
                                           PreloadCase{{"TrailingLetters"}, "4096abc", 0, true},
                                           PreloadCase{{"TrailingSpace"}, "4096 ", 0, true},
                                           PreloadCase{{"Negative"}, "-4096", 0, true},
                                           PreloadCase{{"NotANumber"}, "lots", 0, true},
                                           PreloadCase{
                                               {"Overflow"}, "99999999999999999999999", 0, true}),
                         test::CaseName());

// --- real-time safety -------------------------------------------------------------------

// Every path of a running node (events, requests, fades, effects, adoption, skipping and
// sleeping) runs without allocating or freeing.
TEST(SfizzNode, SteadyStateAllocatesNothing) {
    NodeBank bank;
    test::NodeInGraph g(256, 48000.0, bank.first(), bank.second());
    ASSERT_TRUE(g.loaded);
    test::GraphHarness& h = g.harness;
    SfizzNode &node = g.node, &replacement = g.replacement;
    SendEffectParams wet;
    wet.enabled = true;
    wet.reverb_send = 0.5f;
    wet.reverb_level = 0.5f;
    wet.chorus_enabled = true;
    wet.chorus_level = 0.5f;
    SendEffectParams dry;
    // One block runs before counting starts, so whatever the first block does is not part of the
    // steady state.
    h.run(256);

    const auto allocations = test::count_realtime_allocations([&] {
        for (int b = 0; b < 320; ++b) {
            if (b < 200) {
                // Notes 60 and 62 take turns, each block starting one and ending the other, at
                // offsets that move through the whole block.
                node.handle_event(on(60 + 2 * (b % 2)), static_cast<std::uint64_t>(b % 256));
                node.handle_event(off(60 + 2 * ((b + 1) % 2)), 17);
                node.handle_event(midi_event(EventType::CC, b % 128, b % 100), 3);
                node.handle_event(midi_event(EventType::PitchBend, b % 128, 64), 40);
                node.handle_event(midi_event(EventType::PolyAftertouch, 60, b % 128), 90);
            }
            if (b % 50 == 10)
                node.request_fade_out();
            if (b % 50 == 30)
                node.all_sound_off();
            if (b == 20)
                node.set_send_effect_params(wet);
            if (b == 60)
                node.request_effects_reset();
            // Done inside the counted section, so exchanging the synths must not free the old one
            // there.
            if (b == 100)
                node.adopt_synth_from(replacement);
            // The last 120 blocks are left without notes or effects. That is 30720 frames, well
            // over the 9600 that count as idle.
            if (b == 200) {
                node.set_send_effect_params(dry);
                node.all_sound_off();
            }
            h.run(256);
        }
    });
    EXPECT_EQ(allocations, 0u);
    // The retired synth stays after the adoption, so the idle node skips rendering but does
    // not sleep; once a reset frees it, the node sleeps.
    EXPECT_GT(node.render_skipped_blocks(), 0u);
    EXPECT_EQ(node.idle_blocks(), 0u);
    // Stands outside both counted sections, because freeing the retired synth would be counted.
    node.reset_playback_state();
    const auto sleeping = test::count_realtime_allocations([&] {
        // 60 blocks are 15360 frames, enough to pass the idle threshold again and then sleep.
        for (int b = 0; b < 60; ++b)
            h.run(256);
    });
    EXPECT_EQ(sleeping, 0u);
    EXPECT_GT(node.idle_blocks(), 0u);
}

} // namespace
} // namespace sorvel
