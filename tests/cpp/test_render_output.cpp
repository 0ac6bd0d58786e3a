// The processing steps between an offline pass and its file: leading trim, the sum of solo
// groups, both resamplers, peak measurement and normalisation, mono downmix, repeatable TPDF
// dither and stem names; each long step, the file writers included, asks its caller between
// chunks whether to stop.
#include "engine/files/render_writers.h"
#include "engine/platform/file_replacement.h"
#include "engine/render/render_output.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace sorvel {
namespace {

std::vector<float> stereo_ramp(std::size_t frames) {
    std::vector<float> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        out[2 * i] = static_cast<float>(i) * 0.001f;
        out[2 * i + 1] = -static_cast<float>(i) * 0.001f;
    }
    return out;
}

struct TrimCase : test::NamedCase {
    std::int64_t frames;
    std::size_t left;
};

class RenderTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(RenderTrim, DropsLeadingFrames) {
    std::vector<float> buffer = stereo_ramp(10);
    trim_leading_frames(buffer, 2, GetParam().frames);
    ASSERT_EQ(buffer.size(), GetParam().left * 2);
    if (!buffer.empty()) {
        EXPECT_FLOAT_EQ(buffer[0], static_cast<float>(10 - GetParam().left) * 0.001f);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RenderTrim,
                         ::testing::Values(TrimCase{{"none"}, 0, 10}, TrimCase{{"three"}, 3, 7},
                                           TrimCase{{"all_but_one"}, 9, 1},
                                           TrimCase{{"exactly_all"}, 10, 0},
                                           TrimCase{{"beyond"}, 25, 0}),
                         test::CaseName());

struct ResampleCase : test::NamedCase {
    bool sinc;
    double from;
    double to;
    std::size_t frames;
    std::size_t expected_frames;
};

class RenderResample : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(RenderResample, LengthAndSteadyLevel) {
    const ResampleCase& c = GetParam();
    // A constant signal stays constant away from the edges, whatever the ratio.
    const std::vector<float> in(c.frames * 2, 0.5f);
    const std::vector<float> out =
        c.sinc ? resample_sinc(in, 2, c.from, c.to) : resample_linear(in, 2, c.from, c.to);
    ASSERT_EQ(out.size(), c.expected_frames * 2);
    for (std::size_t i = 40; i + 40 < c.expected_frames; ++i)
        ASSERT_NEAR(out[2 * i], 0.5f, 1e-5f) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenderResample,
    ::testing::Values(ResampleCase{{"linear_up"}, false, 44100.0, 48000.0, 1000, 1089},
                      ResampleCase{{"linear_down"}, false, 48000.0, 44100.0, 1000, 919},
                      ResampleCase{{"sinc_up"}, true, 44100.0, 48000.0, 1000, 1089},
                      ResampleCase{{"sinc_down"}, true, 96000.0, 44100.0, 1000, 460},
                      ResampleCase{{"linear_bad_rate_copies"}, false, 0.0, 48000.0, 100, 100},
                      ResampleCase{{"sinc_bad_rate_copies"}, true, 44100.0, -1.0, 100, 100}),
    test::CaseName());

TEST(RenderResample, LinearInterpolatesBetweenInputFrames) {
    const std::vector<float> in = stereo_ramp(4); // 0, 0.001, 0.002, 0.003
    const std::vector<float> out = resample_linear(in, 2, 1.0, 2.0);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_FLOAT_EQ(out[2], 0.0005f); // frame 1: halfway to input frame 1
    EXPECT_FLOAT_EQ(out[3], -0.0005f);
    EXPECT_FLOAT_EQ(out[14], 0.003f); // the last frame holds the last input
}

TEST(RenderResample, SincDownsamplingRemovesToneAboveTheNewNyquist) {
    // 30 kHz at 96 kHz has no place at 44.1 kHz: it must come out strongly attenuated, while
    // 1 kHz passes at its level.
    for (const double hz : {1000.0, 30000.0}) {
        std::vector<float> in(2 * 9600);
        for (std::size_t i = 0; i < 9600; ++i)
            in[2 * i] = in[2 * i + 1] = static_cast<float>(
                0.5 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 96000.0));
        const std::vector<float> out = resample_sinc(in, 2, 96000.0, 44100.0);
        float peak = 0.0f;
        for (std::size_t i = 200; i + 200 < out.size() / 2; ++i)
            peak = std::max(peak, std::abs(out[2 * i]));
        if (hz < 2000.0)
            EXPECT_NEAR(peak, 0.5f, 0.02f);
        else
            EXPECT_LT(peak, 0.05f);
    }
}

