#pragma once
// The device input as a graph source (node 5 of the engine): it captures each device block,
// measures its peaks, and adds it to its output, times a gain, while monitoring is on. It adds
// only a block that was pushed since its last run, so renders and output-only streams never
// replay an old capture.
//
// Threads: configure_capture on the control side while no block runs (allocates);
// push_input and process on the thread that renders the block; the settings and the peaks
// are relaxed atomics that control threads read and write at any time.
#include "engine/graph/audio_node.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace sorvel {

class InputNode : public AudioNode {
public:
    InputNode();

    // [control, no block running] Capacity in frames and the device's input channels; kept
    // samples stay, added ones are 0. Allocates. Throws std::length_error (nothing changed)
    // when frames x channels overflows.
    void configure_capture(std::uint64_t frames, std::int32_t channels);

    // [audio] The device input of this block (interleaved, `channels()` per frame); null does
    // nothing. At most the capacity is captured; the peaks are replaced, not held.
    void push_input(const float* interleaved, std::uint64_t frames) noexcept;

    // [audio, worker] Adds gain x the captured block into channels 0 and 1 when monitoring is
    // on and a block was pushed since the last run (a mono capture feeds both).
    void process(AudioBlock& block, std::uint64_t frames) override;

    // [any]
    void reset_peaks() noexcept;
    bool monitoring() const noexcept { return monitoring_.load(std::memory_order_relaxed); }
    void set_monitoring(bool on) noexcept { monitoring_.store(on, std::memory_order_relaxed); }
    float gain() const noexcept { return gain_.load(std::memory_order_relaxed); }
    void set_gain(float g) noexcept;
    float peak_left() const noexcept { return peak_left_.load(std::memory_order_relaxed); }
    float peak_right() const noexcept { return peak_right_.load(std::memory_order_relaxed); }
    std::int32_t channels() const noexcept { return channels_.load(std::memory_order_relaxed); }
    std::uint64_t capacity() const noexcept { return capacity_; }
    const std::vector<float>& capture() const noexcept { return capture_; }

private:
    std::vector<float> capture_;
    std::uint64_t capacity_ = 0;
    std::atomic<std::int32_t> channels_{2};
    bool pushed_ = false; // a block was pushed since the last process (thread that renders)
    // Relaxed: independent values, latest wins.
    std::atomic<bool> monitoring_{false};
    std::atomic<float> gain_{1.0f};
    std::atomic<float> peak_left_{0.0f};
    std::atomic<float> peak_right_{0.0f};
};

} // namespace sorvel
