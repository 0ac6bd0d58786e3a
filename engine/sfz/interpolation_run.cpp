#include "engine/sfz/interpolation_run.h"

#include "engine/platform/cpu_info.h"

#include <immintrin.h>

namespace sorvel::sfz {

namespace {

// The vector paths convert positions to 32-bit frame indices. A run that would reach this
// position reads frame by frame instead; the margin below 2^31 is far more than the rounding
// of the additions can drift.
constexpr double kVectorPositionLimit = 1073741824.0; // 2^30

// ---- Frame by frame ----

// The same reading as the vector paths, for the frames after their last whole step.
double read_frame_by_frame(const SincKernel& kernel, const RunSource& source, double position,
                           double increment, std::uint32_t n, const RunOutput& out) noexcept {
    for (std::uint32_t j = 0; j < n; ++j) {
        const auto i = static_cast<std::int64_t>(position);
        const float* row = kernel.row(static_cast<float>(position - static_cast<double>(i)));
        const std::int64_t first = i - kernel.before;
        const float left = kernel_dot(kernel, source.channel[0] + first, row);
        const float right =
            source.stereo ? kernel_dot(kernel, source.channel[1] + first, row) : left;
        out.left[j] += left * out.gains[j] * out.gain_left;
        out.right[j] += right * out.gains[j] * out.gain_right;
        position += increment;
    }
    return position;
}

// ---- SSE2: four frames per step ----
// The helpers of one step are inlined into the loops, which keep their vectors in registers.
#define SORVEL_STEP __attribute__((always_inline)) inline

// Where the frames of one step read: each frame's first window frame, and the offset of its
// kernel row in the kernel's table.
template <int N>
struct Step {
    alignas(32) std::int32_t first[N];
    alignas(32) std::int32_t row[N];
};

// The kernel's constants as vectors, for placing frames four at a time.
struct Placing {
    __m128 phases;
    __m128i before;
    std::int32_t taps;

    explicit Placing(const SincKernel& k) noexcept
        : phases(_mm_set1_ps(static_cast<float>(k.phases))), before(_mm_set1_epi32(k.before)),
          taps(k.taps) {}
};

// The kernel row of four fractions, as SincKernel::row picks it: the nearest phase, at most
// the last (clamping before truncation gives the same phase for every fraction in [0, 1]).
SORVEL_STEP __m128i nearest_phase(__m128 fraction, const Placing& k) noexcept {
    const __m128 x = _mm_add_ps(_mm_mul_ps(fraction, k.phases), _mm_set1_ps(0.5f));
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(x, _mm_setzero_ps()), k.phases));
}

// Places frames at position, position + increment, ... (each sum rounded in turn) and
// returns the position after them.
SORVEL_STEP double place_sse2(const Placing& k, double position, double increment,
                              Step<4>& step) noexcept {
    const double p1 = position + increment, p2 = p1 + increment, p3 = p2 + increment;
    const __m128d lo = _mm_setr_pd(position, p1), hi = _mm_setr_pd(p2, p3);
    const __m128i i_lo = _mm_cvttpd_epi32(lo), i_hi = _mm_cvttpd_epi32(hi);
    const __m128 fraction = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sub_pd(lo, _mm_cvtepi32_pd(i_lo))),
                                          _mm_cvtpd_ps(_mm_sub_pd(hi, _mm_cvtepi32_pd(i_hi))));
    const __m128i i = _mm_unpacklo_epi64(i_lo, i_hi);
    _mm_store_si128(reinterpret_cast<__m128i*>(step.first), _mm_sub_epi32(i, k.before));
    _mm_store_si128(reinterpret_cast<__m128i*>(step.row), nearest_phase(fraction, k));
    for (std::int32_t& row : step.row)
        row *= k.taps;
    return p3 + increment;
}

// One frame's four partial sums, as the single-frame dot holds them before its horizontal sum.
template <bool kUnit>
SORVEL_STEP __m128 partial_sums(const float* w, const float* r, int taps) noexcept {
    if constexpr (kUnit)
        return detail::sinc_partial_sums(w, r);
    else
        return detail::wide_partial_sums(w, r, taps);
}

// Four frames' values from their partial sums s: (s0 + s2) + (s1 + s3) each, the single-frame
// horizontal sum's order.
SORVEL_STEP __m128 sum_across(__m128 a, __m128 b, __m128 c, __m128 d) noexcept {
    _MM_TRANSPOSE4_PS(a, b, c, d); // a holds every frame's s0, b its s1, ...
    return _mm_add_ps(_mm_add_ps(a, c), _mm_add_ps(b, d));
}