TEST(RenderGroupSum, AddsSampleBySampleAndKeepsToTheShorter) {
    std::vector<float> out{1.0f, 2.0f, 3.0f, 4.0f};
    mix_into(out, {0.5f, -0.5f});
    EXPECT_EQ(out, (std::vector<float>{1.5f, 1.5f}));
    std::vector<float> shorter{1.0f, 2.0f};
    mix_into(shorter, {1.0f, 1.0f, 1.0f, 1.0f});
    EXPECT_EQ(shorter, (std::vector<float>{2.0f, 3.0f}));
}

TEST(RenderLevels, PeakNormalizeAndMono) {
    std::vector<float> buffer{0.25f, -0.5f, 0.1f, 0.3f};
    const float peak = measure_peak_db(buffer);
    EXPECT_NEAR(peak, -6.0206f, 1e-3f);
    apply_peak_normalize(buffer, peak, 0.0f);
    EXPECT_NEAR(buffer[1], -1.0f, 1e-6f);
    downmix_to_mono(buffer, 2);
    ASSERT_EQ(buffer.size(), 2u);
    EXPECT_NEAR(buffer[0], (0.5f - 1.0f) * 0.5f, 1e-6f);
    EXPECT_NEAR(buffer[1], (0.2f + 0.6f) * 0.5f, 1e-6f);

    std::vector<float> silent(8, 0.0f);
    EXPECT_EQ(measure_peak_db(silent), -100.0f);
    EXPECT_EQ(measure_peak_db({}), -100.0f);
    apply_peak_normalize(silent, -100.0f, 0.0f);
    EXPECT_EQ(silent, std::vector<float>(8, 0.0f));
    std::vector<float> three(6, 1.0f);
    downmix_to_mono(three, 3); // only stereo is folded
    EXPECT_EQ(three.size(), 6u);
}

struct DitherCase : test::NamedCase {
    std::int32_t bits;
};

class RenderDither : public ::testing::TestWithParam<DitherCase> {};

TEST_P(RenderDither, RepeatsAndStaysWithinOneStep) {
    const std::int32_t bits = GetParam().bits;
    std::vector<float> a(4096, 0.25f);
    std::vector<float> b = a;
    apply_tpdf_dither(a, bits);
    apply_tpdf_dither(b, bits);
    EXPECT_EQ(a, b);
    if (bits >= 32) {
        EXPECT_EQ(a, std::vector<float>(4096, 0.25f));
        return;
    }
    const double step = std::ldexp(1.0, -(bits - 1));
    double sum = 0.0;
    bool moved = false;
    for (const float s : a) {
        const double noise = static_cast<double>(s) - 0.25;
        ASSERT_LE(std::abs(noise), step * 1.0001);
        moved = moved || noise != 0.0;
        sum += noise;
    }
    EXPECT_TRUE(moved);
    EXPECT_LT(std::abs(sum / 4096.0), step * 0.1); // zero-mean
}

INSTANTIATE_TEST_SUITE_P(Table, RenderDither,
                         ::testing::Values(DitherCase{{"pcm16"}, 16}, DitherCase{{"pcm24"}, 24},
                                           DitherCase{{"float_untouched"}, 32}),
                         test::CaseName());

// One output step over a long buffer with a StepStop: how many times it asked, and whether it
// ran to its end (it did when its last answer was false).
struct StepRun {
    int asks = 0;
    bool completed = false;
};

struct StepStopCase : test::NamedCase {
    // Runs the step over `buffer` (ten seconds of stereo at 48 kHz) with `stop`.
    std::function<void(std::vector<float>& buffer, const StepStop& stop)> step;
};

class RenderStepStop : public ::testing::TestWithParam<StepStopCase> {
protected:
    // The step over a fresh buffer, with a stop that answers true from its `stop_at`th ask on
    // (0: never).
    StepRun run(int stop_at) const {
        std::vector<float> buffer(2 * 480000, 0.25f);
        StepRun out;
        bool last = false;
        const StepStop stop = [&out, &last, stop_at] {
            last = ++out.asks >= stop_at && stop_at > 0;
            return last;
        };
        GetParam().step(buffer, stop);
        out.completed = !last;
        return out;
    }
};

// Catches an output step that ran over the whole file without asking: a cancel or a Ctrl-C
// during a sinc resample of a long render was heard only after the file had replaced its
// target. Every step asks between chunks of its work, and its first true ends it at once.
TEST_P(RenderStepStop, AsksBetweenChunksAndEndsAtTheFirstTrue) {
    const StepRun whole = run(0);
    EXPECT_TRUE(whole.completed);
    EXPECT_GE(whole.asks, 2) << "asked once at most over ten seconds of audio";
    const StepRun stopped = run(2);
    EXPECT_FALSE(stopped.completed);
    EXPECT_EQ(stopped.asks, 2) << "went on after the stop";
}

