#pragma once
// The metronome (node 1 of the engine): short decaying-sine clicks at the frame offsets that
// the event dispatch hands it before each block.
//
// Threads: schedule_click, set_time_signature and process run on the thread that renders the
// block; enabled, volume and the time signature are relaxed atomics that control threads read
// and write at any time.
#include "engine/dsp/click_generator.h"
#include "engine/graph/audio_node.h"

#include <atomic>
#include <cstdint>

namespace sorvel {

class Metronome : public AudioNode {
public:
    Metronome();

    // [audio] A click `offset` frames into the next block; more than 16 in a block are dropped.
    void schedule_click(std::uint64_t offset, bool accent) noexcept {
        clicks_.schedule(offset, accent);
    }
    // [audio, control] Stored for the application; the clicks do not use it.
    void set_time_signature(std::int32_t numerator, std::int32_t denominator) noexcept;

    // [audio, worker] Adds the clicks into every channel; clicks not started in this block are
    // forgotten, also while disabled.
    void process(AudioBlock& block, std::uint64_t frames) override;

    // [any]
    bool enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }
    void set_enabled(bool on) noexcept { enabled_.store(on, std::memory_order_relaxed); }
    float volume() const noexcept { return volume_.load(std::memory_order_relaxed); }
    void set_volume(float v) noexcept;
    std::int32_t time_sig_numerator() const noexcept {
        return numerator_.load(std::memory_order_relaxed);
    }
    std::int32_t time_sig_denominator() const noexcept {
        return denominator_.load(std::memory_order_relaxed);
    }
    // [node]
    const ClickGenerator& clicks() const noexcept { return clicks_; }

private:
    // Relaxed: independent values, read once per use.
    std::atomic<bool> enabled_{true};
    std::atomic<float> volume_{0.8f};
    std::atomic<std::int32_t> numerator_{4};
    std::atomic<std::int32_t> denominator_{4};
    ClickGenerator clicks_;
};

} // namespace sorvel
