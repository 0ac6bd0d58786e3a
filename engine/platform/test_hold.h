#pragma once
// A point in a call where a test can stop the thread that makes it, as the machine's load may
// stop a thread anywhere: between a last look at some state and the call that relies on it,
// say. Armed by the test, taken by the next thread that passes, released by the test. Unarmed,
// passing costs one atomic load.
//
// Nothing here allocates, locks or throws. Relaxed but for the release: the test and the held
// thread meet through what the call reaches (a server, a library), and what the test did before
// it released the thread (an environment variable it set, say) happens before the thread goes on.
#include <atomic>
#include <chrono>
#include <thread>

namespace sorvel {

class TestHold {
public:
    // [control] The next thread to pass stops there.
    void arm() noexcept { state_.store(kArmed, std::memory_order_relaxed); }
    // [control] Whether a thread is stopped there now.
    bool held() const noexcept { return state_.load(std::memory_order_relaxed) == kHeld; }
    // [control] Lets a stopped thread (or the next one to pass, when none is stopped yet) go on.
    void release() noexcept {
        state_.store(kReleased, std::memory_order_release); // pairs with the acquire in pass()
    }

    // [any] Stops here while the hold is armed, until it is released.
    void pass() noexcept {
        int armed = kArmed;
        if (state_.load(std::memory_order_relaxed) != kArmed ||
            !state_.compare_exchange_strong(armed, kHeld, std::memory_order_relaxed))
            return;
        while (state_.load(std::memory_order_acquire) == kHeld) // pairs with release()
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state_.store(kIdle, std::memory_order_relaxed);
    }

private:
    enum State : int { kIdle, kArmed, kHeld, kReleased };
    std::atomic<int> state_{kIdle};
};

} // namespace sorvel
