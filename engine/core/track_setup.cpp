// Tracks: the per-track node set, its preparation off the graph, the strip count, the set-up
// that rewires the graph, and the track accessors.
#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"

#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/sfizz_node.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"

#include <algorithm>
#include <stdexcept>

namespace sorvel {
namespace {

// Preparation has its own, lower limit than kMaxTracks, which set_channel_strip_count and
// setup_track_nodes check through refuse_above_track_limit.
constexpr std::uint64_t kMaxPreparedTracks = 64;

void refuse_above_track_limit(std::uint64_t count) {
    if (count > AudioEngine::kMaxTracks)
        throw std::invalid_argument("AudioEngine supports at most 500 tracks");
}

// A track gets a sampler unless the mask holds a zero byte for it.
bool wants_sampler(const std::vector<std::uint8_t>& mask, std::uint64_t track) noexcept {
    // A mask shorter than the track list leaves the rest on their default, which is a sampler.
    // With the mask {1, 0}, track 0 and track 2 get one and track 1 does not.
    return track >= mask.size() || mask[track] != 0;
}

// Returns a reference to one of its arguments, not a copy, so both the list and the fallback must
// outlive the result. An empty entry counts the same as a missing one.
const std::string& own_path_or(const std::vector<std::string>& paths, std::uint64_t track,
                               const std::string& fallback) noexcept {
    return track < paths.size() && !paths[track].empty() ? paths[track] : fallback;
}

} // namespace

// Defined here, where the node headers are included, because unique_ptr needs the complete node
// type to destroy what it owns.
TrackNodeState::TrackNodeState() = default;
TrackNodeState::~TrackNodeState() = default;

// Builds the strip without touching the graph or the strip list, so it serves both preparation and
// the direct path in set_channel_strip_count. The meter hold is given in frames and therefore has
// to be worked out from the same rate as the strip.
std::unique_ptr<ChannelStrip> AudioEngine::make_channel_strip(std::uint64_t track) const {
    auto strip = std::make_unique<ChannelStrip>();
    strip->id = track_node_id_from(kStripIdBase, track);
    const double rate = sample_rate();
    strip->set_sample_rate(rate);
    strip->set_meter_hold(meter_hold_frames(rate));
    return strip;
}

std::unique_ptr<ChannelFxNode> AudioEngine::make_channel_fx_node(std::uint64_t track) {
    auto point = std::make_unique<ChannelFxNode>();
    point->id = track_node_id_from(kInsertPointIdBase, track);
    // Sized while the node is still private to this thread, before it enters a list or the graph.
    point->compensation().resize(kCompensationFrames);
    // The lookup captures the engine itself, so the chain must not call it after the engine is
    // gone.
    point->chain().set_lookup([this](std::uint32_t id) { return plugin_lookup_fn(id); });
    return point;
}

const SendEffectParams* AudioEngine::space_params_for(std::uint64_t track) const noexcept {
    // Null means that no parameters are stored for the track. The pointer goes straight into the
    // vector, so it is good only until that vector is resized.
    return track < tracks_.track_space_params.size() ? &tracks_.track_space_params[track] : nullptr;
}

// --- preparation -------------------------------------------------------------------------

bool AudioEngine::prepare_track_nodes(std::uint64_t count, const std::vector<std::uint8_t>& mask,
                                      const std::vector<std::string>& paths,
                                      const std::vector<std::string>& effect_paths) {
    // Makes the nodes that the next set-up will need without putting them into the graph or the
    // live lists. The result is false if some sampler could not be made, but the remaining tracks
    // are still prepared.
    SORVEL_ASSERT_NOT_REALTIME();
    // cmd_setup_track_nodes calls this method with its own ControlLockScope open, so the scope has
    // to nest on one thread.
    const ControlLockScope guard(*this, "prepare_track_nodes", ControlLockMode::Reject);
    // Checked before the discard below, so a refused count leaves the earlier preparation in
    // place.
    if (count > kMaxPreparedTracks)
        throw std::invalid_argument("AudioEngine supports at most 64 prepared track nodes");
    // Comes before the new record is written and the new nodes are made; run later, it would hit
    // those instead of the old ones.
    discard_prepared_sfz_nodes();

    TrackNodeState& t = tracks_;
    t.prepared_track_count = count;
    // Prepared strip k belongs to track base + k. With 3 strips now and a count of 5, the base is
    // 3 and entries 0 and 1 are for tracks 3 and 4.
    t.prepared_strip_base = channel_strips_.size();
    // The selected path, the mask and the paths are copied as the key that prepared_tracks_match
    // compares. The selected path is part of it because tracks without a path of their own fall
    // back to it.
    t.prepared_selected_sfz_path = t.selected_sfz_path;
    t.prepared_sfz_mask = mask;
    t.prepared_sfz_paths = paths;
    t.prepared_effect_sfz_paths = effect_paths;
    t.prepared_track_samplers.resize(count);
    bool ok = true;

    for (std::uint64_t i = 0; i < count; ++i) {
        // The entry stays null for a track without a sampler, and this does not count as a
        // failure.
        if (!wants_sampler(mask, i))
            continue;
        const std::string& path = own_path_or(paths, i, t.selected_sfz_path);
        // This is null for a new track or an empty slot, so sampler_holds_file has to take null as
        // not holding the file.
        const SfizzNode* current = i < track_samplers_.size() ? track_samplers_[i].get() : nullptr;
        // A live sampler that already has the file is kept, and setup_track_sampler only resets
        // its playback. An empty path does not take this way out: a node is still asked for.
        if (!path.empty() && sampler_holds_file(current, path))
            continue;
        t.prepared_track_samplers[i] =
            prepare_sfz_node(track_node_id_from(kTrackSamplerIdBase, i), path, space_params_for(i));
        // The null entry is not fatal later: setup_track_sampler falls back to the slot's own node
        // or a recycled one and tries the load itself.
        if (!t.prepared_track_samplers[i])
            ok = false;
    }

    // Effect paths count only when there is exactly one per track. Any other length prepares no
    // effect samplers, and set-up then keeps those that exist, apart from trimming them to the
    // count.
    if (effect_paths.size() == count && count != 0) {
        for (std::uint64_t j = 0; j < count; ++j) {
            const std::string& path = effect_paths[j];
            if (path.empty())
                continue;
            const SfizzNode* current =
                j < track_effect_samplers_.size() ? track_effect_samplers_[j].get() : nullptr;
            if (sampler_holds_file(current, path))
                continue;
            auto node = prepare_sfz_node(track_node_id_from(kEffectSamplerIdBase, j), path,
                                         space_params_for(j));
            // Set-up will find a path but no node for this track, so it retires the old effect
            // sampler and leaves the slot empty.
            if (!node) {
                ok = false;
                continue;
            }
            // The list is sparse and carries the track index. The paths {"", "a", ""} can yield
            // one entry, with index 1, which set-up finds by that index and not by position.
            t.prepared_effect_samplers.push_back(PreparedEffectSfz{j, path, std::move(node)});
        }
    }

    // Only tracks beyond the present strips need new ones. Both lists grow together, so one index
    // k serves for the strip and its insert point.
    for (std::uint64_t j = channel_strips_.size(); j < count; ++j) {
        t.prepared_channel_strips.push_back(make_channel_strip(j));
        t.prepared_channel_fx_nodes.push_back(make_channel_fx_node(j));
    }
    return ok;
}

bool AudioEngine::prepared_tracks_match(std::uint64_t count, const std::vector<std::uint8_t>& mask,
                                        const std::vector<std::string>& paths) const {
    const TrackNodeState& t = tracks_;
    // A match says that the request is the same, not that each node exists: entries may be null,
    // and the users check them one by one. The effect paths are not compared.
    return count == t.prepared_track_count && t.selected_sfz_path == t.prepared_selected_sfz_path &&
           mask == t.prepared_sfz_mask && paths == t.prepared_sfz_paths &&
           t.prepared_track_samplers.size() == count;
}

// --- strip count ---------------------------------------------------------------------------

void AudioEngine::set_channel_strip_count(std::uint64_t count) {
    // Only grows the lists; a smaller or equal count returns without change. Removing strips is
    // left to setup_track_nodes, which takes them out of the graph first.
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope guard(*this, "set_channel_strip_count", ControlLockMode::Reject);
    refuse_above_track_limit(count);
    const std::uint64_t at_entry = channel_strips_.size();
    if (count <= at_entry)
        return;
    // Strips and insert points are not graph nodes yet, but the callback indexes the lists.
    std::optional<GraphLockScope> window;
    // The scope lives in an optional so that it can be opened only while running, yet last to the
    // end of the method and cover the reserve calls, which may move the arrays.
    if (is_running())
        window.emplace(*this, GraphLockReason::TrackSetup, "set_channel_strip_count");

    TrackNodeState& t = tracks_;
    // Prepared strips carry ids fixed at preparation, so they fit only if the list still has the
    // length it had then. If a strip was added in between, new ones are made instead.
    const bool use_prepared = count == t.prepared_track_count && at_entry == t.prepared_strip_base;
    // Both reserves come before the loop, so the push_back calls cannot reallocate and fail
    // between a strip and its insert point, which would leave the lists with different lengths.
    channel_strips_.reserve(count);
    channel_fx_nodes_.reserve(count);
    while (channel_strips_.size() < count) {
        const std::uint64_t g = channel_strips_.size();
        std::unique_ptr<ChannelStrip> strip;
        std::unique_ptr<ChannelFxNode> point;
        if (use_prepared) {
            // With a base of 3, the strip for track 4 is prepared entry 1.
            const std::uint64_t k = g - t.prepared_strip_base;
            // The two are taken as a pair or not at all; whatever is still null afterwards is made
            // on the spot.
            if (k < t.prepared_channel_strips.size() && k < t.prepared_channel_fx_nodes.size()) {
                strip = std::move(t.prepared_channel_strips[k]);
                point = std::move(t.prepared_channel_fx_nodes[k]);
            }
        }
        if (!strip)
            strip = make_channel_strip(g);
        if (!point)
            point = make_channel_fx_node(g);
        channel_strips_.push_back(std::move(strip));
        channel_fx_nodes_.push_back(std::move(point));
    }
}

// --- set-up --------------------------------------------------------------------------------

void AudioEngine::remove_track_nodes_from_graph() {
    // Thread-safety analysis treats a lambda as a function of its own, so the locks held by the
    // method have to be stated again here.
    const auto take_out = [this](std::int32_t base, std::uint64_t n)
                              REQUIRES(control_mutex(), structure_access()) {
                                  for (std::uint64_t i = 0; i < n; ++i) {
                                      // The id comes from the index and not from the node, so
                                      // empty slots are asked for as well. Both graph calls must
                                      // therefore accept an id that is not in the graph.
                                      const std::int32_t id = track_node_id_from(base, i);
                                      graph_->disconnect_node(id);
                                      graph_->remove_node(id);
                                  }
                              };
    // Uses the old list lengths, so it has to run before set-up trims the lists; otherwise the
    // graph would keep nodes of removed tracks. Instrument nodes are not removed here, and
    // wire_track connects them again.
    take_out(kStripIdBase, channel_strips_.size());
    take_out(kInsertPointIdBase, channel_fx_nodes_.size());
    take_out(kTrackSamplerIdBase, track_samplers_.size());
    take_out(kEffectSamplerIdBase, track_effect_samplers_.size());
}

// Fills the slot in order of preference: the prepared node, then the node already there, then a
// recycled one. The node is added to the graph here but gets its edges in wire_track.
void AudioEngine::setup_track_sampler(std::uint64_t i, const std::string& path, bool match) {
    TrackNodeState& t = tracks_;
    std::unique_ptr<SfizzNode>& slot = track_samplers_[i];
    bool installed = false;
    if (match && i < t.prepared_track_samplers.size() && t.prepared_track_samplers[i]) {
        // The replaced node goes to the retired list and is not destroyed at this point; set-up
        // has reserved the room for it.
        if (slot)
            t.retired_samplers.push_back(std::move(slot));
        slot = std::move(t.prepared_track_samplers[i]);
        installed = true;
    }
    if (!slot)
        slot = take_recycled_sfz_node();
    // Set for each source of the node, since a kept or recycled one may not carry this track's id.
    slot->id = track_node_id_from(kTrackSamplerIdBase, i);
    slot->prepare(shared_block_frames(), sample_rate());
    // No prepared node was installed although the request matched, usually because preparation saw
    // that this one already holds the file. It needs no load, only a clean playback state.
    if (match && !installed && !path.empty() && sampler_holds_file(slot.get(), path))
        slot->reset_playback_state();
    // A failed load leaves the node as it was; set-up goes on.
    if (!path.empty() && !sampler_holds_file(slot.get(), path))
        static_cast<void>(load_keeping_instrument(*slot, path));
    if (const SendEffectParams* params = space_params_for(i))
        slot->set_send_effect_params(*params);
    // The graph gets a plain pointer; ownership stays with the slot.
    graph_->add_node(slot.get());
}

// Builds the track's path from source to insert point to strip to master. The nodes are added
// before the connections that name them.
void AudioEngine::wire_track(std::uint64_t i) {
    const std::int32_t point = track_node_id_from(kInsertPointIdBase, i);
    const std::int32_t strip = track_node_id_from(kStripIdBase, i);
    graph_->add_node(channel_fx_nodes_[i].get());
    graph_->add_node(channel_strips_[i].get());
    // An instrument takes the place of the sampler as the source. The sampler then stays in the
    // graph without an edge to the insert point.
    if (i < track_instruments_.size() && track_instruments_[i])
        graph_->connect(track_instruments_[i]->id, point);
    else if (i < track_samplers_.size() && track_samplers_[i])
        graph_->connect(track_samplers_[i]->id, point);
    graph_->connect(point, strip);
    graph_->connect(strip, kMasterStripId);
    // The effect sampler joins at the insert point next to the main source, so it passes through
    // the same strip. One with nothing loaded is left out of the graph.
    if (i < track_effect_samplers_.size() && track_effect_samplers_[i] &&
        track_effect_samplers_[i]->is_loaded()) {
        SfizzNode& effect = *track_effect_samplers_[i];
        effect.id = track_node_id_from(kEffectSamplerIdBase, i);
        effect.prepare(shared_block_frames(), sample_rate());
        graph_->add_node(&effect);
        graph_->connect(effect.id, point);
    }
    wire_channel_slots(static_cast<std::uint32_t>(i));
}

void AudioEngine::wire_track_routings_and_sends() {
    for (const RoutingEntry& r : routings_) {
        if (r.is_bus_source)
            continue;
        const std::int32_t strip = track_node_id_from(kStripIdBase, r.source_id);
        // Routing entries can outlive their track. With 4 tracks set up, an entry for track 7 is
        // passed over here but stays in the list.
        if (!graph_->find_node(strip))
            continue;
        graph_->connect(strip, bus_route_target(r.dest_id));
        // wire_track has connected the strip to the master already. Without this cut the track
        // would reach the master directly as well as its routed bus.
        graph_->disconnect(strip, kMasterStripId);
    }
    for (const BusSend& s : sends_) {
        // Written as a negated comparison so that NaN is skipped together with zero and negative
        // levels.
        if (!(s.level > 0.0f))
            continue;
        // The track's main output already feeds this bus. A post-fader send would use that very
        // edge, and its level would then be set on the main route.
        const bool shadowed = std::any_of(routings_.begin(), routings_.end(), [&](const auto& r) {
            return !r.is_bus_source && r.source_id == s.strip_index && r.dest_id == s.bus_id;
        });
        if (shadowed)
            continue;
        // The insert point sits ahead of the strip, so a tap there is not affected by the strip's
        // fader.
        const std::int32_t tap =
            track_node_id_from(s.pre_fader ? kInsertPointIdBase : kStripIdBase, s.strip_index);
        if (!graph_->find_node(tap))
            continue;
        const std::int32_t target = bus_route_target(s.bus_id);
        graph_->connect(tap, target);
        graph_->set_edge_gain(tap, target, s.level);
    }
}

// With no tracks the preview sampler is heard again if it still holds the selected file. With
// tracks it leaves the graph, and sfizz_node_ is null from then on.
void AudioEngine::restore_preview_after_setup(std::uint64_t count) {
    if (count == 0) {
        const std::string& selected = tracks_.selected_sfz_path;
        if (!selected.empty() && sampler_holds_file(sfizz_node_.get(), selected)) {
            sfizz_node_->prepare(static_cast<std::uint64_t>(engine_block_frames()), sample_rate());
            graph_->connect(kGlobalSamplerId, kMasterStripId);
        }
        return;
    }
    if (sfizz_node_) {
        graph_->disconnect_node(kGlobalSamplerId);
        graph_->remove_node(kGlobalSamplerId);
        // A script may still hold a reference to it.
        tracks_.released_nodes.push_back(std::move(sfizz_node_));
    }
}

void AudioEngine::rebuild_channel_track_map(std::uint64_t count) noexcept {
    // A value of -1 marks a channel that no track listens to.
    channel_track_map_.fill(-1);
    const std::uint64_t n = std::min<std::uint64_t>(count, channel_strips_.size());
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!channel_strips_[i])
            continue;
        const std::int32_t channel = channel_strips_[i]->midi_channel();
        // The last track wins: if tracks 0 and 2 are both on channel 5, entry 5 ends as 2.
        // Channels outside 0 to 15 get no entry.
        if (channel >= 0 && channel < 16)
            channel_track_map_[static_cast<std::size_t>(channel)] = static_cast<std::int32_t>(i);
    }
}

