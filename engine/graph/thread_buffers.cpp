/*
 * Builds, moves and checks a participant's scratch memory. Allocation validates the geometry,
 * fills a temporary set and moves it in as the last step, which cannot throw. The stored limits
 * are then what each block's geometry is checked against, so a set that was never allocated
 * refuses every block.
 */
#include "engine/graph/thread_buffers.h"

#include <new>
#include <stdexcept>
#include <utility>

namespace sorvel {

namespace {

constexpr std::uint64_t kMaxFrames = (std::uint64_t{1} << 60) - 1;
constexpr std::uint64_t kMaxBytes = (std::uint64_t{1} << 62) - 1;

AlignedArray<float> make_scratch(std::uint64_t floats) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(floats, sizeof(float), &bytes) || bytes > kMaxBytes)
        throw std::overflow_error("aligned scratch byte count overflow");
    AlignedArray<float> buffer = make_aligned_array<float>(floats);
    if (!buffer)
        throw std::bad_alloc();
    return buffer;
}

} // namespace

ThreadBuffers::ThreadBuffers(ThreadBuffers&& other) noexcept {
    *this = std::move(other);
}

ThreadBuffers& ThreadBuffers::operator=(ThreadBuffers&& other) noexcept {
    for (int i = 0; i < kBufferCount; ++i) {
        storage_[i] = std::move(other.storage_[i]);
        // The views stay valid because the heap blocks change owner, not address; the source's are
        // emptied so they don't dangle.
        buffers_[i] = std::exchange(other.buffers_[i], AlignedBuffer{});
    }
    max_frames_ = std::exchange(other.max_frames_, 0);
    max_channels_ = std::exchange(other.max_channels_, 0);
    total_bytes_ = std::exchange(other.total_bytes_, 0);
    return *this;
}

void ThreadBuffers::allocate(std::uint64_t frames, std::int32_t channels) {
    if (frames == 0 || channels <= 0)
        throw std::invalid_argument("ThreadBuffers requires positive frames and channels");
    std::uint64_t interleaved = 0;
    if (__builtin_mul_overflow(frames, static_cast<std::uint64_t>(channels), &interleaved))
        throw std::overflow_error("ThreadBuffers graph scratch is too large");
    // The frame limit is tested first so that 4 * frames cannot wrap or exceed kMaxBytes. Together
    // the limits also keep the byte total below from overflowing.
    if (frames > kMaxFrames || interleaved > (kMaxBytes - 4 * frames) / 2)
        throw std::overflow_error("ThreadBuffers byte count overflow");

    // Old and new buffers exist side by side until the final move, so a rebuild briefly needs
    // memory for both.
    ThreadBuffers fresh;
    for (int i = 0; i < kBufferCount; ++i) {
        const std::uint64_t floats = i < kPlanarBuffers ? frames : interleaved;
        fresh.storage_[i] = make_scratch(floats);
        fresh.buffers_[i] = AlignedBuffer{fresh.storage_[i].get(), floats};
    }
    fresh.max_frames_ = frames;
    fresh.max_channels_ = channels;
    // For 512 frames and 2 channels: (4 * 512 + 2 * 1024) * 4 = 16384 bytes.
    fresh.total_bytes_ = (4 * frames + 2 * interleaved) * sizeof(float);
    *this = std::move(fresh);
}

bool ThreadBuffers::accepts(std::uint64_t frames, std::int32_t channels) noexcept {
    if (frames > 0 && frames <= max_frames_ && channels > 0 && channels <= max_channels_)
        return true;
    count_refused_geometry();
    return false;
}

} // namespace sorvel
