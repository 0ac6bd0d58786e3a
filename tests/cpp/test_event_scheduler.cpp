/*
 * Feeds events into an EventScheduler and checks which ones each half-open window [start, end)
 * delivers, in what order and at what offset from the window's start. One cursor runs through the
 * sorted list, so windows build on each other: a window that hits its delivery cap leaves the rest
 * to the next one and raises a running deferral counter. Most tests read the deliveries through a
 * recording callback, and a table of window sequences covers the cap and the carry. The remaining
 * tests cover seek, add, swap and clear between dispatches, callbacks that throw or change the
 * list, allocations, and reading the counter from another thread.
 */
#include "engine/timeline/event_scheduler.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

// The tag travels in data1, so a test can tell apart events that share a position.
ScheduledEvent event_at(std::int64_t position, std::uint8_t tag = 0) {
    ScheduledEvent e;
    e.sample_position = position;
    e.data1 = tag;
    return e;
}

struct Delivery {
    std::int64_t position;
    std::uint64_t offset;
    std::uint8_t tag;
    bool operator==(const Delivery&) const = default;
};

// Collects what one dispatch delivers.
struct Recorder {
    std::vector<Delivery> got;
    void operator()(const ScheduledEvent& e, std::uint64_t offset) {
        got.push_back({e.sample_position, offset, e.data1});
    }
};

// The recorder is a named object because its list is read after the call; the scheduler has to
// call this very object, since deliveries made to a copy would be lost.
std::vector<Delivery> dispatch(EventScheduler& s, std::int64_t start, std::int64_t end) {
    Recorder r;
    s.dispatch(start, end, r);
    return r.got;
}

TEST(EventScheduler, NewSchedulerIsEmptyAndDispatchesNothing) {
    EventScheduler s;
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.event_count(), 0u);
    EXPECT_TRUE(dispatch(s, 0, 1024).empty());
    EXPECT_EQ(s.events_deferred(), 0u);
}

TEST(EventScheduler, SortIsStable) {
    EventScheduler s;
    // Tags 2 and 3 share position 50 and must keep the order they were added in, while tag 1 at
    // 100 moves from first to last.
    s.add_events(std::vector{event_at(100, 1), event_at(50, 2), event_at(50, 3)});
    s.sort();
    ASSERT_EQ(s.event_count(), 3u);
    EXPECT_EQ(s.events()[0].data1, 2);
    EXPECT_EQ(s.events()[1].data1, 3);
    EXPECT_EQ(s.events()[2].data1, 1);
}

// ---- windows ----------------------------------------------------------------------------

struct EventRun { // `count` events at `position`, delivered at `offset`
    std::int64_t position;
    std::uint64_t offset;
    int count;
};

// The deferral figure is the scheduler's running total after this window, not the number of events
// held back: 600 events at one position give 1, 2, 2 over three windows.
struct Window {
    std::int64_t start;
    std::int64_t end;
    std::vector<EventRun> delivered;
    std::uint64_t deferred_after;
};

struct WindowCase : test::NamedCase {
    std::vector<EventRun> events; // offsets unused
    std::vector<Window> windows;
};

class EventSchedulerWindows : public ::testing::TestWithParam<WindowCase> {};

// Tag 0 matches the default of event_at, which the window test uses for its events.
std::vector<Delivery> expand(const std::vector<EventRun>& runs) {
    std::vector<Delivery> out;
    for (const EventRun& r : runs)
        for (int i = 0; i < r.count; ++i)
            out.push_back({r.position, r.offset, 0});
    return out;
}

