/*
 * Exercises SlabAllocator through its public calls: tests allocate blocks, check contents and the
 * slabs() snapshot, then release them. The table pins size classes and slab capacities; the other
 * tests cover a slab's removal, reuse of a freed block, refusal of huge requests and two threads
 * on one allocator. Where slabs() must end up empty, a single unreleased slab block fails the
 * test.
 */
#include "engine/sfz/slab_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace sorvel::sfz {
namespace {

bool all_zero(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

struct SizeCase {
    std::uint64_t request;
    std::uint64_t block_size; // 0: a direct allocation
    std::uint64_t blocks_per_slab;
};

class SfzSlabAllocatorSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SfzSlabAllocatorSizes, ServesTheSizeClassWithZeroedWritableMemory) {
    const SizeCase c = GetParam();
    EXPECT_EQ(SlabAllocator::block_size_for(c.request), c.block_size);
    EXPECT_EQ(SlabAllocator::blocks_per_slab(c.block_size), c.blocks_per_slab);

    SlabAllocator alloc;
    void* p = alloc.allocate(c.request);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 32, 0u);
    // A request of 0 still gets one byte, so that byte is checked and written too.
    const std::size_t usable = std::max<std::uint64_t>(c.request, 1);
    EXPECT_TRUE(all_zero(p, usable));
    std::memset(p, 0xAB, usable);

    const auto slabs = alloc.slabs();
    if (c.block_size == 0) {
        EXPECT_TRUE(slabs.empty());
    } else {
        ASSERT_EQ(slabs.size(), 1u);
        EXPECT_EQ(slabs[0].block_size, c.block_size);
        EXPECT_EQ(slabs[0].blocks_in_use, 1u);
        EXPECT_EQ(slabs[0].block_count, c.blocks_per_slab);
    }
    alloc.release(p);
    EXPECT_TRUE(alloc.slabs().empty());
}

// Blocks of 288 and 65568 are 32 bytes larger than the largest request they serve, 256 and 65536;
// the rows at 257 and 65537 sit just past those limits. The counts fit a slab of 1 MiB (1048576
// bytes): 3640 blocks of 288 take 1048320, while a sixteenth block of 65568 would bring the total
// to 1049088.
INSTANTIATE_TEST_SUITE_P(Table, SfzSlabAllocatorSizes,
                         ::testing::Values(SizeCase{0, 288, 3640}, // 0 counts as one byte
                                           SizeCase{1, 288, 3640}, SizeCase{256, 288, 3640},
                                           SizeCase{257, 544, 1927}, SizeCase{65536, 65568, 15},
                                           SizeCase{65537, 0, 0}, SizeCase{3u << 20, 0, 0}));

TEST(SfzSlabAllocator, ReleasingTheLastBlockReturnsTheSlabAndTheNextAllocationMakesANewOne) {
    SlabAllocator alloc;
    std::vector<void*> blocks;
    for (int i = 0; i < 16; ++i) // 15 fill the first slab, the 16th opens a second
        blocks.push_back(alloc.allocate(65536));
    auto slabs = alloc.slabs();
    ASSERT_EQ(slabs.size(), 2u);
    EXPECT_EQ(slabs[0].blocks_in_use, 1u); // newest first
    EXPECT_EQ(slabs[1].blocks_in_use, 15u);

    // The 16th block is alone in the newest slab, so releasing it must drop that slab and leave
    // the full one as it was.
    alloc.release(blocks.back());
    blocks.pop_back();
    slabs = alloc.slabs();
    ASSERT_EQ(slabs.size(), 1u);
    EXPECT_EQ(slabs[0].blocks_in_use, 15u);

    for (void* p : blocks)
        alloc.release(p);
    EXPECT_TRUE(alloc.slabs().empty());
    void* again = alloc.allocate(65536);
    ASSERT_EQ(alloc.slabs().size(), 1u);
    alloc.release(again);
}

TEST(SfzSlabAllocator, ReusedBlocksAreZeroFilledAgain) {
    SlabAllocator alloc;
    void* keep = alloc.allocate(100); // keeps the slab alive across the reuse
    // Requests of 100 and 200 both fall in the 288-byte class, so p and keep share a slab.
    void* p = alloc.allocate(200);
    // Dirties the block, so that the zero check after reuse can only pass if the allocator clears
    // it again.
    std::memset(p, 0xFF, 200);
    alloc.release(p);
    void* q = alloc.allocate(200);
    EXPECT_EQ(q, p); // the freed block is at the head of the free list
    EXPECT_TRUE(all_zero(q, 200));
    alloc.release(q);
    alloc.release(keep);
}

TEST(SfzSlabAllocator, RefusesSizesWhoseArithmeticOverflows) {
    SlabAllocator alloc;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(alloc.allocate(max), nullptr);
    // The smallest request that wraps when the 32 bytes of overhead are added: max - 31 + 32 is
    // 2^64, which becomes 0.
    EXPECT_EQ(alloc.allocate(max - 31), nullptr);
    alloc.release(nullptr); // does nothing
    EXPECT_TRUE(alloc.slabs().empty());
}

// Catches list corruption and lost blocks when threads allocate and release in one size
// class at once (two slabs filling and emptying concurrently).
TEST(SfzSlabAllocatorConcurrency, ThreadsAllocateAndReleaseWithoutSharingBlocks) {
    SlabAllocator alloc;
    constexpr unsigned kSeed = 20240611;
    std::printf("seed %u\n", kSeed);
    auto worker = [&alloc](unsigned seed, unsigned char tag) {
        std::mt19937 rng(seed);
        std::vector<std::pair<unsigned char*, std::size_t>> held;
        for (int i = 0; i < 2000; ++i) {
            if (held.empty() || rng() % 3 != 0) {
                // Half the sizes are 1 to 700 and half 60000 to 69999, so the run mixes size
                // classes and also crosses 65536 into direct allocations.
                const std::size_t n = rng() % 2 == 0 ? 1 + rng() % 700 : 60000 + rng() % 10000;
                auto* p = static_cast<unsigned char*>(alloc.allocate(n));
                ASSERT_NE(p, nullptr);
                ASSERT_TRUE(all_zero(p, n));
                std::memset(p, tag, n);
                held.emplace_back(p, n);
            } else {
                const std::size_t k = rng() % held.size();
                auto [p, n] = held[k];
                // Each thread fills its blocks with its own tag, so a block handed to both threads
                // shows up here as a foreign byte.
                ASSERT_TRUE(std::all_of(p, p + n, [tag](unsigned char c) { return c == tag; }));
                alloc.release(p);
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
        for (auto [p, n] : held)
            alloc.release(p);
    };
    std::thread a(worker, kSeed, 0x11);
    std::thread b(worker, kSeed + 1, 0x22);
    a.join();
    b.join();
    EXPECT_TRUE(alloc.slabs().empty());
}

} // namespace
} // namespace sorvel::sfz
