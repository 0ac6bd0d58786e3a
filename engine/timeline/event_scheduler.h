#pragma once
// A list of scheduled events sorted by sample position, handed out block by block: each
// dispatch delivers the events of one sample window with their offsets inside it.
//
// Not synchronised, apart from the deferral counter, which report readers on control threads
// read while the audio thread dispatches. The engine's live scheduler is changed only by the
// audio thread (dispatch, seek) and by the block-boundary swap.
#include "engine/common/scheduled_event.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace sorvel {

// A non-owning reference to a callable taking (event, offset in the window); empty by default.
// The callable must outlive the dispatch it is passed to. Copying copies the reference.
class EventCallback {
public:
    EventCallback() noexcept = default;
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, EventCallback> &&
             std::is_object_v<std::remove_reference_t<F>> &&
             std::is_invocable_v<F&, const ScheduledEvent&, std::uint64_t>) EventCallback(F&& f)
    noexcept // NOLINT: implicit on purpose, like a function reference
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          invoke_(&call<std::remove_reference_t<F>>) {}

    explicit operator bool() const noexcept { return invoke_ != nullptr; }
    void operator()(const ScheduledEvent& event, std::uint64_t offset) const {
        invoke_(object_, event, offset);
    }

private:
    template <class F>
    static void call(void* object, const ScheduledEvent& event, std::uint64_t offset) {
        (*static_cast<F*>(object))(event, offset);
    }

    void* object_ = nullptr;
    void (*invoke_)(void*, const ScheduledEvent&, std::uint64_t) = nullptr;
};

class EventScheduler {
public:
    // Every dispatch may deliver max(kMinDispatchCap, window width) events.
    static constexpr std::uint64_t kMinDispatchCap = 256;

    EventScheduler() = default;
    EventScheduler(const EventScheduler&) = delete;
    EventScheduler& operator=(const EventScheduler&) = delete;

    // [control] Append copies; the list counts as unsorted until the next sort. Allocates.
    void add_event(const ScheduledEvent& event);
    void add_events(std::span<const ScheduledEvent> events);
    // [any] Empties the list (capacity kept, nothing freed); cursor 0; the deferral counter
    // keeps its value. Allocation-free.
    void clear() noexcept;
    // [control] Stable sort by sample position (equal positions keep insertion order); cursor
    // 0. Allocates a temporary buffer.
    void sort();
    // [any] Sorts first when unsorted (allocating then); cursor = the first event at or after
    // `sample_position`. Allocation-free on a sorted list.
    void seek(std::int64_t sample_position);
    // [audio] Delivers, in order, the events of [start, end) from the cursor with offset
    // position - start, at most max(256, end - start) per call; events before start are
    // passed over. When the cap stops a call, the events still waiting before its end are
    // carried: the next call delivers them first, at offset max(0, position - start), then its
    // own window; each such capped call adds 1 to events_deferred. Allocation-free on a sorted
    // list (an unsorted one is sorted first). An empty callback makes the call a no-op. The
    // list and cursor are re-read after every delivery, so a callback may change this
    // scheduler; an exception from the callback leaves the cursor on that event and
    // propagates, so the next call delivers it again.
    void dispatch(std::int64_t start, std::int64_t end, EventCallback callback);
    // [any] Exchanges lists, cursors and sorted flags; each keeps its own deferral counter.
    // Allocation-free.
    void swap(EventScheduler& other) noexcept;

    // [any] while no other thread changes the list.
    std::size_t event_count() const noexcept { return events_.size(); }
    bool empty() const noexcept { return events_.empty(); }
    // [any] while no other thread changes the list: false from an add until the next sort.
    bool sorted() const noexcept { return sorted_; }
    const std::vector<ScheduledEvent>& events() const noexcept { return events_; }
    // [any] Relaxed load; pairs with the relaxed fetch_add in dispatch. A statistic that
    // orders nothing else.
    std::uint64_t events_deferred() const noexcept {
        return events_deferred_.load(std::memory_order_relaxed);
    }

private:
    void drop_carry() noexcept { carry_pending_ = false; }

    std::vector<ScheduledEvent> events_;
    std::size_t cursor_ = 0;
    bool sorted_ = true;
    // Events at the cursor positioned before carry_end_ were left waiting by a capped call.
    bool carry_pending_ = false;
    std::int64_t carry_end_ = 0;
    std::atomic<std::uint64_t> events_deferred_{0};
};

} // namespace sorvel
