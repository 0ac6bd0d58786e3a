#pragma once
// The short lock that guards a node's pending events and pending parameters between control
// threads and the thread that runs the node. A holder keeps it for one copy only, so waiters
// busy-wait instead of sleeping; it is the one lock the audio thread may take.
#include <atomic>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorvel {

class SpinLock {
public:
    SpinLock() noexcept = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    // [any] Busy-waits until the lock is taken. Real-time safe: no system call.
    void lock() noexcept {
        // Acquire on the winning exchange pairs with the release store in unlock of the
        // previous holder, so its writes to the guarded data are visible here.
        while (state_.exchange(1, std::memory_order_acquire) != 0) {
            // Relaxed: only a hint to retry the exchange, which does the ordering.
            while (state_.load(std::memory_order_relaxed) != 0)
                pause();
        }
    }

    // [any] Releases a lock this thread holds. Release pairs with the acquire exchange in lock
    // of the next holder.
    void unlock() noexcept { state_.store(0, std::memory_order_release); }

private:
    static void pause() noexcept {
#if defined(__SSE2__)
        _mm_pause();
#endif
    }

    std::atomic<std::int32_t> state_{0};
};

// Holds a SpinLock for a scope.
class SpinLockGuard {
public:
    explicit SpinLockGuard(SpinLock& lock) noexcept : lock_(lock) { lock_.lock(); }
    ~SpinLockGuard() { lock_.unlock(); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    SpinLock& lock_;
};

} // namespace sorvel
