// Regressions in nodes and their DSP: the loudness meter at rates where its shelf cannot run,
// the input capture's size arithmetic, constructors given non-finite values, and the time
// stretcher at the fastest speed-ups.
#include "engine/nodes/input_node.h"
#include "engine/dsp/loudness_meter.h"
#include "engine/dsp/sinc_resampler.h"
#include "engine/dsp/sine_generator.h"
#include "engine/dsp/time_stretcher.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/signal_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace sorvel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Catches the meter's energy overflowing to +inf below about 3.4 kHz, which then indexed the
// histogram far out of bounds.
TEST(FaultRegression, LoudnessMeterStaysFiniteAtLowRates) {
    for (double rate : {500.0, 1000.0, 2000.0, 3000.0, 3300.0}) {
        LoudnessMeter m;
        m.set_sample_rate(rate);
        const auto frames = static_cast<std::size_t>(4.0 * rate);
        const std::vector<float> tone = test::sine(frames, 2, 100.0 / rate);
        m.process(tone.data(), frames);
        EXPECT_TRUE(std::isfinite(m.momentary())) << rate;
        EXPECT_TRUE(std::isfinite(m.short_term())) << rate;
        EXPECT_TRUE(std::isfinite(m.integrated())) << rate;
        // A 100 Hz tone of 0.5 in both channels reads -6.7 LUFS unweighted; the shelf is
        // bypassed and the high-pass lifts a tone this close to its rate by a few dB.
        EXPECT_GT(m.integrated(), -8.0) << rate;
        EXPECT_LT(m.integrated(), -3.0) << rate;
        EXPECT_EQ(m.histogram_entries(), static_cast<std::uint64_t>(4.0 * 10 - 3)) << rate;
    }
}

// Catches frames x channels wrapping: a small buffer behind a huge capacity.
TEST(FaultRegression, InputCaptureSizeOverflowIsRefused) {
    InputNode node;
    node.configure_capture(64, 2);
    EXPECT_THROW(node.configure_capture((std::uint64_t{1} << 63) + 1, 2), std::length_error);
    EXPECT_THROW(node.configure_capture(~std::uint64_t{0}, 3), std::length_error);
    EXPECT_EQ(node.channels(), 2);
    std::vector<float> block(2 * 64, 0.25f);
    node.push_input(block.data(), 64);
    EXPECT_FLOAT_EQ(node.peak_left(), 0.25f);
}

// Catches constructors that kept values their setters ignore.
TEST(FaultRegression, ConstructorsReplaceNonFiniteValuesWithDefaults) {
    for (double bad : {kNaN, kInf, -kInf}) {
        const SineGenerator g(static_cast<float>(bad), static_cast<float>(bad));
        EXPECT_EQ(g.frequency(), SineGenerator::kDefaultFrequency);
        EXPECT_EQ(g.amplitude(), SineGenerator::kDefaultAmplitude);
        const TempoMap map(120.0);
        const Transport t(map, bad);
        EXPECT_EQ(t.sample_rate(), Transport::kDefaultSampleRate);
    }
    const SineGenerator g(220.0f, 0.5f);
    EXPECT_EQ(g.frequency(), 220.0f);
    EXPECT_EQ(g.amplitude(), 0.5f);
}

// --- time stretcher at the fastest speed-ups ------------------------------------------------

std::size_t bad_samples(const std::vector<float>& x) {
    std::size_t n = 0;
    for (float v : x)
        n += !std::isfinite(v) || std::fabs(v) > 4.0f;
    return n;
}

struct SpeedUpCase : test::NamedCase {
    double ratio; // output duration / input duration
    int channels;
    double rate = 44100.0;
};

class FaultRegressionSpeedUp : public ::testing::TestWithParam<SpeedUpCase> {};

// Catches the library's NaN and garbage (which differed between identical calls, as the
// library read memory it never wrote) reaching the output at speed-ups above about 11x.
TEST_P(FaultRegressionSpeedUp, WholeBufferStretchStaysFiniteAndRepeats) {
    const SpeedUpCase& c = GetParam();
    const auto frames = static_cast<std::size_t>(10 * c.rate);
    const std::vector<float> tone = test::sine(frames, c.channels, 441.0 / c.rate);
    const std::vector<float> a = stretch_interleaved(tone, c.channels, c.rate, c.ratio, 0.0, false);
    const std::vector<float> b = stretch_interleaved(tone, c.channels, c.rate, c.ratio, 0.0, false);
    ASSERT_EQ(a.size(),
              static_cast<std::size_t>(std::llround(c.ratio * static_cast<double>(frames))) *
                  static_cast<std::size_t>(c.channels));
    EXPECT_EQ(bad_samples(a), 0u);
    EXPECT_EQ(a, b);
}

TEST_P(FaultRegressionSpeedUp, StreamedBlocksStayFinite) {
    const SpeedUpCase& c = GetParam();
    TimeStretcher st;
    st.configure(1, c.rate, StretchPreset::Default);
    const double rate = 1.0 / c.ratio; // input frames per output frame
    const std::vector<float> tone =
        test::sine(static_cast<std::size_t>(40 * c.rate), 1, 441.0 / c.rate);
    const float* in = tone.data();
    const std::int64_t pre = st.output_latency_at_ratio(rate);
    st.reset(&in, pre, rate);
    in += pre;
    std::vector<float> out(256);
    float* o = out.data();
    std::size_t bad = 0;
    double owed = 0.0;
    for (int b = 0; b < 300; ++b) {
        owed += 256.0 * rate;
        const auto k = static_cast<std::int64_t>(owed); // 4000, 4000, 4001, ... at 15.63x
        owed -= static_cast<double>(k);
        st.process(&in, k, &o, 256);
        in += k;
        bad += bad_samples(out);
    }
    EXPECT_EQ(bad, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultRegressionSpeedUp,
                         ::testing::Values(SpeedUpCase{{"x16_mono"}, 0.0625, 1},
                                           SpeedUpCase{{"x16_stereo"}, 0.0625, 2},
                                           SpeedUpCase{{"x15_mono"}, 1.0 / 15.0, 1},
                                           SpeedUpCase{{"x13_stereo"}, 1.0 / 13.0, 2},
                                           SpeedUpCase{{"x12_5_mono"}, 0.08, 1},
                                           SpeedUpCase{{"x11_mono"}, 1.0 / 11.0, 1},
                                           SpeedUpCase{{"x10_mono_96k"}, 0.1, 1, 96000.0}),
                         test::CaseName{});

} // namespace
} // namespace sorvel
