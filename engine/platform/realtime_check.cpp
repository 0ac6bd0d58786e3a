/*
 * Decides whether an allocation counts as a violation: two per-thread depth counters, moved by the
 * scope guards, are weighed together with one process-wide armed flag.
 */
#include "engine/platform/realtime_check.h"

namespace sorvel::rt {

namespace {
thread_local int t_section_depth = 0;
thread_local int t_allow_depth = 0;
} // namespace

bool in_realtime_section() noexcept {
    // An allowance wins at any nesting: section depth 2 with allowance depth 1 gives false until
    // that allowance closes.
    return t_section_depth > 0 && t_allow_depth == 0;
}

ScopedRealtimeSection::ScopedRealtimeSection() noexcept {
    ++t_section_depth;
}
ScopedRealtimeSection::~ScopedRealtimeSection() {
    --t_section_depth;
}

ScopedAllowAllocation::ScopedAllowAllocation() noexcept {
    ++t_allow_depth;
}
ScopedAllowAllocation::~ScopedAllowAllocation() {
    --t_allow_depth;
}

TrapState& trap_state() noexcept {
    static TrapState state;
    return state;
}

bool note_allocation(std::size_t bytes) noexcept {
    TrapState& s = trap_state();
    if (!s.armed.load(std::memory_order_relaxed) || !in_realtime_section())
        return false;
    s.violations.fetch_add(1, std::memory_order_relaxed);
    s.last_violation_bytes.store(bytes, std::memory_order_relaxed);
    return true;
}

} // namespace sorvel::rt
