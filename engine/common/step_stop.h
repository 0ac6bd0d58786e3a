#pragma once
// What a long step of work (a resampler, a file writer) asks between chunks of its work, so
// that its caller can end it within a tenth of a second: true stops the step at once, leaving
// its output incomplete (the caller discards it). Called on the step's own thread; an empty
// function lets the step run to its end.
#include <functional>

namespace sorvel {

using StepStop = std::function<bool()>;

// [any] Asks `stop` (false when empty). What it throws counts as a request to stop: a step may
// hold another library's resources when it asks, which an exception would leak.
inline bool step_should_stop(const StepStop& stop) noexcept {
    try {
        return stop && stop();
    } catch (...) {
        return true;
    }
}

} // namespace sorvel
