/*
 * Hands out zeroed memory, cutting small requests from slabs of equal-sized blocks and giving
 * larger ones their own virtual_alloc region. Slabs are linked from head_, and each serves a
 * single block size. A header in front of the returned pointer names the block's slab, or null for
 * a direct region, and this is how release finds its way back. The mutex guards the slab list and
 * the counters and free lists within the slabs; clearing memory and freeing regions happen outside
 * it.
 */
#include "engine/sfz/slab_allocator.h"

#include "engine/platform/memory.h"
#include "engine/platform/realtime_check.h"

#include <cstring>
#include <limits>

namespace sorvel::sfz {

// Sits at the start of the slab's own memory, with the blocks right behind it. The padding brings
// it to kSlabHeaderBytes, which allocate checks at compile time, so a new field has to take its
// place.
struct SlabAllocator::Slab {
    Slab* previous;
    Slab* next;
    Block* free_head;
    std::uint64_t block_size;
    std::uint64_t blocks_in_use;
    std::uint64_t block_count;
    std::uint64_t carved; // blocks [0, carved) have been handed out at least once
    std::uint64_t padding;

    bool has_free_block() const noexcept { return free_head || carved < block_count; }
};

// Precedes the caller's bytes. The slab field is written when the block is first carved and stays
// valid through reuse; next_free has meaning only while the block is on the free list.
struct SlabAllocator::Block {
    Slab* slab; // null for a direct allocation
    Block* next_free;
    std::uint64_t padding[2];
};

SlabAllocator& SlabAllocator::shared() noexcept {
    // Deliberately never destroyed: buffers may be released by static destructors at exit.
    static SlabAllocator* const instance = new SlabAllocator;
    return *instance;
}

SlabAllocator::~SlabAllocator() {
    while (head_) {
        // Read before the free, as the link lies inside the memory being released. Direct regions
        // are not on this list and are left alone.
        Slab* next = head_->next;
        virtual_free(head_);
        head_ = next;
    }
}

std::uint64_t SlabAllocator::block_size_for(std::uint64_t bytes) noexcept {
    if (bytes == 0)
        bytes = 1;
    // 0 marks a request too large for a slab, and allocate then takes the direct path.
    if (bytes > kLargestSlabRequest)
        return 0;
    // Rounds up to whole granules and adds the header: one byte more than a granule takes two
    // granules plus kBlockHeaderBytes.
    return (bytes + kSizeGranule - 1) / kSizeGranule * kSizeGranule + kBlockHeaderBytes;
}

std::uint64_t SlabAllocator::blocks_per_slab(std::uint64_t block_size) noexcept {
    return block_size == 0 ? 0 : (kSlabBytes - kSlabHeaderBytes) / block_size;
}

void* SlabAllocator::allocate(std::uint64_t bytes) noexcept {
    static_assert(sizeof(Slab) == kSlabHeaderBytes && sizeof(Block) == kBlockHeaderBytes);
    rt::note_allocation(static_cast<std::size_t>(bytes));
    if (bytes == 0)
        bytes = 1;
    const std::uint64_t block_size = block_size_for(bytes);
    if (block_size == 0) {
        // Keeps the addition of the header size below from wrapping to a tiny allocation.
        if (bytes > std::numeric_limits<std::size_t>::max() - kBlockHeaderBytes)
            return nullptr;
        // Fresh pages are zero, and so is the header's slab field.
        void* base = virtual_alloc(static_cast<std::size_t>(bytes + kBlockHeaderBytes));
        return base ? static_cast<char*>(base) + kBlockHeaderBytes : nullptr;
    }

    Block* block = nullptr;
    bool reused = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Slab* slab = head_;
        while (slab && (slab->block_size != block_size || !slab->has_free_block()))
            slab = slab->next;
        if (!slab) {
            // Mapped under the mutex, so a thread waiting for the same block size finds this slab
            // instead of adding another.
            slab = static_cast<Slab*>(virtual_alloc(kSlabBytes));
            if (!slab)
                return nullptr;
            slab->previous = nullptr;
            slab->next = head_;
            slab->free_head = nullptr;
            slab->block_size = block_size;
            slab->blocks_in_use = 0;
            slab->block_count = blocks_per_slab(block_size);
            slab->carved = 0;
            if (head_)
                head_->previous = slab;
            head_ = slab;
        }
        // Released blocks first, then fresh ones in address order: the order a free list
        // threaded through the whole slab would give, without touching every page up front.
        if (slab->free_head) {
            block = slab->free_head;
            slab->free_head = block->next_free;
            reused = true;
        } else {
            // The index is the old value of carved: when it is 2, the block starts two block sizes
            // after the slab header.
            block = reinterpret_cast<Block*>(reinterpret_cast<char*>(slab) + kSlabHeaderBytes +
                                             slab->carved++ * block_size);
            block->slab = slab;
        }
        ++slab->blocks_in_use;
        block->next_free = nullptr;
    }
    // From here the block is off the free list and belongs to this call alone, so a reused one can
    // be cleared without the lock. Only the requested bytes are zeroed, not the rounding behind
    // them.
    void* p = reinterpret_cast<char*>(block) + kBlockHeaderBytes;
    // A block never handed out lies on the slab's fresh, zero pages.
    if (reused)
        std::memset(p, 0, static_cast<std::size_t>(bytes));
    return p;
}

void SlabAllocator::release(void* p) noexcept {
    if (!p)
        return;
    rt::note_allocation(0);
    // Steps back to the header, so p must be exactly a pointer that allocate returned.
    auto* block = reinterpret_cast<Block*>(static_cast<char*>(p) - kBlockHeaderBytes);
    // Needs no lock: the block still counts as in use, which keeps its slab mapped.
    Slab* slab = block->slab;
    if (!slab) {
        virtual_free(block);
        return;
    }
    Slab* empty = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        block->next_free = slab->free_head;
        slab->free_head = block;
        // The last block's return unlinks the whole slab while the lock is held, so no allocate
        // can pick it any more and it can be freed after unlocking.
        if (--slab->blocks_in_use == 0) {
            if (slab->previous)
                slab->previous->next = slab->next;
            else
                head_ = slab->next;
            if (slab->next)
                slab->next->previous = slab->previous;
            empty = slab;
        }
    }
    if (empty)
        virtual_free(empty);
}

std::vector<SlabAllocator::SlabInfo> SlabAllocator::slabs() const {
    std::vector<SlabInfo> out;
    std::lock_guard<std::mutex> lock(mutex_);
    // Copies the figures under the lock, newest slab first; direct regions don't appear.
    for (const Slab* s = head_; s; s = s->next)
        out.push_back({s->block_size, s->blocks_in_use, s->block_count});
    return out;
}

} // namespace sorvel::sfz
