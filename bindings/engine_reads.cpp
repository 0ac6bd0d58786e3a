#include "bindings/engine_reads.h"
#include "bindings/interpreter_lock.h"

namespace sorvel::bindings {

std::unique_lock<std::recursive_mutex> lock_control_mutex(const AudioEngine& engine) {
    std::unique_lock<std::recursive_mutex> lock(engine.render_gate().mutex(), std::try_to_lock);
    while (!lock.owns_lock()) {
        {
            const GilRelease unlocked;
            const std::lock_guard<std::recursive_mutex> wait(*lock.mutex());
        }
        lock.try_lock();
    }
    return lock;
}

} // namespace sorvel::bindings
