#pragma once
// The control mutex let go around the application's answer to a plug-in's request.
//
// Some host operations hold the engine's control mutex (the render gate's) while they call into
// a plug-in: an editor's create and attach, the main-thread callback the engine's poll serves.
// The plug-in may ask the application something from inside (a size, to be shown), and the
// application's answer may need the interpreter, which engine code never enters holding an
// engine lock. Deferring the callback to the end of the call would answer the plug-in with a
// refusal; instead such an operation opens a ControlLockLetGo, and the callback runs with the
// mutex let go and taken back before the plug-in gets its answer.
//
// While the mutex is let go, another thread may take it: it may destroy the node whose plug-in
// asked, tear down its chain or start an offline render. Whoever opens a scope therefore keeps
// the node alive across such a window (the caller's node use hold, node_lifetime.h: a destroy
// then only retires the node, and its free falls to the holder); the editor's own teardown
// waits for the plug-in's calls to return as always (plugin_call.h). Editor calls from other
// threads are refused by the node's owning-thread rule whatever the mutex does.
//
// Threads: [control]; scopes and windows are the calling thread's own (thread-local), nest,
// and allocate nothing.
#include "engine/common/render_gate.h"

#include <functional>
#include <mutex>

namespace sorvel {

// [control] For its lifetime, an application callback raised on this thread may run with one
// recursion of `held` let go (run_with_control_lock_let_go). `held` is the control mutex the
// caller holds, or null when it holds none (nothing to let go). Nests.
class ControlLockLetGo {
public:
    explicit ControlLockLetGo(ControlMutex* held) noexcept;
    // The mutex `lock` owns, nothing when it owns none.
    explicit ControlLockLetGo(const std::unique_lock<ControlMutex>& lock) noexcept
        : ControlLockLetGo(lock.owns_lock() ? lock.mutex() : nullptr) {}
    ~ControlLockLetGo();
    ControlLockLetGo(const ControlLockLetGo&) = delete;
    ControlLockLetGo& operator=(const ControlLockLetGo&) = delete;

private:
    friend class LetGoWindow;
    ControlMutex* held_;
    ControlLockLetGo* outer_;
    int let_go_by_ = 0; // the window that let it go, 0 while held
};

// [control] Runs `callback` on this thread holding no engine lock, and answers true: at once
// when the thread holds none; else with the mutex of every open ControlLockLetGo let go for the
// callback's length, when that leaves the thread without engine locks (the mutex is taken back
// afterwards, waiting for it as any engine call does). False, without running it, when the
// thread would still hold an engine lock no scope lets go: the caller defers the callback then
// (interpreter_rule.h). `callback` must not throw.
bool run_with_control_lock_let_go(const std::function<void()>& callback);

} // namespace sorvel