// Takes the track nodes out of the graph, trims and refills the lists, then wires everything anew.
// It does not create strips, so set_channel_strip_count has to run first for new tracks.
void AudioEngine::setup_track_nodes(std::uint64_t count, const std::vector<std::uint8_t>& mask,
                                    const std::vector<std::string>& paths) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope guard(*this, "setup_track_nodes", ControlLockMode::Reject);
    assert_no_drain();
    refuse_above_track_limit(count);
    TrackNodeState& t = tracks_;
    // Worked out before the selected path may change below. That path is part of the key, so a
    // later comparison could reject a good preparation.
    const bool match = prepared_tracks_match(count, mask, paths);

    // Adopts the preview's file as the fallback for tracks without a path. It must happen here,
    // since the preview node may be given away at the end of set-up.
    if (t.selected_sfz_path.empty() && sfizz_node_ && sfizz_node_->is_loaded())
        t.selected_sfz_path = sfizz_node_->sfz_path();

    // Room first, so that the moves below cannot fail half-way.
    t.retired_samplers.reserve(t.retired_samplers.size() + track_samplers_.size() +
                               track_effect_samplers_.size() + count);
    t.retired_channel_strips.reserve(t.retired_channel_strips.size() + channel_strips_.size());
    t.retired_channel_fx_nodes.reserve(t.retired_channel_fx_nodes.size() +
                                       channel_fx_nodes_.size());

    remove_track_nodes_from_graph();

    while (track_effect_samplers_.size() > count) {
        if (track_effect_samplers_.back())
            t.retired_samplers.push_back(std::move(track_effect_samplers_.back()));
        track_effect_samplers_.pop_back();
    }
    if (match && t.prepared_effect_sfz_paths.size() == count) {
        track_effect_samplers_.resize(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::string& path = t.prepared_effect_sfz_paths[i];
            auto p =
                std::find_if(t.prepared_effect_samplers.begin(), t.prepared_effect_samplers.end(),
                             [i](const PreparedEffectSfz& e) { return e.track_index == i; });
            const bool has_p = p != t.prepared_effect_samplers.end() && p->node;
            std::unique_ptr<SfizzNode>& slot = track_effect_samplers_[i];
            // Preparation skipped this track because its effect sampler already holds the file, so
            // the node is kept and only its playback is reset.
            if (!path.empty() && !has_p && sampler_holds_file(slot.get(), path)) {
                slot->reset_playback_state();
                continue;
            }
            // Reached when the file changes, the path is empty or nothing could be prepared. An
            // empty path thus removes the track's effect sampler.
            if (slot)
                t.retired_samplers.push_back(std::move(slot));
            if (!path.empty() && has_p)
                slot = std::move(p->node);
        }
    }

    if (count != 0)
        graph_->disconnect(kGlobalSamplerId, kMasterStripId);

    while (track_samplers_.size() > count) {
        if (track_samplers_.back())
            t.retired_samplers.push_back(std::move(track_samplers_.back()));
        track_samplers_.pop_back();
    }
    track_samplers_.resize(count);

    while (channel_strips_.size() > count) {
        t.retired_channel_strips.push_back(std::move(channel_strips_.back()));
        channel_strips_.pop_back();
    }
    while (channel_fx_nodes_.size() > count) {
        t.retired_channel_fx_nodes.push_back(std::move(channel_fx_nodes_.back()));
        channel_fx_nodes_.pop_back();
    }
    track_instruments_.resize(count, nullptr);
    track_armed_.resize(count, 0);
    track_monitor_modes_.resize(count, 0);
    // Capture buffers of removed tracks go with them; new tracks get theirs reserved by the
    // next capture start (until then their events count as dropped).
    live_midi_.capture.resize(count);

    for (std::uint64_t i = 0; i < count; ++i) {
        if (wants_sampler(mask, i)) {
            setup_track_sampler(i, own_path_or(paths, i, t.selected_sfz_path), match);
        } else if (track_samplers_[i]) {
            t.retired_samplers.push_back(std::move(track_samplers_[i]));
        }
    }

    // The strip lists may be shorter than the count. With a count of 8 and 5 strips, tracks 0 to 4
    // are wired while the samplers of 5 to 7 are in the graph without connections.
    const std::uint64_t wired = std::min({count, static_cast<std::uint64_t>(channel_strips_.size()),
                                          static_cast<std::uint64_t>(channel_fx_nodes_.size())});
    for (std::uint64_t i = 0; i < wired; ++i)
        wire_track(i);
    // Needs the wiring of all tracks to be finished, because it looks the strips up in the graph
    // and cuts master edges made there.
    wire_track_routings_and_sends();
    wire_clips_to_insert_points();
    restore_preview_after_setup(count);
    rebuild_channel_track_map(count);
    // A relaxed store publishes only the number; it gives a reader no ordering for the lists
    // changed above.
    active_track_count_.store(count, std::memory_order_relaxed);
}

