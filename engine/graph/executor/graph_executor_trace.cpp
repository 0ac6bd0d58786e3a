// The scheduling trace's worst-block record.
#include "engine/graph/executor/graph_executor_impl.h"
#include "engine/graph/graph_chain.h"
#include "engine/platform/clock.h"

#include <algorithm>
#include <array>

namespace sorvel {

// Replaces the stored breakdown only when this block beats the longest one so far. It needs a
// state built with the trace, since run_ticks is allocated only then, a chain that is still bound,
// and workers that have left the block, since their statistics are plain fields.
void record_traced_block(SharedMetrics& m, const ParallelState& st, std::uint64_t block_start,
                         std::uint64_t loop_end, std::uint64_t idle_total) noexcept {
    // Sampled once, so the block time and the finish time end at the same instant and leave out
    // the work done below.
    const std::uint64_t now = qpc_now();
    const std::uint64_t block_time = ticks_since(block_start, now);
    const std::int32_t participants = st.participants();
    // The span includes gaps between nodes: a first start of 1000 and a last end of 1600 give 600.
    // A participant that ran nothing gets 0.
    const auto span_of = [](const ParticipantStats& p) {
        return p.first_start != 0 && p.last_end >= p.first_start ? p.last_end - p.first_start : 0;
    };
    std::uint64_t worker_work = 0, worker_span = 0, worker_entry = 0;
    // Participant 0 is the block thread, which is recorded separately.
    for (std::int32_t p = 1; p < participants; ++p) {
        worker_work = std::max(worker_work, st.stats[p].traced_work);
        worker_span = std::max(worker_span, span_of(st.stats[p]));
        worker_entry = std::max(worker_entry, st.stats[p].entry_delay);
    }
    std::uint64_t seen = m.max_parallel_block_ticks.load(std::memory_order_relaxed);
    bool installed = false;
    // A failed exchange reloads seen, so the loop retries only while this block is still longer.
    // An equal time leaves the earlier record in place.
    while (block_time > seen) {
        if (m.max_parallel_block_ticks.compare_exchange_weak(seen, block_time,
                                                             std::memory_order_relaxed)) {
            installed = true;
            break;
        }
    }
    if (!installed)
        return;

    WorstBlockRecord& w = m.worst;
    const auto put = [](MetricCounter& field, std::uint64_t value) {
        field.store(value, std::memory_order_relaxed);
    };
    put(w.setup, ticks_since(block_start, st.parallel_start_ticks.load(std::memory_order_relaxed)));
    put(w.callback_work, st.stats[0].traced_work);
    put(w.callback_idle, idle_total);
    put(w.worker_work, worker_work);
    put(w.worker_span, worker_span);
    put(w.worker_entry, worker_entry);
    put(w.finish, ticks_since(loop_end, now));
    // Runs over the full array, so entries beyond the current participants are overwritten with 0
    // and keep nothing from an earlier record.
    for (std::int32_t p = 0; p < kMaxGraphParticipants; ++p) {
        const bool present = p < participants;
        const ParticipantStats& stats = st.stats[p];
        put(w.participant_work[p], present ? stats.traced_work : 0);
        put(w.participant_span[p], present ? span_of(stats) : 0);
        // The block thread's entry is derived from its first node start; workers bring a measured
        // delay.
        const std::uint64_t entry =
            p == 0 ? (stats.first_start != 0
                          ? ticks_since(st.parallel_start_ticks.load(std::memory_order_relaxed),
                                        stats.first_start)
                          : 0)
                   : stats.entry_delay;
        put(w.participant_entry[p], present ? entry : 0);
        put(w.participant_nodes[p], present ? stats.nodes_run : 0);
    }
    w.participant_count.store(participants, std::memory_order_relaxed);

    std::array<std::uint64_t, kWorstBlockTopNodes> ticks{};
    std::array<std::uint32_t, kWorstBlockTopNodes> slots{};
    for (std::uint32_t slot = 0; slot < st.node_count; ++slot) {
        const std::uint64_t t = st.run_ticks[slot].load(std::memory_order_relaxed);
        for (int j = 0; j < kWorstBlockTopNodes; ++j) {
            // Ties keep the lower slot first, and a slot with 0 ticks never enters the list.
            if (t <= ticks[j])
                continue;
            // Shifts from the end so nothing is overwritten before it is copied: 60 arriving at
            // 90, 50, 20 gives 90, 60, 50, 20.
            for (int k = kWorstBlockTopNodes - 1; k > j; --k) {
                ticks[k] = ticks[k - 1];
                slots[k] = slots[k - 1];
            }
            ticks[j] = t;
            slots[j] = slot;
            break;
        }
    }
    const auto& nodes = st.chain->nodes();
    w.top_node_count.store(static_cast<std::int32_t>(std::min<std::uint32_t>(st.node_count, 8)),
                           std::memory_order_relaxed);
    for (int j = 0; j < kWorstBlockTopNodes; ++j) {
        w.top_node_slots[j].store(static_cast<std::int32_t>(slots[j]), std::memory_order_relaxed);
        w.top_node_ids[j].store(slots[j] < nodes.size() ? nodes[slots[j]].node_id : 0,
                                std::memory_order_relaxed);
        put(w.top_node_ticks[j], ticks[j]);
    }
}

} // namespace sorvel
