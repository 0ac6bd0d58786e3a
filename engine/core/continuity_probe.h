#pragma once
// The continuity probe: a known test signal (a sine with periodic short clicks of alternating
// sign) that replaces the engine's output, so a capture of what reached the device can be
// checked frame by frame against what was sent.
#include <atomic>
#include <cstdint>

namespace sorvel {

struct ContinuityProbeSettings {
    double tone_hz = 997.0;
    float tone_amplitude = 0.18f;
    std::uint32_t click_interval_frames = 4093;
    float click_amplitude = 0.45f;
    std::uint32_t click_width_frames = 16;
    std::uint32_t click_half_period_frames = 1;
};

// [any] The settings as a configuration stores them: the tone at least 1 Hz (997 when not
// finite), amplitudes clamped (defaults when not finite), the interval at least 64 frames, the
// click width in [2, interval / 4], the half period in [1, max(1, width / 2)].
ContinuityProbeSettings sanitize_probe_settings(const ContinuityProbeSettings& requested) noexcept;

// The signal generator. Settings change only while the probe is off; the audio thread reads
// them only while it is on. The on/off flag carries that hand-over: the release exchange that
// turns it on pairs with the audio thread's acquire load in enabled(), so a block that sees
// the probe on sees the settings stored before.
class ContinuityProbe {
public:
    // [control, probe off] Replaces the settings (already sanitised).
    void set_settings(const ContinuityProbeSettings& settings) noexcept { settings_ = settings; }
    // [control] The stored settings.
    const ContinuityProbeSettings& settings() const noexcept { return settings_; }
    // [control, probe off] Phase 0, frame index 0.
    void reset() noexcept;
    // [control] Returns the previous state. Release: see the class comment.
    bool exchange_enabled(bool on) noexcept {
        return enabled_.exchange(on, std::memory_order_acq_rel);
    }
    // [any] Acquire: pairs with exchange_enabled.
    bool enabled() const noexcept { return enabled_.load(std::memory_order_acquire); }
    // [audio] Frames generated since the last reset.
    std::uint64_t frame_index() const noexcept {
        return frame_index_.load(std::memory_order_relaxed);
    }
    // [audio, probe on] Writes the next frames of the signal to every channel of the
    // interleaved block. Never allocates or throws.
    void render(float* samples, std::uint64_t frames, std::int32_t channels,
                double sample_rate) noexcept;
    // [any] The click part of the signal at frame index k (0 between clicks).
    static double click_value(const ContinuityProbeSettings& s, std::uint64_t k) noexcept;

private:
    ContinuityProbeSettings settings_;
    std::atomic<bool> enabled_{false};
    // Written by the audio thread while on and by reset while off; relaxed (the flag orders).
    std::atomic<double> phase_{0.0};
    std::atomic<std::uint64_t> frame_index_{0};
};

} // namespace sorvel
