#include "engine/nodes/channel_strip.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace sorvel {

std::pair<float, float> constant_power_pan_gains(float pan) noexcept {
    const float angle = (pan + 1.0f) * 0.5f * (std::numbers::pi_v<float> / 2.0f);
    return {std::cos(angle), std::sin(angle)};
}

ChannelStrip::ChannelStrip() {
    num_inputs = 2;
    num_outputs = 2;
    update_pan_gains();
}

void ChannelStrip::set_gain(float g) noexcept {
    if (std::isfinite(g))
        gain_.store(g, std::memory_order_relaxed);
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
    if (silenced()) {
        std::memset(block.samples, 0,
                    frames * static_cast<std::uint64_t>(block.channels) * sizeof(float));
        meter_.clear();
        output_silent = true;
        return;
    }
    const float g = gain();
    if (input_silent && g >= 0.0f) {
        fast_blocks_.fetch_add(1, std::memory_order_relaxed);
        output_silent = true;
        meter_.update_silent(frames);
        return;
    }
    const float gl = g * pan_gain_left();
    const float gr = g * pan_gain_right();
    meter_.update(scale_and_measure_stereo(block.samples, frames, gl, gr), frames);
}

bool ChannelStrip::try_sleep(std::uint64_t /*frames*/) {
    if (!meter_.is_zero())
        return false;
    return silenced() || (gain() >= 0.0f && meter_.countdowns_full());
}

} // namespace sorvel
