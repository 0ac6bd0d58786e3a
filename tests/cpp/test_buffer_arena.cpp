/*
 * Exercises the sizing, free list, zeroed flags, block accounting and thread behaviour of
 * BufferArena. An arena is sized with reset, buffers are taken with acquire and given back by
 * index with release, and the arena's counters are then compared with what those steps must
 * produce. Several tests are driven by tables, so a new edge case there is one more row. The last
 * test puts two threads on one arena and keeps its own tally, so that the arena's counters are
 * checked against an independent count.
 */
#include "engine/graph/buffer_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

// --- sizing -------------------------------------------------------------------------

struct StrideCase {
    std::uint64_t floats;
    // Expected distance in floats between neighbouring buffers: the request rounded up to a
    // multiple of 16.
    std::uint64_t stride;
};

class BufferArenaStride : public ::testing::TestWithParam<StrideCase> {};

TEST_P(BufferArenaStride, RoundsUpToSixteenFloatsOnAlignedStorage) {
    BufferArena arena;
    arena.reset(3, GetParam().floats);
    EXPECT_EQ(arena.stride(), GetParam().stride);
    EXPECT_EQ(arena.requested_floats(), GetParam().floats);
    // A request of zero floats is exempt from the alignment check, and the loop below is skipped
    // for it as well.
    EXPECT_TRUE(arena.is_aligned() || GetParam().floats == 0);
    for (std::uint32_t i = 0; i < 3 && GetParam().floats > 0; ++i) {
        float* b = arena.buffer(i);
        ASSERT_NE(b, nullptr);
        // Sixteen 4-byte floats fill 64 bytes, so with an aligned first buffer a stride in
        // multiples of 16 keeps the later ones aligned too.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 64, 0u);
        // The scan covers the whole stride, padding included: for a request of 17 floats it checks
        // 32.
        EXPECT_TRUE(std::all_of(b, b + arena.stride(), [](float s) { return s == 0.0f; }));
    }
    // Index 3 is one past the last of the three buffers, so it must give null instead of a pointer
    // beyond the storage.
    EXPECT_EQ(arena.buffer(3), nullptr);
}

// Exact multiples (16, 512) must not grow, while 17 takes two groups of 16 and 100 takes seven,
// which is 112.
INSTANTIATE_TEST_SUITE_P(Sizes, BufferArenaStride,
                         ::testing::Values(StrideCase{0, 0}, StrideCase{1, 16}, StrideCase{16, 16},
                                           StrideCase{17, 32}, StrideCase{100, 112},
                                           StrideCase{512, 512}));

struct OverflowCase {
    std::uint64_t count;
    std::uint64_t floats;
    const char* message;
};

class BufferArenaOverflow : public ::testing::TestWithParam<OverflowCase> {};

