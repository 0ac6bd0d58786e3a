#pragma once
// A fixed pool of equally sized, 64-byte aligned float buffers handed out through a
// lock-free free list, so that the participants of a parallel block take and return node
// output buffers without locks or allocation.
//
// Free list: a tagged compare-and-swap stack over a link array. The head packs the index of
// the first free buffer (low 32 bits; 0xFFFFFFFF when empty) with a tag (high 32 bits) that
// every successful push and pop raises, so a pop overtaken by a pop and a push of the same
// index fails its compare-and-swap instead of corrupting the list.
//
// Edge cases:
//   count 0 .................. every acquisition fails (counted); is_aligned() is true
//   floats 0 ................. no storage: acquisitions succeed with a null data pointer
//   count 1 .................. the one buffer cycles; a second acquisition fails until the
//                              first is released
//   all buffers out (full) ... acquisition fails and counts; nothing else changes
//   release with none in use . counted as a release error; the list is not touched
//   index out of range ....... release and set_zeroed count a release error
//   tag wrap ................. the tag is 32 bits; a stale pop would need exactly 2^32
//                              intervening pushes and pops to succeed wrongly
// A second release of an index while other buffers are in use is not detected: callers
// release every acquired index exactly once.
#include "engine/platform/memory.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace sorvel {

struct ArenaBuffer {
    std::int32_t index = -1; // -1 on failure
    float* data = nullptr;   // null on failure or when the arena has no storage
    bool zeroed = false;     // the buffer's content is known to be all zeros
};

struct ArenaUsage {
    std::uint64_t acquisitions = 0; // since the last reset
    std::uint64_t releases = 0;     // since the last reset
    std::uint32_t in_use = 0;
};

class BufferArena {
public:
    static constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;
    // The in-use field of the packed counter holds 22 bits.
    static constexpr std::uint64_t kMaxBuffers = (std::uint64_t{1} << 22) - 1;

    BufferArena() = default;
    BufferArena(const BufferArena&) = delete;
    BufferArena& operator=(const BufferArena&) = delete;

    // [control, or audio at a safe point; no other thread uses the arena] (Re)sizes to count
    // buffers of floats each (stride rounded up to 16 floats). Afterwards every buffer is
    // free, zero-filled and flagged zeroed, and every statistic is 0. Storage of the same
    // stride is kept while the count fits it (and uses at least a quarter of it), and grows
    // by half when it must grow, so rebuilds that add one buffer at a time cost no fresh
    // allocation each; it is zero-filled again only when a buffer was handed out since the
    // last reset (storage is written only through acquired buffers). Throws
    // std::overflow_error ("buffer arena index capacity overflow", "buffer arena float count
    // overflow", "buffer arena byte count overflow") or std::bad_alloc; nothing changes then.
    void reset(std::uint64_t count, std::uint64_t floats);

    // [audio, worker] Pops a free buffer. Lock-free, real-time safe.
    ArenaBuffer acquire() noexcept;
    // [audio, worker] Returns a buffer to the free list. Lock-free, real-time safe.
    void release(std::uint32_t index) noexcept;
    // [audio, worker, while holding the buffer] Records whether its content is all zeros.
    void set_zeroed(std::uint32_t index, bool zeroed) noexcept;
    // [audio, between begin_block and the block's first acquisition] Forgets every zeroed
    // flag (used when a block is larger than the blocks that set them).
    void forget_zeroed() noexcept;

    // [any] base + index x stride; null when the index is out of range or there is no
    // storage.
    float* buffer(std::uint32_t index) const noexcept;

    // [audio] False (and an unbalanced block counted) while buffers are still in use.
    bool begin_block() noexcept;
    // [audio, after every participant left the block] Folds the block into the statistics;
    // false (and an unbalanced block counted) when buffers are still in use.
    bool end_block() noexcept;

    // [control] Starts a new report window: the block and failure counts and the peaks become
    // 0, and acquisitions and releases count from here on (buffers in use stay).
    void reset_report() noexcept;

