#pragma once
// The graph executor's counters, shared by the executor, its workers and the block thread.
// Every field is a relaxed atomic: they are statistics, read by reports while blocks run, and
// no reader relies on two of them being consistent. Groups written by different threads
// start on their own cache lines.
#include "engine/graph/executor/graph_executor_report.h"
#include "engine/platform/memory.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace sorvel {

using MetricCounter = std::atomic<std::uint64_t>;

// [any] Raises the maximum to value (relaxed compare-and-swap loop; only ever raises).
inline void raise_counter(MetricCounter& maximum, std::uint64_t value) noexcept {
    std::uint64_t seen = maximum.load(std::memory_order_relaxed);
    while (seen < value && !maximum.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// [any] Adds n (relaxed; several threads may add).
inline void add_counter(MetricCounter& counter, std::uint64_t n = 1) noexcept {
    counter.fetch_add(n, std::memory_order_relaxed);
}

// The worst parallel block under the scheduling trace, in performance-counter ticks. Written
// only by the block thread after it installed a new maximum block time.
struct WorstBlockRecord {
    MetricCounter setup{0};
    MetricCounter callback_work{0};
    MetricCounter callback_idle{0};
    MetricCounter worker_work{0};
    MetricCounter worker_span{0};
    MetricCounter worker_entry{0};
    MetricCounter finish{0};
    std::atomic<std::int32_t> participant_count{0};
    std::array<MetricCounter, kMaxGraphParticipants> participant_work{};
    std::array<MetricCounter, kMaxGraphParticipants> participant_span{};
    std::array<MetricCounter, kMaxGraphParticipants> participant_entry{};
    std::array<MetricCounter, kMaxGraphParticipants> participant_nodes{};
    std::atomic<std::int32_t> top_node_count{0};
    std::array<std::atomic<std::int32_t>, kWorstBlockTopNodes> top_node_slots{};
    std::array<std::atomic<std::int32_t>, kWorstBlockTopNodes> top_node_ids{};
    std::array<MetricCounter, kWorstBlockTopNodes> top_node_ticks{};

    void clear() noexcept;
};

struct alignas(kCacheLine) SharedMetrics {
    // Pool lifecycle: control threads and starting or exiting workers.
    alignas(kCacheLine) MetricCounter threads_started{0};
    MetricCounter threads_joined{0};
    MetricCounter join_timeouts{0};
    MetricCounter longest_join_us{0};

    // Worker set-up and wake-ups.
    alignas(kCacheLine) MetricCounter wakeups{0};
    MetricCounter mmcss_registered{0};
    MetricCounter mmcss_failed{0};
    MetricCounter fp_env_entered{0};

    // Workers inside an active block right now. Sequentially consistent on both sides: a
    // worker raises it before it looks at the active flag again, and the block thread clears
    // the flag before it reads this count (see graph_worker_main and process_block).
    alignas(kCacheLine) std::atomic<std::int32_t> workers_in_graph{0};

    // Block scheduling.
    alignas(kCacheLine) MetricCounter workers_in_graph_peak{0};
    MetricCounter blocks_serial_threshold{0};
    MetricCounter blocks_serial_unprofiled{0};
    MetricCounter parallel_fallbacks{0};
    MetricCounter nodes_run_caller{0};
    MetricCounter nodes_run_workers{0};
    MetricCounter local_pops{0};
    MetricCounter steals{0};
    MetricCounter semaphore_posts{0};
    MetricCounter node_fp_resets{0};
    MetricCounter max_active_tasks{0};
    MetricCounter ready_queue_overflows{0};
    MetricCounter dependency_underflows{0};
    MetricCounter parallel_failures{0};
    MetricCounter callback_affinity_nodes_run{0};

    // Per participant; written by the block thread only, after each parallel block.
    alignas(kCacheLine) std::array<MetricCounter, kMaxGraphParticipants> participant_work_ticks{};
    std::array<MetricCounter, kMaxGraphParticipants> participant_nodes{};

    // Scheduling-trace maxima and the worst block.
    alignas(kCacheLine) MetricCounter max_worker_entry_ticks{0};
    MetricCounter max_callback_idle_ticks{0};
    MetricCounter max_parallel_block_ticks{0};
    WorstBlockRecord worst;

    // [control] Zeroes every counter.
    void clear() noexcept;
    // [control] Zeroes what a report reset zeroes (the scheduling group, the per-participant
    // arrays, the peak and the trace); the lifecycle counters are set by the caller.
    void clear_window() noexcept;
};

} // namespace sorvel
