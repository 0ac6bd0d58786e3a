#include "engine/dsp/loudness_meter.h"
#include "engine/dsp/windowed_sinc.h"
#include "engine/platform/cpu_info.h"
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

constexpr double kTolLu = 0.1;

double db_to_amp(double db) {
    return std::pow(10.0, db / 20.0);
}

// Feeds a stereo sine (the same in both channels unless `right_amp` says otherwise) in chunks,
// the way the master strip feeds blocks; the phase runs on across chunks.
struct SineFeeder {
    double rate;
    double hz = 1000.0;
    double phase_offset = 0.0;
    std::uint64_t n = 0;

    void feed(LoudnessMeter& m, double amp, double seconds, double right_amp = -1.0) {
        if (right_amp < 0)
            right_amp = amp;
        std::uint64_t left = static_cast<std::uint64_t>(std::llround(seconds * rate));
        std::vector<float> block(2 * 4096);
        while (left > 0) {
            const std::uint64_t frames = std::min<std::uint64_t>(left, 4096);
            for (std::uint64_t f = 0; f < frames; ++f, ++n) {
                const double s =
                    std::sin(2.0 * std::numbers::pi * hz * double(n) / rate + phase_offset);
                block[2 * f] = static_cast<float>(amp * s);
                block[2 * f + 1] = static_cast<float>(right_amp * s);
            }
            m.process(block.data(), frames);
            left -= frames;
        }
    }
};

struct SteadySineCase : test::NamedCase {
    double rate;
    double level_db; // peak level of the sine in each channel
};

class LoudnessSteadySine : public ::testing::TestWithParam<SteadySineCase> {};

// A 1 kHz sine at L dBFS in both channels reads L LUFS on all three scales once 3 s have passed
// (a 0 dBFS sine in one channel reads -3.01 LUFS; two channels add 3.01 LU).
TEST_P(LoudnessSteadySine, ReadsItsLevelOnEveryScale) {
    const SteadySineCase& c = GetParam();
    LoudnessMeter m;
    m.set_sample_rate(c.rate);
    SineFeeder feeder{c.rate};
    feeder.feed(m, db_to_amp(c.level_db), 4.0);
    EXPECT_NEAR(m.momentary(), c.level_db, kTolLu);
    EXPECT_NEAR(m.short_term(), c.level_db, kTolLu);
    EXPECT_NEAR(m.integrated(), c.level_db, kTolLu);
    EXPECT_NEAR(m.true_peak(), db_to_amp(c.level_db), 0.01 * db_to_amp(c.level_db));
}

INSTANTIATE_TEST_SUITE_P(Table, LoudnessSteadySine,
                         ::testing::Values(SteadySineCase{{"m23_at_48k"}, 48000.0, -23.0},
                                           SteadySineCase{{"m23_at_44k1"}, 44100.0, -23.0},
                                           SteadySineCase{{"m10_at_96k"}, 96000.0, -10.0},
                                           SteadySineCase{{"m40_at_48k"}, 48000.0, -40.0},
                                           SteadySineCase{{"m3_at_44k1"}, 44100.0, -3.0}),
                         test::CaseName{});

TEST(LoudnessMeter, OneChannelFullScaleSineReadsMinus3) {
    LoudnessMeter m;
    m.set_sample_rate(48000);
    SineFeeder feeder{48000.0};
    feeder.feed(m, 1.0, 3.5, 0.0);
    EXPECT_NEAR(m.integrated(), -3.01, kTolLu);
    EXPECT_NEAR(m.short_term(), -3.01, kTolLu);
}

struct Segment {
    double level_db; // below -200: digital silence
    double seconds;
};

struct GatingCase : test::NamedCase {
    std::vector<Segment> segments;
    double integrated;
};

class LoudnessGating : public ::testing::TestWithParam<GatingCase> {};

