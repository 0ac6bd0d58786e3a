/*
 * Evaluates a sinc tapered by a ratio of two Bessel sums, which makes the result 1 at x = 0.
 */
#include "engine/dsp/windowed_sinc.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sorvel {

double bessel_i0(double x) noexcept {
    const double half = x / 2.0;
    double sum = 1.0;
    double term_root = 1.0; // (x/2)^k / k!
    for (int k = 1; k <= 63; ++k) {
        term_root *= half / k;
        // For x = 2 the roots 1, 1, 0.5 give terms 1, 1, 0.25.
        const double term = term_root * term_root;
        if (term < 1e-17 * sum)
            break;
        sum += term;
    }
    return sum;
}

double kaiser_windowed_sinc(double x, double half_width, double beta) noexcept {
    const double ax = std::abs(x);
    // At zero the quotient would be 0/0, so its limit stands in.
    const double sinc = ax < 1e-9 ? 1.0 : std::sin(std::numbers::pi * ax) / (std::numbers::pi * ax);
    const double u = std::min(ax / half_width, 1.0);
    return sinc * bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - u * u))) / bessel_i0(beta);
}

} // namespace sorvel
