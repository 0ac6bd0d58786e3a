/*
 * Tests a stage that splits stereo into mid and side, scales each by a gain, and can high-pass the
 * side below a mono-maker frequency. Setters change targets, and process glides the current gains
 * towards them, so tests of exact gains run blocks until the glide has settled. Turning the stage
 * on or off also takes effect inside process, on a stereo block, and engaged() shows which state
 * it has reached. The sample rate is set before the glide or the filter is measured.
 */
#include "engine/dsp/stereo_width_stage.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace sorvel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Interleaved stereo noise from a fixed seed.
std::vector<float> noise(std::uint64_t frames, unsigned seed) {
    // The seed fixes the generator, but the standard leaves the distribution's exact values to the
    // library, so tests compare the output with its own input and not with stored numbers.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(2 * frames);
    for (float& s : v)
        s = d(rng);
    return v;
}

void run(StereoWidthStage& w, std::vector<float>& v) {
    AudioBlock b{v.data(), v.size() / 2, 2};
    w.process(b, b.frames);
}

// Lets the 10 ms glides settle on their targets: a glide towards 0 needs about 100 time
// constants before a step no longer changes the value (two seconds of blocks at 48 kHz).
void settle(StereoWidthStage& w) {
    // 200 blocks of 512 frames are 102400 frames, about 2.1 s at 48 kHz. The input is silence,
    // since the gains glide whatever the samples are.
    std::vector<float> v(2 * 512);
    for (int i = 0; i < 200; ++i)
        run(w, v);
}

struct GainCase : test::NamedCase {
    float width, mid_db, side_db;
    // The mid factor is 10^(dB/20); the side factor is 10^(dB/20) times the width.
    double mid_gain, side_gain; // expected factors on M = (L+R)/2 and S = (L-R)/2
};

class StereoWidthGains : public ::testing::TestWithParam<GainCase> {};

TEST_P(StereoWidthGains, ScaleMidAndSideOnceSettled) {
    const GainCase& c = GetParam();
    StereoWidthStage w;
    w.set_sample_rate(48000);
    w.set_state(true, c.width, c.mid_db, c.side_db, 0.0f);
    settle(w);
    // Exact equality shows the glide has ended, so the block below sees constant gains.
    EXPECT_EQ(w.mid_current(), w.mid_target());
    EXPECT_EQ(w.side_current(), w.side_target());
    const std::vector<float> in = noise(1000, 7);
    std::vector<float> out = in;
    run(w, out);
    for (std::size_t f = 0; f < 1000; ++f) {
        // Left is rebuilt as M + S and right as M - S, each part with its gain.
        const double m = (in[2 * f] + in[2 * f + 1]) * 0.5, s = (in[2 * f] - in[2 * f + 1]) * 0.5;
        EXPECT_NEAR(out[2 * f], c.mid_gain * m + c.side_gain * s, 1e-5);
        EXPECT_NEAR(out[2 * f + 1], c.mid_gain * m - c.side_gain * s, 1e-5);
    }
}

// In the last case the width is held at 2 and the gains at -12 and +12 dB: 10^(-0.6) is 0.251189,
// and 10^(0.6) * 2 is 7.962143.
INSTANTIATE_TEST_SUITE_P(
    Table, StereoWidthGains,
    ::testing::Values(GainCase{{"unity_passes"}, 1.0f, 0.0f, 0.0f, 1.0, 1.0},
                      GainCase{{"width0_is_mono"}, 0.0f, 0.0f, 0.0f, 1.0, 0.0},
                      GainCase{{"width2_doubles_side"}, 2.0f, 0.0f, 0.0f, 1.0, 2.0},
                      GainCase{{"mid_minus6"}, 1.0f, -6.0f, 0.0f, 0.501187, 1.0},
                      GainCase{{"side_plus6_width_half"}, 0.5f, 0.0f, 6.0f, 1.0, 0.997631},
                      GainCase{{"clamped_beyond_range"}, 3.0f, -20.0f, 20.0f, 0.251189, 7.962143}),
    test::CaseName{});

