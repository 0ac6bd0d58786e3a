// AudioEngine's bus, routing, send and insert commands and solo resolution. The apply_*
// functions run in the drain; each one that can allocate does so before it changes anything,
// so a failure leaves the structures as they were.
#include "engine/core/audio_engine.h"

#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/plugins/plugin_node.h"

#include <algorithm>
#include <cmath>

namespace sorvel {

namespace {

// Changes the structure of the mix: busses, their routings and sends, solo muting and the plug-in
// insert chains. The cmd_* functions check and prepare a change and push a command; the apply_*
// functions later change the graph's edges together with the matching lists. Sends and routings
// store track indices while edges use node ids, so strip_id and insert_point_id convert between
// them. A source that loses its last routing goes back to the master, and edges into a bus go to
// bus_route_target so that they pass its insert chain. Inserting or removing a plug-in ends with
// recompute_pdc.
bool is_bus_id(std::int32_t id) noexcept {
    return id >= AudioEngine::kFirstBusId && id <= AudioEngine::kLastBusId;
}

// The strip is a track's post-fader point: it feeds the routed bus or the master, and post-fader
// sends start here.
std::int32_t strip_id(std::int32_t track) noexcept {
    return AudioEngine::kStripIdBase + track;
}

// The insert point lies ahead of the strip, which makes it the tap of pre-fader sends and the node
// a track's instrument connects to.
std::int32_t insert_point_id(std::int32_t track) noexcept {
    return AudioEngine::kInsertPointIdBase + track;
}

// [audio, between blocks] Inserts at the slot, or appends when the slot is at or past the end.
// The caller reserved room, so this does not allocate.
void insert_slot(std::vector<PluginSlot>& list, std::uint32_t slot, std::int32_t node_id) {
    // Slot 9 in a list of 2 becomes position 2, the end.
    const std::size_t at = std::min<std::size_t>(slot, list.size());
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), PluginSlot{node_id, false});
}

} // namespace

// --- bus pushers ------------------------------------------------------------------------

void AudioEngine::cmd_create_bus(std::int32_t bus_id, const std::string& label) {
    // Held over the id check, the registration and the push, so two threads cannot both queue a
    // creation of the same bus.
    std::lock_guard<std::mutex> lock(bus_registry_mutex_);
    // An id outside the bus range counts as registered already: nothing is queued.
    if (!is_bus_id(bus_id) || registered_bus_ids_.count(bus_id) != 0)
        return;
    // Registered before the node is built and taken back if building or pushing fails, so the id
    // can be tried again. The node is prepared here so that the drain only has to link it in.
    registered_bus_ids_.insert(bus_id);
    std::unique_ptr<BusNode> node;
    try {
        const double rate = sample_rate();
        node = std::make_unique<BusNode>();
        node->id = bus_id;
        node->set_label(label);
        node->set_sample_rate(rate);
        node->set_meter_hold(meter_hold_frames(rate));
        node->compensation().resize(kCompensationFrames);
    } catch (...) {
        registered_bus_ids_.erase(bus_id);
        throw;
    }
    // If the push fails, the unique_ptr still owns the node and frees it on return.
    if (ring_.push(make_command(CommandKind::CreateBus, bus_id, node.get())))
        node.release(); // the drain owns it now
    else
        registered_bus_ids_.erase(bus_id);
}

void AudioEngine::cmd_remove_bus(std::int32_t bus_id) {
    std::lock_guard<std::mutex> lock(bus_registry_mutex_);
    if (registered_bus_ids_.count(bus_id) == 0)
        return;
    // The id becomes free only once the removal is queued, so a new bus with the same id is queued
    // after it. If the push fails, the bus stays registered.
    if (ring_.push(make_command(CommandKind::RemoveBus, bus_id)))
        registered_bus_ids_.erase(bus_id);
}

// --- busses -----------------------------------------------------------------------------

void AudioEngine::apply_create_bus(std::int32_t bus_id, BusNode* node) {
    if (!node)
        return;
    if (graph_->find_node(bus_id)) {
        // Another node holds the id: the bus cannot join the graph.
        retired_nodes_.push(node);
        ring_.count_dropped();
        return;
    }
    // Reserved first, so that emplace_back cannot fail once the graph knows the node.
    bus_nodes_.reserve(bus_nodes_.size() + 1);
    graph_->add_node(node);
    try {
        // A new bus starts out feeding the master. If that edge fails, the node leaves the graph
        // again before the exception goes on.
        graph_->connect(bus_id, kMasterStripId);
    } catch (...) {
        graph_->remove_node(bus_id);
        throw;
    }
    bus_nodes_.emplace_back(node);
    // Moves the next id past this one: creating bus n while the counter is at n or below sets it
    // to n + 1.
    if (bus_id >= next_bus_id())
        next_bus_id_.store(bus_id + 1, std::memory_order_relaxed);
}

