#pragma once
// The engine's master output, left channel, over a run of test blocks.
#include "engine/core/audio_engine.h"

#include <cstdint>
#include <vector>

namespace sorvel::test {

// [control, no stream running] Renders `blocks` test blocks of `block` frames each, continuing
// from the engine's last block, and returns their left samples in order.
inline std::vector<float> render_master_left(AudioEngine& engine, std::uint64_t blocks,
                                             std::uint64_t block) {
    std::vector<float> left;
    left.reserve(blocks * block);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::vector<float> out = engine.render_test_block(block);
        for (std::size_t i = 0; i < out.size(); i += 2)
            left.push_back(out[i]);
    }
    return left;
}

} // namespace sorvel::test
