#pragma once
// One graph participant's scratch set: the buffers a node may borrow while it runs on that
// participant's thread. Built on a control thread, never grown on the audio thread.
#include "engine/platform/memory.h"

#include <atomic>
#include <cstdint>

namespace sorvel {

// A view of one scratch buffer; the set owns the memory.
struct AlignedBuffer {
    float* data = nullptr;
    std::uint64_t count = 0; // floats
};

class ThreadBuffers {
public:
    static constexpr int kBufferCount = 6;
    static constexpr int kPlanarBuffers = 4;      // 0-3: mono, max frames each (plug-in planes)
    static constexpr int kDelayedInputBuffer = 4; // interleaved: an input through a delay line
    static constexpr int kSidechainBuffer = 5;    // interleaved: the sum of sidechain inputs

    ThreadBuffers() = default;
    ThreadBuffers(ThreadBuffers&& other) noexcept;
    // Takes the other set's buffers and geometry; keeps this set's refused-geometry count.
    ThreadBuffers& operator=(ThreadBuffers&& other) noexcept;
    ThreadBuffers(const ThreadBuffers&) = delete;
    ThreadBuffers& operator=(const ThreadBuffers&) = delete;

    // [control] (Re)builds the set for that geometry; every buffer is zero-filled and starts
    // on a 64-byte boundary. Throws std::invalid_argument for frames 0 or channels <= 0,
    // std::overflow_error for sizes beyond what can be addressed, std::bad_alloc when memory
    // runs out; the set keeps its old buffers when it throws.
    void allocate(std::uint64_t frames, std::int32_t channels);

    // [audio, worker] The geometry check made wherever the set is about to be used: true
    // when 0 < frames <= max_frames and 0 < channels <= max_channels; otherwise counts one
    // refused geometry and returns false. Real-time safe.
    bool accepts(std::uint64_t frames, std::int32_t channels) noexcept;

    // [audio, worker] Counts a refused block geometry (atomically; any participant).
    void count_refused_geometry() noexcept {
        // Relaxed: a statistic read by reports only.
        refused_geometries_.fetch_add(1, std::memory_order_relaxed);
    }

    // [any] Readers; buffers are read on the thread that owns the set.
    const AlignedBuffer& buffer(int index) const noexcept { return buffers_[index]; }
    float* data(int index) const noexcept { return buffers_[index].data; }
    std::uint64_t max_frames() const noexcept { return max_frames_; }
    std::int32_t max_channels() const noexcept { return max_channels_; }
    std::uint64_t total_bytes() const noexcept { return total_bytes_; }
    std::uint64_t refused_geometries() const noexcept {
        return refused_geometries_.load(std::memory_order_relaxed);
    }

private:
    AlignedArray<float> storage_[kBufferCount];
    AlignedBuffer buffers_[kBufferCount];
    std::uint64_t max_frames_ = 0;
    std::int32_t max_channels_ = 0;
    std::uint64_t total_bytes_ = 0;
    std::atomic<std::uint64_t> refused_geometries_{0};
};

} // namespace sorvel
