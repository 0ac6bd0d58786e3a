/*
 * Turns a sorted node list and its connections into flat dependency lists with a priority for each
 * slot. One pass over the connections counts successors and predecessors, a running sum gives each
 * slot its range, and a second pass fills the ranges. A backward walk then derives the longest
 * remaining time per slot, which orders the ready list and each slot's successors. The chain is
 * marked invalid before anything is touched and becomes valid at the end only if no topology error
 * was counted. GraphChain::report copies the result.
 */
#include "engine/graph/graph_chain.h"

#include "engine/graph/audio_node.h"
#include "engine/platform/clock.h"

#include <algorithm>

namespace sorvel {

std::optional<ChainEdge> GraphChain::resolve_edge(const Connection& connection,
                                                  const SlotMap& slot_of_id) noexcept {
    const auto source = slot_of_id.find(connection.source_id);
    const auto dest = slot_of_id.find(connection.dest_id);
    if (source == slot_of_id.end() || dest == slot_of_id.end())
        return std::nullopt;
    return ChainEdge{source->second, dest->second};
}

void build_chain_graph(GraphChain& chain, const std::vector<AudioNode*>& sorted,
                       const Connection* connections, std::size_t connection_count,
                       bool source_had_cycle) {
    chain.valid_.store(false, std::memory_order_relaxed);
    chain.generation_.fetch_add(1, std::memory_order_relaxed);
    chain.source_graph_had_cycle_.store(source_had_cycle, std::memory_order_relaxed);
    chain.nodes_.clear();
    chain.downstream_.clear();
    chain.terminals_.clear();
    chain.ready_.clear();
    chain.priority_downstream_.clear();
    chain.slot_of_id_.clear();
    std::uint64_t excluded = 0;
    std::uint64_t errors = 0;
    const double us_per_tick = qpc_microseconds_per_tick();

    std::vector<GraphChainNode>& nodes = chain.nodes_;
    nodes.resize(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        GraphChainNode& record = nodes[i];
        record.slot = static_cast<std::int32_t>(i);
        const AudioNode* node = sorted[i];
        // A null entry keeps its slot with default values, so slot numbers still match positions
        // in the sorted order.
        if (!node) {
            ++errors;
            continue;
        }
        record.node_id = node->id;
        record.callback_thread_only = node->requires_callback_thread();
        record.profile_blocks = node->timing.count();
        // The mean time in microseconds. For example, 30000 ticks of 0.1 us over 100 blocks give
        // 30 us. Without samples the weight stays 0 and the division is avoided.
        if (record.profile_blocks > 0)
            record.weight_us = static_cast<double>(node->timing.total()) * us_per_tick /
                               static_cast<double>(record.profile_blocks);
        // The first slot with an id keeps it, so connections naming a duplicate id resolve to the
        // earlier node.
        if (!chain.slot_of_id_.try_emplace(node->id, record.slot).second)
            ++errors;
    }

    // Forward edges become dependencies; edges against the order cannot be honoured.
    const auto forward = [&](const Connection& c) -> std::optional<ChainEdge> {
        const std::optional<ChainEdge> edge = GraphChain::resolve_edge(c, chain.slot_of_id_);
        if (edge && edge->source_slot < edge->dest_slot)
            return edge;
        return std::nullopt;
    };
    for (std::size_t c = 0; c < connection_count; ++c) {
        const std::optional<ChainEdge> edge =
            GraphChain::resolve_edge(connections[c], chain.slot_of_id_);
        if (!edge) {
            ++excluded;
        } else if (edge->source_slot < edge->dest_slot) {
            // Two connections between the same slots count twice on both sides. The successor is
            // then also listed twice, so its releases still match its reference count.
            ++nodes[edge->source_slot].downstream_count;
            ++nodes[edge->dest_slot].init_refcount;
        } else {
            // A connection from a slot to itself lands here too, because its source is not before
            // its destination.
            ++excluded;
            ++errors;
        }
    }

    // Running sum of the successor counts: counts of 2, 0 and 1 give starts of 0, 2 and 2 and a
    // total of 3. Each cursor begins at its slot's start and moves as entries are written.
    std::int32_t first = 0;
    chain.fill_cursors_.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].first_downstream = first;
        chain.fill_cursors_[i] = static_cast<std::uint32_t>(first);
        first += nodes[i].downstream_count;
    }
    chain.downstream_.resize(static_cast<std::size_t>(first));
    for (std::size_t c = 0; c < connection_count; ++c) {
        // Has to accept exactly the connections counted above, or a slot would write past its
        // range into the next one.
        if (const std::optional<ChainEdge> edge = forward(connections[c]))
            chain.downstream_[chain.fill_cursors_[edge->source_slot]++] =
                static_cast<std::uint32_t>(edge->dest_slot);
    }

    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].terminal = nodes[i].downstream_count == 0;
        if (nodes[i].terminal)
            chain.terminals_.push_back(static_cast<std::uint32_t>(i));
    }
    // Successors always lie at later slots, so one backward pass sees them finished.
    for (std::size_t i = nodes.size(); i-- > 0;) {
        GraphChainNode& record = nodes[i];
        double longest = 0.0;
        for (std::int32_t d = 0; d < record.downstream_count; ++d)
            longest = std::max(
                longest, nodes[chain.downstream_[record.first_downstream + d]].bottom_level_us);
        // With weights 10, 20 and 5, and slot 0 feeding slots 1 and 2, the levels are 20 and 5 for
        // the successors and 10 + 20 = 30 for slot 0.
        record.bottom_level_us = record.weight_us + longest;
    }

    // Least urgent first: the executor takes from the end of these lists.
    const auto less_urgent = [&nodes](std::uint32_t a, std::uint32_t b) {
        if (nodes[a].bottom_level_us != nodes[b].bottom_level_us)
            return nodes[a].bottom_level_us < nodes[b].bottom_level_us;
        // Equal levels fall back to the slot number, so the order does not depend on how the
        // entries were listed.
        return a < b;
    };
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].init_refcount == 0)
            chain.ready_.push_back(static_cast<std::uint32_t>(i));
    }
    std::stable_sort(chain.ready_.begin(), chain.ready_.end(), less_urgent);
    // Sorting a copy keeps downstream_ in connection order. Each slot's range is sorted on its
    // own, so first_downstream and downstream_count fit both lists.
    chain.priority_downstream_ = chain.downstream_;
    for (const GraphChainNode& record : nodes) {
        const auto range = chain.priority_downstream_.begin() + record.first_downstream;
        std::stable_sort(range, range + record.downstream_count, less_urgent);
    }

    chain.excluded_edges_.store(excluded, std::memory_order_relaxed);
    chain.topology_errors_.store(errors, std::memory_order_relaxed);
    // Excluded connections alone do not make the chain invalid, as they may simply name an id
    // outside the order.
    chain.valid_.store(errors == 0, std::memory_order_relaxed);
}

GraphChainReport GraphChain::report() const {
    GraphChainReport r;
    r.valid = valid();
    r.source_graph_had_cycle = source_graph_had_cycle();
    r.generation = generation();
    r.node_count = nodes_.size();
    r.dependency_count = downstream_.size();
    r.terminal_count = terminals_.size();
    r.excluded_edges = excluded_edges();
    r.topology_errors = topology_errors();
    r.nodes = nodes_;
    r.downstream_indices = downstream_;
    r.terminal_indices = terminals_;
    r.ready_indices = ready_;
    r.priority_downstream_indices = priority_downstream_;
    return r;
}

} // namespace sorvel
