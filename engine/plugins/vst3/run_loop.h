#pragma once
// The host's run loop that a VST 3 editor on Linux registers its file descriptors and timers
// with (IRunLoop, offered by the plug frame). Nothing runs by itself: the thread that owns the
// editor calls run_due, which calls every handler whose descriptor is readable and every timer
// that is due, and returns without waiting.
//
// Threads: registration and run_due on the UI thread that owns the editor; a registration
// from any other thread is refused (kResultFalse). Unregistration, stop and close are taken
// from any thread: an editor torn down on another thread (its node destroyed there) removes
// its view there, and the view frees its handlers with itself whatever references the loop
// holds. The loop's own mutex guards the lists only; no plug-in code runs under it but a
// handler's addRef. A run calls no handler unregistered before the run reached it, and never
// waits for a call under way (the engine keeps teardown out of a running idle by pinning the
// node). The reference count is atomic because a plug-in may release from anywhere.
// Ownership: each registration holds one reference to its handler until it is unregistered or
// the loop is closed; each handler call holds another for its length and is marked as a
// plug-in call (plugin_call.h), so teardown the call asks for runs only after the handler has
// returned and been let go.
#include "engine/plugins/abi/vst3_editing.h"
#include "engine/plugins/vst3/com_support.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sorvel {

class VST3RunLoop final : public vst3::IRunLoop {
public:
    // [control, UI thread] The loop accepts registrations from the calling thread only.
    VST3RunLoop();

    // [any] IRunLoop and FUnknown hand out the loop with a reference added.
    vst3::tresult queryInterface(const vst3::TUID interface_id, void** obj) override;
    // [any]
    vst3::uint32 addRef() override;
    // [any] At 0 the remaining handlers are released and the loop freed.
    vst3::uint32 release() override;

    // [control, UI thread] kInvalidArgument for a null handler, a negative descriptor or a zero
    // interval; kResultFalse off the UI thread, and for a registration once the loop is stopped.
    vst3::tresult registerEventHandler(vst3::IEventHandler* handler,
                                       vst3::FileDescriptor fd) override;
    vst3::tresult registerTimer(vst3::ITimerHandler* handler,
                                vst3::TimerInterval milliseconds) override;
    // [any] kInvalidArgument for a null handler. A handler may register several descriptors;
    // unregistering removes all of them (kResultFalse when it had none) and lets go of them
    // at once, also once the loop is stopped.
    vst3::tresult unregisterEventHandler(vst3::IEventHandler* handler) override;
    vst3::tresult unregisterTimer(vst3::ITimerHandler* handler) override;

    // [control, UI thread] Calls onFDIsSet for each registered descriptor that is readable (or hung
    // up) and onTimer for each timer whose interval has passed since it last ran, once each.
    // Handlers may register, unregister (themselves too), stop or close the loop, or let go of
    // its last reference from inside: a handler removed meanwhile is not called, nothing runs
    // once the loop is stopped, and the loop outlives the run. Off the UI thread, or once
    // stopped, it does nothing. Returns the number of handler calls made.
    int run_due();

    // [any] The editor session is closing: nothing runs from now on and registrations are
    // refused, but the handlers stay held (and may still unregister) until close. Calls
    // nothing of the plug-in.
    void stop();
    // [any] The editor session ended: stops, and releases every handler still registered.
    void close();

    // [any] Registrations now held, for tests.
    std::size_t event_handler_count() const;
    std::size_t timer_count() const;

private:
    using Clock = std::chrono::steady_clock;

    struct EventEntry {
        std::uint64_t id;
        vst3::IEventHandler* handler; // counted
        vst3::FileDescriptor fd;
    };
    struct TimerEntry {
        std::uint64_t id;
        vst3::ITimerHandler* handler; // counted
        Clock::duration interval;
        Clock::time_point due;
    };

    ~VST3RunLoop();
    bool on_ui_thread() const;
    int run_ready_events();
    int run_due_timers();
    // The handler registered as id, with a reference added for the call about to be made;
    // null when it was unregistered or the loop stopped. A timer's next run is counted from
    // `now`.
    vst3::IEventHandler* hold_event_handler(std::uint64_t id);
    vst3::ITimerHandler* hold_timer(std::uint64_t id, Clock::time_point now);

    vst3::AtomicRefCount references_;
    const std::uint32_t ui_thread_id_;
    mutable std::mutex mutex_; // guards the four members below
    bool stopped_ = false;
    std::uint64_t next_id_ = 1;
    std::vector<EventEntry> events_;
    std::vector<TimerEntry> timers_;
};

} // namespace sorvel
