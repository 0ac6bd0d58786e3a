#pragma once
// The 4x oversampling interpolator behind the loudness meter's true peak, run a block at a time
// in float: each output frame's four interpolated values are sums over the 25 taps of its phase,
// added in tap order, and the scan returns the largest magnitude among them. Vectors run across
// consecutive frames, so every frame's sums are formed by the same operations in the same order
// whichever path runs and wherever a block starts: the SSE2 and AVX2 paths return identical
// values (no fused multiply-add), and splitting the audio differently changes nothing.
//
// Pure functions over caller-owned storage: no allocation, no state; [any] thread.
#include <cstddef>

namespace sorvel {

inline constexpr int kTruePeakPhases = 4;
inline constexpr int kTruePeakPhaseTaps = 25;
inline constexpr int kTruePeakScanLanes = 8; // the widest vector the scan uses

// The taps of the four phases as floats, each repeated across a vector's lanes: lanes[k][j]
// holds tap k of phase j eight times, so a vector of any width up to eight loads it directly.
struct TruePeakTaps {
    alignas(32) float lanes[kTruePeakPhaseTaps][kTruePeakPhases][kTruePeakScanLanes] = {};

    // [control] Sets tap k of phase j (rounded to float).
    void set(int phase, int k, double tap) noexcept;
};

enum class TruePeakPath { Sse2, Avx2 };

// [any] The widest path this processor runs (AVX2 when it has it).
TruePeakPath best_true_peak_path() noexcept;

// [any] The largest |y| over frames x[0 .. frames-1] and the four phases, where phase j's
// value at frame n is the sum over k of tap k times x[n - k]: x[-24 .. -1] must hold the 24
// frames before the first. 0 when frames is 0. The samples must be finite.
float true_peak_scan(const float* x, std::size_t frames, const TruePeakTaps& taps,
                     TruePeakPath path) noexcept;

} // namespace sorvel
