/*
 * Delays a block in place through a ring line and can then add a stored sidechain block on top.
 * The setters only publish values; process compares the wanted delay with the line's own and
 * changes the line itself, so the ring is touched on the processing side alone.
 */
#include "engine/nodes/latency_test_node.h"

#include <algorithm>
#include <cstring>

namespace sorvel {

LatencyTestNode::LatencyTestNode() : sidechain_(kSidechainFloats, 0.0f) {
    num_inputs = 2;
    num_outputs = 2;
    line_.resize(kLineFrames);
}

void LatencyTestNode::set_latency(std::int32_t frames) noexcept {
    const std::int32_t requested = std::max(frames, 0);
    latency_.store(requested, std::memory_order_relaxed);
    local_latency.store(requested, std::memory_order_relaxed);
}

void LatencyTestNode::set_sidechain_input(const float* src, std::uint64_t frames,
                                          std::int32_t channels) {
    if (src == nullptr || channels <= 0) {
        sidechain_floats_ = 0;
        has_sidechain_.store(false, std::memory_order_relaxed);
        return;
    }
    // Dividing first keeps the product from overflowing. With 2 channels the limit is 16384
    // frames; a longer input is cut to the 32768 floats the buffer holds.
    const std::uint64_t wanted = frames > kSidechainFloats / static_cast<std::uint64_t>(channels)
                                     ? kSidechainFloats
                                     : frames * static_cast<std::uint64_t>(channels);
    std::memcpy(sidechain_.data(), src, wanted * sizeof(float));
    sidechain_floats_ = wanted;
    has_sidechain_.store(true, std::memory_order_relaxed);
}

void LatencyTestNode::process(AudioBlock& block, std::uint64_t frames) {
    const std::uint64_t delay =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(latency()), kLineFrames);
    // The line is cleared only when the delay really changes, so audio held at the old delay is
    // not played at the new one and a steady delay keeps its contents.
    if (delay != line_.delay()) {
        line_.set_delay(delay);
        line_.clear();
    }
    line_.process_in_place(block.samples, frames);
    if (sidechain_passthrough() && has_sidechain()) {
        const std::uint64_t block_floats =
            frames * static_cast<std::uint64_t>(std::max(block.channels, 0));
        const std::uint64_t n = std::min(sidechain_floats_, block_floats);
        for (std::uint64_t i = 0; i < n; ++i)
            block.samples[i] += sidechain_[i];
        // Each stored block is added once; without a new one, the next run adds nothing.
        has_sidechain_.store(false, std::memory_order_relaxed);
    }
}

} // namespace sorvel
