#pragma once
// Zero-filled memory for the sampler library's buffers. Requests up to 64 KiB come from 1 MiB
// slabs that each serve one size class (no system call per allocation); larger requests are
// direct page allocations. A slab goes back to the system when its last block is released.
//
// Thread safety: every member may be called from any non-real-time thread at once (control
// threads loading instruments, loader threads, the garbage collector). One mutex covers the
// slab list and the creation of a new slab; direct allocations never take it. Allocation and
// release are reported to the real-time trap, so an audio-thread use shows up in tests.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sorvel::sfz {

class SlabAllocator {
public:
    static constexpr std::uint64_t kSlabBytes = 1048576;
    static constexpr std::uint64_t kSlabHeaderBytes = 64;
    static constexpr std::uint64_t kBlockHeaderBytes = 32;
    static constexpr std::uint64_t kLargestSlabRequest = 65536;
    static constexpr std::uint64_t kSizeGranule = 256;

    SlabAllocator() = default;
    // Returns every remaining slab to the system; blocks still handed out become invalid.
    ~SlabAllocator();
    SlabAllocator(const SlabAllocator&) = delete;
    SlabAllocator& operator=(const SlabAllocator&) = delete;

    // [any] The process-wide allocator behind every buffer of the library. Never destroyed,
    // so buffers released during process exit stay valid.
    static SlabAllocator& shared() noexcept;

    // [control, loader] At least `bytes` bytes of zero-filled memory (0 counts as 1), 32-byte
    // aligned; null when the system refuses memory or the size arithmetic overflows.
    void* allocate(std::uint64_t bytes) noexcept;
    // [control, loader] Returns memory from allocate; null does nothing.
    void release(void* p) noexcept;

    // Block size (header included) that serves a request, or 0 for a direct allocation.
    static std::uint64_t block_size_for(std::uint64_t bytes) noexcept;
    // Blocks a slab of the given block size holds.
    static std::uint64_t blocks_per_slab(std::uint64_t block_size) noexcept;

    struct SlabInfo {
        std::uint64_t block_size = 0;
        std::uint64_t blocks_in_use = 0;
        std::uint64_t block_count = 0;
    };
    // [any] The slabs, newest first (a snapshot, for tests and diagnostics). Allocates.
    std::vector<SlabInfo> slabs() const;

private:
    struct Slab;
    struct Block;

    mutable std::mutex mutex_;
    Slab* head_ = nullptr; // newest first
};

} // namespace sorvel::sfz
