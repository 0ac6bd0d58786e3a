#pragma once
// Conversions of computed floating-point positions (beats or seconds times a rate) to integer
// sample and frame indices. They saturate at the integer range and map NaN to 0, so that a
// far-away or undefined position never becomes undefined behaviour.
#include <cmath>
#include <cstdint>
#include <limits>

namespace sorvel {

// [any] v truncated toward zero; saturates at the int64 range; NaN gives 0. Real-time safe.
inline std::int64_t saturating_trunc_i64(double v) noexcept {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (std::isnan(v))
        return 0;
    if (v >= kTwoTo63)
        return std::numeric_limits<std::int64_t>::max();
    if (v <= -kTwoTo63)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// [any] Whether v truncated toward zero is an int64 value: false for NaN, infinities and
// everything at or beyond 2^63 in magnitude (-2^63 itself fits). Real-time safe.
inline bool truncates_into_i64(double v) noexcept {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    return v >= -kTwoTo63 && v < kTwoTo63;
}

// [any] v rounded half away from zero (as llround), then as saturating_trunc_i64.
inline std::int64_t saturating_round_i64(double v) noexcept {
    return saturating_trunc_i64(std::round(v));
}

// [any] The smallest integer not below v, then as saturating_trunc_i64.
inline std::int64_t saturating_ceil_i64(double v) noexcept {
    return saturating_trunc_i64(std::ceil(v));
}

// [any] v truncated toward zero; saturates at the uint64 range (2^64 and beyond give
// 2^64 - 1); NaN and negative values give 0. Real-time safe.
inline std::uint64_t saturating_trunc_u64(double v) noexcept {
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (std::isnan(v) || v <= 0.0)
        return 0;
    if (v >= kTwoTo64)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// [any] a + b, saturating at the int64 range. Real-time safe.
template <class B>
inline std::int64_t saturating_add_i64(std::int64_t a, B b) noexcept {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out))
        return out;
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

} // namespace sorvel
