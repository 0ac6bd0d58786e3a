#pragma once
// The engine's one Kaiser-windowed sinc and the Bessel function behind its window. Every
// interpolation or oversampling table in the engine is built from these (the in-tree sampler
// library keeps its own). Pure functions: no allocation, no state.
namespace sorvel {

// [any] Zeroth-order modified Bessel function of the first kind by its power series, summed
// until a term falls below 1e-17 of the sum (at most 63 terms after the first).
double bessel_i0(double x) noexcept;

// [any] sin(pi x) / (pi x) times the Kaiser window of shape beta that reaches zero at
// |x| = half_width (x in zero crossings of the sinc); 0 at and beyond half_width.
double kaiser_windowed_sinc(double x, double half_width, double beta) noexcept;

} // namespace sorvel
