#include "engine/dsp/sinc_resampler.h"
#include "engine/dsp/time_stretcher.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/signal_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace sorvel {
namespace {

constexpr double kRate = 48000.0;

const char* preset_name(StretchPreset p) {
    return p == StretchPreset::Cheaper ? "cheaper" : "default";
}

// Streams a mono input through a configured stretcher the way a clip does: a pre-roll of the
// latency at the playback rate, then blocks of output frames, each with the input frames that
// keep the cumulative counts at the rate.
std::vector<float> stream_through(TimeStretcher& st, const std::vector<float>& preroll,
                                  const std::vector<float>& input, double rate, int block,
                                  std::size_t output_frames) {
    const float* pre = preroll.data();
    st.reset(&pre, static_cast<std::int64_t>(preroll.size()), rate);
    std::vector<float> out(output_frames);
    std::size_t fed = 0;
    for (std::size_t done = 0; done < output_frames; done += static_cast<std::size_t>(block)) {
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(block), output_frames - done);
        const auto want =
            static_cast<std::size_t>(std::llround(static_cast<double>(done + n) * rate));
        const std::size_t k = std::min(want, input.size()) - std::min(fed, input.size());
        const float* in = input.data() + std::min(fed, input.size());
        float* o = out.data() + done;
        st.process(&in, static_cast<std::int64_t>(k), &o, static_cast<std::int64_t>(n));
        fed += k;
    }
    return out;
}

TEST(TimeStretcher, DoesNothingUntilConfigured) {
    TimeStretcher st;
    for (auto [channels, rate] : {std::pair{0, kRate},
                                  {2, 0.0},
                                  {2, -1.0},
                                  {2, std::numeric_limits<double>::quiet_NaN()}}) {
        st.configure(channels, rate, StretchPreset::Default);
        EXPECT_FALSE(st.is_configured());
    }
    EXPECT_EQ(st.channels(), 0);
    EXPECT_EQ(st.sample_rate(), 0.0);
    EXPECT_EQ(st.input_latency(), 0);
    EXPECT_EQ(st.output_latency(), 0);
    EXPECT_EQ(st.output_latency_at_ratio(2.0), 0);
    std::vector<float> out(64, 7.0f);
    float* o = out.data();
    st.process(nullptr, 0, &o, 64);
    st.flush(&o, 64, 1.0);
    EXPECT_EQ(out, std::vector<float>(64, 7.0f));
}

TEST(TimeStretcher, ReportsLatenciesAndThePrerollFormula) {
    for (StretchPreset preset : {StretchPreset::Default, StretchPreset::Cheaper}) {
        TimeStretcher st;
        st.configure(2, kRate, preset);
        ASSERT_TRUE(st.is_configured());
        EXPECT_EQ(st.channels(), 2);
        EXPECT_EQ(st.sample_rate(), kRate);
        const std::int32_t in = st.input_latency(), out = st.output_latency();
        EXPECT_GT(in, 0) << preset_name(preset);
        EXPECT_GT(out, 0) << preset_name(preset);
        for (double r : {0.25, 0.7, 1.0, 3.0})
            EXPECT_EQ(st.output_latency_at_ratio(r),
                      static_cast<std::int32_t>(static_cast<float>(out) * static_cast<float>(r) +
                                                static_cast<float>(in)));
        for (double r : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN()})
            EXPECT_EQ(st.output_latency_at_ratio(r), out + in);
    }
}

TEST(TimeStretcher, YieldsTheFramesAskedForEvenWithoutInput) {
    TimeStretcher st;
    st.configure(2, kRate, StretchPreset::Default);
    std::vector<float> left(300, std::numeric_limits<float>::quiet_NaN()), right = left;
    float* outs[2] = {left.data(), right.data()};
    st.reset(nullptr, 0);
    st.process(nullptr, 0, outs, 300);
    for (std::size_t i = 0; i < left.size(); ++i)
        ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << i;
}

struct StreamCase {
    StretchPreset preset;
    double rate; // input frames per output frame
    double semitones;
    int block;
};

std::ostream& operator<<(std::ostream& os, const StreamCase& c) {
    return os << preset_name(c.preset) << " rate " << c.rate << " semitones " << c.semitones
              << " block " << c.block;
}

