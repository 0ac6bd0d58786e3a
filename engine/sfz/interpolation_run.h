#pragma once
// Reading a run of output frames through a sinc kernel (interpolation.h), several frames per
// step: vectors run across consecutive frames, and each frame's products are added in the
// same order as the single-frame dot (sinc_dot, wide_dot) adds them, so every value is the
// one reading frame by frame gives, bit for bit, on either path. Multiplies and adds stay
// separate (no fused multiply-add).
//
// Pure functions over caller-owned storage: no allocation, no state; [any] thread.
#include "engine/sfz/interpolation.h"

#include <cstdint>

namespace sorvel::sfz {

enum class ReadPath { Sse2, Avx2 };

// [any] The widest path this processor runs (AVX2 when it has it).
ReadPath best_read_path() noexcept;

// The sample data a run reads: one pointer per channel (the same twice for mono data).
struct RunSource {
    const float* channel[2];
    bool stereo;
};

// Where a run's values go: frame j of each channel is added into that channel's output as
// out[j] += (value * gains[j]) * channel gain, rounded in that order. Mono data's one channel
// goes into both outputs.
struct RunOutput {
    float* left;
    float* right;
    const float* gains;
    float gain_left;
    float gain_right;
};

// [any] Reads n frames and adds them into the outputs: frame j is read at position p_j, where
// p_0 = position and p_{j+1} = p_j + increment (rounded as a double), as the kernel's dot of
// the window of frames floor(p_j) - before .. floor(p_j) + taps - before - 1 with the row for
// the fraction of p_j. Every window must lie inside the data; the caller bounds the run.
// Returns p_n.
double read_run(const SincKernel& kernel, const RunSource& source, double position,
                double increment, std::uint32_t n, const RunOutput& out, ReadPath path) noexcept;

} // namespace sorvel::sfz
