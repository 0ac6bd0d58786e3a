// A run of frames read several at a time, on either vector path, adds into the outputs exactly
// what reading each frame through the single-frame dot and scaling it gives, bit for bit,
// whatever the kernel, the channel count and the run's length.
#include "engine/platform/cpu_info.h"
#include "engine/sfz/interpolation_run.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace sorvel::sfz {
namespace {

constexpr unsigned kSeed = 5204;
constexpr std::size_t kDataFrames = 4096;
constexpr double kStart = 130.3; // past the widest kernel's frames before the position

struct RunCase : test::NamedCase {
    ReadPath path;
    double increment; // file frames per output frame; above 1 reads through a wide kernel
    bool stereo;
    std::uint32_t frames;
};

class SfzInterpolationRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(SfzInterpolationRun, AddsWhatReadingFrameByFrameGives) {
    const RunCase& c = GetParam();
    // Only the AVX2 cases check the processor, since running those instructions without support
    // would crash instead of failing a test. The SSE2 cases run unconditionally.
    if (c.path == ReadPath::Avx2 && !cpu_has_avx2())
        GTEST_SKIP() << "no AVX2 on this processor";
    // Keeps the last window inside the data. The widest case ends near 130.3 + 7.9 * 33 = 391, and
    // 64 more frames of margin give 455, well under 4096. Check this again when adding a longer or
    // faster case.
    ASSERT_LT(kStart + c.increment * c.frames + 64.0, static_cast<double>(kDataFrames));
    std::mt19937 rng(kSeed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> data[2], gains(c.frames), start_l(c.frames), start_r(c.frames);
    for (std::vector<float>& channel : data) {
        channel.resize(kDataFrames);
        for (float& v : channel)
            v = uniform(rng);
    }
    for (std::uint32_t j = 0; j < c.frames; ++j) {
        // Maps [-1, 1) onto [0, 1), so each frame gets its own gain and a gain applied to the
        // wrong frame shows up.
        gains[j] = 0.5f + 0.5f * uniform(rng);
        // Outputs start from noise rather than silence, so a run that overwrites instead of adding
        // fails.
        start_l[j] = uniform(rng);
        start_r[j] = uniform(rng);
    }
    const SincKernel* wide = wide_kernel(c.increment);
    // A null result from wide_kernel selects the unit kernel.
    const SincKernel& kernel = wide ? *wide : unit_sinc_kernel();
    // A mono source points both channels at the same data, and the reference loop below reuses l
    // for r.
    const RunSource source{{data[0].data(), data[c.stereo ? 1 : 0].data()}, c.stereo};
    constexpr float kGainLeft = 0.8f, kGainRight = 0.35f;

    std::vector<float> left = start_l, right = start_r;
    const RunOutput out{left.data(), right.data(), gains.data(), kGainLeft, kGainRight};
    const double end = read_run(kernel, source, kStart, c.increment, c.frames, out, c.path);

    double position = kStart;
    for (std::uint32_t j = 0; j < c.frames; ++j) {
        // The position stays positive, so the cast rounds down: 130.3 gives frame 130 and a
        // fraction of about 0.3 that picks the kernel row.
        const auto i = static_cast<std::int64_t>(position);
        const float* row = kernel.row(static_cast<float>(position - static_cast<double>(i)));
        const float l = kernel_dot(kernel, source.channel[0] + i - kernel.before, row);
        const float r =
            c.stereo ? kernel_dot(kernel, source.channel[1] + i - kernel.before, row) : l;
        // Exact equality makes the order of the multiplications part of the contract: sample times
        // frame gain, then times channel gain. Regrouping them can change the last bit.
        ASSERT_EQ(left[j], start_l[j] + l * gains[j] * kGainLeft) << "frame " << j;
        ASSERT_EQ(right[j], start_r[j] + r * gains[j] * kGainRight) << "frame " << j;
        // Steps by repeated addition because the end position is compared exactly. Computing
        // kStart + j * increment would round differently for steps such as 0.9187.
        position += c.increment;
    }
    EXPECT_EQ(end, position);
}

// Lengths such as 203, 67 and 33 are multiples of neither four nor eight, the float counts of an
// SSE2 and an AVX2 register. The runs of 3 and 7 don't fill even one register of their path.
INSTANTIATE_TEST_SUITE_P(
    Table, SfzInterpolationRun,
    ::testing::Values(RunCase{{"sse2_unit_mono_203"}, ReadPath::Sse2, 0.9187, false, 203},
                      RunCase{{"sse2_unit_stereo_3"}, ReadPath::Sse2, 0.61, true, 3},
                      RunCase{{"sse2_unit_step_1_64"}, ReadPath::Sse2, 1.0, true, 64},
                      RunCase{{"sse2_wide20_stereo_67"}, ReadPath::Sse2, 1.031, true, 67},
                      RunCase{{"sse2_wide24_mono_9"}, ReadPath::Sse2, 1.3, false, 9},
                      RunCase{{"sse2_widest_stereo_33"}, ReadPath::Sse2, 7.9, true, 33},
                      RunCase{{"avx2_unit_mono_203"}, ReadPath::Avx2, 0.9187, false, 203},
                      RunCase{{"avx2_unit_stereo_7"}, ReadPath::Avx2, 0.61, true, 7},
                      RunCase{{"avx2_unit_step_1_64"}, ReadPath::Avx2, 1.0, true, 64},
                      RunCase{{"avx2_wide20_stereo_67"}, ReadPath::Avx2, 1.031, true, 67},
                      RunCase{{"avx2_wide24_mono_17"}, ReadPath::Avx2, 1.3, false, 17},
                      RunCase{{"avx2_wide32_stereo_40"}, ReadPath::Avx2, 1.9, true, 40},
                      RunCase{{"avx2_widest_stereo_33"}, ReadPath::Avx2, 7.9, true, 33}),
    test::CaseName{});

} // namespace
} // namespace sorvel::sfz
