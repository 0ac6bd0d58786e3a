#pragma once
// The host's run loop as a VST 3 editor on Linux sees it (IRunLoop, offered by the plug frame):
// the VST 3 adapter of the editor run loop (editor_run_loop.h), which keeps the registrations,
// runs them on the editor's UI thread and sets the thread rules. A registration holds a reference
// to its handler (an IEventHandler or ITimerHandler of the plug-in); a descriptor is watched for
// reading and errors.
//
// Threads: as EditorRunLoop; the loop is open for the thread that made it. The reference count
// is atomic because a plug-in may release from anywhere. Ownership: the loop lives while anyone
// holds a reference; at 0 it lets go of the handlers still registered.
#include "engine/plugins/abi/vst3_editing.h"
#include "engine/plugins/editor_run_loop.h"
#include "engine/plugins/vst3/com_support.h"

#include <cstddef>

namespace sorvel {

class VST3RunLoop final : public vst3::IRunLoop, private RunLoopHandlers {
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

    // [control, UI thread] Calls onFDIsSet for each registered descriptor that is readable (or
    // hung up, or in error) and onTimer for each timer whose interval has passed since it last
    // ran, once each (EditorRunLoop::run_due). A handler may also let go of the loop's last
    // reference from inside: the loop outlives the run. Returns the number of handler calls.
    int run_due();

    // [any] EditorRunLoop::stop and close.
    void stop() { loop_.stop(); }
    void close() { loop_.close(); }

    // [any] Registrations now held, for tests.
    std::size_t event_handler_count() const { return loop_.count(RunLoopKind::Descriptor); }
    std::size_t timer_count() const { return loop_.count(RunLoopKind::Timer); }

private:
    ~VST3RunLoop();

    void hold(RunLoopKind kind, void* handler) noexcept override;
    void let_go(RunLoopKind kind, void* handler) noexcept override;
    void descriptor_ready(void* handler, int fd, std::uint32_t flags) override;
    void timer_due(void* handler, std::uint64_t id) override;

    vst3::AtomicRefCount references_;
    EditorRunLoop loop_;
};

} // namespace sorvel