class TimeStretcherStream : public ::testing::TestWithParam<StreamCase> {};

// A clip streams a tone block by block: the stretcher must never run dry (a gap of silence)
// once primed, and the tone keeps its pitch, moved only by the transposition.
TEST_P(TimeStretcherStream, KeepsTheToneWithoutGaps) {
    const StreamCase c = GetParam();
    TimeStretcher st;
    st.configure(1, kRate, c.preset);
    st.set_transpose_semitones(c.semitones, 8000.0);
    const double f = 441.0 / kRate;
    const std::size_t out_frames = 48000;
    const auto total_in = static_cast<std::size_t>(static_cast<double>(out_frames) * c.rate) + 2;
    const std::int32_t pre = st.output_latency_at_ratio(c.rate);
    const std::vector<float> tone = test::sine(static_cast<std::size_t>(pre) + total_in, 1, f);
    const std::vector<float> preroll(tone.begin(), tone.begin() + pre);
    const std::vector<float> input(tone.begin() + pre, tone.end());

    const std::vector<float> out = stream_through(st, preroll, input, c.rate, c.block, out_frames);

    const double expected_rms = 0.5 / std::sqrt(2.0);
    for (std::size_t w = 2048; w + 2048 <= out_frames; w += 1024) {
        const double level = test::rms(out, w, w + 1024);
        ASSERT_GT(level, 0.5 * expected_rms) << "gap at frame " << w;
        ASSERT_LT(level, 1.5 * expected_rms) << "burst at frame " << w;
    }
    const auto body = std::vector<float>(out.begin() + 2048, out.end());
    EXPECT_NEAR(test::zero_crossing_frequency(body) / (f * std::exp2(c.semitones / 12.0)), 1.0,
                0.01);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeStretcherStream,
                         ::testing::Values(StreamCase{StretchPreset::Default, 1.0, 0.0, 256},
                                           StreamCase{StretchPreset::Default, 0.5, 0.0, 64},
                                           StreamCase{StretchPreset::Default, 2.0, 0.0, 256},
                                           StreamCase{StretchPreset::Default, 0.0625, 0.0, 256},
                                           StreamCase{StretchPreset::Default, 4.0, 0.0, 1024},
                                           StreamCase{StretchPreset::Default, 1.3, 12.0, 256},
                                           StreamCase{StretchPreset::Default, 0.8, -12.0, 64},
                                           StreamCase{StretchPreset::Default, 2.0, 7.0, 1024},
                                           StreamCase{StretchPreset::Cheaper, 1.0, 0.0, 256},
                                           StreamCase{StretchPreset::Cheaper, 0.5, 0.0, 256},
                                           StreamCase{StretchPreset::Cheaper, 2.0, 5.0, 64}));

// Where the bad samples sit.
enum class NonFinitePlace {
    Preroll,        // 64 in the pre-roll
    Block,          // 64 inside a later block
    BlockLastFrame, // one, the last input frame of a later block
};

struct NonFiniteCase {
    StretchPreset preset;
    double rate;
    float value;
    NonFinitePlace place;
};

std::ostream& operator<<(std::ostream& os, const NonFiniteCase& c) {
    static constexpr const char* kPlaces[] = {" in the pre-roll", " in a block",
                                              " in a block's last frame"};
    return os << preset_name(c.preset) << " rate " << c.rate << " value " << c.value
              << kPlaces[static_cast<int>(c.place)];
}

class TimeStretcherNonFinite : public ::testing::TestWithParam<NonFiniteCase> {};

