#pragma once
// The interpreter lock around engine calls and callbacks, safe when the interpreter exits.
//
// Once the interpreter finalises, CPython ends any other thread that asks for its lock by
// unwinding the thread's stack (pthread_exit). pybind11's guards take the lock back in a
// destructor, where that unwinding ends the process with std::terminate, and a callback's guard
// would unwind through engine code that cannot pass it. Every binding therefore uses these
// guards instead. From the moment the interpreter begins to end (an exit hook registered at
// import, which runs before finalisation), a thread that comes back from a call without the lock,
// or enters Python from engine code, stops where it is for good and never asks: the process is
// exiting, and the thread holds neither the lock nor anything the exit needs. Threads already
// on their way in when the hook runs are let in first (the hook waits for them with the lock
// released), so no thread asks for the lock after finalisation begins. The thread that runs the
// hook, which also runs the finalisation, is never stopped.
//
// Threads: [python] for GilRelease (made with the lock held) and install_interpreter_exit_hook;
// GilAcquire on any thread.
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>

namespace sorvel::bindings {

// Releases the interpreter lock for its scope; usable as py::call_guard<GilRelease>.
class GilRelease {
public:
    GilRelease() noexcept;
    // Takes the lock back, or, once the interpreter is ending, stops the thread here.
    ~GilRelease();
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// What a thread does that wants to enter Python once the interpreter is ending.
enum class AtInterpreterExit {
    Stop, // stops there for good (a Python thread inside a call that released the lock)
    Skip, // goes on without entering (any other thread: the guard then holds nothing)
};

// Holds the interpreter lock for its scope, from any thread; nothing to do on a thread that
// already holds it. `entry` names what enters Python for the lock-rule check: a thread that
// holds an engine lock never enters (test builds end the process naming both).
class GilAcquire {
public:
    explicit GilAcquire(AtInterpreterExit at_exit = AtInterpreterExit::Stop,
                        const char* entry = "a call into Python");
    ~GilAcquire();
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

    // False only for AtInterpreterExit::Skip once the interpreter is ending.
    bool entered() const noexcept { return entered_; }

private:
    std::optional<pybind11::gil_scoped_acquire> acquired_;
    bool counted_ = false;
    bool entered_ = true;
};

// [python] Registers the exit hook (once per process) with Python's atexit, and gives the
// engine its interpreter hooks: its locks let the interpreter lock go while they wait, and
// calls deferred by run_outside_engine_locks run once the thread's last engine lock is free.
void install_interpreter_exit_hook();

// [any] Runs `call` now when the calling thread holds no engine lock; otherwise keeps it and
// runs it on this thread right after its last engine lock is let go (the end of the outermost
// engine call). True when it ran now. `call` takes the interpreter lock itself and must not
// throw.
bool run_outside_engine_locks(std::function<void()> call);

} // namespace sorvel::bindings
