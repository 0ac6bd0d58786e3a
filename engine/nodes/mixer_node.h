#pragma once
// What the channel strip and the bus share: gain, a pan or balance value, mute, solo and the
// mute implied by another node's solo, the rate and latency figures the engine stores, the
// peak/RMS meters and the silent fast path.
//
// Threads: process and try_sleep of the derived nodes run on the thread that runs the node;
// the settings are relaxed atomics written by control threads or the engine's command drain
// and read once per block; the meters are published as relaxed atomics.
#include "engine/dsp/peak_hold_meter.h"
#include "engine/graph/audio_node.h"

#include <atomic>
#include <cstdint>

namespace sorvel {

// [node] Zeroes frames x channels floats of the block.
void zero_block(AudioBlock& block, std::uint64_t frames) noexcept;

class MixerNode : public AudioNode {
public:
    SleepKind sleep_kind() const override { return SleepKind::MixerStage; }

    // [any] Non-finite gains are ignored (the previous value stays).
    float gain() const noexcept { return gain_.load(std::memory_order_relaxed); }
    void set_gain(float g) noexcept;
    float pan() const noexcept { return pan_.load(std::memory_order_relaxed); }
    bool muted() const noexcept { return muted_.load(std::memory_order_relaxed); }
    void set_muted(bool on) noexcept { muted_.store(on, std::memory_order_relaxed); }
    // Stored for the engine; the node does not read it.
    bool solo() const noexcept { return solo_.load(std::memory_order_relaxed); }
    void set_solo(bool on) noexcept { solo_.store(on, std::memory_order_relaxed); }
    // Set by the engine when another node is soloed and this one is not.
    bool effectively_muted() const noexcept {
        return effectively_muted_.load(std::memory_order_relaxed);
    }
    void set_effectively_muted(bool on) noexcept {
        effectively_muted_.store(on, std::memory_order_relaxed);
    }
    double sample_rate() const noexcept { return sample_rate_.load(std::memory_order_relaxed); }
    void set_sample_rate(double rate) noexcept {
        sample_rate_.store(rate, std::memory_order_relaxed);
    }
    // Stored by the engine for display.
    std::int32_t insert_latency() const noexcept {
        return insert_latency_.load(std::memory_order_relaxed);
    }
    void set_insert_latency(std::int32_t v) noexcept {
        insert_latency_.store(v, std::memory_order_relaxed);
    }
    // Blocks taken by the silent fast path.
    std::uint64_t fast_blocks() const noexcept {
        return fast_blocks_.load(std::memory_order_relaxed);
    }

    // [control, no block running] Meter hold in samples (the engine sets trunc(0.3 x rate)).
    void set_meter_hold(std::int32_t samples) noexcept { meter_.set_hold(samples); }
    const PeakHoldMeter& meter() const noexcept { return meter_; }

protected:
    MixerNode();

    bool silenced() const noexcept { return muted() || effectively_muted(); }
    // A muted block: silence out, meters cleared at once.
    void output_muted(AudioBlock& block, std::uint64_t frames) noexcept;
    // The silent fast path: samples untouched, meters fed with silence.
    void output_fast_silence(std::uint64_t frames) noexcept;
    // The meters are at rest (or the node is muted): nothing would change in a silent block.
    bool meters_allow_sleep(bool line_drained) const noexcept;

    std::atomic<float> pan_{0.0f};
    PeakHoldMeter meter_;

private:
    std::atomic<float> gain_{1.0f};
    std::atomic<bool> muted_{false};
    std::atomic<bool> solo_{false};
    std::atomic<bool> effectively_muted_{false};
    std::atomic<double> sample_rate_{44100.0};
    std::atomic<std::int32_t> insert_latency_{0};
    std::atomic<std::uint64_t> fast_blocks_{0};
};

} // namespace sorvel
