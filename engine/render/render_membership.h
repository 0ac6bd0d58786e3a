#pragma once
// What of the engine's project an offline render takes part in: the nodes whose output can
// reach the render's outputs. A pass of the whole mix has the outputs live play hears (every
// node that ends the graph, the master strip among them); a solo pass has its selected ids.
// Reachability follows the graph's connections (main inputs and sidechains alike) backwards
// from the outputs, and from a host node to the inserts it runs inline (a track's or the
// master's chain), which have no connections of their own. A plug-in node outside that set
// (never inserted, taken out of its chain and kept, on a track that no output of the render
// hears) is neither processed, switched nor waited for by the render.
//
// Every function is [render, graph lock held]: it reads the graph's node and connection lists,
// which nothing edits meanwhile. They allocate; none throws apart from std::bad_alloc.
#include "engine/render/render_records.h"

#include <cstdint>
#include <vector>

namespace sorvel {

class AudioGraph;
class AudioNode;
class PluginNode;
struct RenderSnapshot;

// A plug-in node that a host node runs inline as one of its inserts.
struct InlineInsert {
    std::int32_t host_id = 0;
    std::int32_t node_id = 0;
};

// The ids the final mix of the request's passes takes: each pass's soloed node ids, and for a
// pass of the whole mix `mix_ids` (mix_output_ids). Unsorted; repeats allowed.
std::vector<std::int32_t> render_output_ids(const RenderConfig& config,
                                            const std::vector<std::int32_t>& mix_ids);

// The ids a pass of the whole mix hears, as the graph's output sums them in live play: every
// node that is the source of no connection (a leaf; skipped nodes left out), whatever routes
// it there, and `master` (may be null). A leaf among `plugin_nodes` that no connection feeds
// either is a plug-in outside every chain (never inserted, or taken out and kept): it is no
// output, so it takes no part in the render. Unsorted.
std::vector<std::int32_t> mix_output_ids(const AudioGraph& graph, const AudioNode* master,
                                         const std::vector<PluginNode*>& plugin_nodes);

// The ids whose output can reach one of `outputs`, the outputs themselves included: sorted and
// unique.
std::vector<std::int32_t> ids_reaching(const AudioGraph& graph,
                                       const std::vector<InlineInsert>& inserts,
                                       std::vector<std::int32_t> outputs);

// Keeps in the snapshot only the nodes whose id `reached` (sorted) holds: the plug-in nodes,
// the track instruments and samplers and the global sampler; the others become null or leave
// the plug-in list, so nothing of the render reaches them.
void keep_reached_nodes(RenderSnapshot& snapshot, const std::vector<std::int32_t>& reached);

// Leaves out of the graph's order every node that `reached` (sorted) does not hold and that
// the order still takes, and appends each to `left_out`; the graph must be prepared again.
void leave_out_unreached(AudioGraph& graph, const std::vector<std::int32_t>& reached,
                         std::vector<AudioNode*>& left_out);

// Takes the nodes leave_out_unreached left out back into the graph's order (`left_out` is
// emptied); the graph must be prepared again. Never throws.
void take_back_left_out(AudioGraph& graph, std::vector<AudioNode*>& left_out) noexcept;

} // namespace sorvel