template <bool kUnit>
SORVEL_STEP __m128 values_sse2(const float* data, const SincKernel& kernel,
                               const Step<4>& step) noexcept {
    __m128 sums[4];
    for (int j = 0; j < 4; ++j)
        sums[j] = partial_sums<kUnit>(data + step.first[j], kernel.rows + step.row[j], kernel.taps);
    return sum_across(sums[0], sums[1], sums[2], sums[3]);
}

// Adds four frames' values into out, scaled as RunOutput says.
SORVEL_STEP void mix_sse2(float* out, __m128 values, const float* gains,
                          float channel_gain) noexcept {
    const __m128 scaled =
        _mm_mul_ps(_mm_mul_ps(values, _mm_loadu_ps(gains)), _mm_set1_ps(channel_gain));
    _mm_storeu_ps(out, _mm_add_ps(_mm_loadu_ps(out), scaled));
}

template <bool kUnit>
double read_sse2(const SincKernel& kernel, const RunSource& source, double position,
                 double increment, std::uint32_t n, const RunOutput& out) noexcept {
    const Placing placing(kernel);
    std::uint32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        Step<4> step;
        position = place_sse2(placing, position, increment, step);
        const __m128 left = values_sse2<kUnit>(source.channel[0], kernel, step);
        const __m128 right =
            source.stereo ? values_sse2<kUnit>(source.channel[1], kernel, step) : left;
        mix_sse2(out.left + j, left, out.gains + j, out.gain_left);
        mix_sse2(out.right + j, right, out.gains + j, out.gain_right);
    }
    const RunOutput rest{out.left + j, out.right + j, out.gains + j, out.gain_left, out.gain_right};
    return read_frame_by_frame(kernel, source, position, increment, n - j, rest);
}

// ---- AVX2: eight frames per step ----
// Frames j and j + 4 share a vector: its low half holds frame j's partial sums, its high half
// frame j + 4's, and the in-lane transpose then sums four frames in each half.

#define SORVEL_AVX2 __attribute__((target("avx2")))
#define SORVEL_AVX2_STEP __attribute__((target("avx2"), always_inline)) inline

// place_sse2 for four frames from position, as frames `at` .. at + 3 of the step.
SORVEL_AVX2_STEP double place_avx2(const Placing& k, double position, double increment,
                                   Step<8>& step, int at) noexcept {
    const double p1 = position + increment, p2 = p1 + increment, p3 = p2 + increment;
    const __m256d p = _mm256_setr_pd(position, p1, p2, p3);
    const __m128i i = _mm256_cvttpd_epi32(p);
    const __m128 fraction = _mm256_cvtpd_ps(_mm256_sub_pd(p, _mm256_cvtepi32_pd(i)));
    _mm_store_si128(reinterpret_cast<__m128i*>(step.first + at), _mm_sub_epi32(i, k.before));
    _mm_store_si128(reinterpret_cast<__m128i*>(step.row + at),
                    _mm_mullo_epi32(nearest_phase(fraction, k), _mm_set1_epi32(k.taps)));
    return p3 + increment;
}

// Frames a and b's 8-tap products split into their halves and added: [s(a) | s(b)].
SORVEL_AVX2_STEP __m256 unit_pair_sums(const float* wa, const float* ra, const float* wb,
                                       const float* rb) noexcept {
    const __m256 pa = _mm256_mul_ps(_mm256_loadu_ps(wa), _mm256_load_ps(ra));
    const __m256 pb = _mm256_mul_ps(_mm256_loadu_ps(wb), _mm256_load_ps(rb));
    return _mm256_add_ps(_mm256_permute2f128_ps(pa, pb, 0x20),
                         _mm256_permute2f128_ps(pa, pb, 0x31));
}

// A wide kernel's two running sums of one frame: low half a, high half b, as in wide_dot.
SORVEL_AVX2_STEP __m256 wide_running_sums(const float* w, const float* r, int taps) noexcept {
    __m256 ab = _mm256_setzero_ps();
    for (int k = 0; k + 8 <= taps; k += 8)
        ab = _mm256_add_ps(ab, _mm256_mul_ps(_mm256_loadu_ps(w + k), _mm256_loadu_ps(r + k)));
    return ab;
}

// Frames a and b's wide-kernel partial sums: [a(a) + b(a) | a(b) + b(b)], with the last four
// taps (when taps is not a multiple of 8) added into the a sums first.
SORVEL_AVX2_STEP __m256 wide_pair_sums(const float* wa, const float* ra, const float* wb,
                                       const float* rb, int taps) noexcept {
    const __m256 sa = wide_running_sums(wa, ra, taps);
    const __m256 sb = wide_running_sums(wb, rb, taps);
    __m256 a_sums = _mm256_permute2f128_ps(sa, sb, 0x20);
    const __m256 b_sums = _mm256_permute2f128_ps(sa, sb, 0x31);
    const int k = taps & ~7;
    if (k < taps)
        a_sums = _mm256_add_ps(a_sums, _mm256_mul_ps(_mm256_loadu2_m128(wb + k, wa + k),
                                                     _mm256_loadu2_m128(rb + k, ra + k)));
    return _mm256_add_ps(a_sums, b_sums);
}

