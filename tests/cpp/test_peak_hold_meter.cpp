/*
 * Feeds a stereo peak meter with hand-written block statistics rather than audio, so every peak,
 * RMS and countdown can be worked out in advance. The meter carries its state from one update to
 * the next, which makes the order of calls inside a test part of what is checked. A separate test
 * covers the step that turns interleaved samples into such statistics.
 */
#include "engine/dsp/peak_hold_meter.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sorvel {
namespace {

struct HoldCase : test::NamedCase {
    std::uint64_t block;
};

class PeakHoldMeterHold : public ::testing::TestWithParam<HoldCase> {};

// A full-scale block followed by silence: the peak is held for at least 13230 samples (whole
// blocks), then decays by 0.9999 per sample, applied once per block.
TEST_P(PeakHoldMeterHold, HoldsThenDecaysBlockwise) {
    const std::uint64_t n = GetParam().block;
    PeakHoldMeter m;
    // The last two values are sums of squares: n samples at 0.5 add up to 0.25 * n, and the root
    // of their mean is 0.5 again.
    StereoBlockStats loud{1.0f, 0.5f, float(n), 0.25f * float(n)};
    m.update(loud, n);
    EXPECT_EQ(m.peak_left(), 1.0f);
    EXPECT_EQ(m.peak_right(), 0.5f);
    EXPECT_FLOAT_EQ(m.rms_left(), 1.0f);
    EXPECT_FLOAT_EQ(m.rms_right(), 0.5f);

    // Rounds up to whole blocks: 64 gives 207 blocks (13248 samples), while 20000 gives a single
    // block. The decay must first show on the update after these.
    const std::uint64_t hold_blocks = (13230 + n - 1) / n;
    for (std::uint64_t b = 0; b < hold_blocks; ++b) {
        m.update_silent(n);
        ASSERT_EQ(m.peak_left(), 1.0f) << "block " << b;
        EXPECT_EQ(m.rms_left(), 0.0f);
    }
    const float decay = static_cast<float>(std::pow(0.9999, double(n)));
    m.update_silent(n);
    EXPECT_FLOAT_EQ(m.peak_left(), decay);
    EXPECT_FLOAT_EQ(m.peak_right(), 0.5f * decay);
    m.update_silent(n);
    EXPECT_FLOAT_EQ(m.peak_left(), decay * decay);
}

INSTANTIATE_TEST_SUITE_P(Table, PeakHoldMeterHold,
                         ::testing::Values(HoldCase{{"block64"}, 64}, HoldCase{{"block512"}, 512},
                                           HoldCase{{"block1000"}, 1000},
                                           HoldCase{{"block13230"}, 13230},
                                           HoldCase{{"block20000"}, 20000}),
                         test::CaseName{});

TEST(PeakHoldMeter, ALouderBlockRestartsTheHoldAndSilenceComesToRest) {
    PeakHoldMeter m;
    m.set_hold(100);
    EXPECT_TRUE(m.is_zero());
    EXPECT_FALSE(m.countdowns_full()); // countdowns start at 0
    m.update_silent(64);
    EXPECT_TRUE(m.countdowns_full()); // a block peak of 0 reaches a held 0
    m.update({0.5f, 0.5f, 1.0f, 1.0f}, 64);
    m.update_silent(64);
    EXPECT_EQ(m.countdown(0), 36);
    m.update({0.5f, 0.1f, 0.0f, 0.0f}, 64); // equal peak restarts the hold
    EXPECT_EQ(m.countdown(0), 100);
    // The right block peak of 0.1 stays below the held 0.5, so this countdown goes on from 36 to
    // 36 - 64 = -28; it is not clamped at zero.
    EXPECT_EQ(m.countdown(1), -28);
    m.clear();
    EXPECT_TRUE(m.is_zero());
}

TEST(PeakHoldMeter, MeasureStereoReadsChannelsZeroAndOne) {
    // Two frames of three interleaved channels. The 9.0 values sit in the third channel and would
    // show up in the peaks if the stride were wrong. Left is 0.5 and -1.0, giving 0.25 + 1.0 =
    // 1.25.
    const std::vector<float> v = {0.5f, -0.25f, 9.0f, -1.0f, 0.5f, 9.0f};
    const StereoBlockStats s = measure_stereo(v.data(), 2, 3);
    EXPECT_EQ(s.peak_left, 1.0f);
    EXPECT_EQ(s.peak_right, 0.5f);
    EXPECT_FLOAT_EQ(s.sum_sq_left, 1.25f);
    EXPECT_FLOAT_EQ(s.sum_sq_right, 0.3125f);
}

} // namespace
} // namespace sorvel
