/*
 * Keeps the list of nodes and connections and turns it into an execution order, a chain and a plan
 * with buffers. Edits change the lists at once but only mark the order dirty; prepare then sorts,
 * builds the plan and grows its buffers, in that order, and plan_ready tells whether any of that
 * is still due. Two flags carry the state: dirty_ asks for a new sort, rebuild_pending_ for a new
 * plan, and sort clears the first while raising the second. Gain and port changes need neither,
 * since they are written to the stored connection and, where the plan is current, to its edge as
 * well.
 */
#include "engine/graph/audio_graph.h"

#include "engine/graph/audio_node.h"
#include "engine/graph/critical_path_profiler.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sorvel {

namespace {

// Survivors keep their relative order, which matters because sort lists successors in connection
// order and so breaks ties by it.
template <class Pred>
void erase_connections(std::vector<Connection>& connections, Pred pred) {
    connections.erase(std::remove_if(connections.begin(), connections.end(), pred),
                      connections.end());
}

} // namespace

AudioGraph::AudioGraph() {
    solo_node_ids_.reserve(kMaxSoloIds);
}
AudioGraph::~AudioGraph() = default;

// --- structure ------------------------------------------------------------------------

void AudioGraph::structure_changed() noexcept {
    // Relaxed order makes these counters and flags atomic but does not publish the node and
    // connection lists to another thread; that needs synchronization of its own.
    generation_.fetch_add(1, std::memory_order_relaxed);
    dirty_.store(true, std::memory_order_relaxed);
    invalidate_chain();
}

// Stores the bare pointer and never deletes it, so the node must outlive its stay in the graph. A
// null node or an id already present is ignored without a sign to the caller.
void AudioGraph::add_node(AudioNode* node) {
    if (!node || find_node(node->id))
        return;
    nodes_.push_back(node);
    structure_changed();
}

void AudioGraph::remove_node(std::int32_t id) {
    nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(),
                                [id](const AudioNode* n) { return n->id == id; }),
                 nodes_.end());
    erase_connections(connections_,
                      [id](const Connection& c) { return c.source_id == id || c.dest_id == id; });
    // The plan was built from raw node pointers, so it is dropped at once here, whereas adding a
    // node or editing connections leaves the old plan standing until the next sort.
    plan_.invalidate();
    rebuild_pending_.store(true, std::memory_order_relaxed);
    structure_changed();
}

// An existing connection comes back with its gain and ports as they were, and nothing is marked
// dirty. The reference points into connections_, so a later connect or disconnect may invalidate
// it.
Connection& AudioGraph::connect(std::int32_t source_id, std::int32_t dest_id) {
    if (Connection* existing = find_connection(source_id, dest_id))
        return *existing;
    connections_.push_back(Connection{source_id, dest_id});
    structure_changed();
    return connections_.back();
}

void AudioGraph::disconnect(std::int32_t source_id, std::int32_t dest_id) {
    erase_connections(connections_, [=](const Connection& c) {
        return c.source_id == source_id && c.dest_id == dest_id;
    });
    structure_changed();
}

void AudioGraph::disconnect_node(std::int32_t id) {
    erase_connections(connections_,
                      [id](const Connection& c) { return c.source_id == id || c.dest_id == id; });
    structure_changed();
}

AudioNode* AudioGraph::find_node(std::int32_t id) const noexcept {
    for (AudioNode* node : nodes_) {
        if (node->id == id)
            return node;
    }
    return nullptr;
}

bool AudioGraph::_set_skip_graph_process_for_test(std::int32_t id, bool skip) {
    AudioNode* node = find_node(id);
    if (!node)
        return false;
    // sort reads this flag when it fills sorted_nodes_, so the order has to be made again for the
    // change to show.
    node->skip_graph_process = skip;
    mark_order_stale();
    return true;
}

// Leaves generation_ alone, unlike structure_changed, because the nodes and connections are still
// the same.
void AudioGraph::mark_order_stale() noexcept {
    dirty_.store(true, std::memory_order_relaxed);
    invalidate_chain();
}

// --- connection values ----------------------------------------------------------------

Connection* AudioGraph::find_connection(std::int32_t source_id, std::int32_t dest_id) noexcept {
    for (Connection& c : connections_) {
        if (c.source_id == source_id && c.dest_id == dest_id)
            return &c;
    }
    return nullptr;
}

// Gives null while a rebuild is pending, since the plan's edges are about to be replaced and must
// not be patched.
PlanEdge* AudioGraph::live_edge(std::int32_t source_id, std::int32_t dest_id) noexcept {
    if (rebuild_pending())
        return nullptr;
    return plan_.find_edge(source_id, dest_id);
}

