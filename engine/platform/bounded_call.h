#pragma once
// A library call that may never return (a stop or close on a JACK server that is paused), run
// on a thread of its own so that its caller gives up after a bounded wait.
#include <chrono>
#include <functional>
#include <optional>

namespace sorvel {

struct BoundedResult {
    // The call's result; none when it had not returned by the end of the budget.
    std::optional<int> value;
    // The call gave up for good (abandon_bounded_call): its thread never returns.
    bool abandoned = false;

    bool returned() const noexcept { return value.has_value(); }
};

// [control] Runs `call` on a new thread and waits at most `budget` for its result. When the call
// has not returned by then, the thread is left to finish it later (or never) on its own, so
// `call` must own or outlive everything it touches. Throws std::system_error when no thread can
// be started.
BoundedResult run_bounded(std::function<int()> call, std::chrono::milliseconds budget);

// [any] Called inside a call of run_bounded: claims the call's result for the caller that waits
// for it. True while the caller still waits (it then waits for the rest of the call as well,
// however long it takes, so only quick work may follow a claim); false once the caller has given
// up: what the call made then goes to no one, and the call undoes it. Outside a call of
// run_bounded, true.
bool claim_bounded_result() noexcept;

// [any] For a call that cannot go on and must not return into the code that made it (a library
// whose own consistency check failed): ends the wait of the run_bounded caller at once, as
// abandoned, and parks the calling thread for good, never to be cancelled. Outside a call of
// run_bounded, it only parks the thread.
[[noreturn]] void abandon_bounded_call() noexcept;

// The call each thread runs for run_bounded, shared by every loaded module's copy of the engine
// (ProcessThreadLocal): a call run by one module's copy may be abandoned from code of another's
// (a stand-in a library loaded by that module was pointed at). A module loaded later adopts the
// first one's getter before it runs or abandons a call.
struct BoundedCallThread;
using BoundedCallThreadGetter = BoundedCallThread& (*)();
BoundedCallThreadGetter local_bounded_call_thread_getter() noexcept;
void adopt_bounded_call_thread(BoundedCallThreadGetter getter) noexcept;

} // namespace sorvel
