#include "engine/nodes/bus_node.h"

#include <cmath>
#include <cstring>

namespace sorvel {

BusNode::BusNode() {
    num_inputs = 2;
    num_outputs = 2;
}

void BusNode::set_gain(float g) noexcept {
    if (std::isfinite(g))
        gain_.store(g, std::memory_order_relaxed);
}

void BusNode::set_pan(float p) noexcept {
    if (std::isfinite(p))
        pan_.store(p, std::memory_order_relaxed);
}

void BusNode::process(AudioBlock& block, std::uint64_t frames) {
    if (frames == 0)
        return;
    const bool silenced = this->silenced();
    line_.track_mute(silenced);
    if (silenced) {
        std::memset(block.samples, 0,
                    frames * static_cast<std::uint64_t>(block.channels) * sizeof(float));
        meter_.clear();
        output_silent = true;
        return;
    }
    const bool drained = line_.run(block.samples, frames, input_silent);
    const float p = pan();
    const float g = gain();
    if (input_silent && drained && g >= 0.0f) {
        fast_blocks_.fetch_add(1, std::memory_order_relaxed);
        output_silent = true;
        meter_.update_silent(frames);
        return;
    }
    const float gl = g * (p > 0.0f ? 1.0f - p : 1.0f);
    const float gr = g * (p < 0.0f ? 1.0f + p : 1.0f);
    meter_.update(scale_and_measure_stereo(block.samples, frames, gl, gr), frames);
}

bool BusNode::try_sleep(std::uint64_t /*frames*/) {
    const bool silenced = this->silenced();
    line_.track_mute(silenced);
    if (!meter_.is_zero())
        return false;
    return silenced || (gain() >= 0.0f && !line_.has_undrained_tail() && meter_.countdowns_full());
}

} // namespace sorvel
