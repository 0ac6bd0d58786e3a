/*
 * Keeps a position-sorted event list and a cursor that advances through it as windows are
 * dispatched. Adding only marks the list unsorted, and the next seek or dispatch sorts it and
 * rewinds the cursor to 0. Dispatch moves the cursor past what it delivers or skips, and when its
 * cap stops it early it records a carry, so the next window still accepts the late events.
 * Sorting, seeking, clearing and swapping drop that carry.
 */
#include "engine/timeline/event_scheduler.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace sorvel {

void EventScheduler::add_event(const ScheduledEvent& event) {
    events_.push_back(event);
    sorted_ = false;
}

void EventScheduler::add_events(std::span<const ScheduledEvent> events) {
    events_.insert(events_.end(), events.begin(), events.end());
    sorted_ = false;
}

void EventScheduler::clear() noexcept {
    events_.clear();
    sorted_ = true;
    cursor_ = 0;
    drop_carry();
}

void EventScheduler::sort() {
    std::stable_sort(events_.begin(), events_.end(),
                     [](const ScheduledEvent& a, const ScheduledEvent& b) {
                         return a.sample_position < b.sample_position;
                     });
    sorted_ = true;
    cursor_ = 0;
    drop_carry();
}

void EventScheduler::seek(std::int64_t sample_position) {
    if (!sorted_)
        sort();
    // lower_bound lands on the first of several equal positions, so none is skipped: with 10, 20,
    // 20, 30, seeking 20 sets the cursor to 1.
    const auto it = std::lower_bound(
        events_.begin(), events_.end(), sample_position,
        [](const ScheduledEvent& e, std::int64_t p) { return e.sample_position < p; });
    cursor_ = static_cast<std::size_t>(it - events_.begin());
    drop_carry();
}

void EventScheduler::dispatch(std::int64_t start, std::int64_t end, EventCallback callback) {
    if (!sorted_)
        sort();
    if (events_.empty() || !callback)
        return;

    // The width in unsigned arithmetic cannot overflow; a negative width gives the minimum cap.
    const std::uint64_t width =
        end > start ? static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start) : 0;
    const std::uint64_t cap = std::max(width, kMinDispatchCap);
    // Without a carry this is the lowest int64, so the test against it below is never true and
    // events before start are skipped without counting towards the cap.
    const std::int64_t carried_before =
        carry_pending_ ? carry_end_ : std::numeric_limits<std::int64_t>::min();

    std::uint64_t delivered = 0;
    while (cursor_ < events_.size() && delivered < cap) {
        const std::size_t index = cursor_;
        const ScheduledEvent event = events_[index]; // the callback may change the list
        const std::int64_t p = event.sample_position;
        if (p >= end)
            break;
        if (p >= start || p < carried_before) {
            // Carried events lie before start and get offset 0. With 300 events at 10, window [0,
            // 128) delivers 256 and window [128, 256) delivers the other 44 at offset 0.
            const std::uint64_t offset =
                p > start ? static_cast<std::uint64_t>(p) - static_cast<std::uint64_t>(start) : 0;
            callback(event, offset);
            ++delivered;
        }
        cursor_ = index + 1;
    }

    drop_carry();
    if (delivered == cap && cursor_ < events_.size() && events_[cursor_].sample_position < end) {
        // One count per capped call, however many events wait.
        events_deferred_.fetch_add(1, std::memory_order_relaxed);
        carry_pending_ = true;
        // The max keeps the reach of an earlier carry when this window ends before it.
        carry_end_ = std::max(end, carried_before);
    }
}

void EventScheduler::swap(EventScheduler& other) noexcept {
    events_.swap(other.events_);
    std::swap(cursor_, other.cursor_);
    std::swap(sorted_, other.sorted_);
    drop_carry();
    other.drop_carry();
}

} // namespace sorvel
