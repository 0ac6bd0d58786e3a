#include "engine/dsp/true_peak_scan.h"

#include "engine/platform/cpu_info.h"

#include <algorithm>
#include <cmath>
#include <immintrin.h>

namespace sorvel {

namespace {

// One frame in scalar code: the same products added in the same order as in a vector lane.
float frame_peak(const float* x, const TruePeakTaps& taps) noexcept {
    float y[kTruePeakPhases] = {};
    for (int k = 0; k < kTruePeakPhaseTaps; ++k)
        for (int j = 0; j < kTruePeakPhases; ++j)
            y[j] += taps.lanes[k][j][0] * x[-k];
    float peak = 0.0f;
    for (float v : y)
        peak = std::max(peak, std::fabs(v));
    return peak;
}

// Eight frames per step as two vectors of four, so eight sums are in flight at once.
float scan_sse2(const float* x, std::size_t frames, const TruePeakTaps& taps) noexcept {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 peak = _mm_setzero_ps();
    std::size_t n = 0;
    for (; n + 8 <= frames; n += 8) {
        // Phase j's sums for frames n .. n+3 in aj, for n+4 .. n+7 in bj; named rather than
        // in arrays so that they stay in registers.
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        __m128 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        for (int k = 0; k < kTruePeakPhaseTaps; ++k) {
            const __m128 xa = _mm_loadu_ps(x + n - k);
            const __m128 xb = _mm_loadu_ps(x + n + 4 - k);
            const __m128 t0 = _mm_load_ps(taps.lanes[k][0]);
            const __m128 t1 = _mm_load_ps(taps.lanes[k][1]);
            const __m128 t2 = _mm_load_ps(taps.lanes[k][2]);
            const __m128 t3 = _mm_load_ps(taps.lanes[k][3]);
            a0 = _mm_add_ps(a0, _mm_mul_ps(t0, xa));
            a1 = _mm_add_ps(a1, _mm_mul_ps(t1, xa));
            a2 = _mm_add_ps(a2, _mm_mul_ps(t2, xa));
            a3 = _mm_add_ps(a3, _mm_mul_ps(t3, xa));
            b0 = _mm_add_ps(b0, _mm_mul_ps(t0, xb));
            b1 = _mm_add_ps(b1, _mm_mul_ps(t1, xb));
            b2 = _mm_add_ps(b2, _mm_mul_ps(t2, xb));
            b3 = _mm_add_ps(b3, _mm_mul_ps(t3, xb));
        }
        for (__m128 v : {a0, a1, a2, a3, b0, b1, b2, b3})
            peak = _mm_max_ps(peak, _mm_and_ps(v, magnitude));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, peak);
    float result = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    for (; n < frames; ++n)
        result = std::max(result, frame_peak(x + n, taps));
    return result;
}

// Sixteen frames per step as two vectors of eight; the rest goes to the SSE2 path. Multiplies
// and adds stay separate (no FMA), so each sum rounds exactly as in the SSE2 path.
__attribute__((target("avx2"))) float scan_avx2(const float* x, std::size_t frames,
                                                const TruePeakTaps& taps) noexcept {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 peak = _mm256_setzero_ps();
    std::size_t n = 0;
    for (; n + 16 <= frames; n += 16) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        for (int k = 0; k < kTruePeakPhaseTaps; ++k) {
            const __m256 xa = _mm256_loadu_ps(x + n - k);
            const __m256 xb = _mm256_loadu_ps(x + n + 8 - k);
            const __m256 t0 = _mm256_load_ps(taps.lanes[k][0]);
            const __m256 t1 = _mm256_load_ps(taps.lanes[k][1]);
            const __m256 t2 = _mm256_load_ps(taps.lanes[k][2]);
            const __m256 t3 = _mm256_load_ps(taps.lanes[k][3]);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(t0, xa));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(t1, xa));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(t2, xa));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(t3, xa));
            b0 = _mm256_add_ps(b0, _mm256_mul_ps(t0, xb));
            b1 = _mm256_add_ps(b1, _mm256_mul_ps(t1, xb));
            b2 = _mm256_add_ps(b2, _mm256_mul_ps(t2, xb));
            b3 = _mm256_add_ps(b3, _mm256_mul_ps(t3, xb));
        }
        for (__m256 v : {a0, a1, a2, a3, b0, b1, b2, b3})
            peak = _mm256_max_ps(peak, _mm256_and_ps(v, magnitude));
    }
    const __m128 half = _mm_max_ps(_mm256_castps256_ps128(peak), _mm256_extractf128_ps(peak, 1));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, half);
    const float result = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    return std::max(result, scan_sse2(x + n, frames - n, taps));
}

} // namespace

void TruePeakTaps::set(int phase, int k, double tap) noexcept {
    std::fill_n(lanes[k][phase], kTruePeakScanLanes, static_cast<float>(tap));
}

TruePeakPath best_true_peak_path() noexcept {
    return cpu_has_avx2() ? TruePeakPath::Avx2 : TruePeakPath::Sse2;
}

float true_peak_scan(const float* x, std::size_t frames, const TruePeakTaps& taps,
                     TruePeakPath path) noexcept {
    return path == TruePeakPath::Avx2 ? scan_avx2(x, frames, taps) : scan_sse2(x, frames, taps);
}

} // namespace sorvel
