// The executor's report, the report reset, the injected test fault and the scratch and
// floating-point test hooks.
#include "engine/graph/executor/graph_executor_impl.h"

#include "engine/platform/clock.h"

#include <algorithm>

namespace sorvel {

// Zeroes the executor's counters and copies them into a plain report value, turning
// performance-counter ticks into microseconds on the way. The report takes no lock and loads each
// value on its own with relaxed order, so figures taken while blocks run need not belong to one
// instant. Clearing is nested: the full clear includes the window clear, which includes the
// worst-block record. The report reset uses the window clear and restores the start-up counts from
// the running workers. Code here that walks the scratch sets or the worker records holds the
// executor's mutex, because starting and stopping the pool replace those vectors.
void WorstBlockRecord::clear() noexcept {
    for (MetricCounter* c : {&setup, &callback_work, &callback_idle, &worker_work, &worker_span,
                             &worker_entry, &finish})
        c->store(0, std::memory_order_relaxed);
    participant_count.store(0, std::memory_order_relaxed);
    // Clears every slot rather than the first participant_count, because report() copies them all.
    for (int p = 0; p < kMaxGraphParticipants; ++p) {
        participant_work[p].store(0, std::memory_order_relaxed);
        participant_span[p].store(0, std::memory_order_relaxed);
        participant_entry[p].store(0, std::memory_order_relaxed);
        participant_nodes[p].store(0, std::memory_order_relaxed);
    }
    top_node_count.store(0, std::memory_order_relaxed);
    for (int i = 0; i < kWorstBlockTopNodes; ++i) {
        top_node_slots[i].store(0, std::memory_order_relaxed);
        top_node_ids[i].store(0, std::memory_order_relaxed);
        top_node_ticks[i].store(0, std::memory_order_relaxed);
    }
}

// Leaves out the start-up and join counters and the live workers_in_graph count, so it can run
// while workers are inside a block. The peak restarts at 0 and rises again only when a worker next
// enters.
void SharedMetrics::clear_window() noexcept {
    workers_in_graph_peak.store(0, std::memory_order_relaxed);
    for (MetricCounter* c :
         {&blocks_serial_threshold, &blocks_serial_unprofiled, &parallel_fallbacks,
          &nodes_run_caller, &nodes_run_workers, &local_pops, &steals, &semaphore_posts,
          &node_fp_resets, &max_active_tasks, &ready_queue_overflows, &dependency_underflows,
          &parallel_failures, &callback_affinity_nodes_run, &max_worker_entry_ticks,
          &max_callback_idle_ticks, &max_parallel_block_ticks})
        c->store(0, std::memory_order_relaxed);
    for (int p = 0; p < kMaxGraphParticipants; ++p) {
        participant_work_ticks[p].store(0, std::memory_order_relaxed);
        participant_nodes[p].store(0, std::memory_order_relaxed);
    }
    worst.clear();
}

// Needs every worker to be outside the graph, since it also zeroes the live count. With one worker
// inside, the count would go from 1 to 0 and then to -1 when that worker leaves, and
// inside_graph() would take the -1 for a worker still at work.
void SharedMetrics::clear() noexcept {
    for (MetricCounter* c : {&threads_started, &threads_joined, &join_timeouts, &longest_join_us,
                             &wakeups, &mmcss_registered, &mmcss_failed, &fp_env_entered})
        c->store(0, std::memory_order_relaxed);
    workers_in_graph.store(0, std::memory_order_relaxed);
    clear_window();
}

GraphExecutorReport GraphExecutor::report() const noexcept {
    GraphExecutorReport r;
    const Impl& s = *impl_;
    const SharedMetrics& m = *s.metrics;
    const double us_per_tick = qpc_microseconds_per_tick();
    const auto read = [](const MetricCounter& c) { return c.load(std::memory_order_relaxed); };
    const auto us = [&](const MetricCounter& c) {
        return static_cast<double>(read(c)) * us_per_tick;
    };

    // Loaded once, so that worker_count and participant_count agree within a report even if the
    // pool stops meanwhile.
    const std::int32_t workers = s.running_workers.load(std::memory_order_relaxed);
    r.worker_count = workers;
    r.threads_started = read(m.threads_started);
    r.threads_joined = read(m.threads_joined);
    r.join_timeouts = read(m.join_timeouts);
    // Already in microseconds, unlike the tick counters, so it bypasses the tick factor: 2500
    // becomes 2.5 ms.
    r.max_join_ms = static_cast<double>(read(m.longest_join_us)) / 1000.0;
    r.wakeups = read(m.wakeups);
    r.blocks_run_inline = blocks_run_inline.load(std::memory_order_relaxed);
    r.blocks_run_parallel = blocks_run_parallel.load(std::memory_order_relaxed);
    r.workers_in_graph_peak = read(m.workers_in_graph_peak);
    r.mmcss_registered = read(m.mmcss_registered);
    r.mmcss_failed = read(m.mmcss_failed);
    r.fp_env_entered = read(m.fp_env_entered);
    r.scratch_bytes_per_thread = s.scratch_bytes_per_set.load(std::memory_order_relaxed);
    r.scratch_bytes_total = s.scratch_bytes_total.load(std::memory_order_relaxed);

    // A single load keeps reason, flag and block from the same fallback. Reason 3, in flight, at
    // block 10 is packed as 3 + 65536 + 10 * 131072 = 1376259; zero means that no fallback is
    // latched.
    const std::uint64_t word = s.fallback_word.load(std::memory_order_relaxed);
    r.parallel_graph_requested = s.parallel_requested();
    // Says nothing about workers: it can be true while worker_count is 0.
    r.parallel_graph_enabled = r.parallel_graph_requested && word == 0;
    r.automatic_serial_fallback_latched = word != 0;
    r.automatic_serial_fallback_reason = FallbackWord::reason(word);
    r.automatic_serial_fallback_count = word != 0 ? 1 : 0;
    r.automatic_serial_fallback_trigger_block = FallbackWord::block(word);
    r.automatic_serial_fallback_in_flight = FallbackWord::in_flight(word);
    r.post_fallback_blocks_inline = s.post_fallback_blocks_inline.load(std::memory_order_relaxed);
    r.post_fallback_blocks_parallel =
        s.post_fallback_blocks_parallel.load(std::memory_order_relaxed);
    r.serial_threshold_us = kSerialThresholdUs;

    r.blocks_serial_threshold = read(m.blocks_serial_threshold);
    r.blocks_serial_unprofiled = read(m.blocks_serial_unprofiled);
    r.parallel_fallbacks = read(m.parallel_fallbacks);
    r.nodes_run_caller = read(m.nodes_run_caller);
    r.nodes_run_workers = read(m.nodes_run_workers);
    r.local_pops = read(m.local_pops);
    r.steals = read(m.steals);
    r.semaphore_posts = read(m.semaphore_posts);
    r.node_fp_resets = read(m.node_fp_resets);
    r.max_active_tasks = read(m.max_active_tasks);
    r.scheduler_capacity_nodes = s.scheduler_capacity.load(std::memory_order_relaxed);
    r.scheduler_bytes = s.scheduler_bytes.load(std::memory_order_relaxed);
    r.ready_queue_overflows = read(m.ready_queue_overflows);
    r.dependency_underflows = read(m.dependency_underflows);
    r.parallel_failures = read(m.parallel_failures);
    r.callback_affinity_nodes_run = read(m.callback_affinity_nodes_run);

    // The block thread is participant 0 and worker w is participant w + 1, so three workers give
    // 4, and a stopped pool gives 1. The clamp keeps the loops below within the arrays.
    r.participant_count = std::clamp(workers + 1, 1, kMaxGraphParticipants);
    double total_work = 0.0;
    for (int p = 0; p < kMaxGraphParticipants; ++p) {
        r.participant_nodes[p] = read(m.participant_nodes[p]);
        // Node counts are copied for all slots, but work times and the active count cover only
        // current participants. After a stop, former workers therefore still show their nodes
        // without adding to the total.
        if (p >= r.participant_count)
            continue;
        r.participant_work_us[p] = us(m.participant_work_ticks[p]);
        total_work += r.participant_work_us[p];
        if (r.participant_nodes[p] != 0)
            ++r.active_thread_count;
    }
    // Avoids dividing by zero when no work was recorded. Work of 300 and 100 us gives shares of 75
    // and 25 percent.
    if (total_work > 0.0) {
        for (int p = 0; p < r.participant_count; ++p)
            r.participant_load_pct[p] = 100.0 * r.participant_work_us[p] / total_work;
    }

    r.max_worker_entry_us = us(m.max_worker_entry_ticks);
    r.max_callback_idle_us = us(m.max_callback_idle_ticks);
    r.max_parallel_block_us = us(m.max_parallel_block_ticks);
    const WorstBlockRecord& w = m.worst;
    r.worst_block_setup_us = us(w.setup);
    r.worst_block_callback_work_us = us(w.callback_work);
    r.worst_block_callback_idle_us = us(w.callback_idle);
    r.worst_block_worker_work_us = us(w.worker_work);
    r.worst_block_worker_span_us = us(w.worker_span);
    r.worst_block_worker_entry_us = us(w.worker_entry);
    r.worst_block_finish_us = us(w.finish);
    r.worst_block_participant_count = w.participant_count.load(std::memory_order_relaxed);
    for (int p = 0; p < kMaxGraphParticipants; ++p) {
        r.worst_block_participant_work_us[p] = us(w.participant_work[p]);
        r.worst_block_participant_span_us[p] = us(w.participant_span[p]);
        r.worst_block_participant_entry_us[p] = us(w.participant_entry[p]);
        r.worst_block_participant_nodes[p] = read(w.participant_nodes[p]);
    }
    r.worst_block_top_node_count = w.top_node_count.load(std::memory_order_relaxed);
    for (int i = 0; i < kWorstBlockTopNodes; ++i) {
        r.worst_block_top_node_slots[i] =
            static_cast<std::uint32_t>(w.top_node_slots[i].load(std::memory_order_relaxed));
        r.worst_block_top_node_ids[i] =
            static_cast<std::uint32_t>(w.top_node_ids[i].load(std::memory_order_relaxed));
        r.worst_block_top_node_us[i] = us(w.top_node_ticks[i]);
    }
    return r;
}

// Each worker adds to the start-up counters once, when it starts, so plain zeroes would hide the
// workers already running. With four workers, three of them registered with MMCSS and one failed,
// the counts afterwards are 4 started, 3 registered and 1 failed. A latched fallback and the
// post-fallback block counts are kept.
void GraphExecutor::reset_report() {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    std::uint64_t registered = 0, failed = 0, fp_entered = 0;
    for (const auto& exit : s.exits) {
        const auto mmcss = static_cast<WorkerMmcss>(exit->mmcss.load(std::memory_order_relaxed));
        // The comparisons add 0 or 1; a worker still at NotTried counts in neither sum.
        registered += mmcss == WorkerMmcss::Registered;
        failed += mmcss == WorkerMmcss::Failed;
        fp_entered += exit->fp_set.load(std::memory_order_relaxed) != 0;
    }
    SharedMetrics& m = *s.metrics;
    // With threads_joined set to 0 below, started minus joined still gives the number of running
    // workers.
    m.threads_started.store(
        static_cast<std::uint64_t>(s.running_workers.load(std::memory_order_relaxed)),
        std::memory_order_relaxed);
    for (MetricCounter* c : {&m.threads_joined, &m.join_timeouts, &m.longest_join_us, &m.wakeups})
        c->store(0, std::memory_order_relaxed);
    m.mmcss_registered.store(registered, std::memory_order_relaxed);
    m.mmcss_failed.store(failed, std::memory_order_relaxed);
    m.fp_env_entered.store(fp_entered, std::memory_order_relaxed);
    // The full clear() would also zero workers_in_graph, which running workers are still changing.
    m.clear_window();
    // These two belong to the executor itself, so clear_window() does not reach them.
    blocks_run_inline.store(0, std::memory_order_relaxed);
    blocks_run_parallel.store(0, std::memory_order_relaxed);
}

// Returns true only if this call armed the fault. It takes no mutex: the exchange from 0 lets one
// caller win, and a fault still armed makes the next call return false. Reason 0 is refused
// because 0 means that nothing is armed.
bool GraphExecutor::arm_guard_test_fault(std::uint32_t reason, bool in_flight) {
    if (!guard_test_allowed_from_environment() || reason < 1 || reason > 12)
        return false;
    Impl& s = *impl_;
    // The fallback word is written only from 0, so once one is latched a further fault could not
    // be recorded.
    if (s.fallback_word.load(std::memory_order_relaxed) != 0)
        return false;
    std::uint32_t expected = 0;
    // Relaxed: the block thread reads the armed value as a whole.
    return s.armed_fault.compare_exchange_strong(
        expected, reason | (in_flight ? kArmedInFlight : 0u), std::memory_order_relaxed);
}

// Buffer b of participant p is at index p * kBufferCount + b. The addresses go stale once the sets
// are rebuilt or trimmed.
std::vector<std::uintptr_t> GraphExecutor::_graph_scratch_addresses_for_test() {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    std::vector<std::uintptr_t> addresses;
    for (const ThreadBuffers& set : s.sets) {
        for (int b = 0; b < ThreadBuffers::kBufferCount; ++b)
            addresses.push_back(reinterpret_cast<std::uintptr_t>(set.data(b)));
    }
    return addresses;
}

// Covers only the sets that exist now; those dropped by a rebuild or a stop leave the sum.
std::uint64_t GraphExecutor::_graph_scratch_oversize_blocks_for_test() {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    std::uint64_t total = 0;
    for (const ThreadBuffers& set : s.sets)
        total += set.refused_geometries();
    return total;
}

// With no sets at all the result is true.
bool GraphExecutor::_graph_scratch_sets_aligned_for_test() {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    for (const ThreadBuffers& set : s.sets) {
        for (int b = 0; b < ThreadBuffers::kBufferCount; ++b) {
            const auto address = reinterpret_cast<std::uintptr_t>(set.data(b));
            // Null needs its own test, as 0 would pass the remainder check.
            if (address == 0 || address % kCacheLine != 0)
                return false;
        }
    }
    return true;
}

// Gives, in worker order, the value each worker read back right after entering the audio mode, not
// its present register. Empty when no pool is running.
std::vector<std::uint32_t> GraphExecutor::_graph_worker_fp_modes_for_test() {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    std::vector<std::uint32_t> modes;
    for (const auto& exit : s.exits)
        modes.push_back(exit->mxcsr.load(std::memory_order_relaxed));
    return modes;
}

} // namespace sorvel