// A stretch of non-finite samples in a clip's input (a damaged float file, a fault upstream)
// must cost no more than its own length: the tone plays on at its level after it, instead of
// the library's analysis staying poisoned and the stream falling silent. The last frame of a
// block catches a scan for them that stops one frame short.
TEST_P(TimeStretcherNonFinite, PlaysOnAfterNonFiniteInput) {
    const NonFiniteCase c = GetParam();
    TimeStretcher st;
    st.configure(1, kRate, c.preset);
    const double f = 441.0 / kRate;
    const std::size_t out_frames = 48000;
    const auto pre = static_cast<std::size_t>(st.output_latency_at_ratio(c.rate));
    std::vector<float> tone = test::sine(
        pre + static_cast<std::size_t>(static_cast<double>(out_frames) * c.rate) + 2, 1, f);
    // Each block of 256 output frames takes 256 * rate input frames.
    const auto block_input = static_cast<std::size_t>(256.0 * c.rate);
    const std::size_t bad = c.place == NonFinitePlace::Preroll ? pre / 2
                            : c.place == NonFinitePlace::Block
                                ? pre + 8000
                                : pre + (8000 / block_input + 1) * block_input - 1;
    std::fill_n(tone.begin() + static_cast<std::ptrdiff_t>(bad),
                c.place == NonFinitePlace::BlockLastFrame ? 1 : 64, c.value);
    const std::vector<float> preroll(tone.begin(), tone.begin() + static_cast<std::ptrdiff_t>(pre));
    const std::vector<float> input(tone.begin() + static_cast<std::ptrdiff_t>(pre), tone.end());

    const std::vector<float> out = stream_through(st, preroll, input, c.rate, 256, out_frames);

    for (float v : out)
        ASSERT_TRUE(std::isfinite(v));
    const double expected_rms = 0.5 / std::sqrt(2.0);
    const std::size_t after = static_cast<std::size_t>(static_cast<double>(bad) / c.rate) + 8192;
    for (std::size_t w = after; w + 1024 <= out_frames; w += 1024)
        ASSERT_GT(test::rms(out, w, w + 1024), 0.5 * expected_rms) << "silent at frame " << w;
}

// Rates away from 1: there the library's analysis runs, and one bad sample silences it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeStretcherNonFinite,
    ::testing::Values(NonFiniteCase{StretchPreset::Default, 2.0,
                                    std::numeric_limits<float>::quiet_NaN(), NonFinitePlace::Block},
                      NonFiniteCase{StretchPreset::Default, 0.5,
                                    std::numeric_limits<float>::infinity(), NonFinitePlace::Block},
                      NonFiniteCase{StretchPreset::Default, 1.3,
                                    -std::numeric_limits<float>::infinity(), NonFinitePlace::Block},
                      NonFiniteCase{StretchPreset::Default, 1.3,
                                    std::numeric_limits<float>::quiet_NaN(),
                                    NonFinitePlace::Preroll},
                      // 2.0: every block takes exactly 512 input frames, so the last one is known.
                      NonFiniteCase{StretchPreset::Default, 2.0,
                                    std::numeric_limits<float>::quiet_NaN(),
                                    NonFinitePlace::BlockLastFrame}));

struct ClickCase {
    StretchPreset preset;
    double rate;
    int block;
    std::int64_t tolerance; // output frames; the library smears a click over its window
};

std::ostream& operator<<(std::ostream& os, const ClickCase& c) {
    return os << preset_name(c.preset) << " rate " << c.rate << " block " << c.block;
}

class TimeStretcherClick : public ::testing::TestWithParam<ClickCase> {};

// The latency contract: after a pre-roll of output_latency_at_ratio(rate) frames, output frame
// j answers frame j x rate of the pre-roll followed by the input, so a click at input frame c
// comes out at (pre-roll + c) / rate.
TEST_P(TimeStretcherClick, LandsWhereTheLatencySays) {
    const ClickCase c = GetParam();
    TimeStretcher st;
    st.configure(1, kRate, c.preset);
    const std::int32_t pre = st.output_latency_at_ratio(c.rate);
    const std::size_t click = 9000;
    std::vector<float> input(static_cast<std::size_t>(30000 * c.rate) + 20000, 0.0f);
    input[click] = 0.9f;
    input[click + 1] = -0.9f;
    const auto out_frames = static_cast<std::size_t>(
        (static_cast<double>(pre) + static_cast<double>(click)) / c.rate + 12000);
    const std::vector<float> out =
        stream_through(st, std::vector<float>(static_cast<std::size_t>(pre), 0.0f), input, c.rate,
                       c.block, out_frames);
    const double expected = (static_cast<double>(pre) + static_cast<double>(click)) / c.rate;
    EXPECT_NEAR(static_cast<double>(test::click_frame(out)), expected,
                static_cast<double>(c.tolerance));
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeStretcherClick,
                         ::testing::Values(ClickCase{StretchPreset::Default, 1.0, 256, 1},
                                           ClickCase{StretchPreset::Default, 1.0, 61, 1},
                                           ClickCase{StretchPreset::Cheaper, 1.0, 256, 1},
                                           ClickCase{StretchPreset::Default, 0.5, 256, 512},
                                           ClickCase{StretchPreset::Default, 2.0, 64, 512},
                                           ClickCase{StretchPreset::Default, 0.25, 256, 512},
                                           ClickCase{StretchPreset::Default, 4.0, 256, 512},
                                           ClickCase{StretchPreset::Cheaper, 0.5, 256, 1024},
                                           ClickCase{StretchPreset::Cheaper, 2.0, 256, 1024}));

