#pragma once
// The master strip (node 3 of the engine), the graph's last node: the master insert chain run
// inline and split around the stereo width stage, the master gain with a 10 ms glide, peak and
// RMS meters, and the loudness meter. It never sleeps.
//
// Threads: process runs on the callback thread or a graph worker (the callback thread when an
// insert requires it), or on a control thread for a strip that no graph runs. Gain, anchor and
// width parameters are relaxed atomics written by control threads or the engine's command
// drain; the loudness switch and reset request are atomic flags the next block acts on; the
// meter and loudness readouts are relaxed atomics. set_sample_rate runs on the control side
// while no block runs (it allocates the loudness histogram).
#include "engine/dsp/loudness_meter.h"
#include "engine/dsp/peak_hold_meter.h"
#include "engine/dsp/stereo_width_stage.h"
#include "engine/graph/audio_node.h"
#include "engine/nodes/insert_chain.h"

#include <atomic>
#include <cstdint>

namespace sorvel {

// The number of inserts that run before the width stage: the smaller of the anchor and the
// slot count (an anchor at or beyond the chain puts every insert before the stage).
inline std::uint64_t resolve_width_anchor(std::uint32_t anchor, std::uint64_t slot_count) noexcept {
    return anchor < slot_count ? anchor : slot_count;
}

class MasterStrip : public AudioNode {
public:
    static constexpr std::uint32_t kAnchorAfterLast = 0xFFFFFFFFu; // -1 as a signed slot

    MasterStrip();

    void process(AudioBlock& block, std::uint64_t frames) override;
    bool requires_callback_thread() const override { return chain_.requires_callback_thread(); }

    // [control, no block running] Rate for the glide, the meter hold, the width stage and the
    // loudness meter; the applied gain jumps to the target. A non-finite rate is ignored.
    void set_sample_rate(double rate);
    double sample_rate() const noexcept { return sample_rate_.load(std::memory_order_relaxed); }

    // [any] The target gain (non-finite values ignored); the applied gain glides towards it.
    float gain() const noexcept { return gain_.load(std::memory_order_relaxed); }
    void set_gain(float g) noexcept;
    float cur_gain() const noexcept { return cur_gain_.load(std::memory_order_relaxed); }
    // [control, no block running] Applied gain := target.
    void snap_gain() noexcept { cur_gain_.store(gain(), std::memory_order_relaxed); }
    float gain_coefficient() const noexcept { return coeff_.load(std::memory_order_relaxed); }
    // [audio, render] A timeline master parameter: target 0 the gain, 1-4 the width stage's
    // width, mid gain, side gain and mono-maker frequency; other targets nothing.
    void apply_master_target(std::uint32_t target, float value) noexcept;

    // [any] Inserts with an index below the anchor run before the width stage.
    void set_width_anchor_slot(std::uint32_t slot) noexcept {
        anchor_.store(slot, std::memory_order_relaxed);
    }
    std::uint32_t width_anchor_slot() const noexcept {
        return anchor_.load(std::memory_order_relaxed);
    }

    // [any] Enabling from off requests a reset at the next block; disabling sets the readouts
    // to -120, -120, -120 and 0 at once.
    void set_loudness_enabled(bool on) noexcept;
    bool loudness_enabled() const noexcept {
        return loudness_enabled_.load(std::memory_order_acquire);
    }
    // [any] The next block restarts the measurement.
    void request_loudness_reset() noexcept {
        // Release pairs with the acquire exchange in process.
        loudness_reset_.store(true, std::memory_order_release);
    }
    // [audio, control] Freezes the loudness meter (the offline render pass sets it).
    void set_loudness_paused(bool paused) noexcept {
        loudness_paused_.store(paused, std::memory_order_relaxed);
    }
    bool loudness_paused() const noexcept {
        return loudness_paused_.load(std::memory_order_relaxed);
    }
    float momentary_lufs() const noexcept { return momentary_.load(std::memory_order_relaxed); }
    float short_term_lufs() const noexcept { return short_term_.load(std::memory_order_relaxed); }
    float integrated_lufs() const noexcept { return integrated_.load(std::memory_order_relaxed); }
    float true_peak() const noexcept { return true_peak_.load(std::memory_order_relaxed); }

    std::uint64_t fast_blocks() const noexcept {
        return fast_blocks_.load(std::memory_order_relaxed);
    }
    const PeakHoldMeter& meter() const noexcept { return meter_; }
    StereoWidthStage& width_stage() noexcept { return width_; }
    const StereoWidthStage& width_stage() const noexcept { return width_; }
    // [control, no block running] The engine's master slot list and lookup.
    InsertChain& chain() noexcept { return chain_; }
    const InsertChain& chain() const noexcept { return chain_; }

private:
    void publish_loudness(float momentary, float short_term, float integrated, float peak) noexcept;

    PeakHoldMeter meter_;
    std::atomic<std::uint64_t> fast_blocks_{0};
    std::atomic<float> gain_{1.0f};
    std::atomic<float> cur_gain_{1.0f};
    std::atomic<float> coeff_{0.0f};
    std::atomic<double> sample_rate_{44100.0};
    InsertChain chain_;
    StereoWidthStage width_;
    std::atomic<std::uint32_t> anchor_{kAnchorAfterLast};
    LoudnessMeter loudness_;
    // Acquire/release: enabling publishes the reset request made with it.
    std::atomic<bool> loudness_enabled_{false};
    std::atomic<bool> loudness_reset_{false};
    std::atomic<bool> loudness_paused_{false};
    std::atomic<float> momentary_{LoudnessMeter::kFloorLufs};
    std::atomic<float> short_term_{LoudnessMeter::kFloorLufs};
    std::atomic<float> integrated_{LoudnessMeter::kFloorLufs};
    std::atomic<float> true_peak_{0.0f};
};

} // namespace sorvel