// Quiet passages fall below the relative gate (10 LU under the absolutely gated mean) and
// passages below -70 LUFS below the absolute gate: neither pulls the integrated reading down.
TEST_P(LoudnessGating, IntegratedIgnoresGatedPassages) {
    const GatingCase& c = GetParam();
    LoudnessMeter m;
    m.set_sample_rate(48000);
    SineFeeder feeder{48000.0};
    for (const Segment& s : c.segments)
        feeder.feed(m, s.level_db < -200 ? 0.0 : db_to_amp(s.level_db), s.seconds);
    EXPECT_NEAR(m.integrated(), c.integrated, kTolLu);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoudnessGating,
    ::testing::Values(
        GatingCase{{"relative_gate"}, {{-36, 10}, {-23, 30}, {-36, 10}}, -23.0},
        GatingCase{
            {"absolute_gate"}, {{-72, 10}, {-36, 10}, {-23, 30}, {-36, 10}, {-72, 10}}, -23.0},
        // The 400 ms blocks straddling each edge hold 3/4, 1/2 and 1/4 of the tone and pass
        // the gate: 100 blocks' worth of energy over 103 blocks.
        GatingCase{{"silence_around"},
                   {{-999, 5}, {-20, 10}, {-999, 5}},
                   -20.0 + 10 * std::log10(100.0 / 103.0)},
        // Two loud passages 6 LU apart both pass the gate: energy mean of equal durations.
        GatingCase{
            {"two_levels"}, {{-20, 10}, {-26, 10}}, -20.0 + 10 * std::log10((1 + 0.25119) / 2)}),
    test::CaseName{});

TEST(LoudnessMeter, SilenceKeepsTheFloorAndAnEmptyHistogram) {
    LoudnessMeter m;
    std::vector<float> zeros(2 * 44100 * 4, 0.0f);
    m.process(zeros.data(), 44100 * 4);
    EXPECT_EQ(m.momentary(), -120.0f);
    EXPECT_EQ(m.short_term(), -120.0f);
    EXPECT_EQ(m.integrated(), -120.0f);
    EXPECT_EQ(m.true_peak(), 0.0f);
    EXPECT_EQ(m.histogram_entries(), 0u);
}

// The readings appear as the windows fill: momentary after 400 ms, short-term after 3 s.
TEST(LoudnessMeter, WindowsFillBeforeReading) {
    LoudnessMeter m;
    m.set_sample_rate(48000);
    SineFeeder feeder{48000.0};
    feeder.feed(m, db_to_amp(-20), 0.39);
    EXPECT_EQ(m.momentary(), -120.0f);
    feeder.feed(m, db_to_amp(-20), 0.01);
    EXPECT_NEAR(m.momentary(), -20.0, kTolLu);
    EXPECT_EQ(m.short_term(), -120.0f);
    feeder.feed(m, db_to_amp(-20), 2.59);
    EXPECT_EQ(m.short_term(), -120.0f);
    feeder.feed(m, db_to_amp(-20), 0.01);
    EXPECT_NEAR(m.short_term(), -20.0, kTolLu);
}

struct TruePeakCase : test::NamedCase {
    double rate;
    double hz;
    double phase;
};

class LoudnessTruePeak : public ::testing::TestWithParam<TruePeakCase> {};

// Sines whose peaks fall between samples: the sample peak is low by up to 3 dB, the 4x
// oversampled true peak finds the real peak.
TEST_P(LoudnessTruePeak, FindsInterSamplePeaks) {
    const TruePeakCase& c = GetParam();
    LoudnessMeter m;
    m.set_sample_rate(c.rate);
    SineFeeder feeder{c.rate, c.hz, c.phase};
    const double amp = 0.5;
    feeder.feed(m, amp, 0.5);
    EXPECT_NEAR(m.true_peak(), amp, amp * 0.023); // within 0.2 dB
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoudnessTruePeak,
    ::testing::Values(TruePeakCase{{"quarter_rate_45deg"}, 48000, 12000, std::numbers::pi / 4},
                      TruePeakCase{{"third_rate"}, 48000, 16000, 0.3},
                      TruePeakCase{{"5k_at_44k1"}, 44100, 5000, 0.1},
                      TruePeakCase{{"sixth_rate_30deg"}, 48000, 8000, std::numbers::pi / 6}),
    test::CaseName{});

TEST(LoudnessMeter, TruePeakNeverBelowTheSamplePeak) {
    LoudnessMeter m;
    std::vector<float> block(2 * 200, 0.0f);
    block[2 * 100] = 1.0f;
    m.process(block.data(), 200);
    EXPECT_GE(m.true_peak(), 1.0f);
}

