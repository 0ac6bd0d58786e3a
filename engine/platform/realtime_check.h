#pragma once
// Real-time sections. Engine code marks where it runs on the audio path (the device callback,
// a graph worker's block, the offline renderer's block); test builds replace the allocator
// and count every allocation or free made inside an armed section.
//
// Lock-free state: the armed flag and the violation counter are process-wide atomics with
// relaxed ordering (they are statistics read after the threads that wrote them were joined or
// synchronised by the test); the section depth and the allowance are thread-local.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sorvel::rt {

// [any] True while the calling thread is inside a real-time section and not inside an
// allowance. Real-time safe.
bool in_realtime_section() noexcept;

// Marks the calling thread's audio-path code for the scope. Nests. Real-time safe.
class ScopedRealtimeSection {
public:
    ScopedRealtimeSection() noexcept;
    ~ScopedRealtimeSection();
    ScopedRealtimeSection(const ScopedRealtimeSection&) = delete;
    ScopedRealtimeSection& operator=(const ScopedRealtimeSection&) = delete;
};

// The sanctioned escape: allocation inside this scope is not a violation. Every use is a
// decision to defend in review; grep for SORVEL_RT_ALLOW_ALLOCATION.
class ScopedAllowAllocation {
public:
    ScopedAllowAllocation() noexcept;
    ~ScopedAllowAllocation();
    ScopedAllowAllocation(const ScopedAllowAllocation&) = delete;
    ScopedAllowAllocation& operator=(const ScopedAllowAllocation&) = delete;
};

#define SORVEL_RT_ALLOW_ALLOCATION(reason) ::sorvel::rt::ScopedAllowAllocation sorvel_rt_allow_

// Process-wide trap state, read by the test allocator.
struct TrapState {
    std::atomic<bool> armed{false};
    std::atomic<std::uint64_t> violations{0};
    std::atomic<std::size_t> last_violation_bytes{0};
};
TrapState& trap_state() noexcept;

// [any] Called by a replaced allocator: counts a violation when the trap is armed and the
// calling thread is in a real-time section. Returns true when it counted one.
bool note_allocation(std::size_t bytes) noexcept;

} // namespace sorvel::rt
