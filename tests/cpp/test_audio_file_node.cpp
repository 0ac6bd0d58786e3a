#include "engine/dsp/time_stretcher.h"
#include "engine/nodes/audio_file_node.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/clip_rig.h"
#include "tests/cpp/support/signal_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using test::Clip;
using test::random_blocks;

// Mono source whose frame u holds u / 2^16 (exact in float), so a sample names its frame.
std::vector<float> indexed_source(std::size_t frames, int channels) {
    std::vector<float> v(frames * static_cast<std::size_t>(channels));
    for (std::size_t u = 0; u < frames; ++u)
        for (int c = 0; c < channels; ++c)
            v[u * static_cast<std::size_t>(channels) + c] =
                static_cast<float>(u) / 65536.0f * (c == 1 ? -1.0f : 1.0f);
    return v;
}

// A one-sample click at source frame `at`, in channel 0 only.
std::vector<float> click_source(std::size_t frames, int channels, std::size_t at) {
    std::vector<float> v(frames * static_cast<std::size_t>(channels), 0.0f);
    v[at * static_cast<std::size_t>(channels)] = 1.0f;
    return v;
}

// Energy-weighted mean frame of a channel: where a (possibly smeared) click sits.
double energy_centroid(const std::vector<float>& x) {
    double weighted = 0.0, total = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double e = static_cast<double>(x[i]) * x[i];
        weighted += e * static_cast<double>(i);
        total += e;
    }
    return total > 0.0 ? weighted / total : -1.0;
}

// ---------------------------------------------------------------------------------------------
// Plain playback: frame t of the clip reads source frame trunc(file_rate / rate x (t - s0) +
// file_rate x offset), dropping or repeating frames; mono feeds both channels.

struct PlainCase : test::NamedCase {
    double rate;
    std::int32_t file_rate;
    int channels;
    double start_beat, duration_beats, offset_sec;
    std::size_t source_frames;
    std::vector<int> blocks;
};

class AudioFileNodePlain : public ::testing::TestWithParam<PlainCase> {};

TEST_P(AudioFileNodePlain, ReadsTheSourceAtItsOwnSpeed) {
    const PlainCase& c = GetParam();
    Clip clip(c.rate);
    clip.load(indexed_source(c.source_frames, c.channels), c.channels, c.file_rate);
    clip.node.set_clip_info(c.start_beat, c.duration_beats, c.offset_sec, 1.0f);
    clip.transport.play();
    const std::size_t frames = static_cast<std::size_t>(c.rate * 6.0);
    const std::vector<float> out = clip.render(frames, c.blocks);

    const double s0 = clip.tempo.beats_to_seconds(c.start_beat) * c.rate;
    const double s1 = clip.tempo.beats_to_seconds(c.start_beat + c.duration_beats) * c.rate;
    std::size_t played = 0, repeats = 0, drops = 0;
    std::int64_t previous = -1;
    for (std::size_t t = 0; t < frames; ++t) {
        const auto at = static_cast<double>(t);
        const auto u = static_cast<std::int64_t>(c.file_rate / c.rate * (at - s0) +
                                                 c.file_rate * c.offset_sec);
        const bool inside =
            at >= s0 && at < s1 && u >= 0 && u < static_cast<std::int64_t>(c.source_frames);
        const float left = inside ? static_cast<float>(u) / 65536.0f : 0.0f;
        const float right = c.channels == 1 ? left : -left;
        ASSERT_EQ(out[2 * t], left) << "frame " << t;
        ASSERT_EQ(out[2 * t + 1], right) << "frame " << t;
        if (!inside)
            continue;
        ++played;
        repeats += u == previous;
        drops += previous >= 0 && u > previous + 1;
        previous = u;
    }
    EXPECT_GT(played, 0u);
    // A faster file drops frames, a slower one repeats them, an equal one does neither.
    EXPECT_EQ(drops > 0, c.file_rate > c.rate);
    EXPECT_EQ(repeats > 0, c.file_rate < c.rate);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioFileNodePlain,
    ::testing::Values(
        PlainCase{{"Mono48kOn44k1"}, 44100.0, 48000, 1, 1.0, 4.0, 0.0, 200000, {256}},
        PlainCase{{"Stereo44k1On48kOffsetOddBlocks"},
                  48000.0,
                  44100,
                  2,
                  1.37,
                  3.0,
                  0.5,
                  200000,
                  {61, 256, 7}},
        PlainCase{{"SourceEndsInsideTheClip"}, 48000.0, 48000, 1, 0.5, 8.0, 0.0, 30000, {128}},
        PlainCase{{"NegativeOffsetStartsLate"}, 44100.0, 44100, 2, 0.0, 2.0, -0.25, 200000, {100}}),
    test::CaseName{});

