#pragma once
// A pass-through node with a settable latency: it delays its input by the requested number of
// frames (at most the 16384 of its line) and reports the request as its local latency, so that
// delay compensation can be exercised without plug-ins. It can also add its sidechain input,
// undelayed, to its output.
//
// Threads: the setters run on control threads and store relaxed atomics; the line follows a
// new latency at the node's next block (the control side never clears the ring under a running
// block). process and set_sidechain_input run on the thread that runs the node. The line and
// the sidechain buffer are made in the constructor; nothing allocates afterwards.
#include "engine/graph/audio_node.h"
#include "engine/graph/edge_delay_line.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace sorvel {

class LatencyTestNode : public AudioNode {
public:
    static constexpr std::uint64_t kLineFrames = 16384;
    static constexpr std::uint64_t kSidechainFloats = 32768;

    LatencyTestNode();

    // [control] Requested = max(frames, 0); also published as local_latency.
    void set_latency(std::int32_t frames) noexcept;
    std::int32_t latency() const noexcept { return latency_.load(std::memory_order_relaxed); }
    void set_sidechain_passthrough(bool on) noexcept {
        passthrough_.store(on, std::memory_order_relaxed);
    }
    bool sidechain_passthrough() const noexcept {
        return passthrough_.load(std::memory_order_relaxed);
    }
    // [any] A sidechain block arrived and has not been used yet.
    bool has_sidechain() const noexcept { return has_sidechain_.load(std::memory_order_relaxed); }

    void set_sidechain_input(const float* interleaved, std::uint64_t frames,
                             std::int32_t channels) override;
    void process(AudioBlock& block, std::uint64_t frames) override;

    // [node] The delay the line applies now.
    std::uint64_t applied_delay() const noexcept { return line_.delay(); }

private:
    std::atomic<std::int32_t> latency_{0};
    std::atomic<bool> passthrough_{false};
    std::atomic<bool> has_sidechain_{false};
    EdgeDelayLine line_;
    std::vector<float> sidechain_;
    std::uint64_t sidechain_floats_ = 0;
};

} // namespace sorvel