// sum_across for the four frames in each half.
SORVEL_AVX2_STEP __m256 sum_across(__m256 a, __m256 b, __m256 c, __m256 d) noexcept {
    const __m256 ab_lo = _mm256_unpacklo_ps(a, b), cd_lo = _mm256_unpacklo_ps(c, d);
    const __m256 ab_hi = _mm256_unpackhi_ps(a, b), cd_hi = _mm256_unpackhi_ps(c, d);
    const __m256 s0 = _mm256_shuffle_ps(ab_lo, cd_lo, 0x44);
    const __m256 s1 = _mm256_shuffle_ps(ab_lo, cd_lo, 0xee);
    const __m256 s2 = _mm256_shuffle_ps(ab_hi, cd_hi, 0x44);
    const __m256 s3 = _mm256_shuffle_ps(ab_hi, cd_hi, 0xee);
    return _mm256_add_ps(_mm256_add_ps(s0, s2), _mm256_add_ps(s1, s3));
}

// The partial sums of frames j and j + 4 of a step.
template <bool kUnit>
SORVEL_AVX2_STEP __m256 pair_sums(const float* data, const SincKernel& kernel, const Step<8>& step,
                                  int j) noexcept {
    const float* wa = data + step.first[j];
    const float* wb = data + step.first[j + 4];
    const float* ra = kernel.rows + step.row[j];
    const float* rb = kernel.rows + step.row[j + 4];
    if constexpr (kUnit)
        return unit_pair_sums(wa, ra, wb, rb);
    else
        return wide_pair_sums(wa, ra, wb, rb, kernel.taps);
}

template <bool kUnit>
SORVEL_AVX2_STEP __m256 values_avx2(const float* data, const SincKernel& kernel,
                                    const Step<8>& step) noexcept {
    return sum_across(
        pair_sums<kUnit>(data, kernel, step, 0), pair_sums<kUnit>(data, kernel, step, 1),
        pair_sums<kUnit>(data, kernel, step, 2), pair_sums<kUnit>(data, kernel, step, 3));
}

SORVEL_AVX2_STEP void mix_avx2(float* out, __m256 values, const float* gains,
                               float channel_gain) noexcept {
    const __m256 scaled =
        _mm256_mul_ps(_mm256_mul_ps(values, _mm256_loadu_ps(gains)), _mm256_set1_ps(channel_gain));
    _mm256_storeu_ps(out, _mm256_add_ps(_mm256_loadu_ps(out), scaled));
}

template <bool kUnit>
SORVEL_AVX2 double read_avx2(const SincKernel& kernel, const RunSource& source, double position,
                             double increment, std::uint32_t n, const RunOutput& out) noexcept {
    const Placing placing(kernel);
    std::uint32_t j = 0;
    for (; j + 8 <= n; j += 8) {
        Step<8> step;
        position = place_avx2(placing, position, increment, step, 0);
        position = place_avx2(placing, position, increment, step, 4);
        const __m256 left = values_avx2<kUnit>(source.channel[0], kernel, step);
        const __m256 right =
            source.stereo ? values_avx2<kUnit>(source.channel[1], kernel, step) : left;
        mix_avx2(out.left + j, left, out.gains + j, out.gain_left);
        mix_avx2(out.right + j, right, out.gains + j, out.gain_right);
    }
    const RunOutput rest{out.left + j, out.right + j, out.gains + j, out.gain_left, out.gain_right};
    return read_sse2<kUnit>(kernel, source, position, increment, n - j, rest);
}

#undef SORVEL_AVX2_STEP
#undef SORVEL_STEP
#undef SORVEL_AVX2

} // namespace

ReadPath best_read_path() noexcept {
    return cpu_has_avx2() ? ReadPath::Avx2 : ReadPath::Sse2;
}

double read_run(const SincKernel& kernel, const RunSource& source, double position,
                double increment, std::uint32_t n, const RunOutput& out, ReadPath path) noexcept {
    if (!(position + increment * n < kVectorPositionLimit))
        return read_frame_by_frame(kernel, source, position, increment, n, out);
    const bool unit = kernel.taps == kSincTaps;
    if (path == ReadPath::Avx2)
        return unit ? read_avx2<true>(kernel, source, position, increment, n, out)
                    : read_avx2<false>(kernel, source, position, increment, n, out);
    return unit ? read_sse2<true>(kernel, source, position, increment, n, out)
                : read_sse2<false>(kernel, source, position, increment, n, out);
}

} // namespace sorvel::sfz
