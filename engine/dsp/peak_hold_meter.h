#pragma once
// The meters of the mixer nodes (channel strip, bus, master strip): per channel a peak held
// for a number of samples and then decaying by 0.9999 per sample, applied once per block, and
// the RMS of each block. Helpers for the per-block peak and sum-of-squares scan live here too.
//
// Threads: update, clear and the hold setter run on the thread that runs the node (the hold
// also on the control side while no block runs); the four readouts are relaxed atomics that
// control threads read at any time (a value may be one block old).
#include <atomic>
#include <cstdint>

namespace sorvel {

// Largest absolute sample and sum of squares of channels 0 and 1 of a block.
struct StereoBlockStats {
    float peak_left = 0.0f;
    float peak_right = 0.0f;
    float sum_sq_left = 0.0f;
    float sum_sq_right = 0.0f;
};

struct Gains {
    float left;
    float right;
};

// [any] Scans frames x stride floats (channels 0 and 1 of each frame).
StereoBlockStats measure_stereo(const float* interleaved, std::uint64_t frames,
                                std::int32_t stride) noexcept;

// [any] Scales `frames` interleaved stereo frames in place, each by the (left, right)
// gains that `next_gains()` returns for it, and measures the result. Four partial sums per
// channel keep the scan free of one long dependency chain.
template <class NextGains>
StereoBlockStats scale_and_measure_stereo_with(float* x, std::uint64_t frames,
                                               NextGains next_gains) noexcept {
    float peak[2][4] = {}, sum[2][4] = {};
    for (std::uint64_t f = 0; f < frames; ++f, x += 2) {
        const auto [gl, gr] = next_gains();
        const float l = x[0] * gl;
        const float r = x[1] * gr;
        x[0] = l;
        x[1] = r;
        const std::uint64_t lane = f & 3;
        const float al = l < 0.0f ? -l : l;
        const float ar = r < 0.0f ? -r : r;
        peak[0][lane] = al > peak[0][lane] ? al : peak[0][lane];
        peak[1][lane] = ar > peak[1][lane] ? ar : peak[1][lane];
        sum[0][lane] += l * l;
        sum[1][lane] += r * r;
    }
    StereoBlockStats s;
    for (int lane = 0; lane < 4; ++lane) {
        s.peak_left = peak[0][lane] > s.peak_left ? peak[0][lane] : s.peak_left;
        s.peak_right = peak[1][lane] > s.peak_right ? peak[1][lane] : s.peak_right;
        s.sum_sq_left += sum[0][lane];
        s.sum_sq_right += sum[1][lane];
    }
    return s;
}

// [any] The same with constant gains.
inline StereoBlockStats scale_and_measure_stereo(float* x, std::uint64_t frames, float left,
                                                 float right) noexcept {
    return scale_and_measure_stereo_with(x, frames, [=] { return Gains{left, right}; });
}

class PeakHoldMeter {
public:
    static constexpr std::int32_t kDefaultHold = 13230; // 0.3 s at 44100 Hz
    static constexpr double kDecayPerSample = 0.9999;

    PeakHoldMeter() = default;
    PeakHoldMeter(const PeakHoldMeter&) = delete;
    PeakHoldMeter& operator=(const PeakHoldMeter&) = delete;

    // [node] The meter step after a block of `frames` (> 0) frames.
    void update(const StereoBlockStats& block, std::uint64_t frames) noexcept;
    // [node] After a block of silence that was not scanned.
    void update_silent(std::uint64_t frames) noexcept { update(StereoBlockStats{}, frames); }
    // [node] Muted: readouts and held peaks to 0 (countdowns stay).
    void clear() noexcept;
    // [node] Readouts and held peaks are all exactly 0.
    bool is_zero() const noexcept;
    // [node] Both countdowns equal the hold: steady silence after a rest.
    bool countdowns_full() const noexcept {
        return countdown_[0] == hold_ && countdown_[1] == hold_;
    }

    // [control, no block running] Samples a new block peak is held before it decays.
    void set_hold(std::int32_t samples) noexcept { hold_ = samples; }
    std::int32_t hold() const noexcept { return hold_; }
    float held(int channel) const noexcept { return held_[channel]; }
    std::int32_t countdown(int channel) const noexcept { return countdown_[channel]; }

    // [any] Readouts.
    float peak_left() const noexcept { return peak_left_.load(std::memory_order_relaxed); }
    float peak_right() const noexcept { return peak_right_.load(std::memory_order_relaxed); }
    float rms_left() const noexcept { return rms_left_.load(std::memory_order_relaxed); }
    float rms_right() const noexcept { return rms_right_.load(std::memory_order_relaxed); }

private:
    float held_[2] = {0.0f, 0.0f};
    std::int32_t countdown_[2] = {0, 0};
    std::int32_t hold_ = kDefaultHold;
    float decay_ = 0.0f;
    std::uint64_t decay_frames_ = 0;
    // Relaxed: published values, each read on its own.
    std::atomic<float> peak_left_{0.0f};
    std::atomic<float> peak_right_{0.0f};
    std::atomic<float> rms_left_{0.0f};
    std::atomic<float> rms_right_{0.0f};
};

} // namespace sorvel
