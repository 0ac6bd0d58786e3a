// A timeline of eight clips created through the engine (44.1 and 48 kHz sources, plain and
// warped, offsets, gains and fades), rendered through test blocks of two sizes: each clip
// starts sounding exactly at its timeline sample with the source sample its offset names.
#include "engine/core/audio_engine.h"
#include "engine/nodes/audio_file_node.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace sorvel {
namespace {

constexpr double kEngineRate = 44100.0; // the engine's rate before any stream
constexpr double kSamplesPerBeat = kEngineRate * 60.0 / 120.0;
constexpr double kClipBeats = 0.5;
constexpr double kSourceSeconds = 2.0;

enum class Warp { Off, Varispeed, Stretch };

struct ClipSpec {
    std::uint32_t file_rate;
    double offset_sec;
    float gain;
    Warp warp;
    double fade_in_beats;
    double fade_out_beats;
};

// Clip k starts at beat 1 + k and lasts half a beat; the gaps between are silent.
const ClipSpec kClips[] = {
    {44100, 0.0, 1.0f, Warp::Off, 0.0, 0.0},       {48000, 0.0, 1.0f, Warp::Off, 0.0, 0.0},
    {44100, 0.5, 1.0f, Warp::Off, 0.0, 0.0},       {48000, 0.25, 1.0f, Warp::Off, 0.0, 0.0},
    {44100, 0.0, 1.0f, Warp::Varispeed, 0.0, 0.0}, {48000, 0.0, 1.0f, Warp::Stretch, 0.0, 0.0},
    {44100, 0.0, 1.0f, Warp::Off, 0.1, 0.0},       {44100, 0.0, 0.5f, Warp::Off, 0.0, 0.25},
};

// The source: a slow ramp from 0.1, so that every sample names its position.
double source_value(double seconds) {
    return 0.1 + 0.8 * seconds / kSourceSeconds;
}

std::vector<float> ramp_source(std::uint32_t rate) {
    std::vector<float> samples(static_cast<std::size_t>(rate * kSourceSeconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(source_value(static_cast<double>(i) / rate));
    return samples;
}

std::int64_t start_sample(std::size_t k) {
    return static_cast<std::int64_t>((1.0 + static_cast<double>(k)) * kSamplesPerBeat);
}

struct BlockCase : test::NamedCase {
    std::uint64_t frames;
};

class EngineClipTimeline : public ::testing::TestWithParam<BlockCase> {};

TEST_P(EngineClipTimeline, EveryClipStartsAtItsTimelineSample) {
    AudioEngine engine;
    ASSERT_EQ(engine.sample_rate(), kEngineRate);
    for (std::size_t k = 0; k < std::size(kClips); ++k) {
        const ClipSpec& c = kClips[k];
        const std::int32_t id = engine.create_audio_file_node(
            ramp_source(c.file_rate), 1, c.file_rate, 1.0 + static_cast<double>(k), kClipBeats,
            c.offset_sec, c.gain);
        AudioFileNode* node = engine.audio_file_node(static_cast<std::uint32_t>(id));
        ASSERT_NE(node, nullptr);
        node->set_fade_params(c.fade_in_beats, c.fade_out_beats, 0, 0);
        if (c.warp != Warp::Off) {
            // Half a beat (0.25 s) plays 0.5 s of source (varispeed: twice the speed) or
            // 0.2 s stretched to fit.
            const double source_end = c.warp == Warp::Varispeed ? 0.5 : 0.2;
            const WarpAnchor anchors[] = {{0.0, 0.0}, {kClipBeats, source_end}};
            ASSERT_TRUE(engine.cmd_set_clip_warp(static_cast<std::uint32_t>(id), anchors,
                                                 c.warp == Warp::Stretch, 0.0));
        }
    }
    engine.cmd_play();
    const auto total = static_cast<std::uint64_t>(start_sample(std::size(kClips)));
    std::vector<float> left;
    left.reserve(total + GetParam().frames);
    while (left.size() < total) {
        const std::vector<float> out = engine.render_test_block(GetParam().frames);
        for (std::size_t i = 0; i < out.size(); i += 2)
            left.push_back(out[i]);
    }

    // The path from a clip to the device output scales by a fixed factor; clip 0 (no
    // offset, the engine's rate, gain 1) gives it.
    const double factor = left[static_cast<std::size_t>(start_sample(0))] / source_value(0.0);
    ASSERT_GT(factor, 0.1);
    for (std::size_t k = 0; k < std::size(kClips); ++k) {
        const auto s = static_cast<std::size_t>(start_sample(k));
        for (std::size_t i = s - 2000; i < s; ++i)
            ASSERT_EQ(left[i], 0.0f) << "clip " << k << " sounds " << (s - i) << " early";
        double energy = 0.0;
        for (std::size_t i = s; i < s + 256; ++i)
            energy += std::abs(left[i]);
        EXPECT_GT(energy, 0.0) << "clip " << k << " is silent at its start";
    }
    const auto at = [&](std::size_t k, double seconds) {
        return left[static_cast<std::size_t>(start_sample(k)) +
                    static_cast<std::size_t>(seconds * kEngineRate)] /
               factor;
    };
    EXPECT_GT(std::abs(at(1, 0.0)), 0.01); // first sample of a resampled clip sounds
    EXPECT_NEAR(at(2, 0.0), source_value(0.5), 1e-3);
    EXPECT_NEAR(at(3, 0.0), source_value(0.25), 0.01);
    EXPECT_NEAR(at(4, 0.05), source_value(0.1), 0.01);          // twice the speed
    EXPECT_EQ(at(6, 0.0), 0.0);                                 // the fade-in starts from silence
    EXPECT_NEAR(at(6, 0.025), 0.5 * source_value(0.025), 0.01); // half-way up a 0.05 s fade
    EXPECT_NEAR(at(7, 0.0), 0.5 * source_value(0.0), 1e-3);     // gain 0.5
    EXPECT_LT(std::abs(at(7, 0.2495)), 0.01);                   // the fade-out's end
}

INSTANTIATE_TEST_SUITE_P(Blocks, EngineClipTimeline,
                         ::testing::Values(BlockCase{{"block_256"}, 256},
                                           BlockCase{{"block_97"}, 97}),
                         test::CaseName{});

} // namespace
} // namespace sorvel
