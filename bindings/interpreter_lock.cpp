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

// Set by the exit hook, never cleared: the interpreter is ending.
std::atomic<bool> g_ending{false};
// Threads that decided to enter Python from outside it and are not done: taking the lock back
// at the end of a call, or running a callback.
std::atomic<int> g_entering{0};
// The thread that runs the exit hook, and after it the finalisation, which may always enter.
thread_local bool t_ends_interpreter = false;

// How long the exit hook lets threads already on their way in finish (a callback in Python).
constexpr auto kEntryWait = std::chrono::seconds(2);
constexpr auto kEntryPoll = std::chrono::milliseconds(1);

// Counts the calling thread in; false, leaving the count as it was, once the interpreter is
// ending.
bool enter_interpreter() noexcept {
    // Sequentially consistent, like the exit hook's store of g_ending and its loads of
    // g_entering: either this thread sees the interpreter ending, or the hook sees the thread
    // counted and waits until it is done.
    g_entering.fetch_add(1, std::memory_order_seq_cst);
    if (g_ending.load(std::memory_order_seq_cst) && !t_ends_interpreter) {
        g_entering.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

void leave_interpreter() noexcept {
    g_entering.fetch_sub(1, std::memory_order_seq_cst); // read by the exit hook
}

// The process is exiting; this thread must not ask for the lock, nor go back to a caller that
// would. It waits for the exit to end it.
[[noreturn]] void stop_thread_for_exit() noexcept {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// [python] Runs at exit, before the interpreter finalises, on the thread that will finalise it.
void on_interpreter_exit() {
    t_ends_interpreter = true;
    g_ending.store(true, std::memory_order_seq_cst); // see enter_interpreter
    PyThreadState* state = PyEval_SaveThread();
    const auto until = std::chrono::steady_clock::now() + kEntryWait;
    while (g_entering.load(std::memory_order_seq_cst) != 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(kEntryPoll);
    PyEval_RestoreThread(state);
}

// The engine's interpreter hooks. A wait for an engine lock lets the interpreter lock go and
// counts as a way in, like a call's return: the exit hook lets it come back first.
bool hook_held() noexcept {
    // A thread Python never saw (a device or worker thread) holds nothing, whatever
    // PyGILState_Check answers where its check is off.
    return PyGILState_GetThisThreadState() != nullptr && PyGILState_Check() != 0;
}

void* hook_release() noexcept {
    if (!enter_interpreter())
        return nullptr; // the interpreter is ending: the wait keeps the lock
    return PyEval_SaveThread();
}

void hook_restore(void* token) {
    PyEval_RestoreThread(static_cast<PyThreadState*>(token));
    leave_interpreter();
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
    if (!enter_interpreter())
        stop_thread_for_exit();
    PyEval_RestoreThread(state_);
    leave_interpreter();
}

GilAcquire::GilAcquire(AtInterpreterExit at_exit, const char* entry) {
    check_interpreter_entry(entry);
    if (PyGILState_Check())
        return;
    if (!enter_interpreter()) {
        if (at_exit == AtInterpreterExit::Skip) {
            entered_ = false;
            return;
        }
        stop_thread_for_exit();
    }
    try {
        acquired_.emplace();
    } catch (...) {
        leave_interpreter();
        throw;
    }
    counted_ = true;
}

GilAcquire::~GilAcquire() {
    acquired_.reset();
    if (counted_)
        leave_interpreter();
}

void install_interpreter_exit_hook() {
    static bool installed = false; // guarded by the interpreter lock
    if (installed)
        return;
    py::module_::import("atexit").attr("register")(py::cpp_function(&on_interpreter_exit));
    InterpreterHooks hooks;
    hooks.held = &hook_held;
    hooks.release = &hook_release;
    hooks.restore = &hook_restore;
    hooks.run_deferred = &hook_run_deferred;
    install_interpreter_hooks(hooks);
    installed = true;
}

} // namespace sorvel::bindings
