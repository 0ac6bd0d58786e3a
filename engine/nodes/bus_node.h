#pragma once
// A bus: a compensation delay, gain and balance, mute and the mute implied by solo, and
// peak/RMS meters. With idle gating it sleeps once its input is silent, its delay line has
// drained and its meters have come to rest.
//
// Threads: process and try_sleep run on the thread that runs the node; the settings are
// relaxed atomics written by control threads or the engine's command drain; the label is
// written only on the control side while no block runs; the meters are relaxed atomics.
#include "engine/graph/audio_node.h"
#include "engine/nodes/compensation_line.h"
#include "engine/nodes/peak_hold_meter.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace sorvel {

enum class SidechainSourceType : std::uint8_t { NoSidechain = 0, ChannelStrip = 1, Bus = 2 };

class BusNode : public AudioNode {
public:
    BusNode();

    void process(AudioBlock& block, std::uint64_t frames) override;
    SleepKind sleep_kind() const override { return SleepKind::MixerStage; }
    bool try_sleep(std::uint64_t frames) override;

    // [any] Settings; non-finite gains and balances are ignored.
    float gain() const noexcept { return gain_.load(std::memory_order_relaxed); }
    void set_gain(float g) noexcept;
    // A balance, -1 to +1, not clamped; applied when the bus processes.
    float pan() const noexcept { return pan_.load(std::memory_order_relaxed); }
    void set_pan(float p) noexcept;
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
    double sample_rate() const noexcept { return sample_rate_.load(std::memory_order_relaxed); }
    void set_sample_rate(double rate) noexcept {
        sample_rate_.store(rate, std::memory_order_relaxed);
    }
    std::int32_t insert_latency() const noexcept {
        return insert_latency_.load(std::memory_order_relaxed);
    }
    void set_insert_latency(std::int32_t v) noexcept {
        insert_latency_.store(v, std::memory_order_relaxed);
    }
    SidechainSourceType sidechain_source_type() const noexcept {
        return sidechain_type_.load(std::memory_order_relaxed);
    }
    std::int32_t sidechain_source_id() const noexcept {
        return sidechain_id_.load(std::memory_order_relaxed);
    }
    void set_sidechain_source(SidechainSourceType type, std::int32_t source_id) noexcept {
        sidechain_type_.store(type, std::memory_order_relaxed);
        sidechain_id_.store(source_id, std::memory_order_relaxed);
    }
    std::uint64_t fast_blocks() const noexcept {
        return fast_blocks_.load(std::memory_order_relaxed);
    }

    // [control, no block running]
    const std::string& label() const noexcept { return label_; }
    void set_label(std::string label) { label_ = std::move(label); }
    void set_meter_hold(std::int32_t samples) noexcept { meter_.set_hold(samples); }
    const PeakHoldMeter& meter() const noexcept { return meter_; }
    // The compensation delay (Python compensation_delay is its delay).
    CompensationLine& compensation() noexcept { return line_; }
    const CompensationLine& compensation() const noexcept { return line_; }

private:
    bool silenced() const noexcept { return muted() || effectively_muted(); }

    std::atomic<float> gain_{1.0f};
    std::atomic<float> pan_{0.0f};
    std::atomic<bool> muted_{false};
    std::atomic<bool> solo_{false};
    std::atomic<bool> effectively_muted_{false};
    std::string label_;
    std::atomic<double> sample_rate_{44100.0};
    std::atomic<std::int32_t> insert_latency_{0};
    CompensationLine line_;
    std::atomic<SidechainSourceType> sidechain_type_{SidechainSourceType::NoSidechain};
    std::atomic<std::int32_t> sidechain_id_{0};
    PeakHoldMeter meter_;
    std::atomic<std::uint64_t> fast_blocks_{0};
};

} // namespace sorvel