void AudioEngine::cmd_setup_track_nodes(std::uint64_t count, const std::vector<std::uint8_t>& mask,
                                        const std::vector<std::string>& paths) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope guard(*this, "cmd_setup_track_nodes", ControlLockMode::Reject);
    refuse_above_track_limit(count);
    // Prepares before the graph lock is taken, so the loading does not lengthen that window. The
    // result can be ignored because set-up retries the samplers that failed.
    if (!prepared_tracks_match(count, mask, paths))
        static_cast<void>(prepare_track_nodes(count, mask, paths));
    {
        GraphLockScope window(*this, GraphLockReason::TrackSetup, "cmd_setup_track_nodes");
        // Commands already queued are applied to the present graph before set-up changes it.
        drain_ring_here();
        setup_track_nodes(count, mask, paths);
    }
    // Leftover prepared nodes are dropped only after the outermost graph lock is gone. When a
    // caller holds one of its own, the depth is still above zero and they stay.
    if (graph_lock_depth() == 0)
        discard_prepared_sfz_nodes();
}

void AudioEngine::drain_ring_here() noexcept {
    // One call may leave commands behind, so it repeats until the ring is empty.
    while (!ring_.empty())
        drain_commands(DrainMode::CallerFlush);
}

// --- accessors -------------------------------------------------------------------------------

