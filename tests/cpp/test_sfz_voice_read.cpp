// The voice reads its sample a chunk at a time, with unchecked runs between the edges; every
// frame must still be what reading frame by frame through the same kernels gives, bit for bit,
// across chunk and block boundaries, loop wraps, both kernels, mono and stereo files.
#include "engine/sfz/interpolation.h"
#include "engine/sfz/synth.h"
#include "tests/cpp/fixtures/sfz_bank.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace sorvel::sfz {
namespace {

constexpr double kOutputRate = 48000.0;
constexpr int kFileRate = 44100;
constexpr std::uint32_t kFileFrames = 997; // short, so the loop wraps often
constexpr std::uint32_t kFrames = 4096;

float file_value(std::uint32_t i, int channel) {
    const double t = static_cast<double>(i);
    return static_cast<float>(0.4 * std::sin(0.37 * t + channel) + 0.1 * std::sin(2.9 * t));
}

// The step of a note (the region's centre is 60) with the pitch wheel at bend, as the synth
// works it out.
double step_of(int note, int bend) {
    const double cents =
        bend >= 0 ? bend / 8191.0 * Synth::kBendRangeCents : bend / 8192.0 * Synth::kBendRangeCents;
    return std::exp2((note - 60) / 12.0) * kFileRate / kOutputRate * std::exp2(cents / 1200.0);
}

// Frames read at one step, each through the kernel for that step.
struct Stretch {
    std::uint32_t frames;
    double increment;
};

// Frame by frame: the window around each position (wrapping at the loop end, zeros before the
// start), the kernel row for its fraction, unit gains.
std::vector<float> reference(int channel, const std::vector<Stretch>& stretches) {
    const auto length = static_cast<std::int64_t>(kFileFrames);
    std::vector<float> out;
    double position = 0.0;
    for (const Stretch& stretch : stretches) {
        const double increment = stretch.increment;
        const SincKernel* wide = wide_kernel(increment);
        const int taps = wide ? wide->taps : kSincTaps;
        const int before = wide ? wide->before : kSincBefore;
        for (std::uint32_t f = 0; f < stretch.frames; ++f) {
            const auto i = static_cast<std::int64_t>(position);
            const auto fraction = static_cast<float>(position - static_cast<double>(i));
            const float* row = wide ? wide->row(fraction) : sinc_row(fraction);
            alignas(16) float window[kWideKernelMaxTaps];
            for (int k = 0; k < taps; ++k) {
                const std::int64_t idx = (i - before + k) % length;
                window[k] = i - before + k < 0
                                ? 0.0f
                                : file_value(static_cast<std::uint32_t>(idx), channel);
            }
            out.push_back(wide ? wide_dot(window, row, taps) : sinc_dot(window, row));
            position += increment;
            if (position >= static_cast<double>(length))
                position = std::fmod(position, static_cast<double>(length));
        }
    }
    return out;
}

// The looped test sample, loaded for playing at full velocity.
struct LoopedSample {
    test::TempDir dir;
    Synth synth;

    explicit LoopedSample(int channels) {
        test::write_wav(dir.file("s.wav"), channels, kFileRate, kFileFrames, file_value);
        test::write_text(dir.file("bank.sfz"),
                         "<region> sample=s.wav pitch_keycenter=60 loop_mode=loop_continuous\n");
        synth.set_sample_rate(static_cast<float>(kOutputRate));
        synth.set_ram_loading(true);
    }
    bool load() { return synth.load_file(dir.file("bank.sfz")); }
};

struct ReadCase : test::NamedCase {
    int channels;
    int note; // the region's centre is 60
    std::uint32_t block;
};

class SfzVoiceRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SfzVoiceRead, EveryFrameMatchesReadingFrameByFrame) {
    const ReadCase& c = GetParam();
    LoopedSample sample(c.channels);
    ASSERT_TRUE(sample.load());
    sample.synth.note_on(0, c.note, 127);
    const auto out = test::render(sample.synth, kFrames, c.block);
    const std::vector<Stretch> stretches{{kFrames, step_of(c.note, 0)}};
    const std::vector<float> left = reference(0, stretches);
    const std::vector<float> right = reference(c.channels > 1 ? 1 : 0, stretches);
    for (std::uint32_t f = 0; f < kFrames; ++f) {
        ASSERT_EQ(out.left[f], left[f]) << "frame " << f;
        ASSERT_EQ(out.right[f], right[f]) << "frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SfzVoiceRead,
                         ::testing::Values(ReadCase{{"mono_unit_64"}, 1, 60, 64},
                                           ReadCase{{"mono_unit_1000"}, 1, 59, 1000},
                                           ReadCase{{"stereo_slow_256"}, 2, 41, 256},
                                           ReadCase{{"stereo_wide_37"}, 2, 67, 37},
                                           ReadCase{{"mono_wide_512"}, 1, 84, 512},
                                           ReadCase{{"stereo_widest_1"}, 2, 100, 1}),
                         test::CaseName{});

struct BendCase : test::NamedCase {
    int note; // the region's centre is 60
    int bend; // held for the middle third
};

class SfzVoiceBend : public ::testing::TestWithParam<BendCase> {};

// The wheel moves the step across kernels while the note plays: each stretch reads through the
// kernel of its own step.
TEST_P(SfzVoiceBend, EachStretchReadsThroughItsStepsKernel) {
    const BendCase& c = GetParam();
    constexpr std::uint32_t kStretch = 1024;
    LoopedSample sample(2);
    ASSERT_TRUE(sample.load());
    sample.synth.note_on(0, c.note, 127);
    std::vector<float> left, right;
    for (const int bend : {0, c.bend, 0}) {
        sample.synth.pitch_wheel(0, bend);
        const auto out = test::render(sample.synth, kStretch);
        left.insert(left.end(), out.left.begin(), out.left.end());
        right.insert(right.end(), out.right.begin(), out.right.end());
    }
    const std::vector<Stretch> stretches{{kStretch, step_of(c.note, 0)},
                                         {kStretch, step_of(c.note, c.bend)},
                                         {kStretch, step_of(c.note, 0)}};
    ASSERT_NE(wide_kernel(stretches[0].increment), wide_kernel(stretches[1].increment));
    const std::vector<float> ref_left = reference(0, stretches);
    const std::vector<float> ref_right = reference(1, stretches);
    for (std::size_t f = 0; f < ref_left.size(); ++f) {
        ASSERT_EQ(left[f], ref_left[f]) << "frame " << f;
        ASSERT_EQ(right[f], ref_right[f]) << "frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SfzVoiceBend,
                         ::testing::Values(BendCase{{"unit_to_wide"}, 61, 8191},
                                           BendCase{{"wide_to_unit"}, 63, -8192},
                                           BendCase{{"wide_to_wider"}, 66, 8191}),
                         test::CaseName{});

} // namespace
} // namespace sorvel::sfz
