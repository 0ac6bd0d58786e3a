/*
 * Adapts the run loop interface a plug-in calls to the editor run loop kept as a member.
 * Registration calls check their arguments, then hand the handler over as an untyped pointer, with
 * its kind following from the call used. The loop comes back through the private overrides, which
 * restore the type to count references or deliver an event. The object frees itself when its last
 * reference is dropped.
 */
#include "engine/plugins/vst3/run_loop.h"

#include <algorithm>

namespace sorvel {

using namespace vst3;

namespace {

// A registration's handler is the plug-in's interface pointer, as given.
FUnknown* as_unknown(RunLoopKind kind, void* handler) {
    // A void pointer carries no type, so it must be cast back to the very interface it was
    // registered as before the conversion to FUnknown; the kind is the only record of which that
    // was.
    if (kind == RunLoopKind::Timer)
        return static_cast<ITimerHandler*>(handler);
    return static_cast<IEventHandler*>(handler);
}

} // namespace

VST3RunLoop::VST3RunLoop() : loop_(*this) {
    loop_.open();
}

VST3RunLoop::~VST3RunLoop() {
    // Closing in the destructor body means let_go is still reachable as this class's override
    // while the remaining handlers are released.
    loop_.close();
}

tresult VST3RunLoop::queryInterface(const TUID interface_id, void** obj) {
    return query_single<IRunLoop>(this, interface_id, obj, QueryCounting::AddReference);
}

uint32 VST3RunLoop::addRef() {
    return references_.add();
}

uint32 VST3RunLoop::release() {
    // The result is kept in a local because no member may be read once the object is deleted.
    const uint32 left = references_.drop();
    if (left == 0)
        delete this;
    return left;
}

tresult VST3RunLoop::registerEventHandler(IEventHandler* handler, FileDescriptor fd) {
    if (handler == nullptr || fd < 0)
        return kInvalidArgument;
    return loop_.add_descriptor(handler, fd, kRunLoopFdRead | kRunLoopFdError) != 0 ? kResultOk
                                                                                    : kResultFalse;
}

tresult VST3RunLoop::unregisterEventHandler(IEventHandler* handler) {
    if (handler == nullptr)
        return kInvalidArgument;
    return loop_.remove_handler(RunLoopKind::Descriptor, handler) ? kResultOk : kResultFalse;
}

tresult VST3RunLoop::registerTimer(ITimerHandler* handler, TimerInterval milliseconds) {
    if (handler == nullptr || milliseconds == 0)
        return kInvalidArgument;
    // The cap is applied in the wider type before narrowing: 4294967301 ms cast directly to 32
    // bits would become a 5 ms timer.
    const auto interval = static_cast<std::uint32_t>(
        std::min<TimerInterval>(milliseconds, EditorRunLoop::kLongestIntervalMs));
    return loop_.add_timer(handler, interval) != 0 ? kResultOk : kResultFalse;
}

tresult VST3RunLoop::unregisterTimer(ITimerHandler* handler) {
    if (handler == nullptr)
        return kInvalidArgument;
    return loop_.remove_handler(RunLoopKind::Timer, handler) ? kResultOk : kResultFalse;
}

int VST3RunLoop::run_due() {
    // A handler may let go of the loop's last reference (the editor closed from inside).
    const ScopedReference<VST3RunLoop> self(this);
    return loop_.run_due();
}

void VST3RunLoop::hold(RunLoopKind kind, void* handler) noexcept {
    as_unknown(kind, handler)->addRef();
}

void VST3RunLoop::let_go(RunLoopKind kind, void* handler) noexcept {
    as_unknown(kind, handler)->release();
}

void VST3RunLoop::descriptor_ready(void* handler, int fd, std::uint32_t) {
    // The callback takes only the descriptor, so the handler is not told whether it was woken for
    // data or for an error.
    static_cast<IEventHandler*>(handler)->onFDIsSet(fd);
}

void VST3RunLoop::timer_due(void* handler, std::uint64_t) {
    static_cast<ITimerHandler*>(handler)->onTimer();
}

} // namespace sorvel
