#pragma once
// The host's run loop that a VST 3 editor on Linux registers its file descriptors and timers
// with (IRunLoop, offered by the plug frame). Nothing runs by itself: the thread that owns the
// editor calls run_due, which calls every handler whose descriptor is readable and every timer
// that is due, and returns without waiting.
//
// Threads: registration and run_due on the UI thread that owns the editor; a registration
// from any other thread is refused (kResultFalse), so the lists need no lock. The count is
// atomic because a plug-in may release from anywhere. Ownership: each registration holds one
// reference to its handler until it is unregistered or the loop is closed; each handler call
// holds another for its length and is marked as a plug-in call (plugin_call.h), so teardown
// the call asks for runs only after the handler has returned and been let go.
#include "engine/plugins/abi/vst3_editing.h"
#include "engine/plugins/vst3/com_support.h"

#include <chrono>
#include <cstdint>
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
    // A handler may register several descriptors; unregistering removes all of them
    // (kResultFalse when it had none) and lets go of them at once.
    vst3::tresult registerEventHandler(vst3::IEventHandler* handler,
                                       vst3::FileDescriptor fd) override;
    vst3::tresult unregisterEventHandler(vst3::IEventHandler* handler) override;
    vst3::tresult registerTimer(vst3::ITimerHandler* handler,
                                vst3::TimerInterval milliseconds) override;
    vst3::tresult unregisterTimer(vst3::ITimerHandler* handler) override;

    // [control, UI thread] Calls onFDIsSet for each registered descriptor that is readable (or hung
    // up) and onTimer for each timer whose interval has passed since it last ran, once each.
    // Handlers may register, unregister (themselves too), stop or close the loop, or let go of
    // its last reference from inside: a handler removed meanwhile is not called, nothing runs
    // once the loop is stopped, and the loop outlives the run. Off the UI thread, or once
    // stopped, it does nothing. Returns the number of handler calls made.
    int run_due();

    // [control, UI thread] The editor session is closing: nothing runs from now on and
    // registrations are refused, but the handlers stay held (and may still unregister) until
    // close. Calls nothing of the plug-in.
    void stop();
    // [control, UI thread] The editor session ended: stops, and releases every handler still
    // registered.
    void close();

    // [control, UI thread] Registrations now held, for tests.
    std::size_t event_handler_count() const noexcept { return events_.size(); }
    std::size_t timer_count() const noexcept { return timers_.size(); }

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

    vst3::AtomicRefCount references_;
    std::uint32_t ui_thread_id_;
    bool stopped_ = false;
    std::uint64_t next_id_ = 1;
    std::vector<EventEntry> events_;
    std::vector<TimerEntry> timers_;
};

} // namespace sorvel
