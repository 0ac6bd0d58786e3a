/*
 * Gathers events in a fixed array under a spin lock until one call takes them in push order.
 */
#include "engine/common/pending_event_queue.h"

#include <algorithm>

namespace sorvel {

bool PendingEventQueue::push(const ScheduledEvent& event, std::uint64_t offset) noexcept {
    SpinLockGuard hold(lock_);
    if (count_ >= kCapacity)
        return false;
    slots_[count_] = PendingEvent{event, offset};
    ++count_;
    return true;
}

std::uint32_t PendingEventQueue::take_all(Slots& out) noexcept {
    SpinLockGuard hold(lock_);
    const std::uint32_t n = count_;
    std::copy_n(slots_.begin(), n, out.begin());
    // Reset under the same lock as the copy, so a push cannot land between them and be lost.
    count_ = 0;
    return n;
}

std::uint32_t PendingEventQueue::size() const noexcept {
    SpinLockGuard hold(lock_);
    return count_;
}

void PendingEventQueue::clear() noexcept {
    SpinLockGuard hold(lock_);
    count_ = 0;
}

} // namespace sorvel