TEST(LoudnessMeter, TruePeakTapsFormFourUnityGainPhases) {
    LoudnessMeter m;
    for (int j = 0; j < 4; ++j) {
        double sum = 0;
        for (double t : m.true_peak_phase(j))
            sum += t;
        EXPECT_NEAR(sum, 1.0, 0.01) << "phase " << j;
    }
    // Phase 0 is the plain sample twelve frames back.
    EXPECT_NEAR(m.true_peak_phase(0)[12], 1.0, 0.05);
    EXPECT_EQ(m.true_peak_phase(1)[24], 0.0); // beyond the 97-tap prototype
}

TEST(LoudnessMeter, NonFiniteSamplesCountAsZero) {
    LoudnessMeter clean, dirty;
    std::vector<float> a(2 * 48000), b;
    for (int f = 0; f < 48000; ++f)
        a[2 * f] = a[2 * f + 1] = 0.3f * std::sin(2 * std::numbers::pi * 997 * f / 48000.0);
    b = a;
    for (int f = 0; f < 48000; f += 97) {
        a[2 * f] = 0.0f;
        b[2 * f] = (f % 2) ? std::numeric_limits<float>::quiet_NaN()
                           : std::numeric_limits<float>::infinity();
    }
    clean.process(a.data(), 48000);
    dirty.process(b.data(), 48000);
    EXPECT_EQ(clean.momentary(), dirty.momentary());
    EXPECT_EQ(clean.integrated(), dirty.integrated());
    EXPECT_EQ(clean.true_peak(), dirty.true_peak());
    EXPECT_TRUE(std::isfinite(dirty.momentary()));
}

TEST(LoudnessMeter, VeryLoudBlocksLandInTheLastBin) {
    LoudnessMeter m;
    SineFeeder feeder{44100.0};
    feeder.feed(m, db_to_amp(20.0), 0.5); // +20 LUFS
    EXPECT_GT(m.momentary(), 10.0f);
    EXPECT_EQ(m.histogram_entries(), m.histogram_count(LoudnessMeter::kHistogramBins - 1));
    EXPECT_GT(m.histogram_entries(), 0u);
}

