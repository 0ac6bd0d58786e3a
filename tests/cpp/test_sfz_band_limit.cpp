// Reading a sample faster than its own rate (a higher file rate than the output's, or a note
// transposed up) must not fold the file's high partials back into the audible band: the
// interpolation kernel's cutoff follows the read step.
#include "engine/sfz/synth.h"
#include "tests/cpp/fixtures/sfz_bank.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>

namespace sorvel::sfz {
namespace {

constexpr double kOutputRate = 48000.0;

// Amplitude of the component at hz in x, through a 4-term Blackman-Harris window (side lobes
// below -92 dB, so the strong tone does not leak into the bin measured).
double amplitude_at(const std::vector<float>& x, std::size_t from, std::size_t n, double hz) {
    std::complex<double> sum = 0.0;
    double weight = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1);
        const double w =
            0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        sum += w * static_cast<double>(x[from + i]) *
               std::polar(1.0, -2.0 * M_PI * hz * static_cast<double>(i) / kOutputRate);
        weight += w;
    }
    return 2.0 * std::abs(sum) / weight;
}

struct AliasCase : test::NamedCase {
    int file_rate;
    int note;          // the region's centre is 60
    double tone_hz;    // in the file
    double partial_hz; // in the file; read above the output's Nyquist frequency
    double min_rejection_db;
};

class SfzBandLimit : public ::testing::TestWithParam<AliasCase> {};

// Catches a kernel whose cutoff stays at the file's Nyquist frequency: the partial would
// fold back at nearly full level.
TEST_P(SfzBandLimit, HighPartialDoesNotFoldBackBelowTheTone) {
    const AliasCase& c = GetParam();
    test::TempDir dir;
    const int rate = c.file_rate;
    // Three seconds: enough for the analysis even when read eight times faster.
    test::write_wav(dir.file("two.wav"), 1, rate, static_cast<std::uint32_t>(3 * rate),
                    [&c, rate](std::uint32_t i, int) {
                        const double t = static_cast<double>(i) / rate;
                        return static_cast<float>(0.25 * std::sin(2.0 * M_PI * c.tone_hz * t) +
                                                  0.25 * std::sin(2.0 * M_PI * c.partial_hz * t));
                    });
    test::write_text(dir.file("bank.sfz"),
                     "<region> sample=two.wav pitch_keycenter=60 loop_mode=one_shot\n");
    Synth synth;
    synth.set_sample_rate(static_cast<float>(kOutputRate));
    synth.set_ram_loading(true);
    ASSERT_TRUE(synth.load_file(dir.file("bank.sfz")));
    synth.note_on(0, c.note, 127);
    const auto out = test::render(synth, 16384 + 512);

    const double pitch = std::exp2((c.note - 60) / 12.0);
    const double step = pitch * rate / kOutputRate; // file frames read per output frame
    const double tone = c.tone_hz * pitch;
    const double read = c.partial_hz * pitch; // above 24 kHz
    const double folded = kOutputRate - read;
    const double tone_level = amplitude_at(out.left, 512, 16384, tone);
    const double alias_level = amplitude_at(out.left, 512, 16384, folded);
    const double rejection = 20.0 * std::log10(tone_level / alias_level);
    std::printf("%s: step %.4f, tone %.0f Hz at %.2f dBFS, partial read at %.0f Hz folds to "
                "%.0f Hz, %.1f dB below the tone\n",
                c.name.c_str(), step, tone, 20.0 * std::log10(tone_level), read, folded, rejection);
    EXPECT_NEAR(tone_level, 0.25, 0.25 * 0.02); // the pass band is untouched (within 0.2 dB)
    EXPECT_GT(rejection, c.min_rejection_db);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SfzBandLimit,
    ::testing::Values(
        // A 96 kHz file on a 48 kHz engine: a 30 kHz partial would fold to 18 kHz.
        AliasCase{{"FileRateTwiceTheOutputs"}, 96000, 60, 1000.0, 30000.0, 60.0},
        // An octave up: 15 kHz is read at 30 kHz.
        AliasCase{{"OctaveUp"}, 48000, 72, 500.0, 15000.0, 60.0},
        // A step between the kernel's tabulated ones (1.33): read at 30 kHz.
        AliasCase{{"FourthUp"}, 48000, 65, 750.0, 30000.0 / std::exp2(5.0 / 12.0), 60.0},
        // Three octaves up, where the kernel is widest.
        AliasCase{{"ThreeOctavesUp"}, 48000, 96, 125.0, 3750.0, 60.0}),
    test::CaseName{});

} // namespace
} // namespace sorvel::sfz
