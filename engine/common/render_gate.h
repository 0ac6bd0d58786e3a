#pragma once
// The engine's offline-render gate. While a render session is open, control-side operations
// that would change what the render uses (plug-in parameters and state, priming) are refused
// unless the render itself calls them on its own thread; the render holds the gate's mutex
// around its steps, so an admitted operation never overlaps one of them. Code of the render's
// caller that runs on the rendering thread (its progress callable) is refused like any other
// thread's: it would change the engine under the render's feet.
//
// Ownership: the engine owns the gate; objects that check it only point at it and are
// destroyed before it. The render thread id is written and read only under the mutex; the
// active flag is also read without it (acquire, pairing with open's and close's release).
#include "engine/platform/interpreter_rule.h"
#include "engine/platform/thread_annotations.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace sorvel {

// The engine's control mutex: recursive, and an engine lock of the interpreter rule.
using ControlMutex = RuledMutex<std::recursive_mutex, EngineLock::Control>;

class RenderGate {
public:
    // [control] Opens a render session run by the thread with id render_thread
    // (current_thread_id() of that thread; 0 admits no thread).
    void open(std::uint32_t render_thread);
    // [control] As open, but only when no session is open; false (nothing changed) otherwise.
    bool try_open(std::uint32_t render_thread);
    // [control] Closes the session: every operation is admitted again.
    void close();

    // [control, render] Locks the gate's mutex into lock and answers whether the operation
    // may run: no session is open, or the caller is the rendering thread outside any
    // CallerCode scope. A refusal is counted; the lock is held either way until the caller
    // releases it. Not checked by the thread-safety analysis, which cannot follow the mutex
    // out of the call in the caller's lock.
    bool admit(std::unique_lock<ControlMutex>& lock) const NO_THREAD_SAFETY_ANALYSIS;

    // [control, render] The thread the open session belongs to; 0 when none. Takes the mutex.
    std::uint32_t render_thread() const;
    // [any] True while a session is open.
    bool render_active() const noexcept { return active_.load(std::memory_order_acquire); }
    // [any] Operations refused so far.
    std::uint64_t rejections() const noexcept {
        return rejections_.load(std::memory_order_relaxed);
    }
    // [control, render] The mutex that the render holds around its steps.
    ControlMutex& mutex() const noexcept RETURN_CAPABILITY(mutex_) { return mutex_; }

    // [render] While one lives on the rendering thread, that thread runs code of the
    // render's caller (the progress callable), which the gate admits no more than another
    // thread's. Nests; a null gate makes it do nothing. Never blocks.
    class CallerCode {
    public:
        explicit CallerCode(const RenderGate* gate) noexcept : gate_(gate) {
            if (gate_)
                gate_->caller_code_depth_.fetch_add(1, std::memory_order_relaxed);
        }
        ~CallerCode() {
            if (gate_)
                gate_->caller_code_depth_.fetch_sub(1, std::memory_order_relaxed);
        }
        CallerCode(const CallerCode&) = delete;
        CallerCode& operator=(const CallerCode&) = delete;

    private:
        const RenderGate* gate_;
    };

private:
    mutable ControlMutex mutex_;
    std::atomic<bool> active_{false};
    std::uint32_t render_thread_ GUARDED_BY(mutex_) = 0;
    mutable std::atomic<std::uint64_t> rejections_{0}; // relaxed: a statistic
    // Open CallerCode scopes. Changed and read for the decision only on the rendering thread
    // (another thread is refused whatever it holds), so relaxed suffices.
    mutable std::atomic<std::uint32_t> caller_code_depth_{0};
};

} // namespace sorvel