TEST_P(EventSchedulerWindows, DeliverEachWindowInOrder) {
    const WindowCase& c = GetParam();
    EventScheduler s;
    for (const EventRun& r : c.events)
        for (int i = 0; i < r.count; ++i)
            s.add_event(event_at(r.position));
    // All windows of a case run on one scheduler, so the cursor, the carry and the counter pass
    // from each window to the next.
    for (std::size_t w = 0; w < c.windows.size(); ++w) {
        const Window& win = c.windows[w];
        EXPECT_EQ(dispatch(s, win.start, win.end), expand(win.delivered)) << "window " << w;
        EXPECT_EQ(s.events_deferred(), win.deferred_after) << "window " << w;
    }
}

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A 64-frame window delivers at most 256 events, carried ones included: with 300 at position 5 and
// 300 at 70, the second window takes the 44 left over at offset 0, then 212 at offset 6, and
// leaves 88. A window going back to 0 after 20 to 30 delivers nothing, because the cursor has
// already passed both events. In the extreme case the offset is unsigned: position 0 seen from the
// lowest start is 2^63, which a signed subtraction could not hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventSchedulerWindows,
    ::testing::Values(
        WindowCase{"EndIsExclusive",
                   {{10, 0, 1}, {64, 0, 1}},
                   {{0, 64, {{10, 10, 1}}, 0}, {64, 128, {{64, 0, 1}}, 0}}},
        WindowCase{"EventsBeforeTheWindowArePassedOver",
                   {{10, 0, 1}, {25, 0, 1}},
                   {{20, 30, {{25, 5, 1}}, 0}, {0, 30, {}, 0}}},
        // The cap stops the first window; the rest is carried into the next one, at offset 0.
        WindowCase{"CappedWindowCarriesTheRest",
                   {{5, 0, 300}},
                   {{0, 64, {{5, 5, 256}}, 1}, {64, 128, {{5, 0, 44}}, 1}}},
        WindowCase{"RepeatedWindowDeliversTheRest",
                   {{0, 0, 300}},
                   {{0, 100, {{0, 0, 256}}, 1}, {0, 100, {{0, 0, 44}}, 1}}},
        WindowCase{
            "CarryAcrossTwoCappedWindows",
            {{5, 0, 600}},
            {{0, 64, {{5, 5, 256}}, 1}, {64, 128, {{5, 0, 256}}, 2}, {128, 192, {{5, 0, 88}}, 2}}},
        WindowCase{"CarriedEventsComeBeforeTheWindowsOwn",
                   {{5, 0, 300}, {100, 0, 1}},
                   {{0, 64, {{5, 5, 256}}, 1}, {64, 128, {{5, 0, 44}, {100, 36, 1}}, 1}}},
        WindowCase{"CarriedAndOwnEventsShareTheCap",
                   {{5, 0, 300}, {70, 0, 300}},
                   {{0, 64, {{5, 5, 256}}, 1},
                    {64, 128, {{5, 0, 44}, {70, 6, 212}}, 2},
                    {128, 192, {{70, 0, 88}}, 2}}},
        WindowCase{"WideWindowRaisesTheCap", {{3, 0, 1024}}, {{0, 1024, {{3, 3, 1024}}, 0}}},
        WindowCase{"ExtremeWindowDoesNotOverflow",
                   {{kMin, 0, 1}, {0, 0, 1}, {kMax - 1, 0, 1}},
                   {{kMin,
                     kMax,
                     {{kMin, 0, 1},
                      {0, std::uint64_t{1} << 63, 1},
                      {kMax - 1, std::numeric_limits<std::uint64_t>::max() - 1, 1}},
                     0}}}),
    test::CaseName{});

TEST(EventScheduler, SeekPlacesTheCursorAndDropsTheCarry) {
    EventScheduler s;
    s.add_events(std::vector{event_at(10), event_at(50), event_at(60)});
    // The event at 10 lies inside the next window but behind the cursor, so only 50 and 60 arrive.
    s.seek(50);
    EXPECT_EQ(dispatch(s, 0, 2000), (std::vector<Delivery>{{50, 50, 0}, {60, 60, 0}}));
    s.seek(1000);
    EXPECT_TRUE(dispatch(s, 0, 2000).empty());

    EventScheduler dense;
    for (int i = 0; i < 300; ++i)
        dense.add_event(event_at(5));
    EXPECT_EQ(dispatch(dense, 0, 64).size(), 256u);
    // Without the seek the 44 undelivered events would arrive in the next window at offset 0;
    // after it they are plain events at 5, before the window's start at 64.
    dense.seek(0);
    EXPECT_TRUE(dispatch(dense, 64, 128).empty()); // nothing carried after a seek
}

TEST(EventScheduler, AddingEventsRestartsFromTheFirst) {
    EventScheduler s;
    s.add_events(std::vector{event_at(100), event_at(550)});
    EXPECT_EQ(dispatch(s, 0, 1000).size(), 2u);
    // The first dispatch left the cursor at the end. Adding 520 after 550 needs a new sort and a
    // restart: 100 is then passed over, and 550 is delivered a second time.
    s.add_event(event_at(520));
    EXPECT_EQ(dispatch(s, 500, 600), (std::vector<Delivery>{{520, 20, 0}, {550, 50, 0}}));
}

TEST(EventScheduler, EmptyCallbackDeliversNothingAndKeepsTheCursor) {
    EventScheduler s;
    s.add_events(std::vector{event_at(20), event_at(10)});
    s.dispatch(0, 100, EventCallback{});
    EXPECT_EQ(s.events()[0].sample_position, 10); // sorted all the same
    EXPECT_EQ(dispatch(s, 0, 100).size(), 2u);
}

