// Delay compensation of AudioGraph: the live solve and apply, and the staged tables with
// their swap at a block boundary.
#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "engine/platform/thread.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace sorvel {

namespace {

// Clamps instead of wrapping: 2147483647 + 10 comes back as 2147483647, so adding up a long chain
// of latencies never turns a total negative through overflow.
std::int32_t saturate_i32(std::int64_t value) noexcept {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Grows the list to at least count lines of edge capacity (new ones silent). Allocates.
void ensure_lines(std::vector<EdgeDelayLine>& lines, std::size_t count) {
    // Lines are only added, never removed, so a later solve that needs fewer of them finds their
    // storage already allocated.
    while (lines.size() < count) {
        lines.emplace_back();
        lines.back().resize(EdgeDelayLine::kEdgeCapacityFrames);
    }
}

// Sets the line's delay (limited to its capacity) and restarts it from silence.
void arm_line(EdgeDelayLine& line, std::int32_t delay) noexcept {
    line.set_delay(static_cast<std::uint64_t>(delay));
    line.clear();
}

} // namespace

// Fills pdc_local_ by position in nodes_, the index solve_latencies also uses for pdc_total_, so
// it has to run first. An override replaces the node's latency in this table only; the node's
// atomic is not written.
void AudioGraph::load_local_latencies(
    const std::unordered_map<std::int32_t, std::int32_t>* overrides) {
    pdc_local_.resize(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const AudioNode& node = *nodes_[i];
        pdc_local_[i] = node.local_latency.load(std::memory_order_relaxed);
        if (overrides) {
            if (const auto it = overrides->find(node.id); it != overrides->end())
                pdc_local_[i] = it->second;
        }
    }
}

// Finds the longest latency path in one pass, which works because the sorted order puts sources
// before their destinations. Sources with totals 100 and 30 feeding input 0 of a node with latency
// 20 give arrival 100, total 120 and edge delays 0 and 70.
bool AudioGraph::solve_latencies() {
    pdc_position_of_id_.clear();
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        pdc_position_of_id_.try_emplace(nodes_[i]->id, static_cast<std::int32_t>(i));
    const std::vector<PlanEdge>& edges = plan_.edges();
    // Both tables are sized and zeroed before the cycle check, so callers can index them and read
    // zeros even after a false return.
    pdc_total_.assign(nodes_.size(), 0);
    pdc_edge_delay_.assign(edges.size(), 0);
    if (last_sort_had_cycle())
        return false;

    // Sources outside the order (or ids that name no node) count 0.
    const auto total_of = [this](std::int32_t id) -> std::int64_t {
        const auto it = pdc_position_of_id_.find(id);
        return it == pdc_position_of_id_.end() ? 0 : pdc_total_[it->second];
    };
    for (AudioNode* node : sorted_nodes_) {
        const PlanInputRange* range = plan_.entry_for_node(node->id);
        const std::int32_t first = range ? range->first_edge : 0;
        const std::int32_t last = range ? first + range->edge_count : 0;
        // Sidechains are delayed to line up but do not hold the node back.
        std::int64_t arrival = 0;
        // The arrival must be final before any edge delay is computed, hence two loops over the
        // same edges.
        for (std::int32_t e = first; e < last; ++e) {
            if (edges[e].dest_input == 0)
                arrival = std::max(arrival, total_of(edges[e].source_id));
        }
        const std::int32_t position = pdc_position_of_id_.at(node->id);
        pdc_total_[position] = saturate_i32(arrival + pdc_local_[position]);
        // A sidechain may come later than the main inputs: arrival 100 against a source total of
        // 150 gives -50, which becomes 0, so that edge is not delayed and stays late.
        for (std::int32_t e = first; e < last; ++e)
            pdc_edge_delay_[e] =
                saturate_i32(std::max<std::int64_t>(0, arrival - total_of(edges[e].source_id)));
    }
    return true;
}

// Maps each plan edge back to its place in connections_. An edge that no connection claims keeps
// -1, as does every edge while the plan is not built, and callers must test for that before
// indexing.
void AudioGraph::index_connections() {
    const std::vector<PlanEdge>& edges = plan_.edges();
    pdc_connection_of_edge_.assign(edges.size(), -1);
    for (std::size_t c = 0; c < connections_.size(); ++c) {
        if (const PlanEdge* edge =
                plan_.find_edge(connections_[c].source_id, connections_[c].dest_id))
            pdc_connection_of_edge_[edge - edges.data()] = static_cast<std::int32_t>(c);
    }
}

// Writes results to nodes and connections only; the running edges and delay lines change when
// apply_edge_compensation is called. After a cycle it still stores the zeroed totals and delays,
// then returns false.
bool AudioGraph::solve_pdc() {
    SORVEL_ASSERT_NOT_REALTIME();
    prepare(max_block_floats_, PlanRebuildSite::ControlThread);
    load_local_latencies(nullptr);
    const bool solved = solve_latencies();
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        nodes_[i]->accumulated_latency.store(pdc_total_[i], std::memory_order_relaxed);
    index_connections();
    // Reset first, so a connection that no edge maps to ends at 0 instead of keeping the delay of
    // an earlier solve.
    for (Connection& c : connections_)
        c.comp_delay = 0;
    for (std::size_t e = 0; e < pdc_connection_of_edge_.size(); ++e) {
        if (pdc_connection_of_edge_[e] >= 0)
            connections_[pdc_connection_of_edge_[e]].comp_delay = pdc_edge_delay_[e];
    }
    return solved;
}

// Turns the connections' comp_delay into line assignments, numbered densely in edge order: delays
// 0, 70, 0, 30 give lines -1, 0, -1, 1. Each line used restarts from silence, even where the delay
// did not change, unlike in the staged path.
void AudioGraph::apply_edge_compensation() {
    SORVEL_ASSERT_NOT_REALTIME();
    prepare(max_block_floats_, PlanRebuildSite::ControlThread);
    index_connections();
    std::vector<PlanEdge>& edges = plan_.edges();
    std::size_t used = 0;
    for (std::size_t e = 0; e < edges.size(); ++e) {
        PlanEdge& edge = edges[e];
        const std::int32_t c = pdc_connection_of_edge_[e];
        const std::int32_t delay = c >= 0 ? connections_[c].comp_delay : 0;
        if (delay <= 0) {
            edge.comp_delay = 0;
            edge.delay_line = -1;
            continue;
        }
        ensure_lines(edge_delays_, used + 1);
        arm_line(edge_delays_[used], delay);
        edge.comp_delay = delay;
        edge.delay_line = static_cast<std::int32_t>(used++);
    }
}

// Solves into staged_ and leaves nodes, connections and running edges as they are. It does not
// call prepare, so it refuses while the order or plan is out of date. After a cycle it still
// returns true.
bool AudioGraph::solve_pdc_with_overrides(const std::vector<LatencyOverride>& overrides) {
    SORVEL_ASSERT_NOT_REALTIME();
    if (is_dirty() || rebuild_pending())
        return false;
    // Cleared before the tables change and set again only at the end, so an allocation that throws
    // halfway leaves nothing for apply_staged_compensation to pick up.
    staged_.ready.store(false, std::memory_order_relaxed);
    staged_.nodes.clear();
    staged_.edges.clear();
    staged_.generation.store(generation(), std::memory_order_relaxed);
    staged_.plan_generation.store(plan_.generation(), std::memory_order_relaxed);

    pdc_override_of_id_.clear();
    // Assignment through operator[] lets the last override of a repeated id win.
    for (const LatencyOverride& o : overrides)
        pdc_override_of_id_[o.node_id] = o.latency;
    load_local_latencies(&pdc_override_of_id_);
    solve_latencies(); // a cycle stages zero delays
    staged_.nodes.reserve(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        staged_.nodes.push_back({nodes_[i], pdc_local_[i], pdc_total_[i]});

    index_connections();
    std::vector<PlanEdge>& edges = plan_.edges();
    staged_.edges.reserve(edges.size());
    std::int32_t lines = 0;
    for (std::size_t e = 0; e < edges.size(); ++e) {
        const std::int32_t c = pdc_connection_of_edge_[e];
        if (c < 0)
            continue;
        const std::int32_t delay = pdc_edge_delay_[e];
        // Keeps raw pointers plus the line and delay in use now, so the swap can recognise an edge
        // whose delay stays the same.
        staged_.edges.push_back({&edges[e], &connections_[c], delay, delay > 0 ? lines++ : -1,
                                 edges[e].delay_line, edges[e].comp_delay});
    }
    // All storage for the new lines is made here, because the apply step is noexcept and must not
    // allocate.
    ensure_lines(staged_.lines, static_cast<std::size_t>(lines));
    for (const StagedEdgeDelay& record : staged_.edges) {
        if (record.new_line >= 0)
            arm_line(staged_.lines[record.new_line], record.delay);
    }
    staged_.ready.store(true, std::memory_order_relaxed);
    return true;
}

bool AudioGraph::apply_staged_compensation() noexcept {
    // The records point into the connection list and the plan: any edit or plan rebuild
    // since staging may have moved or freed what they point at.
    const bool current =
        staged_.ready.load(std::memory_order_relaxed) && !is_dirty() && !rebuild_pending() &&
        staged_.generation.load(std::memory_order_relaxed) == generation() &&
        staged_.plan_generation.load(std::memory_order_relaxed) == plan_.generation();
    // Dropped on refusal as well: a staged set is used at most once, and a stale one cannot be
    // tried again.
    staged_.ready.store(false, std::memory_order_relaxed);
    if (!current)
        return false;

    // An edge whose delay stays takes its running line along into the new list. Swapping
    // lines and lists exchanges storage only: nothing is allocated or freed.
    std::vector<EdgeDelayLine>& staged = staged_.lines;
    for (const StagedEdgeDelay& r : staged_.edges) {
        if (r.delay > 0 && r.delay == r.old_delay && r.new_line >= 0 &&
            static_cast<std::size_t>(r.new_line) < staged.size() && r.old_line >= 0 &&
            static_cast<std::size_t>(r.old_line) < edge_delays_.size())
            std::swap(staged[r.new_line], edge_delays_[r.old_line]);
    }
    // The previous lines end up in staged_.lines, where the next staging re-arms them.
    edge_delays_.swap(staged);
    for (const StagedNodeLatency& n : staged_.nodes) {
        // The override becomes the node's own latency, so a later solve_pdc starts from it.
        n.node->local_latency.store(n.local_latency, std::memory_order_relaxed);
        n.node->accumulated_latency.store(n.accumulated_latency, std::memory_order_relaxed);
    }
    for (const StagedEdgeDelay& r : staged_.edges) {
        r.connection->comp_delay = r.delay;
        r.edge->comp_delay = r.delay;
        r.edge->delay_line = r.new_line;
        // The run was counted under the old delay and line, so it starts again with the new ones.
        r.edge->silent_run = 0;
    }
    return true;
}

} // namespace sorvel
