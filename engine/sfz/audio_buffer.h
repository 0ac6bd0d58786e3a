#pragma once
// Decoded sample data: one or two channels of 32-bit floats, planar, with a frame count
// below a capacity. Shared instances (the sample cache's) are immutable.
//
// Thread safety: as Buffer. A loader may append frames beyond those already published to a
// reader, as long as the capacity does not change.
#include "engine/sfz/buffer.h"

#include <cstdint>

namespace sorvel::sfz {

class AudioBuffer {
public:
    static constexpr int kMaxChannels = 2;

    AudioBuffer() noexcept = default;
    AudioBuffer(AudioBuffer&&) noexcept = default;
    AudioBuffer& operator=(AudioBuffer&&) noexcept = default;

    // [control, loader] Empties the buffer and gives it `channels` (1 or 2) channels of
    // zeroed room for `capacity` frames. False when memory is refused.
    bool reset(int channels, std::uint32_t capacity) noexcept;
    // [control, loader] Grows the room to `capacity` frames, keeping the frames held.
    bool reserve(std::uint32_t capacity) noexcept;
    // [control, loader] Becomes a copy of `other`'s channels and frames, with room for
    // `capacity` frames (at least other's frames). False when memory is refused.
    bool copy_from(const AudioBuffer& other, std::uint32_t capacity) noexcept;
    // [control, loader] Frames now held; at most the capacity.
    void set_frames(std::uint32_t frames) noexcept;
    // [control, loader] Reverses the order of the frames held.
    void reverse() noexcept;

    // [any] Readers; for a buffer being appended to, only what was published.
    int channels() const noexcept { return channels_; }
    std::uint32_t frames() const noexcept { return frames_; }
    std::uint32_t capacity() const noexcept { return capacity_; }
    float* channel(int c) noexcept { return data_[c].data(); }
    const float* channel(int c) const noexcept { return data_[c].data(); }

private:
    int channels_ = 0;
    std::uint32_t frames_ = 0;
    std::uint32_t capacity_ = 0;
    Buffer<float> data_[kMaxChannels];
};

} // namespace sorvel::sfz
