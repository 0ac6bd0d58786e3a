#pragma once
// The engine's control lock as structural operations take it: the control mutex (recursive)
// plus the offline-render gate's answer for the calling thread.
#include "engine/common/render_gate.h"

#include <cstdint>
#include <mutex>

namespace sorvel {

// What an operation does when an offline render runs on another thread.
enum class ControlLockMode : std::uint8_t {
    Defer = 0,  // return without doing anything (proceed is false)
    Reject = 1, // throw std::runtime_error
};

// Holds the control mutex until destroyed (or moved from). Movable, not copyable.
class ControlLockGuard {
public:
    ControlLockGuard(std::unique_lock<ControlMutex> lock, bool proceed) noexcept
        : lock_(std::move(lock)), proceed_(proceed) {}
    ControlLockGuard(ControlLockGuard&&) noexcept = default;
    ControlLockGuard& operator=(ControlLockGuard&&) noexcept = default;

    // [control] The guard holds the mutex and releases it when destroyed.
    bool owns() const noexcept { return lock_.owns_lock(); }
    // [control] The caller may do its work; false for a deferred operation.
    bool proceed() const noexcept { return proceed_; }
    ControlMutex* mutex() const noexcept { return lock_.mutex(); }

private:
    std::unique_lock<ControlMutex> lock_;
    bool proceed_ = false;
};

} // namespace sorvel
