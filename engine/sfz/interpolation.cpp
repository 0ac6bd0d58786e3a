#include "engine/sfz/interpolation.h"

#include "engine/platform/process_lifetime.h"

#include <cmath>
#include <vector>

namespace sorvel::sfz {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kKaiserBeta = 6.0;

double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 32; ++k) {
        term *= (x * x) / (4.0 * k * k);
        sum += term;
        if (term < 1e-14 * sum)
            break;
    }
    return sum;
}

// One row of a Kaiser-windowed sinc kernel of `taps` taps, the frames i - before ..
// i + taps - before - 1 around the position i + frac, with its cutoff at the file's Nyquist
// frequency divided by `step`, normalised to unit gain.
void windowed_sinc_row(double frac, int taps, int before, double step, float* out) {
    static const double i0_beta = bessel_i0(kKaiserBeta);
    const double half = taps / 2.0;
    std::vector<double> h(static_cast<std::size_t>(taps));
    double sum = 0.0;
    for (int k = 0; k < taps; ++k) {
        const double x = (k - before) - frac; // in file frames
        const double u = x / half;
        const double w =
            std::fabs(u) >= 1.0 ? 0.0 : bessel_i0(kKaiserBeta * std::sqrt(1.0 - u * u)) / i0_beta;
        const double y = x / step;
        h[static_cast<std::size_t>(k)] =
            (std::fabs(y) < 1e-12 ? 1.0 : std::sin(kPi * y) / (kPi * y)) * w;
        sum += h[static_cast<std::size_t>(k)];
    }
    int largest = 0;
    for (int k = 0; k < taps; ++k) {
        out[k] = static_cast<float>(h[static_cast<std::size_t>(k)] / sum);
        largest = std::fabs(out[k]) > std::fabs(out[largest]) ? k : largest;
    }
    // Rounding to float leaves the gain a few ulps off 1; the largest tap takes up the
    // difference, as summed by the reading code, so constant data reads back unchanged.
    std::vector<float> ones(static_cast<std::size_t>(taps), 1.0f);
    for (int pass = 0; pass < 8; ++pass) {
        const float gain = wide_dot(ones.data(), out, taps);
        if (gain == 1.0f)
            break;
        out[largest] += 1.0f - gain;
    }
}

alignas(32) float g_rows[kSincPhases + 1][kSincTaps];

// Fills g_rows during load.
struct SincTable {
    float (&rows)[kSincPhases + 1][kSincTaps] = g_rows;

    SincTable() {
        for (int p = 0; p <= kSincPhases; ++p)
            windowed_sinc_row(static_cast<double>(p) / kSincPhases, kSincTaps, kSincBefore, 1.0,
                              rows[p]);
        // Whole-frame positions read the frame itself and nothing else.
        for (int k = 0; k < kSincTaps; ++k) {
            rows[0][k] = k == kSincBefore ? 1.0f : 0.0f;
            rows[kSincPhases][k] = k == kSincBefore + 1 ? 1.0f : 0.0f;
        }
    }
};

const SincTable g_table;
const SincKernel g_unit{kSincTaps, kSincBefore, kSincPhases, &g_rows[0][0]};

constexpr int kWideStepsPerOctave = 8;
constexpr int kWideKernels = 24; // steps up to 2^3
constexpr double kWideOutputFrames = 16.0;
constexpr int kWideBasePhases = 512;

// The wide kernels and their rows, built during load and never destroyed: a render thread may
// still read them while the process exits.
struct WideTable {
    SincKernel kernels[kWideKernels];
    std::vector<float> rows;

    WideTable() {
        double steps[kWideKernels];
        std::size_t offsets[kWideKernels];
        std::size_t total = 0;
        for (int j = 0; j < kWideKernels; ++j) {
            steps[j] = std::exp2(static_cast<double>(j + 1) / kWideStepsPerOctave);
            SincKernel& k = kernels[j];
            k.taps = 4 * static_cast<int>(std::ceil(kWideOutputFrames * steps[j] / 4.0 - 1e-9));
            k.before = k.taps / 2 - 1;
            // A cutoff `step` times lower lets phases be as many times coarser for the same
            // timing error at the highest frequency passed.
            k.phases = static_cast<int>(std::ceil(kWideBasePhases / steps[j]));
            offsets[j] = total;
            total += static_cast<std::size_t>(k.phases + 1) * static_cast<std::size_t>(k.taps);
        }
        rows.resize(total);
        for (int j = 0; j < kWideKernels; ++j) {
            SincKernel& k = kernels[j];
            k.rows = rows.data() + offsets[j];
            for (int p = 0; p <= k.phases; ++p)
                windowed_sinc_row(static_cast<double>(p) / k.phases, k.taps, k.before, steps[j],
                                  rows.data() + offsets[j] + static_cast<std::size_t>(p) * k.taps);
        }
    }
};

const ProcessLifetime<WideTable> g_wide;

} // namespace

const float* const detail::sinc_rows = &g_rows[0][0];

const SincKernel& unit_sinc_kernel() noexcept {
    return g_unit;
}

const SincKernel* wide_kernel(double step) noexcept {
    if (!(step > 1.0))
        return nullptr;
    // The smallest tabulated step at least as large, so the cutoff is never too high.
    const double position = std::ceil(std::log2(step) * kWideStepsPerOctave - 1e-9);
    if (position < 1.0)
        return nullptr;
    const int j = position >= kWideKernels ? kWideKernels : static_cast<int>(position);
    return &g_wide->kernels[j - 1];
}

} // namespace sorvel::sfz
