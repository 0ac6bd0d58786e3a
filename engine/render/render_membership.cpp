/*
 * Works out which graph nodes can be heard in a render and keeps the rest out of it. The ids a
 * request asks for, with the full mix standing in where it names none, are followed backwards
 * through connections and inline inserts to a sorted id list. That list then narrows the render's
 * snapshot and marks the graph nodes outside it to be skipped. The skip marks live in the graph
 * itself, so the list of marked nodes must be kept and handed back to undo them.
 */
#include "engine/render/render_membership.h"

#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "engine/nodes/sfizz_node.h"
#include "engine/plugins/plugin_node.h"
#include "engine/render/offline_renderer.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace sorvel {
namespace {

// The list must be in ascending order, or the binary search can miss an id that is there.
bool holds(const std::vector<std::int32_t>& sorted, std::int32_t id) noexcept {
    return std::binary_search(sorted.begin(), sorted.end(), id);
}

// A null node counts as not reached, so callers can pass empty track slots as they are.
template <class Node>
bool reached(const Node* node, const std::vector<std::int32_t>& sorted) noexcept {
    return node && holds(sorted, static_cast<std::int32_t>(node->id));
}

// An empty id list stands for the whole mix. Repeated ids are kept, as ids_reaching visits each id
// once.
void append_ids(std::vector<std::int32_t>& out, const std::vector<std::uint32_t>& ids,
                const std::vector<std::int32_t>& mix_ids) {
    if (ids.empty()) {
        out.insert(out.end(), mix_ids.begin(), mix_ids.end());
        return;
    }
    for (const std::uint32_t id : ids)
        out.push_back(static_cast<std::int32_t>(id));
}

} // namespace

// A stems request without stems falls through to the mix. The result is unsorted and may repeat
// ids, so it suits ids_reaching but not holds.
std::vector<std::int32_t> render_output_ids(const RenderConfig& config,
                                            const std::vector<std::int32_t>& mix_ids) {
    std::vector<std::int32_t> out;
    if (config.source == RenderSource::Stems && !config.stems.empty()) {
        for (const StemDescriptor& stem : config.stems)
            append_ids(out, stem.node_ids, mix_ids);
    } else if (config.source == RenderSource::SelectedNodes) {
        append_ids(out, config.selected_node_ids, mix_ids);
    } else {
        out = mix_ids;
    }
    return out;
}

// An output is a node that feeds no other: with connections 1 to 2 and 2 to 3, only 3 qualifies.
// Nodes already marked to be skipped are passed over, so the answer changes once
// leave_out_unreached has run.
std::vector<std::int32_t> mix_output_ids(const AudioGraph& graph, const AudioNode* master,
                                         const std::vector<PluginNode*>& plugin_nodes) {
    std::vector<std::int32_t> sources;
    std::vector<std::int32_t> fed;
    for (const Connection& c : graph.connections()) {
        sources.push_back(c.source_id);
        fed.push_back(c.dest_id);
    }
    std::sort(sources.begin(), sources.end());
    std::sort(fed.begin(), fed.end());
    std::vector<std::int32_t> plugins;
    for (const PluginNode* node : plugin_nodes)
        if (node)
            plugins.push_back(static_cast<std::int32_t>(node->id));
    std::sort(plugins.begin(), plugins.end());

    std::vector<std::int32_t> outputs;
    for (const AudioNode* node : graph.nodes()) {
        if (!node || node->skip_graph_process || holds(sources, node->id))
            continue;
        // Only plug-ins are dropped for having no connections; any other unconnected node still
        // counts as an output.
        if (holds(plugins, node->id) && !holds(fed, node->id))
            continue; // a plug-in outside every chain
        outputs.push_back(node->id);
    }
    if (master)
        outputs.push_back(master->id);
    return outputs;
}

// Walks from the outputs to everything that feeds them. With connections 1 to 2 and 2 to 3, insert
// 9 hosted by 3 and output 3, the result is 1, 2, 3, 9.
std::vector<std::int32_t> ids_reaching(const AudioGraph& graph,
                                       const std::vector<InlineInsert>& inserts,
                                       std::vector<std::int32_t> outputs) {
    // Who feeds each id: the sources of its connections and the inserts it runs.
    std::unordered_multimap<std::int32_t, std::int32_t> feeders;
    for (const Connection& c : graph.connections())
        feeders.emplace(c.dest_id, c.source_id);
    for (const InlineInsert& insert : inserts)
        feeders.emplace(insert.host_id, insert.node_id);

    std::unordered_set<std::int32_t> seen;
    std::vector<std::int32_t>& pending = outputs;
    while (!pending.empty()) {
        const std::int32_t id = pending.back();
        pending.pop_back();
        // Ends the walk on cycles and skips ids reached by several paths.
        if (!seen.insert(id).second)
            continue;
        const auto [first, last] = feeders.equal_range(id);
        for (auto it = first; it != last; ++it)
            pending.push_back(it->second);
    }
    std::vector<std::int32_t> ids(seen.begin(), seen.end());
    // The set has no order, and holds needs one.
    std::sort(ids.begin(), ids.end());
    return ids;
}

void keep_reached_nodes(RenderSnapshot& snapshot, const std::vector<std::int32_t>& ids) {
    std::erase_if(snapshot.plugin_nodes,
                  [&ids](const PluginNode* node) { return !reached(node, ids); });
    // Track entries are nulled rather than erased, so the later tracks keep their positions.
    for (PluginNode*& node : snapshot.track_instruments)
        if (!reached(node, ids))
            node = nullptr;
    for (auto* list : {&snapshot.track_samplers, &snapshot.track_effect_samplers})
        for (SfizzNode*& node : *list)
            if (!reached(node, ids))
                node = nullptr;
    if (!reached(snapshot.global_sampler, ids))
        snapshot.global_sampler = nullptr;
}

void leave_out_unreached(AudioGraph& graph, const std::vector<std::int32_t>& ids,
                         std::vector<AudioNode*>& left_out) {
    // Reserving first means no push_back below can throw after a node is marked but before it is
    // recorded.
    left_out.reserve(left_out.size() + graph.nodes().size());
    for (AudioNode* node : graph.nodes()) {
        // A node that was already skipped is not recorded, so take_back_left_out leaves its mark
        // in place.
        if (!node || node->skip_graph_process || holds(ids, node->id))
            continue;
        node->skip_graph_process = true;
        left_out.push_back(node);
    }
    if (!left_out.empty())
        graph.mark_order_stale();
}

void take_back_left_out(AudioGraph& graph, std::vector<AudioNode*>& left_out) noexcept {
    if (left_out.empty())
        return;
    const std::vector<AudioNode*>& nodes = graph.nodes();
    // Only a node the graph still lists is touched: one that left it is no longer ours to
    // change.
    for (AudioNode* node : left_out)
        if (std::find(nodes.begin(), nodes.end(), node) != nodes.end())
            node->skip_graph_process = false;
    // Emptying the list makes a second call do nothing.
    left_out.clear();
    graph.mark_order_stale();
}

} // namespace sorvel
