#pragma once
// A library call that may never return (a stop or close on a JACK server that is paused), run
// on a thread of its own so that its caller gives up after a bounded wait.
#include <chrono>
#include <functional>
#include <optional>

namespace sorvel {

// [control] Runs `call` on a new thread and waits at most `budget` for its result. None when
// the call had not returned by then: the thread is left to finish it later (or never) on its
// own, so `call` must own or outlive everything it touches. Throws std::system_error when no
// thread can be started.
std::optional<int> run_bounded(std::function<int()> call, std::chrono::milliseconds budget);

} // namespace sorvel