// A reset that throws must leave the arena as it was, so the sizes have to be checked before any
// state changes.
TEST_P(BufferArenaOverflow, ThrowsAndKeepsTheOldBuffers) {
    BufferArena arena;
    arena.reset(2, 32);
    // Holding one buffer makes in_use 1, which would show a failed reset that had already cleared
    // the free list.
    ASSERT_NE(arena.acquire().index, -1);
    try {
        arena.reset(GetParam().count, GetParam().floats);
        FAIL() << "no overflow";
    } catch (const std::overflow_error& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
    EXPECT_EQ(arena.count(), 2u);
    EXPECT_EQ(arena.stride(), 32u);
    EXPECT_EQ(arena.usage().in_use, 1u);
    EXPECT_NE(arena.buffer(1), nullptr);
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The rows reach different checks. The largest 64-bit value cannot be rounded up to a multiple of
// 16. 2^20 buffers of 2^45 floats make 2^65 floats, too many for 64 bits. Four buffers of 2^60
// floats make 2^62, which still fits, but at 4 bytes each that is 2^64 bytes and overflows.
INSTANTIATE_TEST_SUITE_P(
    Limits, BufferArenaOverflow,
    ::testing::Values(OverflowCase{std::uint64_t{1} << 22, 16,
                                   "buffer arena index capacity overflow"},
                      OverflowCase{1, kU64Max, "buffer arena float count overflow"},
                      OverflowCase{std::uint64_t{1} << 20, std::uint64_t{1} << 45,
                                   "buffer arena float count overflow"},
                      OverflowCase{4, std::uint64_t{1} << 60, "buffer arena byte count overflow"}));

// --- the free list: edge cases as scripts of operations -------------------------------

struct Op {
    enum Kind { Acquire, Release } kind;
    std::int32_t index; // acquire: the expected index (-1: fails); release: the index
};

struct ScriptCase {
    const char* name;
    std::uint64_t count;
    std::uint64_t floats;
    std::vector<Op> ops;
    ArenaUsage usage; // expected at the end
    std::uint64_t acquire_failures;
    std::uint64_t release_errors;
};

class BufferArenaScript : public ::testing::TestWithParam<ScriptCase> {};

// Replays a script of operations and checks each acquired index as it comes, then the totals. The
// index sequence pins down the order of the free list, not just the number of free buffers.
TEST_P(BufferArenaScript, FollowsTheFreeList) {
    const ScriptCase& c = GetParam();
    BufferArena arena;
    arena.reset(c.count, c.floats);
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
        const Op& op = c.ops[i];
        if (op.kind == Op::Acquire) {
            const ArenaBuffer b = arena.acquire();
            EXPECT_EQ(b.index, op.index) << "op " << i;
            if (b.index >= 0) {
                // The pointer handed out must be the one buffer() gives for that index; this is
                // compared in the case without storage too.
                EXPECT_EQ(b.data, arena.buffer(static_cast<std::uint32_t>(b.index)));
            } else {
                EXPECT_EQ(b.data, nullptr);
            }
        } else {
            arena.release(static_cast<std::uint32_t>(op.index));
        }
    }
    // Failed acquires and rejected releases have their own counters and must not appear in the
    // usage figures.
    const ArenaUsage u = arena.usage();
    EXPECT_EQ(u.acquisitions, c.usage.acquisitions);
    EXPECT_EQ(u.releases, c.usage.releases);
    EXPECT_EQ(u.in_use, c.usage.in_use);
    EXPECT_EQ(arena.acquire_failures(), c.acquire_failures);
    EXPECT_EQ(arena.release_errors(), c.release_errors);
}

constexpr auto A = Op::Acquire;
constexpr auto R = Op::Release;

// A fresh arena hands out 0, 1, 2 in order, and after that the buffer released last comes back
// first. In FullThenLifoReuse, releasing 1 and then 0 makes the next acquires return 0 and then 1;
// that gives 5 acquisitions, 2 releases, 3 in use and 2 failures. A release with none in use, or
// of index 5 in an arena of 2, only raises the error count. With zero floats the indices are still
// handed out and counted.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, BufferArenaScript,
    ::testing::Values(
        ScriptCase{"Empty", 0, 16, {{A, -1}}, {0, 0, 0}, 1, 0},
        ScriptCase{"CapacityOne", 1, 16, {{A, 0}, {A, -1}, {R, 0}, {A, 0}}, {2, 1, 1}, 1, 0},
        ScriptCase{"FullThenLifoReuse",
                   3,
                   16,
                   {{A, 0}, {A, 1}, {A, 2}, {A, -1}, {R, 1}, {R, 0}, {A, 0}, {A, 1}, {A, -1}},
                   {5, 2, 3},
                   2,
                   0},
        ScriptCase{"WrapManyTimes",
                   2,
                   16,
                   {{A, 0}, {R, 0}, {A, 0}, {A, 1}, {R, 0}, {R, 1}, {A, 1}, {A, 0}, {R, 1}},
                   {5, 4, 1},
                   0,
                   0},
        ScriptCase{"ReleaseWithNoneInUse", 2, 16, {{R, 0}, {A, 0}}, {1, 0, 1}, 0, 1},
        ScriptCase{"ReleaseOutOfRange", 2, 16, {{A, 0}, {R, 5}}, {1, 0, 1}, 0, 1},
        ScriptCase{"NoStorage", 2, 0, {{A, 0}, {A, 1}, {R, 0}}, {2, 1, 1}, 0, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BufferArena, ResetFreesEverythingFlagsItZeroedAndClearsIt) {
    BufferArena arena;
    arena.reset(2, 16);
    ArenaBuffer a = arena.acquire();
    EXPECT_TRUE(a.zeroed);
    a.data[3] = 1.0f;
    // The arena is told explicitly that the buffer was written; the next acquire then reports what
    // was set here.
    arena.set_zeroed(0, false);
    arena.release(0);
    EXPECT_FALSE(arena.acquire().zeroed); // the flag travels with the buffer
    // Buffer 0 is still held at this point, so the reset also has to take back buffers that were
    // never released.
    arena.reset(2, 16);
    const ArenaUsage u = arena.usage();
    // The counters are unsigned, so a zero sum stands for all three being zero.
    EXPECT_EQ(u.acquisitions + u.releases + u.in_use, 0u);
    const ArenaBuffer b = arena.acquire();
    EXPECT_TRUE(b.zeroed);
    // The first acquire after a reset gives buffer 0 again, the one whose float 3 was set to 1
    // above.
    EXPECT_EQ(b.data[3], 0.0f);
    // Index 9 is out of range for two buffers, and set_zeroed reports that through the release
    // error counter.
    arena.set_zeroed(9, true);
    EXPECT_EQ(arena.release_errors(), 1u);
}

struct RegrowCase {
    const char* name;
    std::uint64_t count_before, floats_before, count_after, floats_after;
    bool write; // fill every buffer between the two resets
};

class BufferArenaRegrow : public ::testing::TestWithParam<RegrowCase> {};

// A reset after another hands out only zero-filled buffers flagged zeroed, whether it kept
// the storage or took new storage.
TEST_P(BufferArenaRegrow, HandsOutZeroedBuffersWhateverTheStorageHeld) {
    const RegrowCase& c = GetParam();
    BufferArena arena;
    arena.reset(c.count_before, c.floats_before);
    // With write false the condition fails at once and no buffer is touched.
    for (std::uint64_t i = 0; c.write && i < c.count_before; ++i) {
        const ArenaBuffer b = arena.acquire();
        // The buffers are neither released nor marked with set_zeroed(false), so the next reset
        // must return clean ones without having been told of these writes.
        std::fill(b.data, b.data + arena.stride(), 1.0f);
    }
    arena.reset(c.count_after, c.floats_after);
    for (std::uint64_t i = 0; i < c.count_after; ++i) {
        const ArenaBuffer b = arena.acquire();
        ASSERT_TRUE(b.zeroed);
        EXPECT_TRUE(std::all_of(b.data, b.data + arena.stride(), [](float f) { return f == 0; }))
            << "buffer " << b.index;
    }
    // One acquire beyond the new count must fail; after a shrink this shows that no index from the
    // larger arena is left on the free list.
    EXPECT_LT(arena.acquire().index, 0);
}

// The rows vary how the new size relates to the old: one more buffer, the same, fewer, and 9 down
// to 2, which is less than a quarter. Going from 16 to 48 floats keeps the count but moves buffer
// 1 from float 16 to float 48, over data written for other buffers.
INSTANTIATE_TEST_SUITE_P(
    Resets, BufferArenaRegrow,
    ::testing::Values(RegrowCase{"GrowByOneUnwritten", 6, 16, 7, 16, false},
                      RegrowCase{"GrowByOneWritten", 6, 16, 7, 16, true},
                      RegrowCase{"SameWritten", 6, 16, 6, 16, true},
                      RegrowCase{"ShrinkWritten", 6, 16, 4, 16, true},
                      RegrowCase{"ShrinkBelowAQuarterWritten", 9, 16, 2, 16, true},
                      RegrowCase{"StrideChangeWritten", 6, 16, 6, 48, true},
                      RegrowCase{"ShrinkThenGrowBackWritten", 6, 16, 3, 16, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Growing one buffer at a time keeps the storage most of the time instead of allocating anew.
TEST(BufferArena, GrowingOneBufferAtATimeReallocatesRarely) {
    BufferArena arena;
    int moves = 0;
    const float* previous = nullptr;
    for (std::uint64_t count = 1; count <= 1000; ++count) {
        arena.reset(count, 16);
        // The address of buffer 0 stands for the storage: if it changes, the arena has moved. The
        // first reset counts as a move, since previous starts as null.
        if (arena.buffer(0) != previous)
            ++moves;
        previous = arena.buffer(0);
    }
    // Doubling would pass 1000 buffers in about ten moves and growth by half in about eighteen, so
    // 30 leaves room for the growth factor but not for growth in small fixed steps.
    EXPECT_LT(moves, 30);
}

TEST(BufferArena, BlocksReportPeaksAndRefuseImbalance) {
    BufferArena arena;
    arena.reset(4, 16);
    ASSERT_TRUE(arena.begin_block());
    const ArenaBuffer a = arena.acquire();
    const ArenaBuffer b = arena.acquire();
    // Releasing between acquires separates the peak from the total: three acquisitions, but never
    // more than two buffers held at once.
    arena.release(static_cast<std::uint32_t>(a.index));
    const ArenaBuffer c = arena.acquire();
    arena.release(static_cast<std::uint32_t>(b.index));
    arena.release(static_cast<std::uint32_t>(c.index));
    EXPECT_TRUE(arena.end_block());
    EXPECT_EQ(arena.last_block_peak(), 2u);
    EXPECT_EQ(arena.last_block_acquisitions(), 3u);
    EXPECT_EQ(arena.last_block_releases(), 3u);
    EXPECT_EQ(arena.peak_in_use(), 2u);

    ASSERT_TRUE(arena.begin_block());
    arena.acquire(); // left in use
    // The block ends with one buffer still out, so end_block reports the imbalance.
    EXPECT_FALSE(arena.end_block());
    EXPECT_EQ(arena.last_block_releases(), 0u);
    // A block cannot begin while a buffer is in use. This refusal is the second unbalanced event,
    // yet it does not add to blocks(), which stays at 2.
    EXPECT_FALSE(arena.begin_block());
    EXPECT_EQ(arena.unbalanced_blocks(), 2u);
    EXPECT_EQ(arena.blocks(), 2u);
    // The overall peak still comes from the first block, as the second held only one buffer.
    EXPECT_EQ(arena.peak_in_use(), 2u);
}

// --- two threads -----------------------------------------------------------------------

struct StressCase {
    std::uint64_t count;
    int per_round; // buffers each thread tries to hold at once
};

class BufferArenaConcurrency : public ::testing::TestWithParam<StressCase> {};

// Catches a free list that hands one buffer to two holders at once (a lost tag, a missing
// acquire/release pair) or loses buffers: every holder marks the buffers it holds and
// checks that nobody else wrote them, and at the end all acquisitions were returned.
TEST_P(BufferArenaConcurrency, TwoThreadsNeverShareABufferAndReturnEveryOne) {
    const StressCase c = GetParam();
    constexpr int kRounds = 20000;
    constexpr std::uint64_t kFloats = 16;
    BufferArena arena;
    arena.reset(c.count, kFloats);
    // One mark per buffer: 0 while nobody holds it, otherwise the number of the thread that does.
    std::vector<std::atomic<int>> owner(c.count);
    std::atomic<std::uint64_t> sharing{0};
    std::atomic<std::uint64_t> successes{0};
    std::atomic<std::uint64_t> failures{0};
    std::atomic<int> ready{0};

    auto worker = [&](int me, unsigned seed) {
        std::printf("[ seed ] thread %d seed %u\n", me, seed);
        std::mt19937 rng(seed);
        ready.fetch_add(1, std::memory_order_relaxed); // start together to overlap
        while (ready.load(std::memory_order_relaxed) < 2)
            std::this_thread::yield();
        std::vector<ArenaBuffer> held;
        for (int round = 0; round < kRounds; ++round) {
            const int want = 1 + static_cast<int>(rng() % c.per_round);
            for (int i = 0; i < want; ++i) {
                ArenaBuffer b = arena.acquire();
                // Running out is expected in the smaller pools; the thread goes on with fewer
                // buffers and the failure is tallied for the comparison at the end.
                if (b.index < 0) {
                    failures.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                successes.fetch_add(1, std::memory_order_relaxed);
                // A mark other than 0 means that someone still holds this buffer. Relaxed order
                // keeps the marks from adding synchronization of their own, so the plain float
                // writes below are ordered between threads only by the arena.
                if (owner[b.index].exchange(me, std::memory_order_relaxed) != 0)
                    sharing.fetch_add(1, std::memory_order_relaxed);
                std::fill(b.data, b.data + kFloats, static_cast<float>(me));
                held.push_back(b);
            }
            // Releasing in random order keeps rearranging the free list.
            std::shuffle(held.begin(), held.end(), rng);
            for (const ArenaBuffer& b : held) {
                if (!std::all_of(b.data, b.data + kFloats,
                                 [me](float s) { return s == static_cast<float>(me); }))
                    sharing.fetch_add(1, std::memory_order_relaxed);
                // The mark must be cleared before the release. Afterwards the other thread may
                // acquire the buffer at once, and it would count a leftover mark as sharing.
                owner[b.index].store(0, std::memory_order_relaxed);
                arena.release(static_cast<std::uint32_t>(b.index));
            }
            held.clear();
        }
    };
    // The threads are numbered 1 and 2 because 0 marks a free buffer.
    std::thread t1(worker, 1, 20240601u);
    std::thread t2(worker, 2, 20240602u);
    t1.join();
    t2.join();

    EXPECT_EQ(sharing.load(), 0u);
    const ArenaUsage u = arena.usage();
    EXPECT_EQ(u.in_use, 0u);
    EXPECT_EQ(u.acquisitions, successes.load());
    EXPECT_EQ(u.releases, successes.load());
    EXPECT_EQ(arena.acquire_failures(), failures.load());
    EXPECT_EQ(arena.release_errors(), 0u);
    // With 8 buffers and at most 3 per thread, no more than 6 are ever held, so no acquire may
    // fail. The pools of 4 and 1 can run dry, and no failure count is demanded there.
    if (c.count >= 2u * static_cast<std::uint64_t>(c.per_round)) {
        EXPECT_EQ(failures.load(), 0u);
    }
    // Every buffer is still on the free list exactly once.
    std::vector<int> seen(c.count, 0);
    for (std::uint64_t i = 0; i < c.count; ++i) {
        const ArenaBuffer b = arena.acquire();
        ASSERT_GE(b.index, 0);
        // The old count must be 0; an index that was on the list twice would find 1 here.
        EXPECT_EQ(seen[b.index]++, 0);
    }
    EXPECT_EQ(arena.acquire().index, -1);
}

INSTANTIATE_TEST_SUITE_P(Pools, BufferArenaConcurrency,
                         ::testing::Values(StressCase{8, 3}, StressCase{4, 3}, StressCase{1, 1}));

} // namespace
} // namespace sorvel