TEST(LoudnessMeter, RateZeroMeans44100AndResetClearsAll) {
    LoudnessMeter m;
    m.set_sample_rate(0.0);
    EXPECT_EQ(m.sample_rate(), 44100.0);
    EXPECT_EQ(m.block_frames(), 4410u);
    m.set_sample_rate(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(m.sample_rate(), 44100.0);
    m.set_sample_rate(5.0);
    EXPECT_EQ(m.block_frames(), 1u);
    m.set_sample_rate(48000);
    EXPECT_EQ(m.block_frames(), 4800u);
    SineFeeder feeder{48000.0};
    feeder.feed(m, 0.5, 1.0);
    EXPECT_GT(m.integrated(), -20.0f);
    m.reset();
    EXPECT_EQ(m.momentary(), -120.0f);
    EXPECT_EQ(m.integrated(), -120.0f);
    EXPECT_EQ(m.true_peak(), 0.0f);
    EXPECT_EQ(m.histogram_entries(), 0u);
}

TEST(LoudnessMeter, BesselSeries) {
    EXPECT_EQ(bessel_i0(0.0), 1.0);
    EXPECT_NEAR(bessel_i0(1.0), 1.2660658777520082, 1e-14);
    EXPECT_NEAR(bessel_i0(8.0), 427.56411572180474, 1e-9);
}

// The interpolator in double precision, frame by frame, as its taps define it: the largest
// magnitude of any phase's sum and of any sample.
double reference_true_peak(const LoudnessMeter& m, const std::vector<float>& stereo) {
    const std::size_t frames = stereo.size() / 2;
    double peak = 0.0;
    for (int c = 0; c < 2; ++c)
        for (std::size_t n = 0; n < frames; ++n) {
            peak = std::max(peak, std::fabs(static_cast<double>(stereo[2 * n + c])));
            for (int j = 0; j < LoudnessMeter::kOversampling; ++j) {
                double y = 0.0;
                for (int k = 0; k < LoudnessMeter::kTruePeakTaps && k <= static_cast<int>(n); ++k)
                    y += m.true_peak_phase(j)[k] * stereo[2 * (n - k) + c];
                peak = std::max(peak, std::fabs(y));
            }
        }
    return peak;
}

// Seeded noise with short bursts near full scale whose peaks fall between samples.
std::vector<float> noise_with_bursts(double rate, double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(2 * frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const bool burst = f % 20000 < 40;
        const double tone = 0.95 * std::sin(2 * std::numbers::pi * 0.2371 * static_cast<double>(f));
        out[2 * f] = burst ? static_cast<float>(tone) : noise(rng);
        out[2 * f + 1] = burst ? static_cast<float>(-0.9 * tone) : noise(rng);
    }
    return out;
}

struct ScanPathCase : test::NamedCase {
    TruePeakPath path;
    double rate;
    std::size_t block; // 0: seeded random sizes from 1 to 600 frames
};

class LoudnessScanPath : public ::testing::TestWithParam<ScanPathCase> {};

// The float interpolator, fed in any block split on either vector path, reads the double
// interpolator's true peak within 1e-4 dB, and every reading equals the SSE2 path's fed in
// one piece bit for bit.
TEST_P(LoudnessScanPath, MatchesTheDoubleInterpolatorInAnySplit) {
    const ScanPathCase& c = GetParam();
    if (c.path == TruePeakPath::Avx2 && !cpu_has_avx2())
        GTEST_SKIP() << "no AVX2 on this processor";
    constexpr unsigned kSeed = 5201;
    SCOPED_TRACE(testing::Message() << "seed " << kSeed);
    const std::vector<float> audio = noise_with_bursts(c.rate, 1.5, kSeed);
    const std::size_t frames = audio.size() / 2;

    LoudnessMeter whole;
    whole.set_sample_rate(c.rate);
    whole.set_true_peak_path(TruePeakPath::Sse2);
    whole.process(audio.data(), frames);

    LoudnessMeter split;
    split.set_sample_rate(c.rate);
    split.set_true_peak_path(c.path);
    std::mt19937 rng(kSeed);
    std::uniform_int_distribution<std::size_t> size(1, 600);
    for (std::size_t at = 0; at < frames;) {
        const std::size_t n = std::min(frames - at, c.block ? c.block : size(rng));
        split.process(audio.data() + 2 * at, n);
        at += n;
    }

    const double reference = reference_true_peak(whole, audio);
    EXPECT_GT(reference, 0.9);
    EXPECT_NEAR(20.0 * std::log10(split.true_peak() / reference), 0.0, 1e-4);
    EXPECT_EQ(split.true_peak(), whole.true_peak());
    EXPECT_EQ(split.momentary(), whole.momentary());
    EXPECT_EQ(split.short_term(), whole.short_term());
    EXPECT_EQ(split.integrated(), whole.integrated());
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoudnessScanPath,
    ::testing::Values(ScanPathCase{{"sse2_single_frames"}, TruePeakPath::Sse2, 48000, 1},
                      ScanPathCase{{"sse2_7_at_44k1"}, TruePeakPath::Sse2, 44100, 7},
                      ScanPathCase{{"sse2_random"}, TruePeakPath::Sse2, 48000, 0},
                      ScanPathCase{{"sse2_1000"}, TruePeakPath::Sse2, 96000, 1000},
                      ScanPathCase{{"avx2_single_frames"}, TruePeakPath::Avx2, 48000, 1},
                      ScanPathCase{{"avx2_13_at_44k1"}, TruePeakPath::Avx2, 44100, 13},
                      ScanPathCase{{"avx2_random"}, TruePeakPath::Avx2, 48000, 0},
                      ScanPathCase{{"avx2_256"}, TruePeakPath::Avx2, 48000, 256},
                      ScanPathCase{{"avx2_4097"}, TruePeakPath::Avx2, 96000, 4097}),
    test::CaseName{});

TEST(LoudnessMeter, ProcessAndResetDoNotAllocate) {
    LoudnessMeter m;
    std::vector<float> block(2 * 512, 0.25f);
    EXPECT_EQ(test::count_realtime_allocations([&] {
                  for (int i = 0; i < 200; ++i)
                      m.process(block.data(), 512);
                  m.reset();
              }),
              0u);
}

} // namespace
} // namespace sorvel
