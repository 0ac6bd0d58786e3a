#pragma once
// The small records the graph shares with the engine and the executor: connections, the
// rebuild site, and the engine-owned timing switches and idle-gating counters.
#include "engine/graph/node_timing.h"

#include <atomic>
#include <cstdint>

namespace sorvel {

// Where a plan rebuild happens; counted by the plan.
enum class PlanRebuildSite : std::uint8_t {
    ControlThread = 0,     // a control thread, the graph-lock exit, the offline renderer
    CallbackSafePoint = 1, // the audio thread at the start of a block
};

// One directed edge. At most one connection exists per (source_id, dest_id) pair.
struct Connection {
    std::int32_t source_id = 0;
    std::int32_t dest_id = 0;
    float gain = 1.0f;
    std::int32_t comp_delay = 0;    // frames; reaches the plan only through compensation
    std::uint8_t dest_input = 0;    // 0: the destination's main input; else a sidechain
    std::uint8_t source_output = 0; // 0: the source's main output; k: its aux_output(k - 1)
};

// Engine-owned timing switches, read by the graph at the start of every block. The flags
// are written by control threads while blocks run (relaxed: a block sees either value).
struct GraphTimingHooks {
    std::atomic<bool> node_profiler{false};  // full per-node statistics wanted
    std::atomic<bool> parallel_costs{false}; // keep per-node cost estimates fresh
    NodeTiming output_mix;                   // filled by the final mix when profiling
};

// Engine-owned idle-gating counters. Written only by the thread that begins and finishes
// blocks (and by serial steps); read by control threads, hence relaxed atomics.
struct GraphSleepCounters {
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> nodes_visited{0};
    std::atomic<std::uint64_t> nodes_slept{0};
    std::atomic<std::uint64_t> clears_skipped{0};
    std::atomic<std::uint64_t> edge_sums_skipped{0};
    std::atomic<std::uint64_t> leaf_sums_skipped{0};
    std::atomic<std::uint64_t> silent_outputs{0};

    // [control] Zeroes every counter.
    void clear() noexcept;
};

// [audio] Adds to a counter that has a single writer: a relaxed load and store suffice.
inline void bump_counter(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// What one executor participant counts during a parallel block; merged by the thread that
// finishes the block. Plain fields: only their participant writes them during the block.
struct ParticipantSleepCounters {
    std::uint64_t nodes_slept = 0;
    std::uint64_t clears_skipped = 0;
    std::uint64_t edge_sums_skipped = 0;
    std::uint64_t silent_outputs = 0;
};

} // namespace sorvel
