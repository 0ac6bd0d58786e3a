#pragma once
// The test allocator's trap. The test binary replaces operator new/delete (and, outside
// sanitizer builds, malloc and friends); every allocation or free made by a thread inside a
// real-time section while the trap is armed is counted as a violation.
#include "engine/platform/realtime_check.h"

#include <cstdint>

namespace sorvel::test {

// True when the C allocation functions are hooked too (not under ASan or TSan, which own them).
bool malloc_hooks_active() noexcept;

// Arms the trap for its lifetime and reports what armed sections did.
class AllocationTrap {
public:
    AllocationTrap() noexcept;
    ~AllocationTrap();
    AllocationTrap(const AllocationTrap&) = delete;
    AllocationTrap& operator=(const AllocationTrap&) = delete;

    std::uint64_t violations() const noexcept;
    std::size_t last_violation_bytes() const noexcept;

private:
    std::uint64_t start_;
};

// Runs fn inside a real-time section on the calling thread with the trap armed and returns
// the number of allocations and frees it made.
template <class Fn>
std::uint64_t count_realtime_allocations(Fn&& fn) {
    AllocationTrap trap;
    {
        rt::ScopedRealtimeSection section;
        fn();
    }
    return trap.violations();
}

} // namespace sorvel::test
