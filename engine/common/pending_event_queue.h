#pragma once
// A node's queue of events waiting for its next processed block: a fixed array of 512 slots,
// appended to from any thread and emptied in one piece by the thread that runs the node.
// Every access holds the spin lock for one copy; nothing allocates after construction.
#include "engine/common/scheduled_event.h"
#include "engine/common/spin_lock.h"

#include <array>
#include <cstdint>

namespace sorvel {

// One queued event and its frame offset into the block in which it acts.
struct PendingEvent {
    ScheduledEvent event;
    std::uint64_t offset = 0;
};

class PendingEventQueue {
public:
    static constexpr std::uint32_t kCapacity = 512;
    using Slots = std::array<PendingEvent, kCapacity>;

    PendingEventQueue() = default;
    PendingEventQueue(const PendingEventQueue&) = delete;
    PendingEventQueue& operator=(const PendingEventQueue&) = delete;

    // [any] Appends a copy; false (the event dropped) when 512 events already wait.
    bool push(const ScheduledEvent& event, std::uint64_t offset) noexcept;
    // [audio, worker] Copies every waiting event into out, in the order they were pushed, and
    // empties the queue; returns how many were copied.
    std::uint32_t take_all(Slots& out) noexcept;
    // [any] Events waiting now.
    std::uint32_t size() const noexcept;
    // [any] Drops every waiting event.
    void clear() noexcept;

private:
    mutable SpinLock lock_;
    std::uint32_t count_ = 0; // guarded by lock_
    Slots slots_{};           // guarded by lock_; slots [0, count_) hold events
};

} // namespace sorvel
