#pragma once
// The graph as a dependency graph between plan steps, for the parallel executor: per slot
// (a position of the sorted order, which is also the plan's step index) how many
// predecessors must finish first, which slots it releases, and the expected time from its
// start to the end of the block. Built by every sort from the node timings of that moment.
//
// Every list is a plain array built on the control side (or by the audio thread at a safe
// point, where the plan is rebuilt too) while no block runs; during blocks it is read-only,
// so any number of participants may read it without synchronisation.
#include "engine/graph/graph_types.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace sorvel {

class AudioNode;

// One slot of the chain.
struct GraphChainNode {
    std::int32_t slot = 0;
    std::int32_t node_id = 0;
    std::int32_t init_refcount = 0;    // predecessors: forward edges into this slot
    std::int32_t first_downstream = 0; // into the downstream lists
    std::int32_t downstream_count = 0; // successors
    std::uint64_t profile_blocks = 0;  // the node's timed blocks at the build
    double weight_us = 0.0;            // its mean block time at the build, 0 without samples
    double bottom_level_us = 0.0;      // longest expected time from its start to the block end
    bool terminal = false;             // no successors
    bool callback_thread_only = false; // must run on the audio callback thread
};

// A copy of the chain for reports.
struct GraphChainReport {
    bool valid = false;
    bool source_graph_had_cycle = false;
    std::uint64_t generation = 0;
    std::uint64_t node_count = 0;
    std::uint64_t dependency_count = 0; // entries of the downstream list
    std::uint64_t terminal_count = 0;
    std::uint64_t excluded_edges = 0;
    std::uint64_t topology_errors = 0;
    std::vector<GraphChainNode> nodes;
    std::vector<std::uint32_t> downstream_indices;
    std::vector<std::uint32_t> terminal_indices;
    std::vector<std::uint32_t> ready_indices;
    std::vector<std::uint32_t> priority_downstream_indices;
};

// The two slots a connection joins.
struct ChainEdge {
    std::int32_t source_slot = 0;
    std::int32_t dest_slot = 0;
};

class GraphChain;

// [control, or audio at a safe point; never while a block runs] Rebuilds the chain from the
// sorted order and the connections (called by AudioGraph::sort only). Connections with an
// endpoint outside the order give no dependency (excluded); duplicate ids, null nodes and
// edges against the order are topology errors, which leave the chain invalid. Allocates.
void build_chain_graph(GraphChain& chain, const std::vector<AudioNode*>& sorted,
                       const Connection* connections, std::size_t connection_count,
                       bool source_had_cycle);

class GraphChain {
public:
    using SlotMap = std::unordered_map<std::int32_t, std::int32_t>;

    // [any] The slots of the connection's ends, nothing when either id has no slot.
    static std::optional<ChainEdge> resolve_edge(const Connection& connection,
                                                 const SlotMap& slot_of_id) noexcept;

    // [control, graph lock held] or [audio, between blocks] Marks the chain out of date:
    // every structural edit calls it; the next sort builds it again.
    void invalidate() noexcept { valid_.store(false, std::memory_order_relaxed); }

    // [control, or audio at a safe point; right after build_chain_graph] Counts nodes that the
    // sort left out because an earlier node holds the same id (a node renamed after it was
    // added) as topology errors, leaving the chain invalid when there are any.
    void count_shadowed_nodes(std::uint64_t count) noexcept {
        if (count == 0)
            return;
        topology_errors_.fetch_add(count, std::memory_order_relaxed);
        valid_.store(false, std::memory_order_relaxed);
    }

    // [control, graph lock held, or any thread between builds] A copy. Allocates.
    GraphChainReport report() const;

    // --- read by the executor: [any; read-only while blocks run] -----------------------

    // Built without topology errors and no edit since.
    bool valid() const noexcept { return valid_.load(std::memory_order_relaxed); }
    bool source_graph_had_cycle() const noexcept {
        return source_graph_had_cycle_.load(std::memory_order_relaxed);
    }
    // Builds so far.
    std::uint64_t generation() const noexcept {
        return generation_.load(std::memory_order_relaxed);
    }
    std::uint64_t excluded_edges() const noexcept {
        return excluded_edges_.load(std::memory_order_relaxed);
    }
    std::uint64_t topology_errors() const noexcept {
        return topology_errors_.load(std::memory_order_relaxed);
    }
    // One record per slot, in slot order.
    const std::vector<GraphChainNode>& nodes() const noexcept { return nodes_; }
    // The successors of every slot, slot by slot in connection order: slot s owns
    // downstream_count entries from first_downstream.
    const std::vector<std::uint32_t>& downstream() const noexcept { return downstream_; }
    // The slots without successors, ascending.
    const std::vector<std::uint32_t>& terminals() const noexcept { return terminals_; }
    // The slots without predecessors, by bottom level ascending, ties by slot: the most
    // urgent slot is the last.
    const std::vector<std::uint32_t>& ready() const noexcept { return ready_; }
    // The downstream list with each slot's successors in the order of the ready list.
    const std::vector<std::uint32_t>& priority_downstream() const noexcept {
        return priority_downstream_;
    }

private:
    friend void build_chain_graph(GraphChain&, const std::vector<AudioNode*>&, const Connection*,
                                  std::size_t, bool);

    std::vector<GraphChainNode> nodes_;
    std::vector<std::uint32_t> downstream_;
    std::vector<std::uint32_t> terminals_;
    std::vector<std::uint32_t> ready_;
    std::vector<std::uint32_t> priority_downstream_;
    SlotMap slot_of_id_;                      // build scratch, kept from one build to the next
    std::vector<std::uint32_t> fill_cursors_; // likewise

    // Scalars: written by the building thread, read by reports and the executor (relaxed;
    // builds never overlap blocks).
    std::atomic<bool> valid_{false};
    std::atomic<bool> source_graph_had_cycle_{false};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> excluded_edges_{0};
    std::atomic<std::uint64_t> topology_errors_{0};
};

} // namespace sorvel
