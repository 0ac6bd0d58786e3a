#pragma once
// The floating-point control word of the SSE unit: flush-to-zero (bit 15) and
// denormals-are-zero (bit 6). Audio threads run with both set so that decaying filters and
// reverb tails never fall into slow denormal arithmetic.
#include <cstdint>
#include <xmmintrin.h>

namespace sorvel {

inline constexpr std::uint32_t kMxcsrFlushToZero = 0x8000;
inline constexpr std::uint32_t kMxcsrDenormalsAreZero = 0x0040;
inline constexpr std::uint32_t kMxcsrRoundingMask = 0x6000; // 00 = round to nearest

// [any] The calling thread's MXCSR.
inline std::uint32_t read_mxcsr() noexcept {
    return _mm_getcsr();
}

// [any] Sets FTZ and DAZ for the scope and restores the previous word on exit. Real-time safe.
class ScopedFlushDenormals {
public:
    ScopedFlushDenormals() noexcept : saved_(_mm_getcsr()) {
        _mm_setcsr(saved_ | kMxcsrFlushToZero | kMxcsrDenormalsAreZero);
    }
    ~ScopedFlushDenormals() { _mm_setcsr(saved_); }
    ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

    std::uint32_t saved() const noexcept { return saved_; }

private:
    std::uint32_t saved_;
};

// [any] Saves the calling thread's MXCSR and sets the audio mode: round to nearest, FTZ and
// DAZ, other bits kept. Returns the saved word for restore_mxcsr. Real-time safe.
inline std::uint32_t enter_audio_fp_mode() noexcept {
    const std::uint32_t saved = _mm_getcsr();
    _mm_setcsr((saved & ~kMxcsrRoundingMask) | kMxcsrFlushToZero | kMxcsrDenormalsAreZero);
    return saved;
}

// [any] Scope guard: puts a saved MXCSR back on every exit of the scope. Real-time safe.
class restore_mxcsr {
public:
    explicit restore_mxcsr(std::uint32_t saved) noexcept : saved_(saved) {}
    ~restore_mxcsr() { _mm_setcsr(saved_); }
    restore_mxcsr(const restore_mxcsr&) = delete;
    restore_mxcsr& operator=(const restore_mxcsr&) = delete;

private:
    std::uint32_t saved_;
};

} // namespace sorvel
