// A stretcher restart after a jump is spread over the blocks of its lead: each block feeds
// an even share of the pre-roll, the clip is silent until the lead ends, and from there it
// plays what a restart made there in one go plays.
#include "engine/dsp/sinc_resampler.h"
#include "engine/dsp/time_stretcher.h"
#include "engine/nodes/audio_file_node.h"
#include "engine/nodes/clip_warp_state.h"
#include "engine/timeline/tempo_map.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/clip_rig.h"
#include "tests/cpp/support/signal_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace sorvel {
namespace {

using test::Clip;
using test::random_blocks;

// Catches a restart done in one block (several block budgets of work on the audio thread), and
// a spread one that plays anything but the restart's stream.

struct SpreadCase : test::NamedCase {
    double rate;
    double speed; // source seconds per timeline second
    double semitones;
    int channels;
    std::vector<int> blocks;
    double enter_beat; // where the transport jumps to; the clip spans beats 1 to 17
};

class AudioFileNodeSpreadRestart : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(AudioFileNodeSpreadRestart, FeedsEvenSharesAndThenPlaysAsARestartInOneGo) {
    const SpreadCase& c = GetParam();
    const std::vector<WarpAnchor> anchors{{0, 0}, {16, 8.0 * c.speed}};
    const std::vector<float> source = test::sine(30 * 48000, c.channels, 441.0 / 48000.0);
    const auto make = [&](Clip& clip) {
        clip.load(source, c.channels, 48000);
        clip.node.set_clip_info(1.0, 16.0, 0.0, 1.0f);
        clip.transport.play();
    };
    Clip clip(c.rate);
    make(clip);
    ASSERT_TRUE(clip.warp(anchors, true, c.semitones));
    clip.render(30000, {256}); // plays on from the control thread's priming, into the clip
    const std::uint64_t primes = clip.node.active_warp().prime_count;
    clip.transport.seek_to_beat(c.enter_beat);
    const std::int64_t entry = clip.transport.position_samples();

    // Play block by block until well past the end of the restart's lead.
    std::vector<float> out;
    std::int64_t target = -1, preroll = 0, fed_most = 0, share_most = 0, fed_total = 0;
    for (std::size_t b = 0;
         target < 0 || static_cast<std::int64_t>(out.size() / 2) < target - entry + 8192; ++b) {
        ASSERT_LT(b, 100000u) << "the restart never ends";
        const auto n = static_cast<std::size_t>(c.blocks[b % c.blocks.size()]);
        const std::uint64_t fed = clip.node.active_warp().preroll_frames_fed;
        std::vector<float> block(2 * n, 0.0f);
        clip.render_into(block, {static_cast<int>(n)});
        out.insert(out.end(), block.begin(), block.end());
        const ClipWarpState& w = clip.node.active_warp();
        if (target < 0) {
            ASSERT_TRUE(w.warming || w.primed);
            target = w.warm_target;
            preroll = w.preroll_frames;
        }
        const auto fed_now = static_cast<std::int64_t>(w.preroll_frames_fed - fed);
        // An even share of the pre-roll over the lead, rounded up to whole pieces.
        const auto share = static_cast<std::int64_t>(std::ceil(
                               static_cast<double>(preroll * static_cast<std::int64_t>(n)) /
                               static_cast<double>(target - entry))) +
                           256;
        fed_total += fed_now;
        fed_most = std::max(fed_most, fed_now);
        share_most = std::max(share_most, share);
        EXPECT_LE(fed_now, share) << "block " << b;
    }
    std::printf(
        "pre-roll %lld frames over a lead of %lld; at most %lld in one block (share %lld)\n",
        static_cast<long long>(preroll), static_cast<long long>(target - entry),
        static_cast<long long>(fed_most), static_cast<long long>(share_most));
    EXPECT_EQ(clip.node.active_warp().prime_count, primes + 1);
    EXPECT_EQ(fed_total, preroll); // the whole pre-roll, nothing skipped
    EXPECT_GT(target - entry, 0);
    EXPECT_LE(target - entry, static_cast<std::int64_t>(0.25 * c.rate)); // a short silence
    const auto lead = static_cast<std::size_t>(target - entry);
    for (std::size_t i = 0; i < 2 * lead; ++i)
        ASSERT_EQ(out[i], 0.0f) << "frame " << i / 2;