// Catches a resampler that made its whole output (allocated and zero-filled it) before it
// first asked whether to stop, which for a long render at a high rate took seconds: stopped at
// its first question, it has filled nothing.
TEST(RenderResampleStop, StoppedAtTheFirstQuestionItHasFilledNothing) {
    const std::vector<float> in = stereo_ramp(48000);
    const StepStop stop = [] { return true; };
    EXPECT_TRUE(resample_linear(in, 2, 48000.0, 96000.0, stop).empty());
    EXPECT_TRUE(resample_sinc(in, 2, 48000.0, 96000.0, stop).empty());
}

// A writer into a replacement of its own: stopped, it abandons the file (nothing is left
// beside the target) and says so; otherwise the file waits, finished.
void write_into_temporary(bool flac, std::int32_t bits, const std::vector<float>& buffer,
                          const StepStop& stop) {
    const test::TempDir dir;
    FileReplacement file;
    std::string error;
    ASSERT_TRUE(file.open(dir.file("step.out"), error)) << error;
    const bool ok = flac ? write_flac(file, buffer, 2, 48000.0, bits, error, stop)
                         : write_wav(file, buffer, 2, 48000.0, bits, error, stop);
    const bool left = std::distance(std::filesystem::directory_iterator(dir.path()),
                                    std::filesystem::directory_iterator()) != 0;
    EXPECT_EQ(left, ok);
    EXPECT_EQ(error, ok ? "" : "stopped");
}

std::vector<StepStopCase> step_stop_cases() {
    return {
        {{"resample_linear"},
         [](std::vector<float>& b, const StepStop& stop) {
             resample_linear(b, 2, 48000.0, 96000.0, stop);
         }},
        {{"resample_sinc"},
         [](std::vector<float>& b, const StepStop& stop) {
             b.resize(2 * 48000); // a second: the sinc resampler is slow
             resample_sinc(b, 2, 48000.0, 44100.0, stop);
         }},
        // The fastest steps, whose chunks are the largest, over a longer buffer.
        {{"measure_peak"},
         [](std::vector<float>& b, const StepStop& stop) {
             b.resize(8 * b.size());
             measure_peak_db(b, stop);
         }},
        {{"normalize"},
         [](std::vector<float>& b, const StepStop& stop) {
             b.resize(8 * b.size());
             apply_peak_normalize(b, -12.0f, 0.0f, stop);
         }},
        {{"downmix"},
         [](std::vector<float>& b, const StepStop& stop) {
             b.resize(8 * b.size());
             downmix_to_mono(b, 2, stop);
         }},
        {{"dither"},
         [](std::vector<float>& b, const StepStop& stop) { apply_tpdf_dither(b, 16, stop); }},
        {{"leading_trim"},
         [](std::vector<float>& b, const StepStop& stop) {
             b.resize(8 * b.size());
             trim_leading_frames(b, 2, 1, stop);
         }},
        {{"group_sum"},
         [](std::vector<float>& b, const StepStop& stop) {
             b.resize(8 * b.size());
             const std::vector<float> part(b.size(), 0.5f);
             mix_into(b, part, stop);
         }},
        {{"wav_pcm16"},
         [](std::vector<float>& b, const StepStop& stop) {
             write_into_temporary(false, 16, b, stop);
         }},
        {{"wav_float"},
         [](std::vector<float>& b, const StepStop& stop) {
             b.resize(4 * b.size());
             write_into_temporary(false, 32, b, stop);
         }},
        {{"flac_pcm24"},
         [](std::vector<float>& b, const StepStop& stop) {
             write_into_temporary(true, 24, b, stop);
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, RenderStepStop, ::testing::ValuesIn(step_stop_cases()),
                         test::CaseName());

struct StemPathCase : test::NamedCase {
    std::string output;
    std::string stem;
    std::string expected;
};

class RenderStemPath : public ::testing::TestWithParam<StemPathCase> {};

TEST_P(RenderStemPath, NamesTheFileBesideTheOutput) {
    RenderConfig config;
    config.output_path = GetParam().output;
    StemDescriptor stem;
    stem.name = GetParam().stem;
    EXPECT_EQ(stem_output_path(config, stem), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenderStemPath,
    ::testing::Values(StemPathCase{{"plain"}, "mix.wav", "Drums", "mix_Drums.wav"},
                      StemPathCase{{"no_extension"}, "out/mix", "Bass", "out/mix_Bass"},
                      StemPathCase{{"backslash_directory"}, "a\\b.c\\mix", "X", "a\\b.c\\mix_X"},
                      StemPathCase{{"last_dot_only"}, "/t/my.mix.flac", "V", "/t/my.mix_V.flac"},
                      StemPathCase{
                          {"separators_in_name"}, "/t/m.wav", "../a/b\\c", "/t/m_.._a_b_c.wav"},
                      StemPathCase{{"nul_in_name"}, "m.wav", std::string("a\0b", 3), "m_a_b.wav"}),
    test::CaseName());

} // namespace
} // namespace sorvel
