#pragma once
// Band-limited reading of sample data at fractional positions: an 8-tap Kaiser-windowed sinc
// kernel tabulated at 512 phases (nearest phase), each phase normalised to unit gain. At a
// whole-frame position the kernel is an exact unit impulse, so unshifted playback is
// bit-exact. The table is built during load; reading it is real-time safe.
//
// Reading faster than the file's rate (a step above one file frame per output frame) would
// fold the file's partials above the output's Nyquist frequency back into the audible band.
// Such steps use a wider kernel whose cutoff is divided by the step: 16 output frames long
// (16 x step taps), so partials read at 1.25 times the Nyquist frequency or above are some
// 60 dB down. Those kernels are tabulated for steps 2^(j/8), j = 1 .. 24; a step uses the
// next larger one (its cutoff at most 9 % lower than ideal), and steps above 8 share the
// widest (128 taps), whose cutoff then no longer follows.
#include <cstdint>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace sorvel::sfz {

inline constexpr int kSincTaps = 8;
inline constexpr int kSincBefore = 3; // taps at frames i-3 .. i+4 for a position in [i, i+1)
inline constexpr int kSincPhases = 512;

namespace detail {
// (kSincPhases + 1) rows of kSincTaps floats, 32-byte aligned.
extern const float* const sinc_rows;

#if defined(__SSE2__)
// (v0 + v2) + (v1 + v3).
inline float horizontal_sum(__m128 v) noexcept {
    v = _mm_add_ps(v, _mm_movehl_ps(v, v));
    v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
    return _mm_cvtss_f32(v);
}

// The four partial sums of the 8-tap dot, before its horizontal sum: taps k and k + 4 in
// lane k. The run reading (interpolation_run.h) sums the same vectors across frames.
inline __m128 sinc_partial_sums(const float* window, const float* row) noexcept {
    const __m128 sum = _mm_mul_ps(_mm_loadu_ps(window), _mm_load_ps(row));
    return _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(window + 4), _mm_load_ps(row + 4)));
}

// The four partial sums of a wide dot: two running sums over blocks of eight taps (the last
// four taps, when taps is not a multiple of 8, go into the first), added.
inline __m128 wide_partial_sums(const float* window, const float* row, int taps) noexcept {
    __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
    int k = 0;
    for (; k + 8 <= taps; k += 8) {
        a = _mm_add_ps(a, _mm_mul_ps(_mm_loadu_ps(window + k), _mm_loadu_ps(row + k)));
        b = _mm_add_ps(b, _mm_mul_ps(_mm_loadu_ps(window + k + 4), _mm_loadu_ps(row + k + 4)));
    }
    if (k < taps)
        a = _mm_add_ps(a, _mm_mul_ps(_mm_loadu_ps(window + k), _mm_loadu_ps(row + k)));
    return _mm_add_ps(a, b);
}
#endif

// The dot product of `taps` (even) floats, in two interleaved sums.
inline float scalar_dot(const float* window, const float* row, int taps) noexcept {
    float a = 0.0f, b = 0.0f;
    for (int k = 0; k < taps; k += 2) {
        a += window[k] * row[k];
        b += window[k + 1] * row[k + 1];
    }
    return a + b;
}
} // namespace detail

// [any] The kernel row for a fraction in [0, 1].
inline const float* sinc_row(float fraction) noexcept {
    int p = static_cast<int>(fraction * kSincPhases + 0.5f);
    p = p < 0 ? 0 : (p > kSincPhases ? kSincPhases : p);
    return detail::sinc_rows + p * kSincTaps;
}

// [any] One interpolated value from window[0..7], the frames i-3 .. i+4.
inline float sinc_dot(const float* window, const float* row) noexcept {
#if defined(__SSE2__)
    return detail::horizontal_sum(detail::sinc_partial_sums(window, row));
#else
    return detail::scalar_dot(window, row, kSincTaps);
#endif
}

// A tabulated kernel: (phases + 1) rows of `taps` floats for the frames
// i - before .. i + taps - before - 1 around a position in [i, i + 1). The 8-tap kernel above
// (unit_sinc_kernel) and the wide kernels for steps above 1 (wide_kernel).
struct SincKernel {
    int taps = 0; // 8, or a multiple of 4 above 8 for the wide kernels
    int before = 0;
    int phases = 0;
    const float* rows = nullptr;

    // [any] The row for a fraction in [0, 1].
    const float* row(float fraction) const noexcept {
        int p = static_cast<int>(fraction * static_cast<float>(phases) + 0.5f);
        p = p < 0 ? 0 : (p > phases ? phases : p);
        return rows + p * taps;
    }
};

inline constexpr int kWideKernelMaxTaps = 128;

// [any] The 8-tap kernel as a table: the rows sinc_row gives.
const SincKernel& unit_sinc_kernel() noexcept;

// [any] The kernel for reading `step` file frames per output frame, or null when the step is
// at most 1 (the 8-tap kernel above then reads without loss). Never allocates.
const SincKernel* wide_kernel(double step) noexcept;

// [any] One interpolated value from window[0 .. taps-1] (taps a multiple of 4).
inline float wide_dot(const float* window, const float* row, int taps) noexcept {
#if defined(__SSE2__)
    return detail::horizontal_sum(detail::wide_partial_sums(window, row, taps));
#else
    return detail::scalar_dot(window, row, taps);
#endif
}

// [any] One interpolated value through either kind of kernel, from window[0 .. taps-1].
inline float kernel_dot(const SincKernel& kernel, const float* window, const float* row) noexcept {
    return kernel.taps == kSincTaps ? sinc_dot(window, row) : wide_dot(window, row, kernel.taps);
}

} // namespace sorvel::sfz
