#pragma once
// Calls into a plug-in's own code, marked on the calling thread's stack, and teardown that
// waits until they have returned.
//
// A plug-in may call back into the host from inside any call the host makes into it: an
// editor's timer or run-loop event asks for a new size, a gui shows or closes itself. The
// application's answer to such a callback may be to close the editor, destroy the node or tear
// down its chain. Carried out there, that would free the view, frame, handlers or plug-in
// whose code is still on the stack, and the plug-in would return into freed memory. Teardown
// asked for while a plug-in call (or a host operation that makes such calls) is on the
// calling thread's stack is therefore queued and run when the outermost of them returns;
// whoever asks cuts the object off at once (no callback reaches the application any more) and
// hands the rest of the work here.
//
// Threads: the mark is [any] and real-time safe (a thread-local count; the audio thread never
// queues work, so ending a mark there touches nothing else). Queueing, scopes and the work
// run on control threads, each thread with its own queue.
#include "engine/platform/thread.h"
#include <cstdint>
#include <functional>
#include <memory>

namespace sorvel {

// [any] Marks the calling thread as inside a call the host makes into a plug-in's own code,
// for the lifetime of the mark (nests). When the outermost mark ends outside every teardown
// scope, the work queued meanwhile runs. Real-time safe while nothing is queued.
class PluginCallMark {
public:
    PluginCallMark() noexcept;
    ~PluginCallMark();
    PluginCallMark(const PluginCallMark&) = delete;
    PluginCallMark& operator=(const PluginCallMark&) = delete;
    // [any] True while the calling thread holds a mark.
    static bool held() noexcept;
};

// [control] Opened by a host operation that may call into a plug-in (an editor operation, a
// main-thread callback): teardown asked for while it runs waits for its end, so the
// operation's own code after the plug-in has returned still finds what it used. Nests.
class PluginTeardownScope {
public:
    PluginTeardownScope() noexcept;
    ~PluginTeardownScope();
    PluginTeardownScope(const PluginTeardownScope&) = delete;
    PluginTeardownScope& operator=(const PluginTeardownScope&) = delete;
};

// [control] Runs `work` now when no plug-in call mark and no teardown scope is open on the
// calling thread and it is not running queued work; otherwise queues it behind the work queued
// earlier, to run when the outermost of them ends (or in the running loop, after what is
// queued before it). `owner` names the object the work belongs to (see
// finish_plugin_work_of). Work that throws is reported on standard error and dropped.
// Allocates.
void after_plugin_calls(const void* owner, std::function<void()> work);

// [control] Runs now, in order, the work `owner` queued on the calling thread: for an owner
// that goes away before the calls it waited for have returned. Nothing when it has none.
void finish_plugin_work_of(const void* owner);

// [control] True while the calling thread holds a plug-in call mark or a teardown scope, so
// that teardown asked for now would wait.
bool plugin_teardown_waits() noexcept;

// [control] Hands `work` (the end of a plug-in editor, or of a plug-in whose editor is open)
// to the editor's UI thread `ui_thread` (thread_handoff.h): it runs there at that thread's next
// entry into the engine, or its exit, through after_plugin_calls, so never into a plug-in call
// on that thread's stack and never before an editor end queued there earlier. False, with
// nothing handed, when that thread takes no work (it opened no editor, or it has ended).
// Allocates.
bool hand_to_ui_thread(ThreadToken ui_thread, const void* owner, std::function<void()> work);

// [control, a thread that will own an editor] Makes the calling thread one that editor work can
// be handed to. Allocates once per thread.
void accept_ui_thread_work();

// [control] Runs the editor work handed to the calling thread (hand_to_ui_thread) now, as its
// next engine entry would.
void run_ui_thread_work() noexcept;

// [control] Hands `object` to after_plugin_calls: destroyed now, or once the plug-in calls on
// the stack have returned.
template <class Object>
void dispose_after_plugin_calls(std::unique_ptr<Object> object) {
    if (!plugin_teardown_waits())
        return; // destroyed here, at the end of this call
    const Object* owner = object.get();
    std::shared_ptr<Object> held(std::move(object));
    after_plugin_calls(owner, [held]() mutable { held.reset(); });
}

} // namespace sorvel
