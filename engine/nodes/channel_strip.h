#pragma once
// A track's channel strip (node 1500 + track index): gain, constant-power pan, mute and the
// mute implied by another strip's solo, and peak/RMS meters. With idle gating it sleeps once
// its input is silent and its meters have come to rest.
//
// Threads: process and try_sleep run on the thread that runs the node; the settings are
// relaxed atomics written by control threads or the engine's command drain and read once per
// block; the meters are published as relaxed atomics. Nothing here allocates.
#include "engine/graph/audio_node.h"
#include "engine/nodes/peak_hold_meter.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace sorvel {

// Constant-power pan law: angle (pan + 1) x pi/4, gains (cos, sin). -1 is hard left, 0 gives
// cos(pi/4) on both sides, +1 hard right. Not clamped.
std::pair<float, float> constant_power_pan_gains(float pan) noexcept;

class ChannelStrip : public AudioNode {
public:
    ChannelStrip();

    void process(AudioBlock& block, std::uint64_t frames) override;
    SleepKind sleep_kind() const override { return SleepKind::MixerStage; }
    // [audio, worker] True when the meters are at rest (or the strip is muted) so the block
    // can be skipped; the graph counts the sleep.
    bool try_sleep(std::uint64_t frames) override;

    // [any] Settings. Non-finite gains and pans are ignored (the previous value stays).
    float gain() const noexcept { return gain_.load(std::memory_order_relaxed); }
    void set_gain(float g) noexcept;
    float pan() const noexcept { return pan_.load(std::memory_order_relaxed); }
    // Stores the pan and recomputes the pan gains.
    void set_pan(float pan) noexcept;
    void update_pan_gains() noexcept;
    float pan_gain_left() const noexcept { return pan_left_.load(std::memory_order_relaxed); }
    float pan_gain_right() const noexcept { return pan_right_.load(std::memory_order_relaxed); }
    bool muted() const noexcept { return muted_.load(std::memory_order_relaxed); }
    void set_muted(bool on) noexcept { muted_.store(on, std::memory_order_relaxed); }
    bool solo() const noexcept { return solo_.load(std::memory_order_relaxed); }
    void set_solo(bool on) noexcept { solo_.store(on, std::memory_order_relaxed); }
    bool effectively_muted() const noexcept {
        return effectively_muted_.load(std::memory_order_relaxed);
    }
    void set_effectively_muted(bool on) noexcept {
        effectively_muted_.store(on, std::memory_order_relaxed);
    }
    std::int32_t midi_channel() const noexcept {
        return midi_channel_.load(std::memory_order_relaxed);
    }
    void set_midi_channel(std::int32_t c) noexcept {
        midi_channel_.store(c, std::memory_order_relaxed);
    }
    double sample_rate() const noexcept { return sample_rate_.load(std::memory_order_relaxed); }
    void set_sample_rate(double rate) noexcept {
        sample_rate_.store(rate, std::memory_order_relaxed);
    }
    // Display figures stored by the engine; the strip does not delay.
    std::int32_t insert_latency() const noexcept {
        return insert_latency_.load(std::memory_order_relaxed);
    }
    void set_insert_latency(std::int32_t v) noexcept {
        insert_latency_.store(v, std::memory_order_relaxed);
    }
    std::int32_t compensation_delay() const noexcept {
        return compensation_delay_.load(std::memory_order_relaxed);
    }
    void set_compensation_delay(std::int32_t v) noexcept {
        compensation_delay_.store(v, std::memory_order_relaxed);
    }
    std::uint64_t fast_blocks() const noexcept {
        return fast_blocks_.load(std::memory_order_relaxed);
    }

    // [control, no block running] Meter hold in samples (the engine sets trunc(0.3 x rate)).
    void set_meter_hold(std::int32_t samples) noexcept { meter_.set_hold(samples); }
    const PeakHoldMeter& meter() const noexcept { return meter_; }

private:
    bool silenced() const noexcept { return muted() || effectively_muted(); }

    std::atomic<float> gain_{1.0f};
    std::atomic<float> pan_{0.0f};
    std::atomic<bool> muted_{false};
    std::atomic<bool> solo_{false}; // stored for the engine
    std::atomic<bool> effectively_muted_{false};
    std::atomic<std::int32_t> midi_channel_{0};
    std::atomic<double> sample_rate_{44100.0};
    std::atomic<std::int32_t> insert_latency_{0};
    std::atomic<std::int32_t> compensation_delay_{0};
    std::atomic<float> pan_left_;
    std::atomic<float> pan_right_;
    PeakHoldMeter meter_;
    std::atomic<std::uint64_t> fast_blocks_{0};
};

} // namespace sorvel