TEST(StereoWidthStage, SettersClampAndTreatNaNAsTheTop) {
    StereoWidthStage w;
    w.set_width(3.0f);
    EXPECT_EQ(w.width(), 2.0f);
    w.set_width(-1.0f);
    EXPECT_EQ(w.width(), 0.0f);
    w.set_width(kNaN);
    EXPECT_EQ(w.width(), 2.0f);
    w.set_mid_gain_db(-20.0f);
    EXPECT_EQ(w.mid_gain_db(), -12.0f);
    w.set_mid_gain_db(kNaN);
    EXPECT_EQ(w.mid_gain_db(), 12.0f);
    w.set_side_gain_db(std::numeric_limits<float>::infinity());
    EXPECT_EQ(w.side_gain_db(), 12.0f);
    // The factor 2 is the width left by the NaN call above, so this check depends on the order of
    // the setters.
    EXPECT_FLOAT_EQ(w.side_target(), std::pow(10.0f, 12.0f / 20.0f) * 2.0f);
    EXPECT_FLOAT_EQ(w.mid_target(), std::pow(10.0f, 12.0f / 20.0f));
}

struct MonoMakerCase : test::NamedCase {
    double rate;
    float hz;
    float stored;
};

class StereoWidthMonoMaker : public ::testing::TestWithParam<MonoMakerCase> {};

TEST_P(StereoWidthMonoMaker, FrequencyIsClampedToTheRangeAndTheRate) {
    const MonoMakerCase& c = GetParam();
    StereoWidthStage w;
    // The rate comes first because it can lower the limit: at 600 Hz the ceiling is 270, or 0.45
    // of the rate, instead of 300.
    w.set_sample_rate(c.rate);
    // A stored frequency of 0 means off, and the setter returns whether the filter is on.
    EXPECT_EQ(w.set_mono_maker_hz(c.hz), c.stored > 0.0f);
    EXPECT_FLOAT_EQ(w.mono_maker_hz(), c.stored);
    EXPECT_EQ(w.mono_maker_active(), c.stored > 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Table, StereoWidthMonoMaker,
                         ::testing::Values(MonoMakerCase{{"500_at_44k1"}, 44100, 500.0f, 300.0f},
                                           MonoMakerCase{{"500_at_600"}, 600, 500.0f, 270.0f},
                                           MonoMakerCase{{"nan_at_48k"}, 48000, kNaN, 300.0f},
                                           MonoMakerCase{{"negative_off"}, 48000, -5.0f, 0.0f},
                                           MonoMakerCase{{"120_at_48k"}, 48000, 120.0f, 120.0f}),
                         test::CaseName{});

// Pure side signal (L = -R): below the mono-maker frequency it is removed, well above it
// passes.
TEST(StereoWidthStage, MonoMakerHighPassesTheSide) {
    for (const auto& [hz, low_band] : {std::pair{30.0, true}, std::pair{5000.0, false}}) {
        StereoWidthStage w;
        w.set_sample_rate(48000);
        w.set_state(true, 1.0f, 0.0f, 0.0f, 200.0f);
        std::vector<float> v(2 * 48000);
        for (int f = 0; f < 48000; ++f) {
            const float s =
                0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * f / 48000));
            v[2 * f] = s;
            v[2 * f + 1] = -s;
        }
        run(w, v);
        double side = 0, mid = 0;
        // The first half second is left out so that the filter's start-up does not count. The
        // second half holds whole cycles of both tones, 15 and 2500, which keeps the RMS exact.
        for (int f = 24000; f < 48000; ++f) {
            side += std::pow((v[2 * f] - v[2 * f + 1]) * 0.5, 2);
            mid += std::pow((v[2 * f] + v[2 * f + 1]) * 0.5, 2);
        }
        const double side_rms = std::sqrt(side / 24000), input_rms = 0.5 / std::sqrt(2.0);
        EXPECT_LT(mid, 1e-9) << hz;
        // At a 200 Hz corner, a first-order filter would still pass about 0.15 of a 30 Hz tone, so
        // this bound needs a steeper slope.
        if (low_band)
            EXPECT_LT(side_rms, 0.05 * input_rms) << hz;
        else
            EXPECT_NEAR(side_rms, input_rms, 0.02 * input_rms) << hz;
    }
}

