// AudioEngine's insert-chain wiring, the mix lookups, the cycle test and the clearing of all
// routing.
#include "engine/core/audio_engine.h"

#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/master_strip.h"
#include "engine/platform/process_lifetime.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"

#include <unordered_map>
#include <unordered_set>

namespace sorvel {

namespace {

// Gives the slot lookups something to return by reference on a miss, so a const lookup neither
// inserts a map entry nor returns a dangling temporary.
const std::vector<PluginSlot>& no_slots() noexcept {
    static const ProcessLifetime<std::vector<PluginSlot>> empty;
    return *empty;
}

} // namespace

// Linear search by id, null when no plug-in has it. Ids are signed in the node list, so the
// unsigned argument is cast back before the comparison. Callers treat null as a slot without a
// live plug-in and pass over it.
PluginNode* AudioEngine::plugin_lookup_fn(std::uint32_t node_id) const noexcept {
    const auto id = static_cast<std::int32_t>(node_id);
    for (const auto& node : plugin_node_list_)
        if (node->id == id)
            return node.get();
    return nullptr;
}

BusNode* AudioEngine::bus_node_by_id(std::int32_t bus_id) const noexcept {
    for (const auto& bus : bus_nodes_)
        if (bus->id == bus_id)
            return bus.get();
    return nullptr;
}

// An unknown bus and a bus with an empty chain look the same to the caller. On a hit the reference
// points into bus_slots_, so it must not outlive that entry.
const std::vector<PluginSlot>& AudioEngine::bus_slot_nodes(std::int32_t bus_id) const noexcept {
    const auto it = bus_slots_.find(bus_id);
    return it == bus_slots_.end() ? no_slots() : it->second;
}

const std::vector<PluginSlot>&
AudioEngine::channel_slot_nodes(std::uint32_t track_index) const noexcept {
    const auto it = channel_slots_.find(track_index);
    return it == channel_slots_.end() ? no_slots() : it->second;
}

// The node a feeder of this bus connects to: the first live insert, or the bus itself when there
// is none. With slots 210, 211 and 212 where 210 has no live plug-in, the result is 211. A slot's
// bypass flag is not consulted, so a bypassed insert still counts as the target.
std::int32_t AudioEngine::bus_route_target(std::int32_t bus_id) const noexcept {
    // A slot naming no live plug-in is skipped, as the inline chains skip it: wiring it would
    // send the bus's feeders into a node that does not exist and silence the bus.
    for (const PluginSlot& slot : bus_slot_nodes(bus_id))
        if (plugin_lookup_fn(static_cast<std::uint32_t>(slot.node_id)))
            return slot.node_id;
    return bus_id;
}

BusNode* AudioEngine::bus_node_at(std::uint64_t index) const noexcept {
    return index < bus_nodes_.size() ? bus_nodes_[index].get() : nullptr;
}

void AudioEngine::wire_master_slots() noexcept {
    if (!master_strip_)
        return;
    // The chain gets the address of the engine's own list. Each live plug-in in it is then flagged
    // to be skipped by the graph's own processing, because the strip's chain runs it inline.
    master_strip_->chain().set_slots(&master_slots_);
    for (const PluginSlot& slot : master_slots_)
        if (PluginNode* node = plugin_lookup_fn(static_cast<std::uint32_t>(slot.node_id)))
            node->skip_graph_process = true;
    graph_->mark_order_stale();
}

void AudioEngine::wire_channel_slots(std::uint32_t track_index) noexcept {
    // Looks in the map directly instead of through channel_slot_nodes, so that the shared empty
    // list is never handed to a chain. A track without an entry returns here with its chain left
    // as it was.
    const auto it = channel_slots_.find(track_index);
    if (track_index >= channel_fx_nodes_.size() || !channel_fx_nodes_[track_index] ||
        it == channel_slots_.end())
        return;
    channel_fx_nodes_[track_index]->chain().set_slots(&it->second);
    for (const PluginSlot& slot : it->second)
        if (PluginNode* node = plugin_lookup_fn(static_cast<std::uint32_t>(slot.node_id)))
            node->skip_graph_process = true;
    graph_->mark_order_stale();
}

// Rebuilds the bus's edges so that its inserts run as graph nodes between the feeders and the bus.
// Feeders come from routings_ and sends_, not from the present edges, so both lists must be up to
// date before the call. Does nothing when the bus does not exist or has no slot entry.
void AudioEngine::rewire_bus_slots(std::int32_t bus_id) {
    const auto it = bus_slots_.find(bus_id);
    if (!bus_node_by_id(bus_id) || it == bus_slots_.end())
        return;
    const std::vector<PluginSlot>& slots = it->second;

    // Feeders: routings into the bus first, then the sends that are wired.
    feeder_scratch_.clear();
    // Runs parallel to feeder_scratch_: entry i is the gain of feeder i, so both are always pushed
    // together.
    feeder_gain_scratch_.clear();
    for (const RoutingEntry& r : routings_) {
        const std::int32_t source = r.is_bus_source ? r.source_id : kStripIdBase + r.source_id;
        if (r.dest_id == bus_id && graph_->find_node(source)) {
            feeder_scratch_.push_back(source);
            feeder_gain_scratch_.push_back(1.0f);
        }
    }
    for (const BusSend& send : sends_) {
        // A routing takes precedence over a send from the same strip, which would otherwise feed
        // the bus a second time. The negated comparison also rejects a NaN level.
        if (send.bus_id != bus_id || !(send.level > 0.0f) ||
            has_routing(send.strip_index, bus_id, false))
            continue;
        const std::int32_t tap =
            (send.pre_fader ? kInsertPointIdBase : kStripIdBase) + send.strip_index;
        if (graph_->find_node(tap)) {
            feeder_scratch_.push_back(tap);
            feeder_gain_scratch_.push_back(send.level);
        }
    }

    for (const PluginSlot& slot : slots)
        graph_->disconnect_node(slot.node_id);
    // The direct edges must go too, or the dry signal would reach the bus beside the inserts.
    for (std::int32_t feeder : feeder_scratch_)
        graph_->disconnect(feeder, bus_id);

    // Feeders -> first live slot -> ... -> last live slot -> bus; slots naming no live
    // plug-in are left out (see bus_route_target).
    const std::int32_t first = bus_route_target(bus_id);
    // The gain sits on the edge into the first node only, so a send level is applied once, ahead
    // of the inserts. With bus 100 and live slots 210 and 211, the edges become feeder to 210, 210
    // to 211 and 211 to 100.
    for (std::size_t i = 0; i < feeder_scratch_.size(); ++i) {
        graph_->connect(feeder_scratch_[i], first);
        graph_->set_edge_gain(feeder_scratch_[i], first, feeder_gain_scratch_[i]);
    }
    std::int32_t previous = first;
    for (const PluginSlot& slot : slots) {
        if (slot.node_id == first || !plugin_lookup_fn(static_cast<std::uint32_t>(slot.node_id)))
            continue;
        graph_->connect(previous, slot.node_id);
        previous = slot.node_id;
    }
    // Without a live slot, first is the bus itself and the feeders are already connected to it;
    // the test then prevents an edge from the bus to itself.
    if (previous != bus_id)
        graph_->connect(previous, bus_id);
}

// Tests an edge before it is made, on a copy of the connections, so the graph is not changed. With
// edges 1 to 2 and 2 to 3, asking for 3 to 1 starts at 1, passes 2 and reaches 3, so the answer is
// true.
bool AudioEngine::would_create_cycle(std::int32_t source_id, std::int32_t dest_id) const {
    if (source_id == dest_id)
        return true;
    std::unordered_map<std::int32_t, std::vector<std::int32_t>> successors;
    for (const Connection& c : graph_->connections())
        successors[c.source_id].push_back(c.dest_id);
    successors[source_id].push_back(dest_id);

    // Depth-first from dest: reaching source means the new edge closes a loop.
    std::vector<std::int32_t> stack{dest_id};
    std::unordered_set<std::int32_t> visited;
    while (!stack.empty()) {
        const std::int32_t id = stack.back();
        stack.pop_back();
        if (id == source_id)
            return true;
        // Nodes reachable by several paths are expanded once, which also ends the walk if the
        // graph already holds a loop.
        if (!visited.insert(id).second)
            continue;
        if (const auto it = successors.find(id); it != successors.end())
            stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
    return false;
}

void AudioEngine::clear_routing_state() {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope lock(*this, "clear_routing_state", ControlLockMode::Reject);
    const GraphLockScope hold(*this, GraphLockReason::TrackSetup, "clear_routing_state");
    for (const RoutingEntry& r : routings_) {
        const std::int32_t source = r.is_bus_source ? r.source_id : kStripIdBase + r.source_id;
        graph_->disconnect(source, r.dest_id);
        // The source may be wired to the bus or to its first live insert, so both edges are
        // removed. It is then connected to the master strip so that it stays audible.
        graph_->disconnect(source, bus_route_target(r.dest_id));
        if (graph_->find_node(source))
            graph_->connect(source, kMasterStripId);
    }
    // Sends get no replacement edge, unlike routings. The lists are emptied last because both
    // loops read them to find the edges.
    for (const BusSend& send : sends_) {
        const std::int32_t tap =
            (send.pre_fader ? kInsertPointIdBase : kStripIdBase) + send.strip_index;
        graph_->disconnect(tap, send.bus_id);
        graph_->disconnect(tap, bus_route_target(send.bus_id));
    }
    routings_.clear();
    sends_.clear();
}

} // namespace sorvel
