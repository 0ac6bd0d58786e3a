#pragma once
// The master strip's mid/side stage: mid and side gains in dB, a stereo width factor and a
// "mono maker" that high-passes the side signal so that low frequencies become mono. Gains
// glide with a 10 ms time constant; at the first enabled block after it was disabled or
// disengaged the stage starts its gains from unity.
//
// Threads: the setters run on control threads or on the audio thread's command drain and
// store relaxed atomics (the coefficients' dirty mark pairs release/acquire with process, so
// the frequency it announces is the one process reads). process runs on the thread that runs
// the master strip, which alone touches the glide, the filter state and the coefficients.
// set_sample_rate runs on the control side while no block runs. Nothing here allocates.
#include "engine/graph/audio_block.h"

#include <atomic>
#include <cstdint>

namespace sorvel {

class StereoWidthStage {
public:
    static constexpr float kMaxGainDb = 12.0f;
    static constexpr float kMaxWidth = 2.0f;
    static constexpr float kMaxMonoMakerHz = 300.0f;

    StereoWidthStage() noexcept;
    StereoWidthStage(const StereoWidthStage&) = delete;
    StereoWidthStage& operator=(const StereoWidthStage&) = delete;

    // [audio, worker] In place; only for frames > 0 and exactly 2 channels, otherwise nothing
    // at all (not even the disable handling).
    void process(AudioBlock& block, std::uint64_t frames) noexcept;

    // [control, no block running] A rate not above 0 (or NaN) becomes 44100. Glides restart at
    // their targets, the filter is cleared and its coefficients recomputed at the next block.
    void set_sample_rate(double rate) noexcept;

    // [control, audio] Clamped: width 0..2 (NaN 2), gains -12..+12 dB (NaN +12).
    void set_width(float width) noexcept;
    void set_mid_gain_db(float db) noexcept;
    void set_side_gain_db(float db) noexcept;
    // [control, audio] Clamped to 0..300 Hz (NaN 300), then to at most 0.45 x rate. Returns
    // whether the mono maker is active (frequency above 0).
    bool set_mono_maker_hz(float hz) noexcept;
    bool update_mono_maker(float hz) noexcept { return set_mono_maker_hz(hz); }
    void set_enabled(bool enabled) noexcept { enabled_.store(enabled, std::memory_order_relaxed); }
    void set_state(bool enabled, float width, float mid_db, float side_db, float mono_hz) noexcept;
    // [audio, control] The next enabled block starts the gains from unity again.
    void disengage() noexcept { engaged_.store(false, std::memory_order_relaxed); }

    // [any] Readers.
    bool enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }
    bool engaged() const noexcept { return engaged_.load(std::memory_order_relaxed); }
    float width() const noexcept { return width_.load(std::memory_order_relaxed); }
    float mid_gain_db() const noexcept { return mid_db_.load(std::memory_order_relaxed); }
    float side_gain_db() const noexcept { return side_db_.load(std::memory_order_relaxed); }
    float mono_maker_hz() const noexcept { return mono_hz_.load(std::memory_order_relaxed); }
    bool mono_maker_active() const noexcept { return mono_active_.load(std::memory_order_relaxed); }
    float mid_target() const noexcept { return mid_target_.load(std::memory_order_relaxed); }
    float side_target() const noexcept { return side_target_.load(std::memory_order_relaxed); }
    double sample_rate() const noexcept { return rate_.load(std::memory_order_relaxed); }
    // [node] The gains applied last.
    float mid_current() const noexcept { return mid_current_; }
    float side_current() const noexcept { return side_current_; }

private:
    void update_targets() noexcept;

    // Relaxed unless said otherwise: independent parameters, latest value wins.
    std::atomic<bool> enabled_{false};
    std::atomic<bool> engaged_{false};
    std::atomic<float> width_{1.0f};
    std::atomic<float> mid_db_{0.0f};
    std::atomic<float> side_db_{0.0f};
    std::atomic<float> mono_hz_{0.0f};
    std::atomic<float> mid_target_{1.0f};
    std::atomic<float> side_target_{1.0f};
    std::atomic<double> rate_{44100.0};
    std::atomic<float> glide_{0.0f};
    std::atomic<bool> mono_active_{false};
    // Release by the frequency setters, acquire by process's exchange.
    std::atomic<bool> coeffs_dirty_{true};

    // Touched only by the thread that runs the stage.
    float mid_current_ = 1.0f;
    float side_current_ = 1.0f;
    float b0_ = 1.0f, b1_ = 0.0f, b2_ = 0.0f, a1_ = 0.0f, a2_ = 0.0f;
    float s1_ = 0.0f, s2_ = 0.0f;
};

} // namespace sorvel