// The patch receives a null edge when the plan has none to offer; the value then lives only in the
// connection, from which the next plan is built. An unknown connection is ignored.
template <class Patch>
void AudioGraph::update_edge(std::int32_t source_id, std::int32_t dest_id, Patch patch) {
    if (Connection* c = find_connection(source_id, dest_id))
        patch(*c, live_edge(source_id, dest_id));
}

void AudioGraph::set_edge_gain(std::int32_t source_id, std::int32_t dest_id, float gain) {
    if (!std::isfinite(gain))
        return;
    update_edge(source_id, dest_id, [gain](Connection& c, PlanEdge* edge) {
        c.gain = gain;
        if (edge) {
            // Setting current and target together and zeroing the count makes the gain jump and
            // cancels a ramp under way.
            edge->current_gain = gain;
            edge->target_gain = gain;
            edge->ramp_frames = 0;
        }
    });
}

void AudioGraph::ramp_edge_gain(std::int32_t source_id, std::int32_t dest_id, float gain) {
    if (!std::isfinite(gain))
        return;
    update_edge(source_id, dest_id, [gain](Connection& c, PlanEdge* edge) {
        c.gain = gain;
        if (edge) {
            // current_gain stays where it is, so a ramp to 1.0 called at 0.4 starts from 0.4, and
            // a new call midway starts a full count from the value reached. A target equal to the
            // current gain ends the ramp.
            edge->target_gain = gain;
            const bool differs = gain != edge->current_gain || std::isnan(edge->current_gain);
            edge->ramp_frames = differs ? kRampFrames : 0;
        }
    });
}

void AudioGraph::set_edge_comp_delay(std::int32_t source_id, std::int32_t dest_id,
                                     std::int32_t delay) {
    // Only the stored connection changes here: the live edge is not patched and the order is not
    // marked dirty.
    if (Connection* c = find_connection(source_id, dest_id))
        c->comp_delay = delay;
}

void AudioGraph::set_edge_dest_input(std::int32_t source_id, std::int32_t dest_id,
                                     std::uint8_t port) {
    update_edge(source_id, dest_id, [port](Connection& c, PlanEdge* edge) {
        c.dest_input = port;
        if (edge)
            edge->dest_input = port;
    });
}

void AudioGraph::set_edge_source_output(std::int32_t source_id, std::int32_t dest_id,
                                        std::uint8_t port) {
    update_edge(source_id, dest_id, [this, port](Connection& c, PlanEdge* edge) {
        c.source_output = port;
        if (edge)
            plan_.set_edge_source_output(*edge, port);
    });
}

bool AudioGraph::set_solo_node_ids(const std::int32_t* ids, std::size_t count) noexcept {
    // Too many ids are refused whole, and the former solo set stays in force.
    if (count > kMaxSoloIds)
        return false;
    // Within the capacity reserved at construction: assign never reallocates.
    solo_node_ids_.assign(ids, ids + count);
    // With a rebuild pending there is no current plan to select in; prepare applies the stored ids
    // once it has built one.
    if (!rebuild_pending())
        plan_.select_active_nodes(solo_node_ids_);
    return true;
}

void AudioGraph::clear_solo_node_ids() noexcept {
    set_solo_node_ids(nullptr, 0);
}

// --- order and plan -------------------------------------------------------------------

