/*
 * Plain data with no methods and no atomics: once filled, a copy can be read without touching the
 * running graph. Every member defaults to zero or false, so a default-constructed report describes
 * a plan that is not built. Zero counts alone cannot tell that case from an empty plan; the
 * validity flag does.
 */
#pragma once
// A snapshot of the execution plan and its buffer arena, for reports.
#include <cstdint>

namespace sorvel {

struct GraphPlanReport {
    bool valid = false; // the plan is built
    std::uint64_t generation = 0;
    std::uint64_t rebuilds = 0;
    std::uint64_t rebuilds_at_safe_point = 0;
    std::uint64_t arena_resizes = 0;
    std::uint64_t stale_blocks = 0;
    std::uint64_t unresolved_edges = 0;
    std::uint64_t nodes = 0;
    std::uint64_t edges = 0;
    std::uint64_t leaves = 0;
    std::uint64_t solo_taps = 0;
    std::uint64_t block_floats = 0;
    std::uint64_t stride_floats = 0;
    std::uint64_t arena_bytes = 0;
    std::uint64_t pool_buffers = 0;
    std::uint64_t peak_live_buffers = 0;
    std::uint64_t peak_live_bytes = 0;
    std::uint64_t last_block_peak_live_buffers = 0;
    std::uint64_t last_block_peak_live_bytes = 0;
    std::uint64_t buffer_blocks = 0;
    std::uint64_t buffer_acquires = 0;
    std::uint64_t buffer_releases = 0;
    std::uint64_t buffer_acquire_failures = 0;
    std::uint64_t buffer_release_errors = 0;
    std::uint64_t buffer_unbalanced_blocks = 0;
    std::uint64_t buffer_reference_underflows = 0;
    std::uint64_t live_buffers = 0;
    std::uint64_t output_holds = 0;
    // Starts false, so a report nobody filled does not claim an aligned arena.
    bool arena_aligned = false;
};

} // namespace sorvel
