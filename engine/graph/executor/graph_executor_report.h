/*
 * Carries executor figures as plain values, with no atomics and no methods. Every field has a
 * default, so a fresh report reads as one participant with no activity. The participant arrays
 * have room for the largest pool, and the counts beside them tell how many entries are in use. The
 * worst_block fields belong together, as the breakdown of a single slow block.
 */
#pragma once
// The executor's counters and state as one plain record, for reports. Times are
// microseconds (milliseconds for max_join_ms).
#include <array>
#include <cstdint>

namespace sorvel {

// ParallelState sizes its statistics, running flags and deques with a literal 33, and
// record_traced_block indexes those statistics up to this bound. Raising it alone would read past
// the end of that array.
inline constexpr int kMaxGraphParticipants = 33; // the calling thread and 32 workers
// record_traced_block clamps its node count with a literal 8, so the two values have to change
// together.
inline constexpr int kWorstBlockTopNodes = 8;

struct GraphExecutorReport {
    std::int32_t worker_count = 0;
    std::uint64_t threads_started = 0;
    std::uint64_t threads_joined = 0;
    std::uint64_t join_timeouts = 0;
    double max_join_ms = 0.0;
    std::uint64_t wakeups = 0;
    std::uint64_t blocks_run_inline = 0;
    std::uint64_t blocks_run_parallel = 0;
    std::uint64_t workers_in_graph_peak = 0;
    std::uint64_t mmcss_registered = 0;
    std::uint64_t mmcss_failed = 0;
    std::uint64_t fp_env_entered = 0;
    std::uint64_t scratch_bytes_per_thread = 0;
    std::uint64_t scratch_bytes_total = 0;
    bool parallel_graph_requested = false;
    bool parallel_graph_enabled = false;
    bool automatic_serial_fallback_latched = false;
    std::uint32_t automatic_serial_fallback_reason = 0;
    std::uint64_t automatic_serial_fallback_count = 0;
    std::uint64_t automatic_serial_fallback_trigger_block = 0;
    bool automatic_serial_fallback_in_flight = false;
    std::uint64_t post_fallback_blocks_inline = 0;
    std::uint64_t post_fallback_blocks_parallel = 0;
    double serial_threshold_us = 0.0;
    std::uint64_t blocks_serial_threshold = 0;
    std::uint64_t blocks_serial_unprofiled = 0;
    std::uint64_t parallel_fallbacks = 0;
    std::uint64_t nodes_run_caller = 0;
    std::uint64_t nodes_run_workers = 0;
    std::uint64_t local_pops = 0;
    std::uint64_t steals = 0;
    std::uint64_t semaphore_posts = 0;
    std::uint64_t node_fp_resets = 0;
    std::uint64_t max_active_tasks = 0;
    std::uint64_t scheduler_capacity_nodes = 0;
    std::uint64_t scheduler_bytes = 0;
    std::uint64_t ready_queue_overflows = 0;
    std::uint64_t dependency_underflows = 0;
    std::uint64_t parallel_failures = 0;
    std::uint64_t callback_affinity_nodes_run = 0;
    // Starts at 1 because the calling thread counts as a participant even without workers.
    std::int32_t participant_count = 1;
    std::int32_t active_thread_count = 0;
    std::array<double, kMaxGraphParticipants> participant_work_us{};
    std::array<double, kMaxGraphParticipants> participant_load_pct{};
    std::array<std::uint64_t, kMaxGraphParticipants> participant_nodes{};
    double max_worker_entry_us = 0.0;
    double max_callback_idle_us = 0.0;
    double max_parallel_block_us = 0.0;
    double worst_block_setup_us = 0.0;
    double worst_block_callback_work_us = 0.0;
    double worst_block_callback_idle_us = 0.0;
    // The worker maxima are taken separately, so work, span and entry may come from three
    // different workers.
    double worst_block_worker_work_us = 0.0;
    double worst_block_worker_span_us = 0.0;
    double worst_block_worker_entry_us = 0.0;
    double worst_block_finish_us = 0.0;
    std::int32_t worst_block_participant_count = 0;
    std::array<double, kMaxGraphParticipants> worst_block_participant_work_us{};
    std::array<double, kMaxGraphParticipants> worst_block_participant_span_us{};
    std::array<double, kMaxGraphParticipants> worst_block_participant_entry_us{};
    std::array<std::uint64_t, kMaxGraphParticipants> worst_block_participant_nodes{};
    // Slot 0 is a real slot, so a zero below can't mark an unused entry; with 3 nodes the count is
    // 3 and entries 3 to 7 are zero fill.
    std::int32_t worst_block_top_node_count = 0;
    std::array<std::uint32_t, kWorstBlockTopNodes> worst_block_top_node_slots{};
    std::array<std::uint32_t, kWorstBlockTopNodes> worst_block_top_node_ids{};
    std::array<double, kWorstBlockTopNodes> worst_block_top_node_us{};
};

} // namespace sorvel