void AudioGraph::sort() {
    sort_count_.fetch_add(1, std::memory_order_relaxed);
    sorted_nodes_.clear();
    // From here until prepare has built a new plan, live_edge finds nothing and edge setters reach
    // the connections only.
    plan_.invalidate();
    invalidate_chain();
    rebuild_pending_.store(true, std::memory_order_relaxed);
    for (AudioNode* node : nodes_)
        node->output_silent = false;

    bool had_cycle = false;
    std::uint64_t shadowed = 0; // nodes whose id an earlier node already holds
    if (!nodes_.empty()) {
        // Intern every id (nodes first, then connection ends) to a dense index.
        sort_index_of_id_.clear();
        sort_node_.clear();
        // Indexes follow first appearance, so nodes 7 and 3 become 0 and 1. The null slot pushed
        // for a new id stays null if only a connection names it.
        const auto intern = [this](std::int32_t id) {
            const auto [it, added] =
                sort_index_of_id_.try_emplace(id, static_cast<std::int32_t>(sort_node_.size()));
            if (added)
                sort_node_.push_back(nullptr);
            return it->second;
        };
        for (AudioNode* node : nodes_) {
            const std::int32_t i = intern(node->id);
            if (!sort_node_[i])
                sort_node_[i] = node;
            else
                ++shadowed;
        }
        for (const Connection& c : connections_) {
            intern(c.source_id);
            intern(c.dest_id);
        }
        const std::size_t ids = sort_node_.size();

        // Successor lists in connection order (counting sort by source) and in-degrees.
        sort_in_degree_.assign(ids, 0);
        sort_succ_first_.assign(ids + 1, 0);
        // Counts are stored one place up so that the running sum turns them into start offsets.
        // With edges 0 to 1 and 0 to 2 among three ids, the array goes from 0, 2, 0, 0 to 0, 2, 2,
        // 2, and the successors of 0 fill places 0 and 1.
        for (const Connection& c : connections_) {
            ++sort_succ_first_[sort_index_of_id_[c.source_id] + 1];
            ++sort_in_degree_[sort_index_of_id_[c.dest_id]];
        }
        for (std::size_t i = 0; i < ids; ++i)
            sort_succ_first_[i + 1] += sort_succ_first_[i];
        sort_successors_.resize(connections_.size());
        sort_cursor_.assign(sort_succ_first_.begin(), sort_succ_first_.end() - 1);
        for (const Connection& c : connections_)
            sort_successors_[sort_cursor_[sort_index_of_id_[c.source_id]]++] =
                sort_index_of_id_[c.dest_id];

        // Kahn's method with a last-in, first-out ready stack seeded in node-list order. An
        // id enters the order once even when several nodes share it (a node renamed after
        // it was added), so its successors are released once and the plan stays coherent.
        sort_stack_.clear();
        sort_order_.clear();
        sort_in_order_.assign(ids, 0);
        for (AudioNode* node : nodes_) {
            const std::int32_t i = sort_index_of_id_[node->id];
            if (sort_in_degree_[i] == 0)
                sort_stack_.push_back(i);
        }
        // Taking the newest first means that sources A and B, both feeding C, run as B, A, C.
        while (!sort_stack_.empty()) {
            const std::int32_t i = sort_stack_.back();
            sort_stack_.pop_back();
            if (sort_in_order_[i])
                continue;
            sort_in_order_[i] = 1;
            sort_order_.push_back(i);
            for (std::int32_t s = sort_succ_first_[i]; s < sort_succ_first_[i + 1]; ++s) {
                const std::int32_t next = sort_successors_[s];
                if (--sort_in_degree_[next] == 0)
                    sort_stack_.push_back(next);
            }
        }

        // A node that never reached in-degree zero is missing from the order, as happens on a
        // cycle and also downstream of one.
        for (AudioNode* node : nodes_) {
            if (!sort_in_order_[sort_index_of_id_[node->id]])
                had_cycle = true;
        }
        for (std::int32_t i : sort_order_) {
            AudioNode* node = sort_node_[i];
            // Skipped nodes took part in the ordering and are left out only now, so A to S to B
            // with S skipped still puts A before B.
            if (node && !node->skip_graph_process)
                sorted_nodes_.push_back(node);
        }
    }
    last_sort_had_cycle_.store(had_cycle, std::memory_order_relaxed);
    rebuild_chain();
    chain_.count_shadowed_nodes(shadowed);
    if (critical_path_ && critical_path_->armed())
        critical_path_->classify_slots(chain_);
    dirty_.store(false, std::memory_order_relaxed);
}

void AudioGraph::prepare(std::uint64_t block_floats, PlanRebuildSite site) {
    if (is_dirty())
        sort();
    if (rebuild_pending()) {
        plan_.build(sorted_nodes_, nodes_, connections_.data(), connections_.size(), site);
        // Lowered only after the build returns, so a build that throws stays pending and is tried
        // again.
        rebuild_pending_.store(false, std::memory_order_relaxed);
    }
    // The size never shrinks: after 1024 floats, a request for 512 still asks for 1024. Zero means
    // that no caller has named a size yet.
    const std::uint64_t wanted = std::max(max_block_floats_, block_floats);
    if (wanted != 0)
        plan_.ensure_buffers(wanted, site);
    max_block_floats_ = wanted; // only once the buffers for it exist
    // Runs on every call, which also picks up solo ids set while the rebuild was pending.
    plan_.select_active_nodes(solo_node_ids_);
}

// Changes nothing itself; when it answers false, prepare has to run before a block of this size.
bool AudioGraph::plan_ready(std::uint64_t block_floats) const noexcept {
    return !is_dirty() && !rebuild_pending() && plan_.built() &&
           plan_.block_floats() >= block_floats;
}

} // namespace sorvel