TEST(EventScheduler, ClearAndSwapKeepEachDeferralCounter) {
    EventScheduler live, prepared;
    for (int i = 0; i < 300; ++i)
        live.add_event(event_at(0));
    // 256 of the 300 events go out, which leaves 44 carried and the counter at 1 before the swap.
    dispatch(live, 0, 64);
    ASSERT_EQ(live.events_deferred(), 1u);
    prepared.add_events(std::vector{event_at(7), event_at(3)});

    // Swap exchanges the event lists but not the counters: live takes over two events and still
    // reports its own deferral.
    live.swap(prepared);
    EXPECT_EQ(live.event_count(), 2u);
    EXPECT_EQ(prepared.event_count(), 300u);
    EXPECT_EQ(live.events_deferred(), 1u);
    EXPECT_EQ(prepared.events_deferred(), 0u);
    EXPECT_EQ(dispatch(live, 0, 10), (std::vector<Delivery>{{3, 3, 0}, {7, 7, 0}}));
    EXPECT_TRUE(dispatch(prepared, 64, 128).empty()); // the swap dropped the carry

    live.clear();
    EXPECT_TRUE(live.empty());
    EXPECT_EQ(live.events_deferred(), 1u);
}

TEST(EventScheduler, ThrowingCallbackGetsTheSameEventAgain) {
    EventScheduler s;
    s.add_events(std::vector{event_at(1, 1), event_at(2, 2), event_at(3, 3)});
    std::vector<std::uint8_t> seen;
    bool fail = true;
    auto callback = [&](const ScheduledEvent& e, std::uint64_t) {
        // The throw comes before the push, so the list shows whether the cursor moved: advancing
        // before the call would give 1, 3, and losing the progress would give 1, 1, 2, 3.
        if (e.data1 == 2 && fail) {
            fail = false;
            throw std::runtime_error("refused");
        }
        seen.push_back(e.data1);
    };
    EXPECT_THROW(s.dispatch(0, 10, callback), std::runtime_error);
    s.dispatch(0, 10, callback);
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2, 3}));
}

// A callback that empties or refills the scheduler must not make dispatch read storage that
// is gone (ASan reports it if it does).
TEST(EventScheduler, CallbackMayChangeTheSchedulerItDispatches) {
    EventScheduler s;
    for (int i = 0; i < 8; ++i)
        s.add_event(event_at(i));
    int calls = 0;
    s.dispatch(0, 100, [&](const ScheduledEvent&, std::uint64_t) {
        ++calls;
        // The list shrinks from eight events to one in the middle of the walk. One event has been
        // passed by then, so the new one at 50 is not delivered in this call although it lies
        // inside the window.
        s.clear();
        s.add_event(event_at(50));
        s.sort();
        s.events(); // the old storage is gone after the refill
    });
    EXPECT_EQ(calls, 1); // the walk ends where the refilled list ends
    EXPECT_EQ(s.event_count(), 1u);
}

TEST(EventScheduler, SortedDispatchSeekAndSwapDoNotAllocate) {
    EventScheduler s, other;
    for (int i = 0; i < 4000; ++i)
        s.add_event(event_at(i % 1000 * 4));
    // Sorting happens ahead of the counted section, which covers only work on a list already in
    // order.
    s.sort();
    std::uint64_t sum = 0;
    auto sink = [&sum](const ScheduledEvent& e, std::uint64_t offset) { sum += offset + e.data1; };
    const auto allocations = test::count_realtime_allocations([&] {
        // Four events sit on every fourth frame up to 3996, so each 64-frame window holds 64
        // events and stays below the cap.
        for (std::int64_t start = 0; start < 4096; start += 64)
            s.dispatch(start, start + 64, sink);
        s.seek(100);
        s.dispatch(100, 612, sink);
        s.swap(other);
        // The second swap brings the 4000 events back, so clear runs on a full list.
        other.swap(s);
        s.clear();
    });
    EXPECT_EQ(allocations, 0u);
    // Tags are all 0, so a positive sum can only come from offsets and proves that events were
    // delivered.
    EXPECT_GT(sum, 0u);
}

// The audio thread raises the deferral counter while a report reader polls it; the counter
// must stay exact and never go back (TSan checks the accesses).
TEST(EventSchedulerConcurrency, DeferralCounterIsReadWhileDispatching) {
    EventScheduler s;
    for (int i = 0; i < 257; ++i)
        s.add_event(event_at(0));
    constexpr int kCalls = 5000;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::uint64_t last = 0;
        while (!done.load(std::memory_order_acquire)) { // pairs with the release store below
            const std::uint64_t now = s.events_deferred();
            // Equal values are fine, as the reader may poll several times between two deferrals.
            EXPECT_GE(now, last);
            last = now;
        }
    });
    auto ignore = [](const ScheduledEvent&, std::uint64_t) {};
    for (int i = 0; i < kCalls; ++i) {
        // Without the seek the next call would deliver only the one carried event and defer
        // nothing.
        s.seek(0);
        s.dispatch(0, 64, ignore); // 256 of 257: capped, one deferral per call
    }
    done.store(true, std::memory_order_release);
    // The reader uses the scheduler and the flag by reference, so it must end before they go out
    // of scope.
    reader.join();
    EXPECT_EQ(s.events_deferred(), std::uint64_t{kCalls});
}

} // namespace
} // namespace sorvel