// ---------------------------------------------------------------------------------------------
// Fades: at 120 bpm a beat is half a second; a DC source of 1 shows the gain itself.

struct FadeCase : test::NamedCase {
    double fade_in, fade_out;
    std::int32_t in_type, out_type;
    double beat_in_clip; // where the gain is read
    float gain;
};

class AudioFileNodeFade : public ::testing::TestWithParam<FadeCase> {};

TEST_P(AudioFileNodeFade, GivesTheCurveValueAtKnownSamples) {
    const FadeCase& c = GetParam();
    constexpr double kRate = 48000.0;
    Clip clip(kRate);
    clip.load(std::vector<float>(10 * 48000, 1.0f), 1, 48000);
    clip.node.set_clip_info(1.0, 4.0, 0.0, 0.5f);
    clip.node.set_fade_params(c.fade_in, c.fade_out, c.in_type, c.out_type);
    clip.transport.play();
    const std::vector<float> out = clip.render(static_cast<std::size_t>(3.0 * kRate), {100});
    const auto at = static_cast<std::size_t>((1.0 + c.beat_in_clip) * 0.5 * kRate);
    EXPECT_NEAR(out[2 * at], 0.5f * c.gain, 1e-6f);
    EXPECT_EQ(out[2 * at + 1], out[2 * at]);
    EXPECT_NEAR(clip.node.fade_gain(c.beat_in_clip), c.gain, 1e-6f);
}

const float kSinQuarter = static_cast<float>(std::sin(std::numbers::pi / 4.0));

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioFileNodeFade,
    ::testing::Values(
        // 12000 samples after the clip start, half-way through a one-beat fade-in.
        FadeCase{{"LinearFadeInHalfway"}, 1.0, 0.0, 0, 0, 0.5, 0.5f},
        FadeCase{{"SineFadeInHalfway"}, 1.0, 0.0, 1, 0, 0.5, kSinQuarter},
        FadeCase{{"TypeTwoIsTheSineToo"}, 1.0, 0.0, 2, 0, 0.5, kSinQuarter},
        FadeCase{{"UnknownTypeIsLinear"}, 1.0, 0.0, 7, 0, 0.25, 0.25f},
        FadeCase{{"ClipStartIsSilentUnderAFadeIn"}, 1.0, 0.0, 0, 0, 0.0, 0.0f},
        FadeCase{{"LinearFadeOutHalfway"}, 0.0, 2.0, 0, 0, 3.0, 0.5f},
        FadeCase{{"SineFadeOutQuarterLeft"}, 0.0, 2.0, 0, 1, 3.5, 0.38268343f},
        FadeCase{{"OverlappingFadesMultiply"}, 4.0, 4.0, 0, 0, 1.0, 0.25f * 0.75f},
        FadeCase{{"OutsideTheFadesIsFull"}, 1.0, 1.0, 1, 1, 2.0, 1.0f}),
    test::CaseName{});

