/*
 * Scans a block for peak and energy per channel, then folds those numbers into held peaks and RMS
 * readouts. The scan keeps no state; the meter carries held peaks, countdowns and a cached decay
 * factor from block to block. Control threads see only the atomics, stored at the end of each
 * step.
 */
#include "engine/dsp/peak_hold_meter.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace sorvel {

namespace {
// Exceeds INT32_MAX - INT32_MIN, so capping a step here still drives any countdown to the minimum,
// while the 64-bit subtraction cannot overflow.
constexpr std::uint64_t kMaxStep = std::uint64_t{1} << 32;
} // namespace

StereoBlockStats measure_stereo(const float* x, std::uint64_t frames,
                                std::int32_t stride) noexcept {
    StereoBlockStats s;
    const std::uint64_t step = stride > 0 ? static_cast<std::uint64_t>(stride) : 2;
    for (std::uint64_t f = 0; f < frames; ++f, x += step) {
        const float l = x[0];
        const float r = x[1];
        // fmax drops a NaN sample, so peaks stay numbers; the sums below do turn NaN.
        s.peak_left = std::fmax(s.peak_left, std::fabs(l));
        s.peak_right = std::fmax(s.peak_right, std::fabs(r));
        s.sum_sq_left += l * l;
        s.sum_sq_right += r * r;
    }
    return s;
}

void PeakHoldMeter::update(const StereoBlockStats& block, std::uint64_t frames) noexcept {
    if (frames == 0)
        return;
    // pow runs only when the block size changes; decay_frames_ starts at 0, which never gets here,
    // so the first block computes it.
    if (frames != decay_frames_) {
        decay_ = static_cast<float>(std::pow(kDecayPerSample, static_cast<double>(frames)));
        decay_frames_ = frames;
    }
    const float peaks[2] = {block.peak_left, block.peak_right};
    for (int c = 0; c < 2; ++c) {
        // Equality rearms too, so silence at a held 0 keeps the countdown full.
        if (peaks[c] >= held_[c]) {
            held_[c] = peaks[c];
            // With a hold of 13230 and quieter 512-frame blocks, 26 blocks bring this to -82 and
            // the 27th decays first, by about 0.95.
            countdown_[c] = hold_;
        } else if (countdown_[c] < 1) {
            held_[c] *= decay_;
        } else {
            // Saturating at the type's minimum: a huge block never wraps the countdown.
            const std::int64_t left =
                std::int64_t{countdown_[c]} -
                static_cast<std::int64_t>(std::min<std::uint64_t>(frames, kMaxStep));
            countdown_[c] = static_cast<std::int32_t>(std::max<std::int64_t>(left, INT32_MIN));
        }
    }
    const float n = static_cast<float>(frames);
    peak_left_.store(held_[0], std::memory_order_relaxed);
    peak_right_.store(held_[1], std::memory_order_relaxed);
    rms_left_.store(std::sqrt(block.sum_sq_left / n), std::memory_order_relaxed);
    rms_right_.store(std::sqrt(block.sum_sq_right / n), std::memory_order_relaxed);
}

void PeakHoldMeter::clear() noexcept {
    // Countdowns can stay: any next peak of 0 or more rearms them.
    held_[0] = held_[1] = 0.0f;
    peak_left_.store(0.0f, std::memory_order_relaxed);
    peak_right_.store(0.0f, std::memory_order_relaxed);
    rms_left_.store(0.0f, std::memory_order_relaxed);
    rms_right_.store(0.0f, std::memory_order_relaxed);
}

bool PeakHoldMeter::is_zero() const noexcept {
    return held_[0] == 0.0f && held_[1] == 0.0f && peak_left() == 0.0f && peak_right() == 0.0f &&
           rms_left() == 0.0f && rms_right() == 0.0f;
}

} // namespace sorvel
