/*
 * Tests the resampler from its parts up: the ratio clamp, the Bessel function, the kernel table,
 * reading one point, and changing the speed of a whole buffer. The interpolation tests build a
 * table and pass it in, while varispeed_interleaved takes just samples, a channel count and a
 * ratio. That ratio is output length over input length, so 2.0 gives twice the frames at half the
 * pitch. Frequencies are in cycles per frame, so no sample rate appears.
 */
#include "engine/dsp/sinc_resampler.h"
#include "tests/cpp/support/signal_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace sorvel {
namespace {

struct ClampCase {
    double ratio;
    double expected;
};

class ClampStretchRatio : public ::testing::TestWithParam<ClampCase> {};

TEST_P(ClampStretchRatio, MapsToTheSupportedRange) {
    EXPECT_EQ(clamp_stretch_ratio(GetParam().ratio), GetParam().expected);
}

// Finite positive ratios clamp to 1/16 up to 16. Zero, negative, NaN and infinite ratios become
// 1.0, so infinity gives normal speed and not the upper limit.
INSTANTIATE_TEST_SUITE_P(Cases, ClampStretchRatio,
                         ::testing::Values(ClampCase{0.0, 1.0}, ClampCase{-3.0, 1.0},
                                           ClampCase{std::numeric_limits<double>::quiet_NaN(), 1.0},
                                           ClampCase{std::numeric_limits<double>::infinity(), 1.0},
                                           ClampCase{0.01, 0.0625}, ClampCase{100.0, 16.0},
                                           ClampCase{0.5, 0.5}, ClampCase{16.0, 16.0}));

TEST(BesselI0, MatchesKnownValues) {
    EXPECT_EQ(bessel_i0(0.0), 1.0);
    EXPECT_NEAR(bessel_i0(1.0), 1.2660658777520082, 1e-12);
    // Dividing by the expected value makes this tolerance relative.
    EXPECT_NEAR(bessel_i0(6.0) / 67.23440697647798, 1.0, 1e-11);
}

TEST(SincTable, IsOneAtZeroAndVanishesAtZeroCrossingsAndTheEnd) {
    const SincTable table = build_sinc_table();
    EXPECT_FLOAT_EQ(table[0], 1.0f);
    for (int k = 1; k <= kSincZeroCrossings; ++k)
        EXPECT_NEAR(table[static_cast<std::size_t>(k * kSincStepsPerZeroCrossing)], 0.0f, 1e-7f)
            << k;
    EXPECT_LT(std::fabs(table[kSincTableSize - 1]), 1e-4f);
    // Half-way to the first zero crossing: sinc(0.5) = 2 / pi, the window close to 1.
    const double window =
        bessel_i0(6.0 * std::sqrt(1.0 - (0.5 / 16) * (0.5 / 16))) / bessel_i0(6.0);
    // Entry 32 being half a crossing ties the table to 64 steps per crossing. The window here is
    // about 0.9973, so the entry is about 0.635.
    EXPECT_NEAR(table[32], 2.0 / std::numbers::pi * window, 1e-6);
}

TEST(SincInterpolate, ReadsStoredSamplesAtWholeFrames) {
    const SincTable table = build_sinc_table();
    const std::vector<float> x = test::sine(200, 2, 0.031);
    // At a whole frame the neighbours fall on the kernel's zero crossings and add next to nothing.
    // Frames 0 and 199 are the ends, where the kernel reaches past the buffer.
    for (std::int64_t i : {0, 1, 57, 199})
        for (int c = 0; c < 2; ++c)
            EXPECT_NEAR(sinc_interpolate(table, x.data(), 200, 2, c, static_cast<double>(i), 1.0),
                        x[static_cast<std::size_t>(i * 2 + c)], 1e-5f);
}

TEST(SincInterpolate, RefusesWhatItCannotRead) {
    const SincTable table = build_sinc_table();
    // With every sample at 1, a read that went ahead would show up as a value well away from 0.
    const std::vector<float> x(64, 1.0f);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(sinc_interpolate(table, nullptr, 32, 2, 0, 3.0, 1.0), 0.0f);
    EXPECT_EQ(sinc_interpolate(table, x.data(), 0, 2, 0, 3.0, 1.0), 0.0f);
    EXPECT_EQ(sinc_interpolate(table, x.data(), 32, 0, 0, 3.0, 1.0), 0.0f);
    EXPECT_EQ(sinc_interpolate(table, x.data(), 32, 2, 2, 3.0, 1.0), 0.0f);
    EXPECT_EQ(sinc_interpolate(table, x.data(), 32, 2, -1, 3.0, 1.0), 0.0f);
    EXPECT_EQ(sinc_interpolate(table, x.data(), 32, 2, 0, nan, 1.0), 0.0f);
    // Finite, but far too large to convert to a 64-bit frame index.
    EXPECT_EQ(sinc_interpolate(table, x.data(), 32, 2, 0, 1e300, 1.0), 0.0f);
    EXPECT_EQ(sinc_interpolate(table, x.data(), 32, 2, 0, -1e300, 1.0), 0.0f);
}

// effective_ratio is the ratio after clamping, and the length follows from it: 100.0 becomes 16.0,
// so 1000 frames give 16000.
struct VarispeedCase {
    double ratio;
    double effective_ratio;
    std::size_t expected_frames;
};

class Varispeed : public ::testing::TestWithParam<VarispeedCase> {};

// A 1000-frame stereo tone (right = -left) read at another speed: exact length, pitch moved by
// 1 / ratio, channels kept apart (they still cancel).
TEST_P(Varispeed, ShiftsPitchByTheInverseRatio) {
    const double f = 0.02;
    const std::vector<float> in = test::sine(1000, 2, f);
    const std::vector<float> out = varispeed_interleaved(in, 2, GetParam().ratio);
    ASSERT_EQ(out.size(), GetParam().expected_frames * 2);
    // A tenth is dropped at each end, where the kernel runs past the input. What is left holds 16
    // cycles in each case: at ratio 0.5, 400 frames at 0.04 cycles per frame.
    const std::size_t margin = GetParam().expected_frames / 10;
    const auto left = test::channel_of(out, 2, 0, margin, GetParam().expected_frames - margin);
    EXPECT_NEAR(test::zero_crossing_frequency(left) / (f / GetParam().effective_ratio), 1.0, 0.02);
    EXPECT_NEAR(test::rms(left), 0.5 / std::sqrt(2.0), 0.02);
    for (std::size_t i = 0; i < out.size(); i += 2)
        ASSERT_EQ(out[i], -out[i + 1]) << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, Varispeed,
                         ::testing::Values(VarispeedCase{2.0, 2.0, 2000},
                                           VarispeedCase{0.5, 0.5, 500},
                                           VarispeedCase{1.0, 1.0, 1000},
                                           VarispeedCase{0.0, 1.0, 1000},
                                           VarispeedCase{100.0, 16.0, 16000}));

// Read twice as fast, a tone at 0.3 cycles per frame would land above the new Nyquist; the
// widened kernel removes it instead of folding it back.
TEST(Varispeed, BandLimitsAFasterRead) {
    // At ratio 0.5 the tone would move to 0.6 cycles per frame and fold back to 0.4.
    const std::vector<float> in = test::sine(4000, 1, 0.3);
    const std::vector<float> out = varispeed_interleaved(in, 1, 0.5);
    ASSERT_EQ(out.size(), 2000u);
    EXPECT_LT(test::rms(out, 100, 1900), 0.02 * test::rms(in));
}

TEST(Varispeed, GivesNothingWithoutAWholeFrame) {
    EXPECT_TRUE(varispeed_interleaved({}, 2, 2.0).empty());
    // One float is half a stereo frame.
    EXPECT_TRUE(varispeed_interleaved({1.0f}, 2, 2.0).empty());
    EXPECT_TRUE(varispeed_interleaved({1.0f, 2.0f}, 0, 2.0).empty());
}

} // namespace
} // namespace sorvel
