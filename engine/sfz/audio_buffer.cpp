/*
 * Manages equally sized sample channels, keeping frames_ within capacity_; reset must set the
 * channel count before reserve can allocate anything.
 */
#include "engine/sfz/audio_buffer.h"

#include <algorithm>

namespace sorvel::sfz {

bool AudioBuffer::reset(int channels, std::uint32_t capacity) noexcept {
    for (auto& d : data_)
        d.clear();
    channels_ = 0;
    frames_ = 0;
    capacity_ = 0;
    if (channels < 1 || channels > kMaxChannels)
        return false;
    channels_ = channels;
    return reserve(capacity);
}

bool AudioBuffer::reserve(std::uint32_t capacity) noexcept {
    if (capacity <= capacity_)
        return true;
    for (int c = 0; c < channels_; ++c)
        if (!data_[c].resize(capacity))
            return false;
    // Raised only after every channel has grown, so a failure midway leaves the old figure.
    capacity_ = capacity;
    return true;
}

bool AudioBuffer::copy_from(const AudioBuffer& other, std::uint32_t capacity) noexcept {
    // Room is made for the larger count: capacity 100 with 250 source frames reserves 250. Reset
    // clears this buffer first, so other must be a different one.
    if (!reset(other.channels_, std::max(capacity, other.frames_)))
        return false;
    for (int c = 0; c < channels_; ++c)
        std::copy_n(other.channel(c), other.frames_, channel(c));
    frames_ = other.frames_;
    return true;
}

void AudioBuffer::set_frames(std::uint32_t frames) noexcept {
    frames_ = std::min(frames, capacity_);
}

void AudioBuffer::reverse() noexcept {
    for (int c = 0; c < channels_; ++c)
        std::reverse(data_[c].data(), data_[c].data() + frames_);
}

} // namespace sorvel::sfz
