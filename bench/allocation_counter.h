#pragma once
// A benchmark's count of operator new calls: this header replaces the global operator new and
// delete of the executable, so exactly one source of each benchmark binary includes it. The
// "allocs" counters of the benchmarks read g_allocations around their measured phases.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace sorvel::bench {

// Relaxed: a statistic read after the measured phase on the same thread.
inline std::atomic<std::uint64_t> g_allocations{0};

} // namespace sorvel::bench

// The counting operator new below hands out malloc memory, which the matching deletes free;
// GCC cannot see that pairing through inlined replacements.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    sorvel::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