namespace {
template <class Node>
Node* slot_at(const std::vector<std::unique_ptr<Node>>& list, std::uint64_t index) noexcept {
    // Null stands for an index past the end as well as for an empty slot.
    return index < list.size() ? list[index].get() : nullptr;
}
} // namespace

// The lock covers the lookup only. The engine keeps ownership, and a later set-up may retire the
// strip behind the returned pointer.
ChannelStrip* AudioEngine::channel_strip(std::uint64_t index) {
    ControlLock lock(*this);
    return slot_at(channel_strips_, index);
}

ChannelFxNode* AudioEngine::channel_fx_node(std::uint64_t index) {
    ControlLock lock(*this);
    return slot_at(channel_fx_nodes_, index);
}

SfizzNode* AudioEngine::track_sfizz_node(std::uint64_t index) {
    ControlLock lock(*this);
    return slot_at(track_samplers_, index);
}

SfizzNode* AudioEngine::track_effect_sfizz_node(std::uint64_t index) {
    ControlLock lock(*this);
    return slot_at(track_effect_samplers_, index);
}

std::uint32_t AudioEngine::track_node_id(std::uint64_t track_index) {
    ControlLock lock(*this);
    const StructureAccessHold hold(*this);
    // Gives the id of the track's instrument, not of its sampler or strip; 0 means that there is
    // no instrument.
    if (track_index >= track_instruments_.size() || !track_instruments_[track_index])
        return 0;
    return static_cast<std::uint32_t>(track_instruments_[track_index]->id);
}

std::uint64_t AudioEngine::channel_strip_count() {
    ControlLock lock(*this);
    return channel_strips_.size();
}

std::uint64_t AudioEngine::prepared_track_count() {
    ControlLock lock(*this);
    // The count of the last preparation, which may differ from the number of tracks set up.
    return tracks_.prepared_track_count;
}

std::uint64_t AudioEngine::sampler_pool_size() {
    ControlLock lock(*this);
    return tracks_.sampler_pool.size();
}

std::uint64_t AudioEngine::retired_sampler_count() {
    ControlLock lock(*this);
    return tracks_.retired_samplers.size();
}

} // namespace sorvel
