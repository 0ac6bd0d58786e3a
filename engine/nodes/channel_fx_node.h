#pragma once
// A track's insert point (node 2500 + track index): a compensation delay followed by the
// track's plug-in inserts, which it runs inline in list order. With idle gating it sleeps when
// it is muted, or when its delay has drained and every insert could skip a silent block.
//
// Threads: process and try_sleep run on the thread that runs the node (the callback thread
// when an insert requires it); mute flags and the latency figure are relaxed atomics written
// by the engine; the chain is wired on the control side while no block runs.
#include "engine/graph/audio_node.h"
#include "engine/graph/compensation_line.h"
#include "engine/nodes/insert_chain.h"

#include <atomic>
#include <cstdint>

namespace sorvel {

class ChannelFxNode : public AudioNode {
public:
    ChannelFxNode();

    void process(AudioBlock& block, std::uint64_t frames) override;
    bool requires_callback_thread() const override { return chain_.requires_callback_thread(); }
    SleepKind sleep_kind() const override { return SleepKind::MixerStage; }
    bool try_sleep(std::uint64_t frames) override;

    // [any] Kept equal to the track strip's flags by the engine.
    bool muted() const noexcept { return muted_.load(std::memory_order_relaxed); }
    void set_muted(bool on) noexcept { muted_.store(on, std::memory_order_relaxed); }
    bool effectively_muted() const noexcept {
        return effectively_muted_.load(std::memory_order_relaxed);
    }
    void set_effectively_muted(bool on) noexcept {
        effectively_muted_.store(on, std::memory_order_relaxed);
    }
    // [any] The track's instrument plus insert latency, stored for display.
    std::int32_t insert_latency() const noexcept {
        return insert_latency_.load(std::memory_order_relaxed);
    }
    void set_insert_latency(std::int32_t v) noexcept {
        insert_latency_.store(v, std::memory_order_relaxed);
    }

    // [control, no block running] The engine's slot list and lookup; the compensation delay.
    InsertChain& chain() noexcept { return chain_; }
    const InsertChain& chain() const noexcept { return chain_; }
    CompensationLine& compensation() noexcept { return line_; }
    const CompensationLine& compensation() const noexcept { return line_; }

private:
    bool silenced() const noexcept { return muted() || effectively_muted(); }

    std::atomic<bool> muted_{false};
    std::atomic<bool> effectively_muted_{false};
    std::atomic<std::int32_t> insert_latency_{0};
    CompensationLine line_;
    InsertChain chain_;
};

} // namespace sorvel
