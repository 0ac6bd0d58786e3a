// One block: the choice between the serial and the parallel path, seeding the ready nodes,
// claiming and running nodes on every participant, releasing successors, the serial fallback
// and the scheduling trace (the injected test fault lives in executor_fault_injection.cpp). Nothing
// here allocates, locks, throws or prints; the only system call is the semaphore release that wakes
// workers.
#include "engine/graph/audio_graph.h"
#include "engine/graph/executor/executor_fault_injection.h"
#include "engine/graph/executor/graph_executor_impl.h"
#include "engine/graph/graph_chain.h"
#include "engine/platform/clock.h"

#include <algorithm>
#include <immintrin.h>

namespace sorvel {

namespace {

constexpr std::int32_t code(SerialFallbackReason reason) noexcept {
    return static_cast<std::int32_t>(reason);
}

// [audio] A counter with one writer: a relaxed load and store.
void bump(MetricCounter& counter, std::uint64_t n) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void count_claim(ParticipantStats& stats, Claim claim) noexcept {
    if (claim == Claim::LocalPop)
        ++stats.local_pops;
    else
        ++stats.steals;
}

// Queues a ready slot; a failed push aborts the block with reason 3.
bool queue_ready(ParallelState& st, SharedMetrics& m, std::int32_t owner, std::uint32_t slot,
                 bool callback_only) noexcept {
    if (st.queue(owner, static_cast<std::int32_t>(slot), callback_only))
        return true;
    st.fail(code(SerialFallbackReason::ReadyQueueOverflow));
    add_counter(m.ready_queue_overflows);
    return false;
}

// Runs the claimed slot as participant p and releases its successors. Returns false only when
// the slot could not be run at all; node_ok tells whether the node's step succeeded.
bool run_plan_node(PoolRun& pool, std::int32_t p, ThreadBuffers& set, std::int32_t slot,
                   bool* node_ok = nullptr) noexcept {
    ParallelState& st = *pool.state;
    SharedMetrics& m = *pool.metrics;
    if (node_ok)
        *node_ok = false;
    // Relaxed: bound before the block was published to this participant.
    AudioGraph* graph = st.graph.load(std::memory_order_relaxed);
    const GraphChain* chain = st.chain;
    if (slot < 0 || static_cast<std::uint32_t>(slot) >= st.node_count || !graph || !chain ||
        !st.context) {
        st.fail(code(SerialFallbackReason::BadSlot));
        add_counter(m.parallel_failures);
        return false;
    }
    const GraphChainNode& node = chain->nodes()[static_cast<std::size_t>(slot)];
    if (node.callback_thread_only && p != 0) {
        st.fail(code(SerialFallbackReason::CallbackNodeOnWorker));
        add_counter(m.parallel_failures);
        return false;
    }

    const auto participants = static_cast<std::uint64_t>(st.participants());
    bool marked_running = false;
    if (m.max_active_tasks.load(std::memory_order_relaxed) < participants) {
        // Relaxed: an approximate count of concurrently running nodes, for the report.
        st.running[p].value.store(1, std::memory_order_relaxed);
        marked_running = true;
        std::uint64_t running = 0;
        for (std::int32_t q = 0; q < st.participants(); ++q)
            running += st.running[q].value.load(std::memory_order_relaxed);
        raise_counter(m.max_active_tasks, running);
    }

    ParticipantStats& stats = st.stats[p];
    const bool trace = st.trace();
    const std::uint64_t before = trace ? qpc_now() : 0;
    std::uint64_t elapsed = 0;
    const bool ok = graph->process_node(*st.context, static_cast<std::uint32_t>(slot), set,
                                        StepFloatMode::FlushToZero, &stats.sleep, &elapsed);
    if (trace) {
        const std::uint64_t after = qpc_now();
        const std::uint64_t run = ticks_since(before, after);
        st.run_ticks[static_cast<std::size_t>(slot)].store(run, std::memory_order_relaxed);
        if (stats.first_start == 0)
            stats.first_start = before;
        stats.last_end = after;
        stats.traced_work += run;
    }
    ++stats.nodes_run;
    ++stats.fp_resets;
    stats.work_ticks += elapsed;
    if (node.callback_thread_only)
        ++stats.callback_affinity_nodes;

    std::int32_t new_work = 0;
    if (!ok) {
        if (st.fail(code(SerialFallbackReason::NodeFailed)))
            add_counter(m.parallel_failures);
    } else {
        if (node_ok)
            *node_ok = true;
        const auto& order = chain->priority_downstream();
        const auto& nodes = chain->nodes();
        for (std::int32_t k = 0; k < node.downstream_count; ++k) {
            const std::uint32_t next = order[static_cast<std::size_t>(node.first_downstream + k)];
            if (next >= st.node_count) {
                st.fail(code(SerialFallbackReason::BadSuccessor));
                add_counter(m.parallel_failures);
                break;
            }
            // Acquire-release: the participant that takes the count from 1 to 0 acquires the
            // work of every predecessor that released it before.
            const std::int32_t previous = st.pending[next].fetch_sub(1, std::memory_order_acq_rel);
            if (previous == 0) {
                st.pending[next].store(0, std::memory_order_relaxed);
                st.fail(code(SerialFallbackReason::DependencyUnderflow));
                add_counter(m.dependency_underflows);
                break;
            }
            if (previous != 1)
                continue;
            const bool callback_only = nodes[next].callback_thread_only;
            if (!queue_ready(st, m, p, next, callback_only))
                break;
            if (!callback_only)
                ++new_work;
        }
        if (node.terminal) {
            // Acquire-release: the block thread's acquire load of the count sees every
            // terminal's work once it reads 0.
            if (st.remaining_terminals.fetch_sub(1, std::memory_order_acq_rel) == 0) {
                st.remaining_terminals.store(0, std::memory_order_relaxed);
                st.fail(code(SerialFallbackReason::TerminalUnderflow));
                add_counter(m.dependency_underflows);
            }
        }
    }

    if (marked_running)
        st.running[p].value.store(0, std::memory_order_relaxed);
    if (new_work > 0 && !st.aborted())
        wake_graph_workers(pool, new_work);
    return true;
}

// Mixes final-mix slices as participant p until none is left to take.
void mix_final_slices(ParallelState& st) noexcept {
    // Relaxed: bound before the block was published to this participant.
    AudioGraph* graph = st.graph.load(std::memory_order_relaxed);
    if (!graph || !st.context)
        return;
    std::uint64_t begin = 0, end = 0;
    while (st.mix_slices_left() && st.take_mix_slice(begin, end)) {
        graph->mix_output_range(*st.context, begin, end);
        st.mix_slice_done();
    }
}

// Claims one node and runs it while the block is active and not aborted.
bool run_callback_participant(PoolRun& pool, std::int32_t p, ThreadBuffers& set) noexcept {
    ParallelState& st = *pool.state;
    if (!st.is_active() || st.aborted())
        return false;
    std::int32_t slot = -1;
    const Claim claim = st.claim(p, slot);
    if (claim == Claim::None)
        return false;
    count_claim(st.stats[p], claim);
    run_plan_node(pool, p, set, slot);
    return true;
}

// Seeds the chain's ready slots into the participants' queues, balancing their bottom levels
// (ties to the lowest participant). Returns the slots queued on deques; visited counts every
// ready entry handled. A failed push aborts the block with reason 3.
std::int32_t seed_ready_slots(ParallelState& st, SharedMetrics& m, const GraphChain& chain,
                              std::int32_t designated, std::int32_t& visited) noexcept {
    const auto& ready = chain.ready();
    const auto& nodes = chain.nodes();
    const std::int32_t participants = st.participants();
    std::array<double, kMaxGraphParticipants> load{};
    for (std::size_t i = ready.size(); i-- > 0;) {
        const std::uint32_t slot = ready[i];
        if (static_cast<std::int32_t>(slot) == designated || slot >= st.node_count)
            continue;
        const double weight = std::max(nodes[slot].bottom_level_us, 1.0);
        std::int32_t owner = 0;
        if (!nodes[slot].callback_thread_only) {
            for (std::int32_t q = 1; q < participants; ++q) {
                if (load[q] < load[owner])
                    owner = q;
            }
        }
        st.owner[slot] = static_cast<std::uint8_t>(owner);
        load[owner] += weight;
    }

    std::int32_t seeded = 0;
    visited = 0;
    for (const std::uint32_t slot : ready) {
        if (static_cast<std::int32_t>(slot) == designated)
            continue;
        ++visited;
        const bool in_range = slot < st.node_count;
        const bool callback_only = in_range && nodes[slot].callback_thread_only;
        const std::int32_t owner = in_range ? st.owner[slot] : participants;
        if (!queue_ready(st, m, owner, slot, callback_only))
            break;
        if (!callback_only)
            ++seeded;
    }
    return seeded;
}

struct IdleTrace {
    bool open = false;
    std::uint64_t start = 0;
    std::uint64_t total = 0;

