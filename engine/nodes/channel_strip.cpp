/*
 * Applies gain and pan to a stereo block and meters it, using pan gains that set_pan computes
 * ahead.
 */
#include "engine/nodes/channel_strip.h"

#include <cmath>
#include <numbers>

namespace sorvel {

std::pair<float, float> constant_power_pan_gains(float pan) noexcept {
    // Pan 0 gives pi/4, about 0.707 per side; the squared gains sum to 1 at any pan.
    const float angle = (pan + 1.0f) * 0.5f * (std::numbers::pi_v<float> / 2.0f);
    return {std::cos(angle), std::sin(angle)};
}

ChannelStrip::ChannelStrip() {
    // The gain fields have no initialiser, so they must be filled here before process reads them.
    update_pan_gains();
}

void ChannelStrip::set_pan(float pan) noexcept {
    if (!std::isfinite(pan))
        return;
    pan_.store(pan, std::memory_order_relaxed);
    update_pan_gains();
}

void ChannelStrip::update_pan_gains() noexcept {
    const auto [l, r] = constant_power_pan_gains(pan());
    pan_left_.store(l, std::memory_order_relaxed);
    pan_right_.store(r, std::memory_order_relaxed);
}

void ChannelStrip::process(AudioBlock& block, std::uint64_t frames) {
    if (frames == 0)
        return;
    if (silenced())
        return output_muted(block, frames);
    const float g = gain();
    if (input_silent && g >= 0.0f)
        return output_fast_silence(frames);
    meter_.update(
        scale_and_measure_stereo(block.samples, frames, g * pan_gain_left(), g * pan_gain_right()),
        frames);
}

bool ChannelStrip::try_sleep(std::uint64_t /*frames*/) {
    // The strip has no delay line, so no tail can hold off sleep.
    return meters_allow_sleep(true);
}

} // namespace sorvel