void AudioEngine::apply_remove_bus(std::int32_t bus_id) {
    // Sources routed into the bus go back to the master unless they keep another routing.
    for (const RoutingEntry& r : routings_) {
        if (r.dest_id != bus_id)
            continue;
        // A bus routed to both A and B keeps its edge to B when A goes, so it gets no edge to the
        // master.
        const bool elsewhere = std::any_of(routings_.begin(), routings_.end(), [&](auto& o) {
            return o.source_id == r.source_id && o.dest_id != bus_id &&
                   o.is_bus_source == r.is_bus_source;
        });
        if (elsewhere)
            continue;
        // A bus source is already stored as a node id, whereas a track index has to be converted
        // to its strip.
        if (r.is_bus_source)
            graph_->connect(r.source_id, kMasterStripId);
        else if (graph_->find_node(strip_id(r.source_id)))
            graph_->connect(strip_id(r.source_id), kMasterStripId);
    }
    graph_->remove_node(bus_id);
    // Runs backwards, so that an erase does not shift entries still to be visited. The node moves
    // to retired_nodes_, because freeing it does not belong on the audio thread.
    for (std::size_t i = bus_nodes_.size(); i-- > 0;) {
        if (bus_nodes_[i]->id == bus_id) {
            retired_nodes_.push(bus_nodes_[i].release());
            bus_nodes_.erase(bus_nodes_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    std::erase_if(sends_, [&](const BusSend& s) { return s.bus_id == bus_id; });
    // A track index may equal a bus id: only bus-sourced routings are the bus's own.
    std::erase_if(routings_, [&](const RoutingEntry& r) {
        return r.dest_id == bus_id || (r.is_bus_source && r.source_id == bus_id);
    });
    // A remaining bus must not keep a side chain that names the removed id.
    for (const auto& bus : bus_nodes_) {
        if (bus->sidechain_source_type() == SidechainSourceType::Bus &&
            bus->sidechain_source_id() == bus_id)
            bus->set_sidechain_source(SidechainSourceType::NoSidechain, 0);
    }
    if (auto it = bus_slots_.find(bus_id); it != bus_slots_.end()) {
        // The plug-ins in the bus's chain go with it: out of the graph first, then out of the
        // owning list.
        for (const PluginSlot& slot : it->second) {
            graph_->remove_node(slot.node_id);
            retire_plugin_node(slot.node_id);
        }
        // Emptied, not erased: erasing would free the entry here on the audio thread. An empty
        // entry reads as no chain everywhere.
        it->second.clear();
    }
    // The removed bus may have been the one soloed; without this the others would stay muted.
    apply_bus_solo();
}

// Moves the plug-in from the owning list to the retired nodes, to be reaped under a control lock.
// An id that is not in the list changes nothing.
void AudioEngine::retire_plugin_node(std::int32_t node_id) noexcept {
    for (std::size_t i = 0; i < plugin_node_list_.size(); ++i) {
        if (plugin_node_list_[i]->id == node_id) {
            retired_nodes_.push(plugin_node_list_[i].release());
            plugin_node_list_.erase(plugin_node_list_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

// Bus solo works among the busses alone: with one of three soloed the other two are muted, and
// with none soloed none is.
void AudioEngine::apply_bus_solo() noexcept {
    const bool any = std::any_of(bus_nodes_.begin(), bus_nodes_.end(),
                                 [](const auto& bus) { return bus->solo(); });
    for (const auto& bus : bus_nodes_)
        bus->set_effectively_muted(any && !bus->solo());
}

// Applies the same rule to tracks: among strips 0, 1 and 2 with solo on 1, strips 0 and 2 are
// muted. Empty entries are skipped and do not count as soloed.
void AudioEngine::recompute_solo_state() noexcept {
    const bool any = std::any_of(channel_strips_.begin(), channel_strips_.end(),
                                 [](const auto& strip) { return strip && strip->solo(); });
    for (std::size_t i = 0; i < channel_strips_.size(); ++i) {
        if (!channel_strips_[i])
            continue;
        const bool muted = any && !channel_strips_[i]->solo();
        channel_strips_[i]->set_effectively_muted(muted);
        // The insert point gets the same mute, because pre-fader sends leave the track there,
        // ahead of the strip.
        if (i < channel_fx_nodes_.size() && channel_fx_nodes_[i])
            channel_fx_nodes_[i]->set_effectively_muted(muted);
    }
}

// --- sends and routings -----------------------------------------------------------------

bool AudioEngine::connect_unless_cycle(std::int32_t source, std::int32_t dest) {
    // Tries the edge for real: it is added, the graph is sorted, and the edge goes again if the
    // sort met a cycle. An exception from the sort removes it too, so true is the only result that
    // leaves it in place.
    graph_->connect(source, dest);
    try {
        graph_->sort();
    } catch (...) {
        graph_->disconnect(source, dest);
        throw;
    }
    if (!graph_->last_sort_had_cycle())
        return true;
    graph_->disconnect(source, dest);
    return false;
}

bool AudioEngine::has_routing(std::int32_t source, std::int32_t dest,
                              bool bus_source) const noexcept {
    // Compares the source kind as well, because source_id is a track index for tracks and a node
    // id for busses.
    return std::any_of(routings_.begin(), routings_.end(), [&](const RoutingEntry& r) {
        return r.source_id == source && r.dest_id == dest && r.is_bus_source == bus_source;
    });
}

void AudioEngine::apply_send_level(std::uint32_t strip, std::int32_t bus_id, float level,
                                   bool pre_fader) {
    // An infinite or NaN level, an index out of range and an unknown bus are ignored, which leaves
    // an existing send as it was.
    if (strip >= kMaxTracks || !std::isfinite(level) || !bus_node_by_id(bus_id))
        return;
    const auto s = static_cast<std::int32_t>(strip);
    auto it = std::find_if(sends_.begin(), sends_.end(), [&](const BusSend& send) {
        return send.strip_index == s && send.bus_id == bus_id;
    });
    const bool present = it != sends_.end();
    const bool tap_changed = present && it->pre_fader != pre_fader;
    if (!present && level > 0.0f) {
        // The reserve may move the buffer and invalidate the iterator, so the position is carried
        // over as an index.
        const std::ptrdiff_t at = it - sends_.begin();
        sends_.reserve(sends_.size() + 1);
        it = sends_.begin() + at;
    }

    // The tap to use and the one to leave. When a send changes from post-fader to pre-fader, tap
    // is the insert point and other is the strip.
    const std::int32_t tap = pre_fader ? insert_point_id(s) : strip_id(s);
    const std::int32_t other = pre_fader ? strip_id(s) : insert_point_id(s);
    const std::int32_t target = bus_route_target(bus_id);
    // A track routed into the bus already feeds it whole; the send gets no edge of its own.
    if (!has_routing(s, bus_id, false)) {
        if (level > 0.0f && graph_->find_node(tap)) {
            // The new tap is connected before the old one is cut. The gain is ramped to the level,
            // whereas a routing sets its gain directly.
            graph_->connect(tap, target);
            graph_->ramp_edge_gain(tap, target, level);
            if (tap_changed) {
                graph_->disconnect(other, target);
                graph_->disconnect(other, bus_id);
            }
        } else {
            // A level of 0 or a missing tap node takes the send's edges away. Both taps are cut,
            // from the chain entry and from the bus itself, so that no edge made under an earlier
            // layout remains.
            graph_->disconnect(tap, target);
            graph_->disconnect(tap, bus_id);
            graph_->disconnect(other, target);
            graph_->disconnect(other, bus_id);
        }
    }

    // The list is kept up even when a routing replaces the edge. Level 0 on an existing send
    // deletes its entry, and on a missing one adds nothing.
    if (!present) {
        if (level > 0.0f)
            sends_.push_back(BusSend{s, bus_id, level, pre_fader});
    } else if (level <= 0.0f) {
        sends_.erase(it);
    } else {
        it->level = level;
        it->pre_fader = pre_fader;
    }
}

void AudioEngine::apply_set_routing(std::int32_t source, std::int32_t dest, bool bus_source) {
    if (!bus_node_by_id(dest))
        return; // a missing bus: nothing happens
    if (bus_source) {
        if (has_routing(source, dest, true))
            return;
        routings_.reserve(routings_.size() + 1);
        // Into the bus's insert chain, as every other feeder of the bus: an edge straight to
        // the bus would skip its plug-ins until the chain is next rewired.
        if (!connect_unless_cycle(source, bus_route_target(dest)))
            return; // refused: the routing is not recorded
        // Cut only after the new edge passed the cycle test, so a refused routing leaves the
        // source on the master.
        graph_->disconnect(source, kMasterStripId);
        routings_.push_back(RoutingEntry{source, dest, true});
        return;
    }

    if (source < 0 || static_cast<std::uint32_t>(source) >= kMaxTracks)
        return;
    const bool exists = has_routing(source, dest, false);
    if (!exists)
        routings_.reserve(routings_.size() + 1);
    const std::int32_t strip = strip_id(source);
    // A track may have no strip node. The routing is then recorded, but no edges are touched.
    const bool has_strip = graph_->find_node(strip) != nullptr;
    const std::int32_t target = bus_route_target(dest);
    if (has_strip)
        graph_->connect(strip, target);
    // A track has one output routing: the others from this track go.
    std::erase_if(routings_,
                  [&](const RoutingEntry& r) REQUIRES(control_mutex(), structure_access()) {
                      // The predicate also does the disconnecting: returning true drops the entry
                      // whose edges it has just cut. The routing to the present destination is
                      // kept.
                      if (r.is_bus_source || r.source_id != source || r.dest_id == dest)
                          return false;
                      if (has_strip) {
                          graph_->disconnect(strip, bus_route_target(r.dest_id));
                          graph_->disconnect(strip, r.dest_id);
                      }
                      return true;
                  });
    if (has_strip) {
        // A post-fader send may already use this edge at, say, 0.3; the routing takes it over at
        // full level.
        graph_->set_edge_gain(strip, target, 1.0f);
        graph_->disconnect(strip, kMasterStripId);
        // Pre-fader sends to the bus are superseded by the routing.
        graph_->disconnect(insert_point_id(source), target);
        graph_->disconnect(insert_point_id(source), dest);
    }
    if (!exists)
        routings_.push_back(RoutingEntry{source, dest, false});
}

void AudioEngine::apply_remove_routing(std::int32_t source, std::int32_t dest, bool bus_source) {
    if (!bus_source && (source < 0 || static_cast<std::uint32_t>(source) >= kMaxTracks))
        return;
    const std::int32_t node = bus_source ? source : strip_id(source);
    // Looks for another destination of the same source. A source that still has one stays off the
    // master.
    const bool keeps_one = std::any_of(routings_.begin(), routings_.end(), [&](auto& r) {
        return r.source_id == source && r.is_bus_source == bus_source && r.dest_id != dest;
    });
    // Back to the master only when the source is a node: an edge from a missing id would keep
    // the master out of the order.
    if (!keeps_one && graph_->find_node(node))
        graph_->connect(node, kMasterStripId);
    // The edge may lead to the chain entry or straight to the bus, so both are cut.
    graph_->disconnect(node, bus_route_target(dest));
    graph_->disconnect(node, dest);
    std::erase_if(routings_, [&](const RoutingEntry& r) {
        return r.source_id == source && r.dest_id == dest && r.is_bus_source == bus_source;
    });
}

void AudioEngine::apply_port_route(std::int32_t source, std::int32_t dest, std::uint8_t port,
                                   float gain, bool connect, bool sidechain) {
    if (!connect) {
        graph_->disconnect(source, dest);
        return;
    }
    // A refused edge leaves port and gain untouched.
    if (!connect_unless_cycle(source, dest))
        return;
    // The port is an input of the destination for a side chain, otherwise an output of the source.
    if (sidechain)
        graph_->set_edge_dest_input(source, dest, port);
    else
        graph_->set_edge_source_output(source, dest, port);
    graph_->set_edge_gain(source, dest, gain);
}

// --- insert chains ----------------------------------------------------------------------

bool AudioEngine::node_in_any_chain(std::int32_t node_id) const noexcept {
    const auto holds = [node_id](const std::vector<PluginSlot>& list) {
        return std::any_of(list.begin(), list.end(),
                           [node_id](const PluginSlot& s) { return s.node_id == node_id; });
    };
    if (holds(master_slots_))
        return true;
    for (const auto& [id, list] : bus_slots_)
        if (holds(list))
            return true;
    for (const auto& [index, list] : channel_slots_)
        if (holds(list))
            return true;
    // Track instruments are not kept in the slot lists, so they are searched separately.
    return std::any_of(track_instruments_.begin(), track_instruments_.end(),
                       [node_id](const PluginNode* p) { return p && p->id == node_id; });
}

void AudioEngine::apply_insert_plugin(PluginTarget target, std::int32_t target_id,
                                      std::uint32_t slot, std::int32_t node_id) {
    // A plug-in may sit in one place at a time. A second insert is counted and ignored, and the
    // first placement stays.
    if (node_in_any_chain(node_id)) {
        plugin_inserts_ignored_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    switch (target) {
    case PluginTarget::Master:
        master_slots_.reserve(master_slots_.size() + 1);
        insert_slot(master_slots_, slot, node_id);
        wire_master_slots();
        break;
    case PluginTarget::Bus: {
        // The first insert creates the list; an entry that apply_remove_bus emptied is reused.
        std::vector<PluginSlot>& list = bus_slots_[target_id];
        list.reserve(list.size() + 1);
        insert_slot(list, slot, node_id);
        rewire_bus_slots(target_id);
        break;
    }
    case PluginTarget::Channel: {
        // A negative id becomes a huge unsigned value, so the one comparison below rejects both
        // ends.
        const auto track = static_cast<std::uint32_t>(target_id);
        if (track >= kMaxTracks)
            return;
        const std::int32_t point = insert_point_id(target_id);
        PluginNode* node = plugin_lookup_fn(static_cast<std::uint32_t>(node_id));
        if (node && node->is_instrument()) {
            // An instrument takes no slot: it feeds the insert point. It replaces the previous
            // instrument and the track's sampler, whose edges to that point are cut below.
            graph_->connect(node_id, point);
            // For track 4 and a list of 2 the size becomes 5, with null in entries 2 to 4 until
            // the instrument is stored.
            if (track_instruments_.size() <= track)
                track_instruments_.resize(static_cast<std::size_t>(track) + 1, nullptr);
            if (PluginNode* previous = track_instruments_[track])
                graph_->disconnect(previous->id, point);
            track_instruments_[track] = node;
            graph_->disconnect(kTrackSamplerIdBase + target_id, point);
        } else {
            std::vector<PluginSlot>& list = channel_slots_[track];
            list.reserve(list.size() + 1);
            insert_slot(list, slot, node_id);
            wire_channel_slots(track);
        }
        break;
    }
    default:
        break;
    }
    recompute_pdc();
}

void AudioEngine::apply_remove_plugin(PluginTarget target, std::int32_t target_id,
                                      std::uint32_t slot) {
    // Gives up the slot and clears the flag that kept the plug-in out of the graph's own
    // processing. The plug-in itself stays in plugin_node_list_.
    const auto leave_inline_chain = [this](std::vector<PluginSlot>& list, std::uint32_t at) {
        if (PluginNode* node = plugin_lookup_fn(static_cast<std::uint32_t>(list[at].node_id)))
            node->skip_graph_process = false;
        list.erase(list.begin() + at);
    };
    switch (target) {
    case PluginTarget::Master:
        // A slot past the end removes nothing.
        if (slot < master_slots_.size()) {
            leave_inline_chain(master_slots_, slot);
            wire_master_slots();
        }
        break;
    case PluginTarget::Bus:
        if (auto it = bus_slots_.find(target_id);
            it != bus_slots_.end() && slot < it->second.size()) {
            // Read before the erase, since the id is still needed afterwards to cut the edges.
            const std::int32_t removed = it->second[slot].node_id;
            it->second.erase(it->second.begin() + slot);
            // The rewiring only sees the remaining slots: the removed one's edges go here.
            graph_->disconnect_node(removed);
            rewire_bus_slots(target_id);
        }
        break;
    case PluginTarget::Channel: {
        const auto track = static_cast<std::uint32_t>(target_id);
        // Uses find, so a removal does not create an empty list. An instrument is not reached this
        // way, as it lives in track_instruments_.
        if (auto it = channel_slots_.find(track);
            it != channel_slots_.end() && slot < it->second.size()) {
            leave_inline_chain(it->second, slot);
            wire_channel_slots(track);
        }
        break;
    }
    default:
        break;
    }
    recompute_pdc();
}

} // namespace sorvel
