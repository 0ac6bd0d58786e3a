// One block: the choice between the serial and the parallel path, seeding the ready nodes,
// claiming and running nodes on every participant, releasing successors, the injected test
// fault, the serial fallback and the scheduling trace. Nothing here allocates, locks, throws
// or prints; the only system call is the semaphore release that wakes workers.
#include "engine/graph/audio_graph.h"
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

// The last ready slot that a worker may run, or -1.
std::int32_t designated_slot_for(const GraphChain& chain) noexcept {
    const auto& ready = chain.ready();
    for (std::size_t i = ready.size(); i-- > 0;) {
        if (!chain.nodes()[ready[i]].callback_thread_only)
            return static_cast<std::int32_t>(ready[i]);
    }
    return -1;
}

// Lets a worker run the designated slot, then strikes the armed in-flight fault.
void run_designated(GraphExecutor::Impl& s, PoolRun& pool, std::uint32_t armed) noexcept {
    ParallelState& st = *pool.state;
    SharedMetrics& m = *pool.metrics;
    wake_graph_workers(pool, 1);
    // Acquire: pairs with the winner's release store of done.
    while (st.designated_done.load(std::memory_order_acquire) == 0 && !st.aborted()) {
        if (st.designated_claimed.load(std::memory_order_relaxed) == 0 &&
            m.workers_in_graph.load(std::memory_order_seq_cst) == 0 &&
            st.pending_wakes.load(std::memory_order_relaxed) == 0)
            wake_graph_workers(pool, 1);
        _mm_pause();
    }
    if (st.aborted())
        return;
    std::uint32_t expected = armed;
    // Relaxed: the armed word is self-contained.
    if (s.armed_fault.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
        st.fail(static_cast<std::int32_t>(armed & ~kArmedInFlight));
        add_counter(m.parallel_failures);
    }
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
        stats.entry_delay = ticks_since(st.parallel_start_ticks, qpc_now());
        raise_counter(pool.metrics->max_worker_entry_ticks, stats.entry_delay);
    }
    while (st.is_active() && !st.aborted()) {
        // Acquire: pairs with the block thread's stores before activation (also ordered by
        // the active flag itself).
        if (st.designated_pending.load(std::memory_order_acquire) != 0) {
            std::uint8_t expected = 0;
            if (st.designated_claimed.compare_exchange_strong(expected, 1,
                                                              std::memory_order_acq_rel)) {
                bool ok = false;
                run_plan_node(pool, p, set, st.designated_slot.load(std::memory_order_relaxed),
                              &ok);
                if (ok)
                    // Release: pairs with the block thread's acquire load in run_designated.
                    st.designated_done.store(1, std::memory_order_release);
            }
            return;
        }
        std::int32_t slot = -1;
        const Claim claim = st.claim(p, slot);
        if (claim == Claim::None)
            return;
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
    ThreadBuffers& set0 = s.sets[0];

    if (s.fallback_word.load(std::memory_order_relaxed) != 0 || !s.parallel_requested()) {
        blocks_run_inline.fetch_add(1, std::memory_order_relaxed);
        graph.process_block(output, frames, channels, set0);
        count_inline_after_fallback(s, block);
        return;
    }

    const double cost = graph.estimated_block_cost_us();
    SharedMetrics& m = *s.metrics;
    PoolRun* pool = s.pool.get();
    ParallelState* st = s.parallel.get();
    const GraphChain& chain = graph.chain();
    const std::size_t n = chain.nodes().size();
    const auto serial = [&](MetricCounter* counter) {
        if (counter)
            add_counter(*counter);
        run_serial(s, graph, output, frames, channels, block);
    };
    if (!pool || !st || s.running_workers.load(std::memory_order_relaxed) == 0 || !chain.valid() ||
        n < 2 || n > kSchedulerCapacity)
        return serial(&m.parallel_fallbacks);
    if (cost <= 0.0)
        return serial(&m.blocks_serial_unprofiled);
    if (cost < kSerialThresholdUs)
        return serial(&m.blocks_serial_threshold);
    if (chain.ready().empty()) {
        latch_serial_fallback(code(SerialFallbackReason::NothingSeeded), false, block);
        return serial(&m.parallel_fallbacks);
    }
    if (chain.terminals().empty())
        return serial(&m.parallel_fallbacks);

    const bool trace = st->trace();
    const std::uint64_t block_start = trace ? qpc_now() : 0;
    GraphBlockContext ctx;
    if (!graph.begin_block(output, frames, channels, set0, StepTimestamps::PerStep, ctx)) {
        blocks_run_inline.fetch_add(1, std::memory_order_relaxed);
        count_inline_after_fallback(s, block);
        return;
    }
    if (ctx.steps != n) {
        latch_serial_fallback(code(SerialFallbackReason::StepCountMismatch), false, block);
        graph.abort_block(ctx);
        return serial(&m.parallel_fallbacks);
    }

    // Bind and seed the block; all of it is published by the store of the active flag.
    const auto count = static_cast<std::uint32_t>(n);
    st->reset_for_block(count, static_cast<std::int32_t>(chain.terminals().size()));
    const auto& nodes = chain.nodes();
    for (std::uint32_t slot = 0; slot < count; ++slot)
        st->pending[slot].store(nodes[slot].init_refcount, std::memory_order_relaxed);
    st->chain = &chain;
    st->context = &ctx;
    st->graph.store(&graph, std::memory_order_relaxed);

    const std::uint32_t armed = s.armed_fault.load(std::memory_order_relaxed);
    const std::int32_t designated =
        armed != 0 && (armed & kArmedInFlight) != 0 ? designated_slot_for(chain) : -1;
    std::int32_t visited = 0;
    const std::int32_t seeded = seed_ready_slots(*st, m, chain, designated, visited);
    if (visited == 0 && !st->aborted())
        st->fail(code(SerialFallbackReason::NothingSeeded));

    const auto abandon = [&] {
        unbind(*st);
        graph.abort_block(ctx);
        serial(&m.parallel_fallbacks);
    };
    if (st->aborted()) {
        const std::int32_t first = st->first_error.load(std::memory_order_relaxed);
        latch_serial_fallback(
            first >= 1 && first <= 12 ? first : code(SerialFallbackReason::BadSlot), false, block);
        return abandon();
    }
    if (s.fallback_word.load(std::memory_order_relaxed) != 0)
        return abandon();
    if (armed != 0 && (armed & kArmedInFlight) == 0) {
        std::uint32_t expected = armed;
        if (s.armed_fault.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
            latch_serial_fallback(armed, false, block);
            return abandon();
        }
    }

    if (designated >= 0) {
        st->designated_pending.store(1, std::memory_order_relaxed);
        st->designated_claimed.store(0, std::memory_order_relaxed);
        st->designated_done.store(0, std::memory_order_relaxed);
        st->designated_slot.store(designated, std::memory_order_relaxed);
    }
    if (trace)
        st->parallel_start_ticks = qpc_now();
    // Sequentially consistent (a release at least): publishes the bound and seeded block to
    // workers; see graph_worker_main for why it must be sequentially consistent.
    st->active.store(1, std::memory_order_seq_cst);
    blocks_run_parallel.fetch_add(1, std::memory_order_relaxed);

    IdleTrace idle;
    if (designated >= 0)
        run_designated(s, *pool, armed);
    else
        wake_graph_workers(*pool, seeded);
    run_callback_loop(*pool, set0, idle);
    const std::uint64_t loop_end = trace ? qpc_now() : 0;

    st->active.store(0, std::memory_order_seq_cst);
    // The block's buffers, the context on this stack and the bound pointers stay valid until
    // every worker has left.
    while (m.workers_in_graph.load(std::memory_order_seq_cst) != 0 ||
           (designated >= 0 && st->pending_wakes.load(std::memory_order_relaxed) != 0))
        _mm_pause();
    if (designated >= 0) {
        st->designated_pending.store(0, std::memory_order_relaxed);
        st->designated_claimed.store(0, std::memory_order_relaxed);
        st->designated_done.store(0, std::memory_order_relaxed);
        st->designated_slot.store(-1, std::memory_order_relaxed);
    }

    const bool aborted = st->aborted();
    if (aborted) {
        const std::int32_t first = st->first_error.load(std::memory_order_relaxed);
        latch_serial_fallback(
            first >= 1 && first <= 12 ? first : code(SerialFallbackReason::BadSlot), true, block);
    }

    ParticipantSleepCounters sleep;
    std::uint64_t worker_nodes = 0, pops = 0, steals = 0, resets = 0, affinity = 0;
    for (std::int32_t p = 0; p < st->participants(); ++p) {
        const ParticipantStats& stats = st->stats[p];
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
    add_counter(m.nodes_run_caller, st->stats[0].nodes_run);
    add_counter(m.nodes_run_workers, worker_nodes);
    add_counter(m.local_pops, pops);
    add_counter(m.steals, steals);
    add_counter(m.node_fp_resets, resets);
    add_counter(m.callback_affinity_nodes_run, affinity);
    graph.merge_sleep_counters(ctx, sleep);

    if (aborted)
        graph.abort_block(ctx);
    else
        graph.finish_block(ctx);
    if (trace)
        record_traced_block(m, *st, block_start, loop_end, idle.total);

    unbind(*st);
    const std::uint64_t word = s.fallback_word.load(std::memory_order_relaxed);
    if (word != 0 && block > FallbackWord::block(word))
        s.post_fallback_blocks_parallel.fetch_add(1, std::memory_order_relaxed);
}

} // namespace sorvel
