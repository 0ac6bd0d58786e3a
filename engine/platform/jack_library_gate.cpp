#include "engine/platform/jack_library_gate.h"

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
    mutex().lock_shared();
    tl_shared = true;
}

JackLibraryGate::SharedUse::~SharedUse() {
    leave_for_good();
}

void JackLibraryGate::leave_for_good() noexcept {
    if (!tl_shared)
        return;
    tl_shared = false;
    mutex().unlock_shared();
}

bool JackLibraryGate::try_enter_alone(std::chrono::milliseconds wait) {
    return mutex().try_lock_for(wait);
}

void JackLibraryGate::leave_alone() noexcept {
    mutex().unlock();
}

} // namespace sorvel
