/*
 * Checks a bounded queue of events that one thread pushes and another empties in one go. A push
 * reports whether the event was accepted, and a take fills an array owned by the caller and
 * returns how many entries are valid. The table-driven cases pin order and capacity on a single
 * thread, and the last test runs both sides at once. Events carry their own number throughout, so
 * loss, repetition and reordering can be read from the contents.
 */
#include "engine/common/pending_event_queue.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

// Events are told apart by their sample position.
ScheduledEvent numbered(std::int64_t n) {
    ScheduledEvent e;
    e.type = EventType::CC;
    e.sample_position = n;
    return e;
}

struct QueueCase : test::NamedCase {
    std::uint32_t pushes;                     // events pushed, numbered 0, 1, ...
    std::uint32_t take_after;                 // take_all after this many pushes (0: no early take)
    std::uint32_t accepted;                   // pushes that returned true
    std::vector<std::int64_t> first_and_last; // of the final take, empty when it is empty
};

class PendingEventQueueEdges : public ::testing::TestWithParam<QueueCase> {};

// Pushes numbered events, with an optional take on the way, then compares the final take with the
// row. For 1100 pushes and a take at 512, events 0 to 511 leave early, 512 to 1023 fill the queue
// again and the remaining 76 are refused, so 1024 are accepted.
TEST_P(PendingEventQueueEdges, KeepsOrderAndCapacity) {
    const QueueCase& c = GetParam();
    PendingEventQueue q;
    auto out = std::make_unique<PendingEventQueue::Slots>();
    std::uint32_t accepted = 0;
    for (std::uint32_t i = 0; i < c.pushes; ++i) {
        // The take comes before push number take_after, so that event already lands in an emptied
        // queue. A row's take_after must not exceed 512, or the count expected here could not be
        // reached.
        if (c.take_after != 0 && i == c.take_after) {
            ASSERT_EQ(q.take_all(*out), c.take_after);
        }
        // The offset is three times the number, so an offset paired with the wrong event is
        // noticed.
        accepted += q.push(numbered(i), i * 3) ? 1 : 0;
    }
    EXPECT_EQ(accepted, c.accepted);
    const std::uint32_t waiting = q.size();
    const std::uint32_t n = q.take_all(*out);
    EXPECT_EQ(n, waiting);
    EXPECT_EQ(q.size(), 0u);
    // Returns before slot 0 is read, because with n at 0 it holds nothing from this take.
    if (c.first_and_last.empty()) {
        EXPECT_EQ(n, 0u);
        return;
    }
    ASSERT_GT(n, 0u);
    EXPECT_EQ((*out)[0].event.sample_position, c.first_and_last[0]);
    EXPECT_EQ((*out)[n - 1].event.sample_position, c.first_and_last[1]);
    // The numbers have no gaps, since a full queue refuses the newest events and nothing is taken
    // between the first refusal and the final take.
    for (std::uint32_t i = 1; i < n; ++i) {
        EXPECT_EQ((*out)[i].event.sample_position, (*out)[i - 1].event.sample_position + 1);
        EXPECT_EQ((*out)[i].offset,
                  static_cast<std::uint64_t>((*out)[i].event.sample_position) * 3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PendingEventQueueEdges,
    ::testing::Values(QueueCase{{"Empty"}, 0, 0, 0, {}}, QueueCase{{"One"}, 1, 0, 1, {0, 0}},
                      QueueCase{{"Full"}, 512, 0, 512, {0, 511}},
                      QueueCase{{"The513thIsDropped"}, 513, 0, 512, {0, 511}},
                      QueueCase{{"FarBeyondFull"}, 2000, 0, 512, {0, 511}},
                      // After a full queue is taken, slots are reused from the first one.
                      QueueCase{{"RefillAfterTakingAFullQueue"}, 700, 512, 700, {512, 699}},
                      QueueCase{{"RefillUntilFullAgain"}, 1100, 512, 1024, {512, 1023}}),
    test::CaseName());

TEST(PendingEventQueue, ClearDropsWhatWaits) {
    PendingEventQueue q;
    for (int i = 0; i < 10; ++i)
        q.push(numbered(i), 0);
    q.clear();
    EXPECT_EQ(q.size(), 0u);
    EXPECT_TRUE(q.push(numbered(42), 5));
    auto out = std::make_unique<PendingEventQueue::Slots>();
    ASSERT_EQ(q.take_all(*out), 1u);
    EXPECT_EQ((*out)[0].event.sample_position, 42);
}

// Catches a lost, duplicated, reordered or torn event between a producer pushing and the
// node's thread taking the queue in one piece at the same time.
TEST(PendingEventQueueConcurrency, ProducerAndTakerAgree) {
    constexpr std::int64_t kEvents = 40000;
    PendingEventQueue q;
    std::atomic<bool> done{false};
    // A plain integer is enough: the producer alone writes it, and it is read after the join.
    std::int64_t accepted = 0;
    std::thread producer([&] {
        for (std::int64_t i = 0; i < kEvents; ++i) {
            ScheduledEvent e = numbered(i);
            // The two data bytes repeat the low 14 bits of the number: event 300 carries 44 and 2.
            // Together with the offset they reveal a slot that mixes two events.
            e.data1 = static_cast<std::uint8_t>(i & 0x7F);
            e.data2 = static_cast<std::uint8_t>((i >> 7) & 0x7F);
            if (q.push(e, static_cast<std::uint64_t>(i)))
                ++accepted;
            else
                std::this_thread::yield(); // full: the event is dropped, as designed
        }
        done.store(true, std::memory_order_release); // pairs with the acquire load below
    });
    auto out = std::make_unique<PendingEventQueue::Slots>();
    std::int64_t received = 0, last = -1;
    bool ordered = true, whole = true;
    for (;;) {
        // Must be read before the take. Once it is true, all pushes have happened, so an empty
        // take proves that nothing is left; read afterwards, it could hide events pushed in
        // between.
        const bool finished = done.load(std::memory_order_acquire);
        const std::uint32_t n = q.take_all(*out);
        for (std::uint32_t i = 0; i < n; ++i) {
            const PendingEvent& p = (*out)[i];
            const std::int64_t seq = p.event.sample_position;
            // Gaps are allowed because refused events leave them, but a repeated or older number
            // fails. Starting last at -1 lets event 0 pass.
            ordered = ordered && seq > last;
            whole = whole && p.offset == static_cast<std::uint64_t>(seq) &&
                    p.event.data1 == (seq & 0x7F) && p.event.data2 == ((seq >> 7) & 0x7F);
            last = seq;
        }
        received += n;
        if (finished && n == 0)
            break;
        if (n == 0)
            std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(whole);
    // Finds lost events, which the order check above would accept as gaps.
    EXPECT_EQ(received, accepted);
    EXPECT_GT(accepted, 0);
}

} // namespace
} // namespace sorvel
