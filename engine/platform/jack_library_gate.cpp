#include "engine/platform/jack_library_gate.h"

#include "engine/platform/interpreter_rule.h"

namespace sorvel {

namespace {

// Whether this thread holds a shared use (one at a time: the calls that take it do not nest).
thread_local bool tl_shared = false;

} // namespace

std::shared_timed_mutex& JackLibraryGate::mutex() {
    static std::shared_timed_mutex m;
    return m;
}

JackLibraryGate::SharedUse::SharedUse() {
    if (!mutex().try_lock_shared()) {
        const EngineLockWait wait(EngineLock::JackGate);
        mutex().lock_shared();
    }
    tl_shared = true;
    note_engine_lock_taken(EngineLock::JackGate);
}

JackLibraryGate::SharedUse::~SharedUse() {
    leave_for_good();
}

void JackLibraryGate::leave_for_good() noexcept {
    if (!tl_shared)
        return;
    tl_shared = false;
    mutex().unlock_shared();
    note_engine_lock_released(EngineLock::JackGate);
}

bool JackLibraryGate::try_enter_alone(std::chrono::milliseconds wait) {
    bool entered = mutex().try_lock();
    if (!entered) {
        const EngineLockWait waiting(EngineLock::JackGate);
        entered = mutex().try_lock_for(wait);
    }
    if (entered)
        note_engine_lock_taken(EngineLock::JackGate);
    return entered;
}

void JackLibraryGate::leave_alone() noexcept {
    mutex().unlock();
    note_engine_lock_released(EngineLock::JackGate);
}

} // namespace sorvel
