/*
 * Mixes scheduled clicks into the block it is given, with volume and enabled read once per block.
 * The node takes no inputs, and a non-finite volume leaves the old one in place.
 */
#include "engine/nodes/metronome.h"

#include <cmath>

namespace sorvel {

Metronome::Metronome() {
    num_inputs = 0;
    num_outputs = 2;
}

void Metronome::set_time_signature(std::int32_t numerator, std::int32_t denominator) noexcept {
    numerator_.store(numerator, std::memory_order_relaxed);
    denominator_.store(denominator, std::memory_order_relaxed);
}

void Metronome::set_volume(float v) noexcept {
    if (std::isfinite(v))
        volume_.store(v, std::memory_order_relaxed);
}

void Metronome::process(AudioBlock& block, std::uint64_t frames) {
    clicks_.render(block.samples, frames, block.channels, volume(), enabled());
}

} // namespace sorvel