    // [any] Readers. Values read while a block runs may mix neighbouring moments.
    ArenaUsage usage() const noexcept;
    bool is_aligned() const noexcept;
    std::uint64_t count() const noexcept { return count_; }
    std::uint64_t requested_floats() const noexcept { return requested_; }
    std::uint64_t stride() const noexcept { return stride_; }
    std::uint64_t blocks() const noexcept { return stats_.blocks.load(std::memory_order_relaxed); }
    std::uint64_t acquire_failures() const noexcept {
        return stats_.acquire_failures.load(std::memory_order_relaxed);
    }
    std::uint64_t release_errors() const noexcept {
        return stats_.release_errors.load(std::memory_order_relaxed);
    }
    std::uint64_t unbalanced_blocks() const noexcept {
        return stats_.unbalanced_blocks.load(std::memory_order_relaxed);
    }
    std::uint32_t peak_in_use() const noexcept {
        return stats_.peak.load(std::memory_order_relaxed);
    }
    std::uint32_t last_block_peak() const noexcept {
        return stats_.last_peak.load(std::memory_order_relaxed);
    }
    std::uint32_t last_block_acquisitions() const noexcept {
        return stats_.last_acquisitions.load(std::memory_order_relaxed);
    }
    std::uint32_t last_block_releases() const noexcept {
        return stats_.last_releases.load(std::memory_order_relaxed);
    }

private:
    static constexpr std::uint64_t kInUseMask = kMaxBuffers;
    static constexpr std::uint64_t kAcquireStep = std::uint64_t{1} << 22;

    static std::uint64_t pack_head(std::uint32_t index, std::uint32_t tag) noexcept {
        return (std::uint64_t{tag} << 32) | index;
    }
    static void raise_to(std::atomic<std::uint32_t>& peak, std::uint32_t value) noexcept;
    // The number of buffers to allocate storage for when count does not fit the current one.
    std::uint64_t grown_capacity(std::uint64_t count, std::uint64_t stride) const noexcept;

    // Storage, fixed between resets.
    AlignedArray<float> base_;
    std::uint64_t count_ = 0;
    std::uint64_t requested_ = 0;
    std::uint64_t stride_ = 0;
    std::uint64_t capacity_ = 0; // buffers the storage holds; all beyond count_ are zero
    std::unique_ptr<std::atomic<std::uint32_t>[]> links_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> zeroed_;
    // Set by the first acquisition after a reset (the buffer may be written from then on).
    std::atomic<bool> storage_written_{false};

    // The words every acquisition changes (head, counts, block peak) share one cache line:
    // an acquisition then moves one line between participants instead of three. The groups
    // after them start lines of their own.
    alignas(kCacheLine) std::atomic<std::uint64_t> head_{pack_head(kNoIndex, 0)};
    // Bits 0-21 buffers in use, bits 22-63 acquisitions since the reset.
    std::atomic<std::uint64_t> packed_{0};
    std::atomic<std::uint32_t> block_peak_{0}; // raised by any participant
    struct alignas(kCacheLine) BlockState {
        std::uint64_t block_start = 0; // begin_block/end_block thread only
        // The report window's start; relaxed (control threads only, read by reports).
        std::atomic<std::uint64_t> acquire_baseline{0};
        std::atomic<std::uint64_t> release_baseline{0};
    } block_;
    struct alignas(kCacheLine) Stats {
        std::atomic<std::uint64_t> blocks{0};
        std::atomic<std::uint64_t> acquire_failures{0};
        std::atomic<std::uint64_t> release_errors{0};
        std::atomic<std::uint64_t> unbalanced_blocks{0};
        std::atomic<std::uint32_t> peak{0};
        std::atomic<std::uint32_t> last_peak{0};
        std::atomic<std::uint32_t> last_acquisitions{0};
        std::atomic<std::uint32_t> last_releases{0};
    } stats_;
};

} // namespace sorvel
