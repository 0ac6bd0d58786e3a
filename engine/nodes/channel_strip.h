#pragma once
// A track's channel strip (node 1500 + track index): gain, constant-power pan, mute and the
// mute implied by another strip's solo, and peak/RMS meters. With idle gating it sleeps once
// its input is silent and its meters have come to rest. Threads as for every MixerNode.
#include "engine/nodes/mixer_node.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace sorvel {

// Constant-power pan law: angle (pan + 1) x pi/4, gains (cos, sin). -1 is hard left, 0 gives
// cos(pi/4) on both sides, +1 hard right. Not clamped.
std::pair<float, float> constant_power_pan_gains(float pan) noexcept;

class ChannelStrip : public MixerNode {
public:
    ChannelStrip();

    void process(AudioBlock& block, std::uint64_t frames) override;
    // [audio, worker] True when the meters are at rest (or the strip is muted) so the block
    // can be skipped; the graph counts the sleep.
    bool try_sleep(std::uint64_t frames) override;

    // [any] Stores the pan (not clamped; non-finite values ignored) and recomputes the pan
    // gains.
    void set_pan(float pan) noexcept;
    void update_pan_gains() noexcept;
    float pan_gain_left() const noexcept { return pan_left_.load(std::memory_order_relaxed); }
    float pan_gain_right() const noexcept { return pan_right_.load(std::memory_order_relaxed); }
    // [any] Stored for the engine.
    std::int32_t midi_channel() const noexcept {
        return midi_channel_.load(std::memory_order_relaxed);
    }
    void set_midi_channel(std::int32_t c) noexcept {
        midi_channel_.store(c, std::memory_order_relaxed);
    }
    // [any] Latency figure stored by the engine for display; the strip does not delay.
    std::int32_t compensation_delay() const noexcept {
        return compensation_delay_.load(std::memory_order_relaxed);
    }
    void set_compensation_delay(std::int32_t v) noexcept {
        compensation_delay_.store(v, std::memory_order_relaxed);
    }

private:
    std::atomic<std::int32_t> midi_channel_{0};
    std::atomic<std::int32_t> compensation_delay_{0};
    std::atomic<float> pan_left_;
    std::atomic<float> pan_right_;
};

} // namespace sorvel
