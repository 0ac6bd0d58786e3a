#include "bindings/interpreter_lock.h"

#include "engine/platform/interpreter_rule.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {
namespace {

bool holds_interpreter_lock() noexcept {
    // A thread Python never saw (a device or worker thread) holds nothing, whatever
    // PyGILState_Check answers where its check is off.
    return PyGILState_GetThisThreadState() != nullptr && PyGILState_Check() != 0;
}

// Where the interpreter's exit is: running; ending (the exit hook waits for the threads inside
// an entry to leave it); closed (the hook waits no more: finalisation follows).
enum class ExitPhase : int { Running, Ending, Closed };
std::atomic<ExitPhase> g_phase{ExitPhase::Running};
// Threads inside an entry into Python from engine or binding code: taking the interpreter lock
// back at the end of a call or a wait, or running a callback.
std::atomic<int> g_entering{0};
// Entries of this thread not yet left: a callback running, and what it calls.
thread_local int t_entries = 0;
// The thread that runs the exit hook, and after it the finalisation, which may always enter.
thread_local bool t_ends_interpreter = false;

// How long the exit hook lets the threads inside an entry finish it (a callback in Python).
constexpr auto kEntryWait = std::chrono::seconds(2);
constexpr auto kEntryPoll = std::chrono::milliseconds(1);

// Whether the calling thread may enter. While the exit hook waits, only a thread already inside
// an entry (a callback, and the calls it makes) goes on: the hook waits for it anyway.
bool entry_allowed(ExitPhase phase) noexcept {
    if (t_ends_interpreter || phase == ExitPhase::Running)
        return true;
    return phase == ExitPhase::Ending && t_entries > 0;
}

// Counts the calling thread in; false, leaving the count as it was, once the interpreter is
// ending.
bool enter_interpreter() noexcept {
    // Sequentially consistent, like the exit hook's stores of g_phase and its loads of
    // g_entering: either this thread sees the interpreter ending, or the hook sees the thread
    // counted and waits until it is done.
    g_entering.fetch_add(1, std::memory_order_seq_cst);
    if (!entry_allowed(g_phase.load(std::memory_order_seq_cst))) {
        g_entering.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    ++t_entries;
    return true;
}

void leave_interpreter() noexcept {
    --t_entries;
    g_entering.fetch_sub(1, std::memory_order_seq_cst); // read by the exit hook
}

// The process is exiting; this thread must not ask for the lock, nor go back to a caller that
// would. It lets the lock go if it holds it and waits for the exit to end it. It stops where it
// is, unwinding nothing: the callers hold no engine lock here.
[[noreturn]] void stop_thread_for_exit() noexcept {
    if (holds_interpreter_lock())
        PyEval_SaveThread();
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// Takes the lock back with `state` after a call or a wait let it go, or stops the thread once
// the interpreter is ending.
void take_back_interpreter(PyThreadState* state) noexcept {
    if (!enter_interpreter())
        stop_thread_for_exit();
    PyEval_RestoreThread(state);
    leave_interpreter();
}

// [python] Runs at exit, before the interpreter finalises, on the thread that will finalise it.
void on_interpreter_exit() {
    t_ends_interpreter = true;
    g_phase.store(ExitPhase::Ending, std::memory_order_seq_cst); // see enter_interpreter
    PyThreadState* state = PyEval_SaveThread();
    const auto until = std::chrono::steady_clock::now() + kEntryWait;
    while (g_entering.load(std::memory_order_seq_cst) != 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(kEntryPoll);
    g_phase.store(ExitPhase::Closed, std::memory_order_seq_cst);
    PyEval_RestoreThread(state);
}

// The engine's interpreter hooks. A wait for an engine lock lets the interpreter lock go as a
// call does, and takes it back as a call's return does, once the thread holds no engine lock.
void* hook_release() noexcept {
    return PyEval_SaveThread();
}

void hook_restore(void* token) noexcept {
    take_back_interpreter(static_cast<PyThreadState*>(token));
}

// Calls deferred while the thread held engine locks, in the order they were asked for.
thread_local std::vector<std::function<void()>> t_deferred;

void hook_run_deferred() noexcept {
    std::vector<std::function<void()>> due;
    due.swap(t_deferred);
    for (auto& call : due) {
        try {
            call();
        } catch (...) {
            std::fprintf(stderr, "sorvel: a deferred Python call threw; ignored\n");
        }
    }
}

} // namespace

bool run_outside_engine_locks(std::function<void()> call) {
    if (!holds_engine_lock()) {
        call();
        return true;
    }
    t_deferred.push_back(std::move(call));
    defer_until_engine_locks_released();
    return false;
}

GilRelease::GilRelease() noexcept : state_(PyEval_SaveThread()) {}

GilRelease::~GilRelease() {
    check_interpreter_entry("the return to Python of a call that let go of the interpreter lock");
    take_back_interpreter(state_);
}

GilAcquire::GilAcquire(AtInterpreterExit at_exit, const char* entry) {
    check_interpreter_entry(entry);
    // Counted also on a thread that holds the lock already: the Python it runs lets the lock go
    // now and then, and the exit must not finalise under it.
    if (!enter_interpreter()) {
        if (at_exit == AtInterpreterExit::Skip) {
            entered_ = false;
            return;
        }
        stop_thread_for_exit();
    }
    if (!holds_interpreter_lock()) {
        try {
            acquired_.emplace();
        } catch (...) {
            leave_interpreter();
            throw;
        }
    }
}

GilAcquire::~GilAcquire() {
    acquired_.reset();
    if (entered_)
        leave_interpreter();
}

void install_interpreter_exit_hook() {
    static bool installed = false; // guarded by the interpreter lock
    if (installed)
        return;
    py::module_::import("atexit").attr("register")(py::cpp_function(&on_interpreter_exit));
    InterpreterHooks hooks;
    hooks.held = &holds_interpreter_lock;
    hooks.release = &hook_release;
    hooks.restore = &hook_restore;
    hooks.run_deferred = &hook_run_deferred;
    install_interpreter_hooks(hooks);
    installed = true;
}

} // namespace sorvel::bindings
