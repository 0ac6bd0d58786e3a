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

// Frame by frame: the window around each position (wrapping at the loop end, zeros before the
// start), the kernel row for its fraction, unit gains.
std::vector<float> reference(int channel, int note) {
    const double increment = std::exp2((note - 60) / 12.0) * kFileRate / kOutputRate;
    const SincKernel* wide = wide_kernel(increment);
    const int taps = wide ? wide->taps : kSincTaps;
    const int before = wide ? wide->before : kSincBefore;
    const auto length = static_cast<std::int64_t>(kFileFrames);
    std::vector<float> out(kFrames);
    double position = 0.0;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
        const auto i = static_cast<std::int64_t>(position);
        const auto fraction = static_cast<float>(position - static_cast<double>(i));
        const float* row = wide ? wide->row(fraction) : sinc_row(fraction);
        alignas(16) float window[kWideKernelMaxTaps];
        for (int k = 0; k < taps; ++k) {
            const std::int64_t idx = (i - before + k) % length;
            window[k] =
                i - before + k < 0 ? 0.0f : file_value(static_cast<std::uint32_t>(idx), channel);
        }
        out[f] = wide ? wide_dot(window, row, taps) : sinc_dot(window, row);
        position += increment;
        if (position >= static_cast<double>(length))
            position = std::fmod(position, static_cast<double>(length));
    }
    return out;
}

struct ReadCase : test::NamedCase {
    int channels;
    int note; // the region's centre is 60
    std::uint32_t block;
};

class SfzVoiceRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SfzVoiceRead, EveryFrameMatchesReadingFrameByFrame) {
    const ReadCase& c = GetParam();
    test::TempDir dir;
    test::write_wav(dir.file("s.wav"), c.channels, kFileRate, kFileFrames, file_value);
    test::write_text(dir.file("bank.sfz"),
                     "<region> sample=s.wav pitch_keycenter=60 loop_mode=loop_continuous\n");
    Synth synth;
    synth.set_sample_rate(static_cast<float>(kOutputRate));
    synth.set_ram_loading(true);
    ASSERT_TRUE(synth.load_file(dir.file("bank.sfz")));
    synth.note_on(0, c.note, 127);
    const auto out = test::render(synth, kFrames, c.block);
    const std::vector<float> left = reference(0, c.note);
    const std::vector<float> right = reference(c.channels > 1 ? 1 : 0, c.note);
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

} // namespace
} // namespace sorvel::sfz
