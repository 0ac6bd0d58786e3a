// The SPSC ring, the command record's packing, the command ring's counters, the
// structure-access handshake and the retire stack.
#include "engine/common/spsc_ring.h"
#include "engine/core/command_ring.h"
#include "engine/core/engine_command.h"
#include "engine/core/retired_node_stack.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

// --- SpscRing edge cases ----------------------------------------------------------------

struct RingCase : test::NamedCase {
    std::uint32_t pops_first; // after filling: pops, then pushes again (wraps the indices)
    std::uint32_t pushes;     // pushes of values 0, 1, ... into a 4-slot ring
    std::uint32_t accepted;   // pushes that returned true in the first round
    std::uint64_t size_after;
};

class SpscRingEdges : public ::testing::TestWithParam<RingCase> {};

TEST_P(SpscRingEdges, HoldsCapacityMinusOneInOrder) {
    const RingCase& c = GetParam();
    SpscRing<std::uint32_t, 4> ring;
    std::uint32_t out = 0;
    EXPECT_FALSE(ring.try_pop(out)); // empty
    std::uint32_t accepted = 0;
    for (std::uint32_t i = 0; i < c.pushes; ++i)
        accepted += ring.try_push(i) ? 1 : 0;
    EXPECT_EQ(accepted, c.accepted);
    std::uint32_t next = 0;
    for (std::uint32_t i = 0; i < c.pops_first; ++i) {
        ASSERT_TRUE(ring.try_pop(out));
        EXPECT_EQ(out, next++);
    }
    for (std::uint32_t i = 0; i < c.pops_first; ++i)
        EXPECT_TRUE(ring.try_push(100 + i));
    EXPECT_EQ(ring.size(), c.size_after);
    EXPECT_LT(ring.read_index(), 4u);
    EXPECT_LT(ring.write_index(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpscRingEdges,
    ::testing::Values(RingCase{{"empty"}, 0, 0, 0, 0}, RingCase{{"one"}, 0, 1, 1, 1},
                      RingCase{{"full"}, 0, 3, 3, 3}, RingCase{{"over_full"}, 0, 5, 3, 3},
                      RingCase{{"wrap"}, 2, 3, 3, 3}, RingCase{{"wrap_twice"}, 3, 3, 3, 3}),
    test::CaseName{});

TEST(SpscRingEdges, CapacityTwoHoldsOneRecord) {
    SpscRing<std::uint64_t, 2> ring;
    EXPECT_TRUE(ring.try_push(7));
    EXPECT_FALSE(ring.try_push(8));
    std::uint64_t out = 0;
    EXPECT_TRUE(ring.try_pop(out));
    EXPECT_EQ(out, 7u);
    EXPECT_TRUE(ring.try_push(9));
    EXPECT_TRUE(ring.try_pop(out));
    EXPECT_EQ(out, 9u);
    EXPECT_TRUE(ring.empty());
}

// A producer and a consumer thread move a numbered sequence of whole records; a torn record
// or a lost or repeated one breaks the check. Catches a missing release/acquire pair.
TEST(SpscRingConcurrency, OrderedRecordsAcrossThreads) {
    struct Record {
        std::uint64_t n;
        std::uint64_t check;
    };
    constexpr std::uint64_t kCount = 200000;
    auto ring = std::make_unique<SpscRing<Record, 64>>();
    std::thread producer([&] {
        for (std::uint64_t i = 0; i < kCount;) {
            if (ring->try_push(Record{i, ~i}))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    std::uint64_t expected = 0;
    bool intact = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (expected < kCount && std::chrono::steady_clock::now() < deadline) {
        Record r{};
        if (!ring->try_pop(r)) {
            std::this_thread::yield();
            continue;
        }
        intact = intact && r.n == expected && r.check == ~expected;
        ++expected;
    }
    producer.join();
    EXPECT_EQ(expected, kCount);
    EXPECT_TRUE(intact);
}

// --- command record packing ---------------------------------------------------------------

TEST(EngineCommandPacking, ArgumentsShareWordsInOrder) {
    const EngineCommand cmd = make_command(CommandKind::SetMasterWidthState, true, 1.5f, -3.0f,
                                           2.0f, 120.0f, std::uint32_t{7});
    EXPECT_EQ(cmd.kind(), CommandKind::SetMasterWidthState);
    EXPECT_EQ(cmd.kind_word, 18u);
    EXPECT_EQ(cmd.args[0] & 0xFFFFFFFFu, 1u); // the flag, then the width in the upper half
    CommandReader r(cmd);
    EXPECT_TRUE(r.next_flag());
    EXPECT_EQ(r.next<float>(), 1.5f);
    EXPECT_EQ(r.next<float>(), -3.0f);
    EXPECT_EQ(r.next<float>(), 2.0f);
    EXPECT_EQ(r.next<float>(), 120.0f);
    EXPECT_EQ(r.next<std::uint32_t>(), 7u);
}

TEST(EngineCommandPacking, WideArgumentsTakeWholeWords) {
    int target = 0;
    const EngineCommand cmd = make_command(CommandKind::AddNode, std::int32_t{-5}, &target);
    CommandReader r(cmd);
    EXPECT_EQ(r.next<std::int32_t>(), -5);
    EXPECT_EQ(r.next<int*>(), &target);
    EXPECT_EQ(cmd.args[2], 0u); // unused bytes stay zero

    const EngineCommand loop = make_command(CommandKind::SetLoop, 2.5, 8.0, true);
    CommandReader l(loop);
    EXPECT_EQ(l.next<double>(), 2.5);
    EXPECT_EQ(l.next<double>(), 8.0);
    EXPECT_TRUE(l.next_flag());
}

// --- the command ring --------------------------------------------------------------------

TEST(CommandRing, Holds255AndDropsThe256th) {
    auto ring = std::make_unique<CommandRing>();
    for (int i = 0; i < 255; ++i)
        EXPECT_TRUE(ring->push(make_command(CommandKind::Play)));
    EXPECT_EQ(ring->depth_watermark(), 255u);
    EXPECT_EQ(ring->commands_dropped(), 0u);
    EXPECT_FALSE(ring->push(make_command(CommandKind::Stop)));
    EXPECT_EQ(ring->commands_dropped(), 1u);
    EXPECT_EQ(ring->pending(), 255u);
    // Earlier records are unaffected: all 255 are plays.
    EngineCommand cmd;
    for (int i = 0; i < 255; ++i) {
        ASSERT_TRUE(ring->pop(cmd));
        EXPECT_EQ(cmd.kind(), CommandKind::Play);
    }
    EXPECT_TRUE(ring->empty());
}

TEST(CommandRing, HoldRefusesDrainUntilReleased) {
    CommandRing ring;
    ring.begin_structure_access();
    EXPECT_FALSE(ring.try_begin_drain());
    EXPECT_FALSE(ring.drain_in_progress());
    { release_structure_access release(ring); }
    EXPECT_EQ(ring.structure_access_count(), 0u);
    EXPECT_TRUE(ring.try_begin_drain());
    ring.end_drain();
}

// A hold taken on another thread while a drain runs waits for the drain's end; a drain
// started while the hold is active is refused. Catches a handshake with weaker ordering,
// where both sides could pass at once.
TEST(CommandRingConcurrency, HoldAndDrainNeverOverlap) {
    CommandRing ring;
    std::atomic<bool> stop{false};
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<std::uint64_t> drains{0};
    std::atomic<std::uint64_t> holds{0};
    std::atomic<bool> started{false};
    std::thread audio([&] {
        started.store(true, std::memory_order_release); // pairs with the acquire below
        while (!stop.load(std::memory_order_relaxed)) {
            if (ring.try_begin_drain()) {
                if (inside.fetch_add(1) != 0)
                    overlap = true;
                inside.fetch_sub(1);
                ring.end_drain();
                drains.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    // Both sides run for 300 ms from when the audio thread runs (a loaded machine may start it
    // late), and on until it has drained once; the minute only keeps a broken ring from hanging.
    while (!started.load(std::memory_order_acquire))
        std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (
        (std::chrono::steady_clock::now() < until || drains.load(std::memory_order_relaxed) == 0) &&
        std::chrono::steady_clock::now() < give_up) {
        ring.begin_structure_access();
        if (inside.fetch_add(1) != 0)
            overlap = true;
        inside.fetch_sub(1);
        ring.end_structure_access();
        holds.fetch_add(1, std::memory_order_relaxed);
    }
    stop = true;
    audio.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_GT(holds.load(), 0u);
    EXPECT_GT(drains.load(), 0u);
}

// --- retire stack --------------------------------------------------------------------------

class CountedNode : public AudioNode {
public:
    explicit CountedNode(std::int32_t node_id) { id = node_id; }
    void process(AudioBlock&, std::uint64_t) override {}
};

TEST(RetiredNodeStack, TakesAllNewestFirst) {
    RetiredNodeStack stack;
    EXPECT_EQ(stack.take_all(), nullptr);
    auto a = std::make_unique<CountedNode>(1);
    auto b = std::make_unique<CountedNode>(2);
    stack.push(a.get());
    stack.push(nullptr); // ignored
    stack.push(b.get());
    AudioNode* head = stack.take_all();
    ASSERT_EQ(head, b.get());
    EXPECT_EQ(head->retired_next, a.get());
    EXPECT_EQ(a->retired_next, nullptr);
    EXPECT_TRUE(stack.empty());
}

// One thread retires nodes while another keeps taking the whole list and freeing it; every
// node is freed exactly once. Catches a lost push or a list handed out twice.
TEST(RetiredNodeStackConcurrency, EveryNodeTakenOnce) {
    constexpr int kNodes = 20000;
    RetiredNodeStack stack;
    std::atomic<bool> done{false};
    std::thread retirer([&] {
        for (int i = 0; i < kNodes; ++i)
            stack.push(new CountedNode(i));
        done = true;
    });
    std::vector<std::uint8_t> seen(kNodes, 0);
    bool repeated = false;
    const auto take = [&] {
        AudioNode* node = stack.take_all();
        while (node) {
            AudioNode* next = node->retired_next;
            repeated = repeated || seen[static_cast<std::size_t>(node->id)] != 0;
            seen[static_cast<std::size_t>(node->id)] = 1;
            delete node;
            node = next;
        }
    };
    while (!done.load())
        take();
    retirer.join();
    take();
    EXPECT_FALSE(repeated);
    int freed = 0;
    for (std::uint8_t s : seen)
        freed += s;
    EXPECT_EQ(freed, kNodes);
}

} // namespace
} // namespace sorvel