    // The reference restarts in one go at the target, as the control thread primes. The
    // library's reset keeps some history of the ratios it ran at, so a fresh stretcher is a
    // bit-exact reference only at ratio 1; ClipWarpSpreadRestart compares equal histories.
    if (c.speed != 1.0 || c.semitones != 0.0)
        return;
    Clip reference(c.rate);
    make(reference);
    reference.transport.advance(static_cast<std::uint64_t>(target));
    ASSERT_EQ(reference.transport.position_samples(), target);
    ASSERT_TRUE(reference.warp(anchors, true, c.semitones));
    const std::vector<float> expected = reference.render(8192, {256});
    const std::vector<float> played(out.begin() + static_cast<std::ptrdiff_t>(2 * lead),
                                    out.begin() + static_cast<std::ptrdiff_t>(2 * lead + 16384));
    EXPECT_GT(test::rms(expected), 0.05);
    EXPECT_EQ(played, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioFileNodeSpreadRestart,
    ::testing::Values(
        SpreadCase{{"Unity48k"}, 48000.0, 1.0, 0.0, 2, {256}, 9.0},
        SpreadCase{{"SlowerTransposedSmallBlocks44k1"}, 44100.0, 0.5, 3.0, 1, {64}, 6.5},
        SpreadCase{
            {"FasterDownOctaveRandomSubBlocks"}, 48000.0, 4.0, -12.0, 2, random_blocks(), 4.25},
        SpreadCase{{"SixteenTimesFaster"}, 48000.0, 16.0, 3.0, 2, {256}, 3.0},
        SpreadCase{{"SixteenTimesSlower"}, 48000.0, 1.0 / 16.0, 0.0, 1, {128}, 8.0},
        // A jump to just before the clip: the restart still spreads, into the clip.
        SpreadCase{{"JustBeforeTheClip"}, 48000.0, 1.0, 0.0, 2, {256}, 0.98}),
    test::CaseName{});

// Playing on into a clip, the restart for its first sample is spread over the blocks before
// it, so the clip starts exactly on time however its stream was left.
TEST(AudioFileNodeSpreadRestart, WarmsUpAheadOfTheClipStart) {
    Clip clip(48000.0);
    clip.load(test::sine(10 * 48000, 2, 441.0 / 48000.0), 2, 48000);
    clip.node.set_clip_info(4.0, 8.0, 0.0, 1.0f); // timeline samples 96000 to 192000
    ASSERT_TRUE(clip.warp({{0, 0}, {8, 4}}, true, 0.0));
    clip.transport.play();
    clip.transport.seek_to_beat(6.0);
    clip.render(20000, {256}); // the stream now expects the block after sample 164000
    clip.transport.seek_to_beat(0.0);
    const std::uint64_t primes = clip.node.active_warp().prime_count;
    std::int64_t fed_most = 0;
    std::vector<float> out;
    while (clip.transport.position_samples() < 96000 + 4096) {
        const std::uint64_t fed = clip.node.active_warp().preroll_frames_fed;
        std::vector<float> block(2 * 256, 0.0f);
        clip.render_into(block, {256});
        out.insert(out.end(), block.begin(), block.end());
        fed_most = std::max(
            fed_most, static_cast<std::int64_t>(clip.node.active_warp().preroll_frames_fed - fed));
    }
    EXPECT_EQ(clip.node.active_warp().prime_count, primes + 1);
    EXPECT_LT(fed_most, 1024); // the pre-roll is 5120 frames
    Clip reference(48000.0);
    reference.load(test::sine(10 * 48000, 2, 441.0 / 48000.0), 2, 48000);
    reference.node.set_clip_info(4.0, 8.0, 0.0, 1.0f);
    ASSERT_TRUE(reference.warp({{0, 0}, {8, 4}}, true, 0.0)); // primed at the clip start
    reference.transport.play();
    const std::vector<float> expected = reference.render(96000 + 4096, {256});
    EXPECT_EQ(out, expected);
    EXPECT_GT(test::rms(out, 2 * 96000), 0.05);
}

// The same restart spread over blocks and made in one go, on two states with the same history:
// the chunks that follow are bit-identical, for any block partition.
struct StateSpreadCase : test::NamedCase {
    double speed;
    double semitones;
    std::vector<int> blocks;
};

class ClipWarpSpreadRestart : public ::testing::TestWithParam<StateSpreadCase> {};

TEST_P(ClipWarpSpreadRestart, GivesTheStreamOfARestartInOneGo) {
    const StateSpreadCase& c = GetParam();
    const std::vector<float> samples = test::sine(20 * 44100, 2, 441.0 / 44100.0);
    const ClipSource source{samples.data(), 20 * 44100, 2, 44100.0};
    TempoMap tempo(120.0);
    const ClipTimeline timeline{&tempo, 48000.0, 0.0};
    const auto make = [&](ClipWarpState& w) {
        ASSERT_TRUE(w.warp_map.set_anchors(std::vector<WarpAnchor>{{0, 0}, {32, 16 * c.speed}}));
        w.sinc_table = std::make_unique<SincTable>(build_sinc_table());
        w.stretch_channels = 2;
        w.prepare_stretcher(2, 48000.0, c.semitones);
        // The same history on both: a restart and some chunks elsewhere.
        ASSERT_TRUE(w.prime(source, timeline, 30000));
        for (int i = 0; i < 12; ++i)
            w.make_chunk(source, timeline);
    };
    ClipWarpState spread, one_go;
    make(spread);
    make(one_go);
    const std::int64_t entry = 40000, clip_end = 48000 * 16;
    // Blocks from the entry until one plays from the stream.
    std::int64_t p = entry, played_from = clip_end;
    for (std::size_t b = 0; played_from >= p; ++b) {
        ASSERT_LT(b, 100000u);
        const auto n = c.blocks[b % c.blocks.size()];
        played_from = spread.warm_for_block(source, timeline, p, n, 0, clip_end);
        p += n;
    }
    ASSERT_TRUE(spread.primed);
    EXPECT_EQ(played_from, spread.warm_target);
    EXPECT_GT(played_from, entry);
    ASSERT_TRUE(one_go.prime(source, timeline, played_from));
    EXPECT_EQ(spread.preroll_frames, one_go.preroll_frames);
    EXPECT_EQ(spread.source_read_position, one_go.source_read_position);
    for (int i = 0; i < 24; ++i) {
        spread.make_chunk(source, timeline);
        one_go.make_chunk(source, timeline);
        ASSERT_EQ(spread.output, one_go.output) << "chunk " << i;
    }
    EXPECT_GT(test::rms(spread.output), 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClipWarpSpreadRestart,
    ::testing::Values(StateSpreadCase{{"Unity"}, 1.0, 0.0, {256}},
                      StateSpreadCase{{"SlowerTransposed"}, 0.5, 3.0, {64}},
                      StateSpreadCase{{"FasterDownOctave"}, 4.0, -12.0, random_blocks()},
                      StateSpreadCase{{"SixteenTimesFaster"}, 16.0, 3.0, {512, 33}},
                      StateSpreadCase{{"SixteenTimesSlower"}, 1.0 / 16.0, 0.0, {128}}),
    test::CaseName{});

} // namespace
} // namespace sorvel
