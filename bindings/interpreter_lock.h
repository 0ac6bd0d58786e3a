#pragma once
// The interpreter lock around engine calls and callbacks, safe when the interpreter exits.
//
// Once the interpreter finalises, CPython ends any other thread that asks for its lock by
// unwinding the thread's stack (pthread_exit). pybind11's guards take the lock back in a
// destructor, where that unwinding ends the process with std::terminate, and a callback's guard
// would unwind through engine code that cannot pass it. Every binding therefore uses these
// guards instead, and so do the engine's waits for its locks (through its interpreter hooks).
//
// Every way back into Python from binding or engine code is an entry: the lock taken back at
// the end of a call or of a wait for an engine lock, or a callback (counted also on a thread
// that holds the lock already, as the Python it runs lets the lock go now and then). Once the
// interpreter begins to end (an exit hook registered at import runs before finalisation), a
// thread that is not inside an entry enters no more: it stops where it is for good, letting the
// lock go if it holds it and unwinding nothing, or goes on without entering where its caller can
// do without. No thread takes the lock back or enters holding an engine lock, so a stopped
// thread holds none. The hook waits, the lock released and for a bounded time, for the threads
// inside an entry to finish it (with what they call meanwhile), so none runs Python from engine
// code when finalisation begins. The thread that runs the hook, and after it the finalisation,
// is never stopped.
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

// Holds the interpreter lock for its scope, from any thread (taken unless the thread holds it
// already), and counts the scope as an entry. `entry` names what enters Python for the lock-rule
// check: a thread that holds an engine lock never enters (test builds end the process naming both).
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