// Once configured, priming and streaming run on the audio thread: neither may allocate, at a
// steady ratio or with the ratio moving from block to block. Transposed, the library's
// resampler rebuilds its state after every reset, so such a stream is primed (and its first
// block run) on a control thread; its streaming must still not allocate.
TEST(TimeStretcherRealtime, PrimesAndProcessesWithoutAllocating) {
    for (double semitones : {0.0, 5.0, -7.0}) {
        TimeStretcher st;
        st.configure(2, kRate, StretchPreset::Default);
        st.set_transpose_semitones(semitones, 8000.0);
        std::mt19937 rng(20240611);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        std::vector<float> in_l(32768), in_r(32768), out_l(256), out_r(256);
        for (std::size_t i = 0; i < in_l.size(); ++i) {
            in_l[i] = noise(rng);
            in_r[i] = noise(rng);
        }
        const float* ins[2] = {in_l.data(), in_r.data()};
        float* outs[2] = {out_l.data(), out_r.data()};
        const bool transposed = semitones != 0.0;
        std::uint64_t allocations = 0;
        for (double rate : {1.0, 0.5, 2.0}) {
            ASSERT_LE(st.output_latency_at_ratio(rate), 32768);
            const auto prime = [&] {
                st.reset(ins, st.output_latency_at_ratio(rate), rate);
                st.process(ins, static_cast<std::int64_t>(256 * rate), outs, 256);
            };
            if (transposed)
                prime();
            allocations += test::count_realtime_allocations([&] {
                if (!transposed)
                    prime();
                for (int b = 0; b < 300; ++b) {
                    const double wobble = 1.0 + 0.05 * std::sin(b * 0.1);
                    const auto k = static_cast<std::int64_t>(256 * rate * wobble);
                    st.process(ins, k, outs, 256);
                }
                st.process(nullptr, 0, outs, 256);
                st.flush(outs, 256, rate);
            });
        }
        EXPECT_EQ(allocations, 0u) << "semitones " << semitones;
    }
}

struct LengthCase {
    double ratio;
    StretchPreset preset;
};

class StretchInterleaved : public ::testing::TestWithParam<LengthCase> {};

// Whole-buffer stretch: exactly llround(frames x ratio) frames, and a tone long enough to fill
// the pre-roll comes out at its level, free of gaps.
TEST_P(StretchInterleaved, GivesTheExactLength) {
    const LengthCase c = GetParam();
    const std::size_t frames = 48001;
    const std::vector<float> in = test::sine(frames, 2, 441.0 / kRate);
    const std::vector<float> out =
        stretch_interleaved(in, 2, kRate, c.ratio, 0.0, c.preset == StretchPreset::Cheaper);
    const double r = clamp_stretch_ratio(c.ratio);
    const auto n = static_cast<std::size_t>(std::llround(static_cast<double>(frames) * r));
    ASSERT_EQ(out.size(), n * 2);

    TimeStretcher probe;
    probe.configure(2, kRate, c.preset);
    if (static_cast<std::int64_t>(frames) <
        probe.output_latency_at_ratio(static_cast<float>(frames) / static_cast<float>(n))) {
        EXPECT_EQ(test::rms(out), 0.0);
        return;
    }
    const auto left = test::channel_of(out, 2, 0);
    const std::size_t window = std::max<std::size_t>(n / 8, 512);
    for (std::size_t w = window; w + 2 * window <= n; w += window)
        ASSERT_NEAR(test::rms(left, w, w + window), 0.5 / std::sqrt(2.0), 0.15) << "frame " << w;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StretchInterleaved,
    ::testing::Values(
        LengthCase{0.0625, StretchPreset::Default}, LengthCase{0.3, StretchPreset::Default},
        LengthCase{0.5, StretchPreset::Default}, LengthCase{0.77, StretchPreset::Default},
        LengthCase{1.0, StretchPreset::Default}, LengthCase{1.001, StretchPreset::Default},
        LengthCase{1.5, StretchPreset::Default}, LengthCase{2.0, StretchPreset::Default},
        LengthCase{3.3, StretchPreset::Default}, LengthCase{16.0, StretchPreset::Default},
        LengthCase{0.0, StretchPreset::Default}, LengthCase{100.0, StretchPreset::Default},
        LengthCase{0.5, StretchPreset::Cheaper}, LengthCase{1.0, StretchPreset::Cheaper},
        LengthCase{2.0, StretchPreset::Cheaper}, LengthCase{0.0625, StretchPreset::Cheaper}));

