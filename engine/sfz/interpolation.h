#pragma once
// Band-limited reading of sample data at fractional positions: an 8-tap Kaiser-windowed sinc
// kernel tabulated at 512 phases (nearest phase), each phase normalised to unit gain. At a
// whole-frame position the kernel is an exact unit impulse, so unshifted playback is
// bit-exact. The table is built during load; reading it is real-time safe.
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
    __m128 sum = _mm_mul_ps(_mm_loadu_ps(window), _mm_load_ps(row));
    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(window + 4), _mm_load_ps(row + 4)));
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
    return _mm_cvtss_f32(sum);
#else
    float a = 0.0f, b = 0.0f;
    for (int k = 0; k < kSincTaps; k += 2) {
        a += window[k] * row[k];
        b += window[k + 1] * row[k + 1];
    }
    return a + b;
#endif
}

} // namespace sorvel::sfz