TEST(StereoWidthStage, DisabledOrNotStereoLeavesTheBlockAlone) {
    StereoWidthStage w;
    std::vector<float> v = noise(64, 1);
    const std::vector<float> orig = v;
    run(w, v); // disabled by default
    EXPECT_EQ(v, orig);
    EXPECT_FALSE(w.engaged());

    w.set_state(true, 0.0f, 0.0f, 0.0f, 0.0f);
    run(w, v);
    EXPECT_TRUE(w.engaged());
    // A mono block: nothing at all, not even the disable handling.
    w.set_enabled(false);
    // The stage is already disabled here, yet engaged() stays true until a stereo block comes
    // through.
    std::vector<float> mono(64, 0.25f);
    AudioBlock b{mono.data(), 64, 1};
    w.process(b, 64);
    EXPECT_TRUE(w.engaged());
    EXPECT_EQ(mono, std::vector<float>(64, 0.25f));
    // The run at width 0 made v mono, so it is filled again. The disabled stage must then pass it
    // bit for bit, with no fade out.
    v = orig;
    run(w, v);
    EXPECT_FALSE(w.engaged());
    EXPECT_EQ(v, orig);
}

// Re-enabling starts the gains from unity again: with width 2 the side gain glides from 1 to
// 2 with a 10 ms time constant and lands exactly on 2.
TEST(StereoWidthStage, ReEnablingGlidesFromUnity) {
    StereoWidthStage w;
    w.set_sample_rate(48000);
    w.set_state(true, 2.0f, 0.0f, 0.0f, 0.0f);
    settle(w);
    EXPECT_EQ(w.side_current(), 2.0f);
    w.set_enabled(false);
    std::vector<float> v(2 * 64);
    // Disabling is handled in process, so a block has to run while the stage is off; that is what
    // sends the gains back to unity.
    run(w, v);
    w.set_enabled(true);
    std::vector<float> one(2, 0.0f);
    run(w, one);
    // The share of the remaining distance covered in one frame, as 10 ms at 48 kHz is 480 frames.
    // It is about 0.0021, so one frame takes the gain from 1 to about 1.0021.
    const float glide = static_cast<float>(1.0 - std::exp(-1.0 / 480.0));
    EXPECT_FLOAT_EQ(w.side_current(), 1.0f + (2.0f - 1.0f) * glide);
    std::vector<float> tc(2 * 479);
    run(w, tc); // 480 frames in all: one time constant
    // After one time constant 1/e of the distance is left: 2 - 0.368, about 1.632.
    EXPECT_NEAR(w.side_current(), 2.0 - std::exp(-1.0), 0.01);
    settle(w);
    EXPECT_EQ(w.side_current(), 2.0f);
}

TEST(StereoWidthStage, ProcessDoesNotAllocate) {
    StereoWidthStage w;
    w.set_sample_rate(44100);
    // Both gains and the mono maker are in use, and the first blocks are still gliding, so the
    // count covers those paths too.
    w.set_state(true, 1.5f, -3.0f, 2.0f, 120.0f);
    std::vector<float> v = noise(256, 3);
    EXPECT_EQ(test::count_realtime_allocations([&] {
                  for (int i = 0; i < 100; ++i)
                      run(w, v);
              }),
              0u);
}

} // namespace
} // namespace sorvel