TEST(StretchInterleavedEdges, ShorterThanThePrerollIsSilenceOfTheOutputLength) {
    const std::vector<float> in = test::sine(1000, 2, 0.01);
    const std::vector<float> out = stretch_interleaved(in, 2, kRate, 1.5, 0.0, false);
    ASSERT_EQ(out.size(), 1500u * 2);
    EXPECT_EQ(test::rms(out), 0.0);
}

TEST(StretchInterleavedEdges, GivesNothingForImpossibleArguments) {
    const std::vector<float> in = test::sine(100, 2, 0.01);
    EXPECT_TRUE(stretch_interleaved({}, 2, kRate, 1.5, 0.0, false).empty());
    EXPECT_TRUE(stretch_interleaved(in, 0, kRate, 1.5, 0.0, false).empty());
    EXPECT_TRUE(stretch_interleaved(in, 2, 0.0, 1.5, 0.0, false).empty());
    EXPECT_TRUE(stretch_interleaved({0.5f}, 2, kRate, 1.5, 0.0, false).empty());
    EXPECT_TRUE(
        stretch_interleaved(in, 2, std::numeric_limits<double>::quiet_NaN(), 1.5, 0.0, false)
            .empty());
}

TEST(StretchInterleavedEdges, RepeatsBitForBit) {
    std::mt19937 rng(8043492);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> in(2 * 30000);
    for (float& v : in)
        v = noise(rng);
    for (bool cheaper : {false, true}) {
        const auto a = stretch_interleaved(in, 2, kRate, 1.37, 3.0, cheaper);
        const auto b = stretch_interleaved(in, 2, kRate, 1.37, 3.0, cheaper);
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a, b) << (cheaper ? "cheaper" : "default");
    }
}

// The whole-buffer stretch deinterleaves its input as it feeds it; a NaN there must not
// silence the rest of the buffer either.
TEST(StretchInterleavedEdges, PlaysOnAfterNonFiniteInput) {
    std::vector<float> in = test::sine(48000, 2, 441.0 / kRate);
    std::fill_n(in.begin() + 2 * 12000, 2 * 64, std::numeric_limits<float>::quiet_NaN());
    const auto left = test::channel_of(stretch_interleaved(in, 2, kRate, 1.5, 0.0, false), 2, 0);
    ASSERT_EQ(left.size(), 72000u);
    // The bad samples come out near frame 18000; the tone is back well before 28000.
    for (std::size_t w = 28000; w + 1024 <= 64000; w += 1024)
        ASSERT_GT(test::rms(left, w, w + 1024), 0.25 / std::sqrt(2.0)) << "silent at frame " << w;
}

// A whole-buffer click test: the same contract as the stream, in the offline form.
TEST(StretchInterleavedEdges, KeepsAClickAtItsPlace) {
    std::vector<float> in(40000, 0.0f);
    in[15000] = 0.9f;
    in[15001] = -0.9f;
    EXPECT_NEAR(test::click_frame(stretch_interleaved(in, 1, kRate, 1.0, 0.0, false)), 15001, 1);
    EXPECT_NEAR(test::click_frame(stretch_interleaved(in, 1, kRate, 1.0, 0.0, true)), 15001, 1);
    EXPECT_NEAR(test::click_frame(stretch_interleaved(in, 1, kRate, 2.0, 0.0, false)), 30002, 512);
}

} // namespace
} // namespace sorvel