TEST(AudioFileNodeFade, StoresUnknownShapesAsLinearAndIgnoresNonFiniteLengths) {
    Clip clip(48000.0);
    clip.node.set_fade_params(1.5, 0.5, 2, 7);
    EXPECT_EQ(clip.node.fade_in_type(), 2);
    EXPECT_EQ(clip.node.fade_out_type(), 0);
    clip.node.set_fade_params(NAN, INFINITY, 1, -1);
    EXPECT_EQ(clip.node.fade_in_beats(), 1.5);
    EXPECT_EQ(clip.node.fade_out_beats(), 0.5);
    EXPECT_EQ(clip.node.fade_in_type(), 1);
    EXPECT_EQ(clip.node.fade_out_type(), 0);
    clip.node.set_clip_info(2.0, 8.0, 0.25, 0.5f);
    clip.node.set_clip_info(NAN, -INFINITY, NAN, NAN);
    EXPECT_EQ(clip.node.start_beat(), 2.0);
    EXPECT_EQ(clip.node.duration_beats(), 8.0);
    EXPECT_EQ(clip.node.source_offset_sec(), 0.25);
    EXPECT_EQ(clip.node.gain(), 0.5f);
}

// ---------------------------------------------------------------------------------------------
// Audibility and the conditions under which nothing is played.

TEST(AudioFileNodeAudibility, RampsOverExactly64FramesAndStaysThere) {
    Clip clip(48000.0);
    clip.load(std::vector<float>(48000, 1.0f), 1, 48000);
    clip.transport.play();
    clip.node._begin_audibility_transition_for_test(false);
    EXPECT_FALSE(clip.node.audible()); // the target changes at once
    std::vector<float> out = clip.render(300, {50});
    for (int f = 0; f < 63; ++f)
        EXPECT_NEAR(out[2 * f], 1.0f - static_cast<float>(f + 1) / 64.0f, 1e-6f) << f;
    for (std::size_t f = 63; f < 300; ++f)
        ASSERT_EQ(out[2 * f], 0.0f) << f;
    EXPECT_EQ(clip.node.audibility_gain(), 0.0f);

    clip.node._begin_audibility_transition_for_test(true);
    EXPECT_TRUE(clip.node.audible());
    out = clip.render(100, {30});
    EXPECT_NEAR(out[0], 1.0f / 64.0f, 1e-6f);
    EXPECT_EQ(out[2 * 63], 1.0f);
    EXPECT_EQ(out[2 * 99 + 1], 1.0f);
}

enum class Silence { Stopped, Inaudible, NoSource, ZeroChannels };

struct SilentCase : test::NamedCase {
    Silence setup;
};

class AudioFileNodeSilent : public ::testing::TestWithParam<SilentCase> {};

// A node with nothing to play leaves the block exactly as it was.
TEST_P(AudioFileNodeSilent, LeavesTheBlockUntouched) {
    const Silence setup = GetParam().setup;
    Clip clip(48000.0);
    if (setup != Silence::NoSource)
        clip.load(std::vector<float>(48000, 1.0f), setup == Silence::ZeroChannels ? 0 : 1, 48000);
    if (setup != Silence::Stopped)
        clip.transport.play();
    if (setup == Silence::Inaudible)
        clip.node.set_audible(false);
    std::vector<float> out(512, 0.25f);
    AudioBlock block{out.data(), 256, 2};
    clip.node.process(block, 256);
    EXPECT_EQ(out, std::vector<float>(512, 0.25f));
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioFileNodeSilent,
                         ::testing::Values(SilentCase{{"TransportStopped"}, Silence::Stopped},
                                           SilentCase{{"Inaudible"}, Silence::Inaudible},
                                           SilentCase{{"NoSource"}, Silence::NoSource},
                                           SilentCase{{"ZeroChannels"}, Silence::ZeroChannels}),
                         test::CaseName{});

// ---------------------------------------------------------------------------------------------
// Staging: only the staged state changes until the swap.

struct StageCase : test::NamedCase {
    std::vector<WarpAnchor> anchors;
    bool loaded;
    bool result;
    std::size_t staged_anchors; // seen after the swap
};

class AudioFileNodeStage : public ::testing::TestWithParam<StageCase> {};

