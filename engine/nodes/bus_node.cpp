/*
 * Delays a stereo block, then applies gain and balance while metering, with shortcuts for muted
 * and silent blocks.
 */
#include "engine/nodes/bus_node.h"

#include <cmath>

namespace sorvel {

void BusNode::set_pan(float p) noexcept {
    if (std::isfinite(p))
        pan_.store(p, std::memory_order_relaxed);
}

void BusNode::process(AudioBlock& block, std::uint64_t frames) {
    if (frames == 0)
        return;
    line_.track_mute(silenced());
    if (silenced())
        return output_muted(block, frames); // the line does not advance
    const bool drained = line_.run(block.samples, frames, input_silent);
    const float p = pan();
    const float g = gain();
    // Silent input alone is not enough: samples still inside the delay line must come out first.
    if (input_silent && drained && g >= 0.0f)
        return output_fast_silence(frames);
    // Balance lowers only the opposite side: gain 0.8 at pan 0.5 gives 0.4 left, 0.8 right.
    const float left = g * (p > 0.0f ? 1.0f - p : 1.0f);
    const float right = g * (p < 0.0f ? 1.0f + p : 1.0f);
    meter_.update(scale_and_measure_stereo(block.samples, frames, left, right), frames);
}

bool BusNode::try_sleep(std::uint64_t /*frames*/) {
    line_.track_mute(silenced());
    return meters_allow_sleep(!line_.has_undrained_tail());
}

} // namespace sorvel
