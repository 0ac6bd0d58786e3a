#pragma once
// The view of one block that a node processes in place.
#include <cstdint>

namespace sorvel {

// The graph always runs with two channels; edge delay lines, the width stage and the
// loudness meter rely on it, and a block with another channel count is refused.
inline constexpr std::int32_t kGraphChannels = 2;

// Non-owning: interleaved, frame-major samples (channel c of frame f at f * channels + c).
// The channel count is also the stride between frames.
struct AudioBlock {
    float* samples = nullptr;
    std::uint64_t frames = 0;
    std::int32_t channels = 0;
};

} // namespace sorvel