TEST_P(AudioFileNodeStage, LeavesTheActiveWarpUntilTheSwap) {
    const StageCase& c = GetParam();
    Clip clip(48000.0);
    clip.load(std::vector<float>(96000, 0.0f), 2, 48000);
    ASSERT_TRUE(clip.warp({{0, 0}, {2, 0.5}, {4, 2}}, false, 3.0));
    if (!c.loaded)
        clip.node.set_source_buffer(nullptr, 2, 48000);
    EXPECT_EQ(clip.node.set_clip_warp(c.anchors, true, 0.0), c.result);
    EXPECT_EQ(clip.node.warp_anchor_count(), 3u);
    EXPECT_FALSE(clip.node.warp_preserve_pitch());
    EXPECT_EQ(clip.node.warp_pitch_semitones(), 3.0);
    clip.node.swap_staged_warp();
    EXPECT_EQ(clip.node.warp_anchor_count(), c.staged_anchors);
    EXPECT_EQ(clip.node.has_warp(), c.staged_anchors >= 2);
    // A failed or emptied staging keeps the active mode; a good one installs its own.
    EXPECT_EQ(clip.node.warp_preserve_pitch(), c.result && c.staged_anchors >= 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioFileNodeStage,
    ::testing::Values(StageCase{{"OneAnchorFails"}, {{1, 1}}, true, false, 0},
                      StageCase{{"FlatSourceFails"}, {{0, 1}, {2, 1}}, true, false, 0},
                      StageCase{{"NoAnchorsTurnWarpOff"}, {}, true, true, 0},
                      StageCase{{"NoSourceFails"}, {{0, 0}, {4, 2}}, false, false, 0},
                      StageCase{{"TwoAnchorsStage"}, {{0, 0}, {4, 2}}, true, true, 2}),
    test::CaseName{});

TEST(AudioFileNodeStage, ReusesTheRetiredStateAndKeepsTheModeOnANonFinitePitch) {
    Clip clip(48000.0);
    clip.load(std::vector<float>(96000, 0.0f), 1, 48000);
    ASSERT_TRUE(clip.warp({{0, 0}, {4, 2}}, true, 2.0));
    const TimeStretcher* first = clip.node.active_warp().stretcher.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(clip.node.active_warp().stretch_channels, 1);
    ASSERT_TRUE(clip.warp({{0, 0}, {4, 1}}, true, NAN)); // fills the other slot
    ASSERT_TRUE(clip.warp({{0, 0}, {4, 3}}, true, -1.0));
    EXPECT_EQ(clip.node.active_warp().stretcher.get(), first);
    EXPECT_EQ(clip.node.warp_pitch_semitones(), -1.0);
    ASSERT_TRUE(clip.warp({{0, 0}, {4, 3}}, true, NAN));
    EXPECT_EQ(clip.node.warp_pitch_semitones(), -1.0);
}

// ---------------------------------------------------------------------------------------------
// Priming: a stretched clip restarts its stream only where the timeline jumps.

enum class Jump { None, Seek, LoopWrap };

struct PrimeCase : test::NamedCase {
    std::vector<int> blocks;
    Jump jump;
    std::uint64_t primes;
};

class AudioFileNodePrime : public ::testing::TestWithParam<PrimeCase> {};

TEST_P(AudioFileNodePrime, RestartsOnceAtAJumpAndNeverWhilePlayingOn) {
    const PrimeCase& c = GetParam();
    Clip clip(44100.0);
    clip.load(test::sine(10 * 48000, 1, 441.0 / 48000.0), 1, 48000);
    clip.node.set_clip_info(1.0, 16.0, 0.0, 1.0f);
    if (c.jump == Jump::LoopWrap)
        clip.transport.set_loop(2.0, 4.0, LoopState::Enabled);
    ASSERT_TRUE(clip.warp({{0, 0}, {16, 6}}, true));
    EXPECT_EQ(clip.node.active_warp().prime_count, 1u); // primed on the control thread
    clip.transport.play();
    // Four beats at 120 bpm: the loop wraps once, at frame 88200; the restart there ends
    // within the 8000 frames after it.
    clip.render(4 * 22050 + 8000, c.blocks);
    if (c.jump == Jump::Seek) {
        clip.transport.seek_to_beat(9.3);
        clip.render(20000, c.blocks);
    }
    EXPECT_EQ(clip.node.active_warp().prime_count, c.primes);
    EXPECT_TRUE(clip.node.active_warp().primed);
    EXPECT_EQ(clip.node.active_warp().expected_position, clip.transport.position_samples());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioFileNodePrime,
    ::testing::Values(PrimeCase{{"ContinuousBlocks"}, {256}, Jump::None, 1},
                      PrimeCase{{"ContinuousRandomSubBlocks"}, random_blocks(), Jump::None, 1},
                      PrimeCase{{"SeekIntoTheClip"}, {256}, Jump::Seek, 2},
                      PrimeCase{{"SeekWithRandomSubBlocks"}, random_blocks(), Jump::Seek, 2},
                      PrimeCase{{"LoopWrap"}, {128}, Jump::LoopWrap, 2}),
    test::CaseName{});

struct PrimeWarpCase : test::NamedCase {
    std::int64_t position;
    bool preserve_pitch;
    bool primed;
    std::int64_t expected_position; // where the staged state waits for its first block
};

class AudioFileNodePrimeWarp : public ::testing::TestWithParam<PrimeWarpCase> {};

// The clip covers timeline samples [24000, 120000) at 48 kHz (beats 1 to 5 at 120 bpm).
TEST_P(AudioFileNodePrimeWarp, PrimesTheStagedStateAtTheFirstPlayedSample) {
    const PrimeWarpCase& c = GetParam();
    Clip clip(48000.0);
    clip.load(std::vector<float>(96000, 0.0f), 1, 48000);
    clip.node.set_clip_info(1.0, 4.0, 0.0, 1.0f);
    ASSERT_TRUE(
        clip.node.set_clip_warp(std::vector<WarpAnchor>{{0, 0}, {4, 1}}, c.preserve_pitch, 0.0));
    EXPECT_EQ(clip.node.prime_warp(c.position, 48000.0), c.primed);
    EXPECT_EQ(clip.node.prime_warp(c.position, 0.0), false);
    EXPECT_EQ(clip.node.prime_warp(c.position, 48000.0), c.primed); // repeatable
    EXPECT_FALSE(clip.node.active_warp().primed);
    clip.node.swap_staged_warp();
    EXPECT_EQ(clip.node.active_warp().primed, c.primed);
    if (c.primed) {
        EXPECT_EQ(clip.node.active_warp().expected_position, c.expected_position);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioFileNodePrimeWarp,
    ::testing::Values(PrimeWarpCase{{"BeforeTheClipWaitsAtItsStart"}, 0, true, true, 24000},
                      PrimeWarpCase{{"InsideTheClip"}, 50000, true, true, 50000},
                      PrimeWarpCase{{"LastSample"}, 119999, true, true, 119999},
                      PrimeWarpCase{{"AtTheClipEnd"}, 120000, true, false, 0},
                      PrimeWarpCase{{"VarispeedHasNothingToPrime"}, 50000, false, false, 0}),
    test::CaseName{});

// ---------------------------------------------------------------------------------------------
// Alignment: a click at source second 0.5 lands where the warp map puts it on the timeline.

struct ClickCase : test::NamedCase {
    bool preserve_pitch;
    double rate;
    double ratio; // source seconds per timeline second
    int channels;
    double tolerance; // frames; the stretcher smears a click over its window when it stretches
    double enter_before = 0.0; // > 0: playback jumps in this many seconds before the click
};

class AudioFileNodeClick : public ::testing::TestWithParam<ClickCase> {};

TEST_P(AudioFileNodeClick, LandsAtTheWarpedTimelineSample) {
    const ClickCase& c = GetParam();
    Clip clip(c.rate);
    clip.load(click_source(4 * 48000, c.channels, 24000), c.channels, 48000);
    // The clip starts at beat 1 (0.5 s); each clip beat spans 0.5 s x ratio of the source, so
    // the click at source second 0.5 lies 0.5 s / ratio into the clip.
    clip.node.set_clip_info(1.0, 16.0, 0.0, 1.0f);
    ASSERT_TRUE(clip.warp({{0, 0}, {8, 4.0 * c.ratio}}, c.preserve_pitch));
    const double click_sec = 0.5 + 0.5 / c.ratio;
    // A jump restarts the stream, which plays from the end of its warm-up lead with the click
    // inside the pre-roll: enter_before counts from there.
    double enter_sec = 0.0;
    if (c.enter_before > 0.0) {
        const ClipTimeline timeline{&clip.tempo, c.rate, 1.0};
        const auto plays_at = static_cast<std::int64_t>((click_sec - c.enter_before) * c.rate);
        const std::int64_t lead = clip.node.active_warp().warm_up_lead(timeline, plays_at);
        enter_sec = (static_cast<double>(plays_at - lead)) / c.rate;
    }
    clip.transport.seek_to_beat(enter_sec * 2.0);
    clip.transport.play();
    const std::vector<float> played =
        clip.render(static_cast<std::size_t>((2.0 - enter_sec) * c.rate), {97});
    std::vector<float> out(2 * static_cast<std::size_t>(enter_sec * c.rate), 0.0f);
    out.insert(out.end(), played.begin(), played.end());
    const double expected = click_sec * c.rate;
    const std::vector<float> left = test::channel_of(out, 2, 0);
    EXPECT_NEAR(energy_centroid(left), expected, c.tolerance);
    EXPECT_GT(test::rms(left), 1e-4);
    const std::vector<float> right = test::channel_of(out, 2, 1);
    if (c.channels == 1)
        EXPECT_EQ(left, right);
    else // the click is in the left channel only
        EXPECT_LT(test::rms(right), test::rms(left) * 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioFileNodeClick,
    ::testing::Values(ClickCase{{"StretchUnity48k"}, true, 48000.0, 1.0, 1, 1.0},
                      ClickCase{{"StretchUnityResampledTo44k1"}, true, 44100.0, 1.0, 1, 1.0},
                      ClickCase{{"StretchStereoSlower"}, true, 48000.0, 0.75, 2, 200.0},
                      ClickCase{{"StretchHalfSpeed44k1"}, true, 44100.0, 0.5, 1, 200.0},
                      ClickCase{{"StretchDoubleSpeed"}, true, 48000.0, 2.0, 1, 200.0},
                      ClickCase{{"StretchEnteredJustBefore"}, true, 44100.0, 1.0, 2, 1.0, 0.01},
                      ClickCase{{"StretchSlowerEnteredBefore"}, true, 48000.0, 0.8, 1, 200.0, 0.03},
                      ClickCase{{"VarispeedUnity44k1"}, false, 44100.0, 1.0, 1, 1.0},
                      ClickCase{{"VarispeedHalfSpeed"}, false, 48000.0, 0.5, 2, 1.0},
                      ClickCase{{"VarispeedFaster44k1"}, false, 44100.0, 1.5, 1, 1.0}),
    test::CaseName{});

// ---------------------------------------------------------------------------------------------
// Steady state under the allocation trap, every playback mode, a jump included.

enum class Playback { Plain, Stretched, Varispeed };

struct RealtimeCase : test::NamedCase {
    Playback mode;
    double semitones;
    Jump jump; // a seek inside the trapped run re-primes a stretched clip
};

class AudioFileNodeRealtime : public ::testing::TestWithParam<RealtimeCase> {};

TEST_P(AudioFileNodeRealtime, PlaysWithoutAllocating) {
    const RealtimeCase& c = GetParam();
    Clip clip(44100.0);
    clip.load(test::sine(6 * 48000, 2, 441.0 / 48000.0), 2, 48000);
    clip.node.set_clip_info(0.5, 10.0, 0.1, 0.8f);
    clip.node.set_fade_params(0.5, 0.5, 1, 0);
    if (c.mode != Playback::Plain) {
        const bool stretched = c.mode == Playback::Stretched;
        ASSERT_TRUE(clip.warp({{0, 0}, {3, 1.0}, {10, 4.5}}, stretched, c.semitones));
        // The staged slot holds a configured state too, so the swaps below move real buffers.
        ASSERT_TRUE(clip.node.set_clip_warp(std::vector<WarpAnchor>{{0, 0}, {10, 5}}, stretched,
                                            c.semitones));
    }
    clip.transport.play();
    std::vector<float> out(2 * 4096);
    const std::vector<int> mixed{256, 77}, whole{256};
    const std::uint64_t allocations = test::count_realtime_allocations([&] {
        for (int i = 0; i < 12; ++i)
            clip.render_into(out, mixed);
        if (c.jump == Jump::Seek) {
            clip.transport.seek_to_beat(6.0);
            clip.render_into(out, whole);
        }
        clip.node.swap_staged_warp();
        clip.node.swap_staged_warp();
        clip.render_into(out, whole);
        clip.node._begin_audibility_transition_for_test(false);
        clip.render_into(out, whole);
    });
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(out[2 * 4095], 0.0f); // the audibility ramp ran to 0
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioFileNodeRealtime,
    ::testing::Values(RealtimeCase{{"Plain"}, Playback::Plain, 0.0, Jump::Seek},
                      RealtimeCase{{"Stretched"}, Playback::Stretched, 0.0, Jump::Seek},
                      RealtimeCase{{"StretchedTransposed"}, Playback::Stretched, 4.0, Jump::None},
                      // A seek re-primes the transposed stretcher on the audio thread.
                      RealtimeCase{
                          {"StretchedTransposedSeek"}, Playback::Stretched, 3.0, Jump::Seek},
                      RealtimeCase{{"Varispeed"}, Playback::Varispeed, 0.0, Jump::Seek}),
    test::CaseName{});

// ---------------------------------------------------------------------------------------------
// A control thread stages and primes warp states and changes clip settings while the audio
// thread plays the active state; catches any field that both threads touch (under TSan).

TEST(AudioFileNodeConcurrency, StagingNeverTouchesWhatTheAudioThreadPlays) {
    Clip clip(48000.0);
    clip.load(test::sine(4 * 48000, 1, 0.01), 1, 48000);
    clip.node.set_clip_info(0.0, 64.0, 0.0, 1.0f);
    // The loop keeps the audio thread inside the clip however far it runs ahead.
    clip.transport.set_loop(0.0, 4.0, LoopState::Enabled);
    clip.transport.play();
    constexpr int kPublications = 12;
    // Stands in for the engine's publication: the control thread stores true (release) after
    // staging, pairing with the audio thread's acquire load before it swaps; the audio thread
    // stores false (release) after swapping, pairing with the control thread's acquire load
    // before it stages again.
    std::atomic<bool> pending{false};
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> position{0};

    std::thread audio([&] {
        std::vector<float> out(2 * 128);
        const std::vector<int> blocks{128};
        while (!done.load(std::memory_order_acquire)) { // pairs with the final store below
            if (pending.load(std::memory_order_acquire)) {
                clip.node.swap_staged_warp();
                pending.store(false, std::memory_order_release);
            }
            clip.render_into(out, blocks);
            position.store(clip.transport.position_samples(), std::memory_order_relaxed);
        }
    });

    for (int i = 0; i < kPublications; ++i) {
        while (pending.load(std::memory_order_acquire))
            std::this_thread::yield();
        const std::vector<WarpAnchor> anchors{{0, 0}, {8, 2.0 + 0.25 * (i % 4)}};
        ASSERT_TRUE(clip.node.set_clip_warp(anchors, i % 3 != 1, (i % 2) ? 2.0 : 0.0));
        clip.node.prime_warp(position.load(std::memory_order_relaxed) + 128, 48000.0);
        clip.node.set_clip_info(0.0, 64.0, 0.0, 0.5f + 0.01f * static_cast<float>(i));
        clip.node.set_fade_params(0.25 * i, 0.0, i % 3, 0);
        pending.store(true, std::memory_order_release);
    }
    while (pending.load(std::memory_order_acquire))
        std::this_thread::yield();
    done.store(true, std::memory_order_release);
    audio.join();
    EXPECT_TRUE(clip.node.has_warp());
    // The audio thread plays a block after every swap; the last state, stretched, is primed
    // once a restart begun there has had its lead (no loop wrap restarting it again).
    clip.transport.set_loop(0.0, 4.0, LoopState::Disabled);
    clip.render(24000, {128});
    EXPECT_TRUE(clip.node.active_warp().primed);
    EXPECT_EQ(clip.node.fade_in_beats(), 0.25 * (kPublications - 1));
}

} // namespace
} // namespace sorvel
