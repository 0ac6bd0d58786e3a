// AudioEngine's insert-chain wiring, lookups and the insert latencies of strips and busses.
#include "engine/core/audio_engine.h"

#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/master_strip.h"
#include "engine/plugins/plugin_node.h"

#include <algorithm>
#include <limits>

namespace sorvel {

namespace {

const std::vector<PluginSlot>& no_slots() noexcept {
    static const std::vector<PluginSlot> empty;
    return empty;
}

// The latency a plug-in adds: 0 while it is bypassed or auto-bypassed.
std::int64_t plugin_latency(const PluginNode* node) noexcept {
    if (!node || node->is_bypassed() || node->is_auto_bypassed())
        return 0;
    return node->latency_samples();
}

std::int32_t clamp_latency(std::int64_t v) noexcept {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::int32_t>::max()));
}

} // namespace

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

const std::vector<PluginSlot>& AudioEngine::bus_slot_nodes(std::int32_t bus_id) const noexcept {
    const auto it = bus_slots_.find(bus_id);
    return it == bus_slots_.end() ? no_slots() : it->second;
}

const std::vector<PluginSlot>&
AudioEngine::channel_slot_nodes(std::uint32_t track_index) const noexcept {
    const auto it = channel_slots_.find(track_index);
    return it == channel_slots_.end() ? no_slots() : it->second;
}

std::int32_t AudioEngine::bus_route_target(std::int32_t bus_id) const noexcept {
    const std::vector<PluginSlot>& slots = bus_slot_nodes(bus_id);
    return slots.empty() ? bus_id : slots.front().node_id;
}

void AudioEngine::wire_master_slots() noexcept {
    if (!master_strip_)
        return;
    master_strip_->chain().set_slots(&master_slots_);
    for (const PluginSlot& slot : master_slots_)
        if (PluginNode* node = plugin_lookup_fn(static_cast<std::uint32_t>(slot.node_id)))
            node->skip_graph_process = true;
    graph_->mark_order_stale();
}

void AudioEngine::wire_channel_slots(std::uint32_t track_index) noexcept {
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

void AudioEngine::rewire_bus_slots(std::int32_t bus_id) {
    const auto it = bus_slots_.find(bus_id);
    if (!bus_node_by_id(bus_id) || it == bus_slots_.end())
        return;
    const std::vector<PluginSlot>& slots = it->second;

    // Feeders: routings into the bus first, then the sends that are wired.
    feeder_scratch_.clear();
    feeder_gain_scratch_.clear();
    for (const RoutingEntry& r : routings_) {
        const std::int32_t source = r.is_bus_source ? r.source_id : kStripIdBase + r.source_id;
        if (r.dest_id == bus_id && graph_->find_node(source)) {
            feeder_scratch_.push_back(source);
            feeder_gain_scratch_.push_back(1.0f);
        }
    }
    for (const BusSend& send : sends_) {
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
    for (std::int32_t feeder : feeder_scratch_)
        graph_->disconnect(feeder, bus_id);

    const std::int32_t first = slots.empty() ? bus_id : slots.front().node_id;
    for (std::size_t i = 0; i < feeder_scratch_.size(); ++i) {
        graph_->connect(feeder_scratch_[i], first);
        graph_->set_edge_gain(feeder_scratch_[i], first, feeder_gain_scratch_[i]);
    }
    for (std::size_t k = 1; k < slots.size(); ++k)
        graph_->connect(slots[k - 1].node_id, slots[k].node_id);
    if (!slots.empty())
        graph_->connect(slots.back().node_id, bus_id);
}

void AudioEngine::recompute_pdc() noexcept {
    const auto chain_latency = [this](const std::vector<PluginSlot>& slots) {
        std::int64_t sum = 0;
        for (const PluginSlot& slot : slots)
            if (!slot.bypass)
                sum += plugin_latency(plugin_lookup_fn(static_cast<std::uint32_t>(slot.node_id)));
        return sum;
    };
    const std::size_t tracks = std::max(channel_strips_.size(), channel_fx_nodes_.size());
    for (std::size_t t = 0; t < tracks; ++t) {
        std::int64_t latency = chain_latency(channel_slot_nodes(static_cast<std::uint32_t>(t)));
        if (t < track_instruments_.size())
            latency += plugin_latency(track_instruments_[t]);
        const std::int32_t value = clamp_latency(latency);
        if (t < channel_strips_.size() && channel_strips_[t])
            channel_strips_[t]->set_insert_latency(value);
        if (t < channel_fx_nodes_.size() && channel_fx_nodes_[t])
            channel_fx_nodes_[t]->set_insert_latency(value);
    }
    for (const auto& bus : bus_nodes_)
        bus->set_insert_latency(clamp_latency(chain_latency(bus_slot_nodes(bus->id))));
}

} // namespace sorvel
