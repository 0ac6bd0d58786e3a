#pragma once
// The host's run loop for a plug-in editor on Linux: the timers and file descriptors an editor
// registers with the host to get its turn, run by the editor's UI thread. On Linux this is how an
// editor gets its timers and its X connection's events; each format reaches it through an
// adapter (the VST 3 IRunLoop the plug frame offers, the CLAP timer-support and posix-fd-support
// host extensions) that says how a registration's handler is held and called.
//
// Nothing runs by itself: the UI thread calls run_due, which calls every handler whose
// descriptor is ready and every timer that is due, once each, and returns without waiting.
//
// Threads: registration (and a descriptor's new flags) and run_due on the UI thread the loop is
// open for; from any other thread, before open and once stopped, a registration is refused and
// run_due does nothing. Removal, stop and close are taken from any thread: an editor torn down
// on another thread lets go of its handlers there. The loop's mutex guards its lists only; no
// plug-in code runs under it but the adapter's hold. A run calls no handler removed before the
// run reached it, and never waits for a call under way (the engine keeps teardown out of a
// running idle by pinning the node).
// Ownership: each registration holds one reference to its handler (RunLoopHandlers::hold) until
// it is removed or the loop is closed; each call holds another for its length and is marked as
// a plug-in call (plugin_call.h), so teardown the call asks for runs only after the handler has
// returned and been let go. The adapter's RunLoopHandlers outlive the loop.
#include "engine/platform/plain_mutex.h"
#include "engine/platform/thread.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvel {

enum class RunLoopKind : std::uint8_t { Descriptor, Timer };

// What a descriptor's registration watches for, and what a call reports as ready.
constexpr std::uint32_t kRunLoopFdRead = 1u << 0;  // readable, or hung up (a read meets the end)
constexpr std::uint32_t kRunLoopFdWrite = 1u << 1; // writable
constexpr std::uint32_t kRunLoopFdError = 1u << 2; // an error condition
constexpr std::uint32_t kRunLoopFdAll = kRunLoopFdRead | kRunLoopFdWrite | kRunLoopFdError;

// An adapter's side of the loop: how it holds its handlers and calls them. A handler is the
// adapter's opaque pointer (null is allowed and means the adapter's plug-in itself).
class RunLoopHandlers {
public:
    // [any, under the loop's mutex] One more reference to the handler. Must not call the loop.
    virtual void hold(RunLoopKind kind, void* handler) noexcept = 0;
    // [any, outside the loop's mutex] Lets go of one reference; may call the loop.
    virtual void let_go(RunLoopKind kind, void* handler) noexcept = 0;
    // [control, UI thread, inside run_due] The descriptor is ready as flags say (a subset of what
    // it watches, never 0).
    virtual void descriptor_ready(void* handler, int fd, std::uint32_t flags) = 0;
    // [control, UI thread, inside run_due] The timer registered as id is due.
    virtual void timer_due(void* handler, std::uint64_t id) = 0;

protected:
    ~RunLoopHandlers() = default;
};

class EditorRunLoop {
public:
    using Id = std::uint64_t; // 0: no registration
    // The longest interval taken; a longer one is shortened to it.
    static constexpr std::uint32_t kLongestIntervalMs = 86'400'000;

    // [any] A loop open for no thread: it refuses registrations until open.
    explicit EditorRunLoop(RunLoopHandlers& handlers) noexcept;
    // [any] Closes first.
    ~EditorRunLoop();
    EditorRunLoop(const EditorRunLoop&) = delete;
    EditorRunLoop& operator=(const EditorRunLoop&) = delete;

    // [control, UI thread] Opens the loop for the calling thread: a new editor session takes
    // registrations from here on. Ids go on counting from the last session, so a late removal of
    // a registration of an earlier session finds nothing.
    void open();

    // [control, UI thread] The id of a new registration; 0 off the UI thread, before open, once
    // stopped, for a negative descriptor, flags outside kRunLoopFdAll, or a zero interval. The
    // first timer call is due one interval from now.
    Id add_descriptor(void* handler, int fd, std::uint32_t flags);
    Id add_timer(void* handler, std::uint32_t milliseconds);
    // [control, UI thread] New flags for every registration of handler on fd; false under the
    // refusals of add_descriptor, and when it has none.
    bool change_descriptor(void* handler, int fd, std::uint32_t flags);
    // [any] Whether handler has a registration on fd.
    bool watches(void* handler, int fd) const;

    // [any] Removes registrations and lets go of them at once, also once stopped; false when
    // there was none. remove_handler takes every registration of the handler of that kind.
    bool remove_handler(RunLoopKind kind, void* handler);
    bool remove_descriptor(void* handler, int fd);
    bool remove_timer(Id id);

    // [control, UI thread] Calls the handler of each registered descriptor that is ready for
    // what it watches and each timer whose interval has passed since it last ran, once each.
    // Handlers may register, remove (themselves too), stop or close the loop from inside: a
    // handler removed meanwhile is not called, and nothing runs once the loop is stopped. Off
    // the UI thread, before open, or once stopped, it does nothing. Returns the number of
    // handler calls made.
    int run_due();

    // [any] The editor session is closing: nothing runs from now on and registrations are
    // refused, but the handlers stay held (and may still be removed) until close. Calls nothing
    // of the plug-in.
    void stop();
    // [any] The session ended: stops, and lets go of every registration still held.
    void close();

    // [any] Registrations now held, for tests.
    std::size_t count(RunLoopKind kind) const;

private:
    using Clock = std::chrono::steady_clock;

    struct Entry {
        Id id;
        void* handler; // held
        int fd;
        std::uint32_t flags;
        Clock::duration interval;
        Clock::time_point due;
    };

    bool on_ui_thread() const REQUIRES(mutex_);
    // Whether a registration may be made now (on the UI thread of an open, running loop).
    bool takes_registrations() const REQUIRES(mutex_);
    Id add(std::vector<Entry>& entries, RunLoopKind kind, Entry entry) REQUIRES(mutex_);
    // Takes the entries for which take(entry) holds out of the list, and lets go of them outside
    // the mutex; whether there were any.
    template <class Take>
    bool remove(RunLoopKind kind, Take take) EXCLUDES(mutex_);
    int run_ready_descriptors();
    int run_due_timers();
    // The handler registered as id, with a reference added for the call about to be made, and
    // what of `ready` it watches; false when it was removed or the loop stopped. A timer's next
    // run is counted from `now`.
    bool hold_descriptor(Id id, std::uint32_t ready, void*& handler, std::uint32_t& flags);
    bool hold_timer(Id id, Clock::time_point now, void*& handler);
    // Calls a held handler as a plug-in call, then lets go of the call's reference.
    template <class Call>
    void call_held(RunLoopKind kind, void* handler, Call call);

    RunLoopHandlers& handlers_;
    mutable PlainMutex mutex_;
    ThreadToken ui_thread_ GUARDED_BY(mutex_) = 0; // 0 until open
    bool stopped_ GUARDED_BY(mutex_) = true;
    Id next_id_ GUARDED_BY(mutex_) = 1;
    std::vector<Entry> descriptors_ GUARDED_BY(mutex_);
    std::vector<Entry> timers_ GUARDED_BY(mutex_);
};

} // namespace sorvel
