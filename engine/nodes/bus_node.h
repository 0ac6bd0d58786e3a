#pragma once
// A bus: a compensation delay, gain and balance, mute and the mute implied by solo, and
// peak/RMS meters. With idle gating it sleeps once its input is silent, its delay line has
// drained and its meters have come to rest. Threads as for every MixerNode; the label is
// written only on the control side while no block runs.
#include "engine/graph/compensation_line.h"
#include "engine/nodes/mixer_node.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace sorvel {

enum class SidechainSourceType : std::uint8_t { NoSidechain = 0, ChannelStrip = 1, Bus = 2 };

class BusNode : public MixerNode {
public:
    BusNode() = default;

    void process(AudioBlock& block, std::uint64_t frames) override;
    bool try_sleep(std::uint64_t frames) override;

    // [any] A balance, -1 to +1, not clamped (non-finite values ignored); applied when the
    // bus processes.
    void set_pan(float p) noexcept;
    // [any] Stored by the engine's mix plan for the application; the bus does not use them.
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

    // [control, no block running]
    const std::string& label() const noexcept { return label_; }
    void set_label(std::string label) { label_ = std::move(label); }
    // The compensation delay (Python compensation_delay is its delay).
    CompensationLine& compensation() noexcept { return line_; }
    const CompensationLine& compensation() const noexcept { return line_; }

private:
    std::string label_;
    CompensationLine line_;
    std::atomic<SidechainSourceType> sidechain_type_{SidechainSourceType::NoSidechain};
    std::atomic<std::int32_t> sidechain_id_{0};
};

} // namespace sorvel