    void begin() noexcept {
        if (!open) {
            open = true;
            start = qpc_now();
        }
    }
    void end(SharedMetrics& m) noexcept {
        if (!open)
            return;
        open = false;
        const std::uint64_t length = ticks_since(start, qpc_now());
        raise_counter(m.max_callback_idle_ticks, length);
        total += length;
    }
};

// Participant 0's loop: runs nodes until every terminal finished or the block aborts.
void run_callback_loop(PoolRun& pool, ThreadBuffers& set, IdleTrace& idle) noexcept {
    ParallelState& st = *pool.state;
    SharedMetrics& m = *pool.metrics;
    const bool trace = st.trace();
    // Acquire: pairs with the terminals' acquire-release decrements.
    while (st.remaining_terminals.load(std::memory_order_acquire) > 0 && !st.aborted()) {
        if (run_callback_participant(pool, 0, set)) {
            if (trace)
                idle.end(m);
            continue;
        }
        if (trace)
            idle.begin();
        if (m.workers_in_graph.load(std::memory_order_seq_cst) == 0 &&
            st.remaining_terminals.load(std::memory_order_acquire) > 0) {
            if (run_callback_participant(pool, 0, set)) {
                if (trace)
                    idle.end(m);
                continue;
            }
            if (m.workers_in_graph.load(std::memory_order_seq_cst) == 0 &&
                st.remaining_terminals.load(std::memory_order_acquire) > 0) {
                if (st.fail(code(SerialFallbackReason::Stall)))
                    add_counter(m.parallel_failures);
                break;
            }
            continue;
        }
        _mm_pause();
    }
    if (trace)
        idle.end(m);
}

// The counter of the reason why this block runs serially, or null when it may run in
// parallel. Latches the fallback when the chain has nothing to seed.
MetricCounter* serial_reason(GraphExecutor& executor, GraphExecutor::Impl& s,
                             const AudioGraph& graph, std::uint64_t block) noexcept {
    SharedMetrics& m = *s.metrics;
    const GraphChain& chain = graph.chain();
    const std::size_t n = chain.nodes().size();
    if (!s.pool || !s.parallel || s.running_workers.load(std::memory_order_relaxed) == 0 ||
        !chain.valid() || n < 2 || n > kSchedulerCapacity)
        return &m.parallel_fallbacks;
    const double cost = graph.estimated_block_cost_us();
    if (cost <= 0.0)
        return &m.blocks_serial_unprofiled;
    if (cost < GraphExecutor::kSerialThresholdUs)
        return &m.blocks_serial_threshold;
    if (chain.ready().empty()) {
        executor.latch_serial_fallback(code(SerialFallbackReason::NothingSeeded), false, block);
        return &m.parallel_fallbacks;
    }
    if (chain.terminals().empty())
        return &m.parallel_fallbacks;
    return nullptr;
}

// Binds the block: every slot's pending count and the chain, context and graph the
// participants read; all of it is published by the store of the active flag.
void bind_block(ParallelState& st, AudioGraph& graph, const GraphChain& chain,
                GraphBlockContext& ctx) noexcept {
    const auto count = static_cast<std::uint32_t>(chain.nodes().size());
    st.reset_for_block(count, static_cast<std::int32_t>(chain.terminals().size()));
    const auto& nodes = chain.nodes();
    for (std::uint32_t slot = 0; slot < count; ++slot)
        st.pending[slot].store(nodes[slot].init_refcount, std::memory_order_relaxed);
    st.plan_mix_slices(ctx.floats);
    st.chain = &chain;
    st.context = &ctx;
    st.graph.store(&graph, std::memory_order_relaxed);
}

// The fallback reason of an aborted block: its first error when that is a reason, else 3.
std::uint32_t first_error_reason(const ParallelState& st) noexcept {
    const std::int32_t first = st.first_error.load(std::memory_order_relaxed);
    return static_cast<std::uint32_t>(
        first >= 1 && first <= 12 ? first : code(SerialFallbackReason::BadSlot));
}

struct ActiveBlockTimes {
    std::uint64_t loop_end = 0;
    std::uint64_t idle_total = 0;
    std::uint64_t mix_start = 0; // when the final mix began, for a timed block
};

// Activates the bound and seeded block, starts the workers, runs participant 0 until the
// block ends, then deactivates it and waits until every worker has left: the block's
// buffers, the context on the caller's stack and the bound pointers stay valid until then.
ActiveBlockTimes run_active_block(PoolRun& pool, ParallelState& st, ExecutorFaultInjection& fault,
                                  ThreadBuffers& set0, std::int32_t seeded, bool trace, bool timed,
                                  MetricCounter& parallel_blocks) noexcept {
    SharedMetrics& m = *pool.metrics;
    fault.publish(st);
    // Relaxed: see parallel_start_ticks.
    st.parallel_start_ticks.store(qpc_now(), std::memory_order_relaxed);
    // Sequentially consistent (a release at least): publishes the bound and seeded block to
    // workers; see graph_worker_main for why it must be sequentially consistent.
    st.active.store(1, std::memory_order_seq_cst);
    parallel_blocks.fetch_add(1, std::memory_order_relaxed);

    IdleTrace idle;
    if (!fault.run_designated(pool))
        wake_graph_workers(pool, seeded);
    run_callback_loop(pool, set0, idle);
    ActiveBlockTimes times;
    times.loop_end = trace ? qpc_now() : 0;
    // The final mix, shared with the workers still inside or spinning. Nothing aborts a block
    // once every terminal finished (failures come from steps, before the last terminal), so
    // a block that reaches the mix completes it.
    if (!st.aborted()) {
        times.mix_start = timed ? qpc_now() : 0;
        mix_final_slices(st);
        while (!st.mix_complete() && !st.aborted())
            _mm_pause();
    }

    st.active.store(0, std::memory_order_seq_cst);
    while (m.workers_in_graph.load(std::memory_order_seq_cst) != 0 || fault.wake_pending(st))
        _mm_pause();
    fault.withdraw(st);
    times.idle_total = idle.total;
    return times;
}

// Folds every participant's block statistics into the shared metrics and the graph's sleep
// counters.
void fold_participant_stats(const ParallelState& st, SharedMetrics& m, AudioGraph& graph,
                            GraphBlockContext& ctx) noexcept {
    ParticipantSleepCounters sleep;
    std::uint64_t worker_nodes = 0, pops = 0, steals = 0, resets = 0, affinity = 0;
    for (std::int32_t p = 0; p < st.participants(); ++p) {
        const ParticipantStats& stats = st.stats[p];
        if (p > 0)
            worker_nodes += stats.nodes_run;
        pops += stats.local_pops;
        steals += stats.steals;
        resets += stats.fp_resets;
        affinity += stats.callback_affinity_nodes;
        bump(m.participant_work_ticks[p], stats.work_ticks);
        bump(m.participant_nodes[p], stats.nodes_run);
        sleep.nodes_slept += stats.sleep.nodes_slept;
        sleep.clears_skipped += stats.sleep.clears_skipped;
        sleep.edge_sums_skipped += stats.sleep.edge_sums_skipped;
        sleep.silent_outputs += stats.sleep.silent_outputs;
    }
    add_counter(m.nodes_run_caller, st.stats[0].nodes_run);
    add_counter(m.nodes_run_workers, worker_nodes);
    add_counter(m.local_pops, pops);
    add_counter(m.steals, steals);
    add_counter(m.node_fp_resets, resets);
    add_counter(m.callback_affinity_nodes_run, affinity);
    graph.merge_sleep_counters(ctx, sleep);
}

void unbind(ParallelState& st) noexcept {
    st.chain = nullptr;
    st.context = nullptr;
    st.node_count = 0;
    // Release: a stopping pool that sees null may release the state (see stop_pool).
    st.graph.store(nullptr, std::memory_order_release);
}

} // namespace

void run_worker_participant(PoolRun& pool, std::int32_t p) noexcept {
    ParallelState& st = *pool.state;
    ThreadBuffers& set = st.sets[p];
    ParticipantStats& stats = st.stats[p];
    if (st.trace() && !stats.entered) {
        stats.entered = true;
        stats.entry_delay =
            ticks_since(st.parallel_start_ticks.load(std::memory_order_relaxed), qpc_now());
        raise_counter(pool.metrics->max_worker_entry_ticks, stats.entry_delay);
    }
    while (st.is_active() && !st.aborted()) {
        if (ExecutorFaultInjection::designated_pending(st)) {
            std::int32_t designated = -1;
            if (ExecutorFaultInjection::claim_designated(st, designated)) {
                bool ok = false;
                run_plan_node(pool, p, set, designated, &ok);
                if (ok)
                    ExecutorFaultInjection::designated_ran(st);
            }
            return;
        }
        // Once the mix is open every node has run: no queue needs a look.
        if (st.mix_slices_left()) {
            mix_final_slices(st);
            return;
        }
        std::int32_t slot = -1;
        const Claim claim = st.claim(p, slot);
        if (claim == Claim::None) {
            mix_final_slices(st);
            return;
        }
        count_claim(stats, claim);
        run_plan_node(pool, p, set, slot);
    }
}

void GraphExecutor::count_inline_after_fallback(Impl& s, std::uint64_t block) noexcept {
    const std::uint64_t word = s.fallback_word.load(std::memory_order_relaxed);
    if (word != 0 && block >= FallbackWord::block(word))
        s.post_fallback_blocks_inline.fetch_add(1, std::memory_order_relaxed);
}

void GraphExecutor::run_serial(Impl& s, AudioGraph& graph, AudioBlock& output, std::uint64_t frames,
                               std::int32_t channels, std::uint64_t block) noexcept {
    blocks_run_inline.fetch_add(1, std::memory_order_relaxed);
    ThreadBuffers& set = s.sets[0];
    GraphBlockContext ctx;
    if (graph.begin_block(output, frames, channels, set, StepTimestamps::Chained, ctx) &&
        ctx.active) {
        bool ok = true;
        for (std::uint32_t step = 0; step < ctx.steps && ok; ++step)
            ok = graph.process_node(ctx, step, set, StepFloatMode::FlushToZero, nullptr, nullptr);
        if (ok)
            graph.finish_block(ctx);
        else
            graph.abort_block(ctx);
    }
    count_inline_after_fallback(s, block);
}

void GraphExecutor::process_block(AudioGraph& graph, AudioBlock& output, std::uint64_t frames,
                                  std::int32_t channels) noexcept {
    if (!impl_ || impl_->sets.empty())
        return;
    Impl& s = *impl_;
    // Relaxed: only the block thread counts blocks.
    const std::uint64_t block = s.block_counter.fetch_add(1, std::memory_order_relaxed) + 1;

    if (s.fallback_word.load(std::memory_order_relaxed) != 0 || !s.parallel_requested()) {
        blocks_run_inline.fetch_add(1, std::memory_order_relaxed);
        graph.process_block(output, frames, channels, s.sets[0]);
        count_inline_after_fallback(s, block);
        return;
    }
    MetricCounter* serial = serial_reason(*this, s, graph, block);
    if (serial == nullptr && run_parallel(s, graph, output, frames, channels, block))
        return;
    add_counter(serial != nullptr ? *serial : s.metrics->parallel_fallbacks);
    run_serial(s, graph, output, frames, channels, block);
}

bool GraphExecutor::run_parallel(Impl& s, AudioGraph& graph, AudioBlock& output,
                                 std::uint64_t frames, std::int32_t channels,
                                 std::uint64_t block) noexcept {
    SharedMetrics& m = *s.metrics;
    ParallelState& st = *s.parallel;
    const GraphChain& chain = graph.chain();
    const bool trace = st.trace();
    const std::uint64_t block_start = trace ? qpc_now() : 0;
    GraphBlockContext ctx;
    if (!graph.begin_block(output, frames, channels, s.sets[0], StepTimestamps::PerStep, ctx)) {
        blocks_run_inline.fetch_add(1, std::memory_order_relaxed);
        count_inline_after_fallback(s, block);
        return true;
    }
    if (ctx.steps != chain.nodes().size()) {
        latch_serial_fallback(code(SerialFallbackReason::StepCountMismatch), false, block);
        graph.abort_block(ctx);
        return false;
    }

    bind_block(st, graph, chain, ctx);
    ExecutorFaultInjection fault(s.armed_fault, chain);
    std::int32_t visited = 0;
    const std::int32_t seeded = seed_ready_slots(st, m, chain, fault.designated(), visited);
    if (visited == 0 && !st.aborted())
        st.fail(code(SerialFallbackReason::NothingSeeded));
    if (!may_activate(s, st, fault, block)) {
        unbind(st);
        graph.abort_block(ctx);
        return false;
    }

    const ActiveBlockTimes times = run_active_block(*s.pool, st, fault, s.sets[0], seeded, trace,
                                                    ctx.timing != nullptr, blocks_run_parallel);
    const bool aborted = st.aborted();
    if (aborted)
        latch_serial_fallback(first_error_reason(st), true, block);
    fold_participant_stats(st, m, graph, ctx);
    if (aborted)
        graph.abort_block(ctx);
    else
        graph.finish_mixed_block(ctx, times.mix_start);
    if (trace)
        record_traced_block(m, st, block_start, times.loop_end, times.idle_total);

    unbind(st);
    const std::uint64_t word = s.fallback_word.load(std::memory_order_relaxed);
    if (word != 0 && block > FallbackWord::block(word))
        s.post_fallback_blocks_parallel.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool GraphExecutor::may_activate(Impl& s, const ParallelState& st, ExecutorFaultInjection& fault,
                                 std::uint64_t block) noexcept {
    if (st.aborted()) {
        latch_serial_fallback(first_error_reason(st), false, block);
        return false;
    }
    if (s.fallback_word.load(std::memory_order_relaxed) != 0)
        return false;
    if (const std::uint32_t reason = fault.take_before_start(); reason != 0) {
        latch_serial_fallback(reason, false, block);
        return false;
    }
    return true;
}

} // namespace sorvel
