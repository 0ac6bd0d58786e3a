#pragma once
// Band-limited reading of interleaved audio at fractional frame positions: the Kaiser-windowed
// sinc table, the interpolator that reads one channel at a time, and tape-style varispeed of a
// whole buffer. The table and the interpolator never allocate; varispeed allocates its result.
#include "engine/dsp/stretch_ratio.h"
#include "engine/dsp/windowed_sinc.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sorvel {

inline constexpr int kSincStepsPerZeroCrossing = 64;
inline constexpr int kSincZeroCrossings = 16;
// Table positions at or past the last zero crossing are never read.
inline constexpr int kSincTableReadLimit = kSincStepsPerZeroCrossing * kSincZeroCrossings;
// Two guard entries after the last zero crossing keep the linear interpolation in bounds.
inline constexpr std::size_t kSincTableSize = kSincTableReadLimit + 2;
inline constexpr double kSincKaiserBeta = 6.0;

using SincTable = std::array<float, kSincTableSize>;

// [any] Entry i holds the windowed sinc at a distance of i / 64 input frames.
SincTable build_sinc_table() noexcept;

// [any] One channel of an interleaved buffer read at a fractional frame position. ratio is the
// read step in input frames per output frame; above 1 the kernel widens to band-limit the
// faster read. Frames outside the buffer do not contribute. Returns 0 for an empty buffer, a
// channel out of range or a position with no taps. Real-time safe.
float sinc_interpolate(const SincTable& table, const float* samples, std::int64_t frames,
                       int channels, int channel, double position, double ratio) noexcept;

// [control] Tape-style speed change of a whole interleaved buffer into out, which must hold
// exactly stretch_output_frames(whole input frames, ratio) frames; the pitch moves by 1 / ratio.
// Returns false, writing nothing, when channels <= 0, no whole frame is given or out has
// another size. Never allocates beyond its sinc table.
bool varispeed_interleaved(std::span<const float> samples, int channels, double ratio,
                           std::span<float> out);

// [control] The same into a new buffer; empty where the form above returns false.
std::vector<float> varispeed_interleaved(const std::vector<float>& samples, int channels,
                                         double ratio);

} // namespace sorvel
