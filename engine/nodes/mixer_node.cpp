/*
 * Holds the steps that strips and buses share for blocks needing no mixing: a muted block is
 * zeroed with its meters cleared, a silent one only feeds silence to the meters.
 */
#include "engine/nodes/mixer_node.h"

#include <cmath>
#include <cstring>

namespace sorvel {

void zero_block(AudioBlock& block, std::uint64_t frames) noexcept {
    if (block.channels > 0)
        std::memset(block.samples, 0,
                    frames * static_cast<std::uint64_t>(block.channels) * sizeof(float));
}

MixerNode::MixerNode() {
    num_inputs = 2;
    num_outputs = 2;
}

void MixerNode::set_gain(float g) noexcept {
    if (std::isfinite(g))
        gain_.store(g, std::memory_order_relaxed);
}

void MixerNode::output_muted(AudioBlock& block, std::uint64_t frames) noexcept {
    zero_block(block, frames);
    meter_.clear();
    output_silent = true;
}

void MixerNode::output_fast_silence(std::uint64_t frames) noexcept {
    fast_blocks_.fetch_add(1, std::memory_order_relaxed);
    output_silent = true;
    meter_.update_silent(frames);
}

// A silenced node needs only zero meters; an audible one also needs a non-negative gain, a drained
// line and full meter countdowns.
bool MixerNode::meters_allow_sleep(bool line_drained) const noexcept {
    if (!meter_.is_zero())
        return false;
    return silenced() || (gain() >= 0.0f && line_drained && meter_.countdowns_full());
}

} // namespace sorvel
