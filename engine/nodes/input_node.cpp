/*
 * Holds one captured device block and mixes it into the graph's block. push_input copies the input
 * into a preallocated buffer, publishes its peaks and raises a flag; process consumes the flag and
 * adds the buffer, times the gain, to what the block already holds. configure_capture has to come
 * first: until then the capacity is 0, so nothing is copied or added.
 */
#include "engine/nodes/input_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace sorvel {

InputNode::InputNode() {
    num_inputs = 0;
    num_outputs = 2;
}

void InputNode::configure_capture(std::uint64_t frames, std::int32_t channels) {
    const std::uint64_t per_frame = channels > 0 ? static_cast<std::uint64_t>(channels) : 0;
    // A wrapped product would leave a small buffer behind a large capacity.
    std::uint64_t samples = 0;
    if (__builtin_mul_overflow(frames, per_frame, &samples) || samples > capture_.max_size())
        throw std::length_error("InputNode::configure_capture: capture size overflows");
    // The resize comes before the capacity and channel count change, so a failed allocation leaves
    // all three as they were.
    capture_.resize(static_cast<std::size_t>(samples), 0.0f);
    // A capture without channels holds nothing, whatever its frame count.
    capacity_ = per_frame > 0 ? frames : 0;
    channels_.store(channels, std::memory_order_relaxed);
}

void InputNode::push_input(const float* src, std::uint64_t frames) noexcept {
    if (src == nullptr)
        return;
    const std::int32_t ch = channels();
    // The buffer holds capacity times channels floats, so this limit also bounds the memcpy: with
    // a capacity of 512 frames, a stereo push of 600 copies 1024 floats.
    const std::uint64_t n = std::min(frames, capacity_);
    float pl = 0.0f, pr = 0.0f;
    if (ch > 0) {
        const std::uint64_t stride = static_cast<std::uint64_t>(ch);
        std::memcpy(capture_.data(), src, n * stride * sizeof(float));
        for (std::uint64_t f = 0; f < n; ++f) {
            // fmax ignores a NaN operand, so a NaN sample leaves the peak as it was.
            pl = std::fmax(pl, std::fabs(capture_[f * stride]));
            if (ch >= 2)
                pr = std::fmax(pr, std::fabs(capture_[f * stride + 1]));
        }
        if (ch < 2)
            pr = pl;
    }
    peak_left_.store(pl, std::memory_order_relaxed);
    peak_right_.store(pr, std::memory_order_relaxed);
    pushed_ = true;
}

void InputNode::process(AudioBlock& block, std::uint64_t frames) {
    const bool pushed = pushed_;
    // Cleared before the monitoring test, so a block pushed while monitoring is off is dropped,
    // not heard later when it is switched on.
    pushed_ = false;
    if (!monitoring() || !pushed)
        return;
    const std::int32_t ch = channels();
    if (ch <= 0 || block.channels <= 0)
        return;
    const std::uint64_t n = std::min(frames, capacity_);
    const float g = gain();
    const std::uint64_t in_stride = static_cast<std::uint64_t>(ch);
    const std::uint64_t out_stride = static_cast<std::uint64_t>(block.channels);
    for (std::uint64_t f = 0; f < n; ++f) {
        const float* in = capture_.data() + f * in_stride;
        float* out = block.samples + f * out_stride;
        out[0] += g * in[0];
        if (block.channels > 1)
            out[1] += g * (ch > 1 ? in[1] : in[0]);
    }
}

void InputNode::reset_peaks() noexcept {
    peak_left_.store(0.0f, std::memory_order_relaxed);
    peak_right_.store(0.0f, std::memory_order_relaxed);
}

void InputNode::set_gain(float g) noexcept {
    if (std::isfinite(g))
        gain_.store(g, std::memory_order_relaxed);
}

} // namespace sorvel
