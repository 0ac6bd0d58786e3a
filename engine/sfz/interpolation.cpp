#include "engine/sfz/interpolation.h"

#include <cmath>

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

alignas(32) float g_rows[kSincPhases + 1][kSincTaps];

// Fills g_rows during load.
struct SincTable {
    float (&rows)[kSincPhases + 1][kSincTaps] = g_rows;

    SincTable() {
        const double half = kSincTaps / 2.0;
        for (int p = 0; p <= kSincPhases; ++p) {
            const double frac = static_cast<double>(p) / kSincPhases;
            double h[kSincTaps];
            double sum = 0.0;
            for (int k = 0; k < kSincTaps; ++k) {
                const double x = (k - kSincBefore) - frac;
                const double u = x / half;
                const double w =
                    std::fabs(u) >= 1.0
                        ? 0.0
                        : bessel_i0(kKaiserBeta * std::sqrt(1.0 - u * u)) / bessel_i0(kKaiserBeta);
                h[k] = (std::fabs(x) < 1e-12 ? 1.0 : std::sin(kPi * x) / (kPi * x)) * w;
                sum += h[k];
            }
            for (int k = 0; k < kSincTaps; ++k)
                rows[p][k] = static_cast<float>(h[k] / sum);
        }
        // Whole-frame positions read the frame itself and nothing else.
        for (int k = 0; k < kSincTaps; ++k) {
            rows[0][k] = k == kSincBefore ? 1.0f : 0.0f;
            rows[kSincPhases][k] = k == kSincBefore + 1 ? 1.0f : 0.0f;
        }
    }
};

const SincTable g_table;

} // namespace

const float* const detail::sinc_rows = &g_rows[0][0];

} // namespace sorvel::sfz
