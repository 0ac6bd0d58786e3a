/*
 * Locks the mutex of an engine's render gate and returns the lock to the caller, who holds it
 * until that object ends.
 */
#include "bindings/engine_reads.h"

namespace sorvel::bindings {

std::unique_lock<ControlMutex> lock_control_mutex(const AudioEngine& engine) {
    return std::unique_lock<ControlMutex>(engine.render_gate().mutex());
}

} // namespace sorvel::bindings
