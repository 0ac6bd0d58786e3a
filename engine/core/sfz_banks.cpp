// SFZ banks and track samplers: the sampler pool, preparation off the graph, bank selection
// and loading, the preview, track and effect samplers, and the per-track space settings.
#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"

#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/sfizz_node.h"
#include "engine/platform/clock.h"
#include "engine/platform/regular_file.h"
#include "engine/platform/thread.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace sorvel {
namespace {

// Converts a steady-clock span to milliseconds: 2,500,000 ns gives 2.5. The subtraction is
// unsigned, so since_ns must be an earlier reading of the same clock.
double elapsed_ms(std::uint64_t since_ns) noexcept {
    return static_cast<double>(steady_now_ns() - since_ns) / 1e6;
}

} // namespace

// Compares the path strings exactly, so another spelling of the same file counts as a different
// one and leads to a reload. A null or unloaded sampler holds no file, whatever path is asked for.
bool sampler_holds_file(const SfizzNode* node, const std::string& path) noexcept {
    return node != nullptr && node->is_loaded() && node->sfz_path() == path;
}

// --- sampler supply ------------------------------------------------------------------------

std::unique_ptr<SfizzNode> AudioEngine::take_recycled_sfz_node() {
    std::vector<std::unique_ptr<SfizzNode>>& pool = tracks_.sampler_pool;
    if (pool.empty())
        return std::make_unique<SfizzNode>();
    // The move leaves a null slot at the back, which pop_back then drops, so the pool holds no
    // empty entries. The node was already reset when it entered the pool.
    std::unique_ptr<SfizzNode> node = std::move(pool.back());
    pool.pop_back();
    return node;
}

// Takes ownership in every case. The node is reset before its destination is chosen; one that
// finds the pool full goes to released_nodes instead of being deleted here. Null is accepted, so
// callers can pass a holder that was already emptied.
void AudioEngine::recycle_sfz_node(std::unique_ptr<SfizzNode> node) {
    if (!node)
        return;
    node->reset_for_reuse();
    if (tracks_.sampler_pool.size() < TrackNodeState::kSamplerPoolCapacity)
        tracks_.sampler_pool.push_back(std::move(node));
    else
        tracks_.released_nodes.push_back(std::move(node));
}

// Empties the retired list into a local one first, then resets and pools each node. The bank load
// and the effect setter call this only at graph lock depth 0, which keeps the resets out of the
// window where audio is held off.
void AudioEngine::recycle_retired_samplers() {
    std::vector<std::unique_ptr<SfizzNode>> retired;
    retired.swap(tracks_.retired_samplers);
    for (auto& node : retired)
        recycle_sfz_node(std::move(node));
}

// Builds a sampler without touching the graph: a pooled or new node gets its id, block size and
// rate, then the optional send settings, then the file. Null means the file did not load. With an
// empty path the result is a prepared sampler that holds no instrument.
std::unique_ptr<SfizzNode> AudioEngine::prepare_sfz_node(std::int32_t id, const std::string& path,
                                                         const SendEffectParams* params) {
    std::unique_ptr<SfizzNode> node = take_recycled_sfz_node();
    node->id = id;
    node->prepare(shared_block_frames(), sample_rate());
    if (params)
        node->set_send_effect_params(*params);
    if (path.empty() || node->load_sfz(path))
        return node;
    // The failed node is still reusable, since recycling resets it, so it goes back to the pool.
    recycle_sfz_node(std::move(node));
    return nullptr;
}

// Loads into a separate sampler first, so a file that fails to load leaves the node with the
// instrument it had. The caller must make sure that no block runs the node during the call.
bool AudioEngine::load_keeping_instrument(SfizzNode& node, const std::string& path) {
    std::unique_ptr<SfizzNode> loader = prepare_sfz_node(node.id, path, nullptr);
    if (!loader)
        return false;
    // No block runs the node here (graph lock held or no stream), so adopting is safe.
    node.adopt_synth_from(*loader);
    // Callers may be inside a graph-lock window, so the loader is only parked here; a later
    // recycle_retired_samplers resets it.
    tracks_.retired_samplers.push_back(std::move(loader));
    return true;
}

// Adds the preview to the graph only when it creates it, and connects nothing: the caller makes
// the connection to the master strip once a file is loaded. The result is always true.
bool AudioEngine::ensure_preview_sfizz_node() {
    if (!sfizz_node_) {
        sfizz_node_ = std::make_unique<SfizzNode>();
        sfizz_node_->id = kGlobalSamplerId;
        graph_->add_node(sfizz_node_.get());
    }
    return true;
}

void AudioEngine::discard_prepared_sfz_nodes() {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope guard(*this, "discard_prepared_sfz_nodes", ControlLockMode::Reject);
    TrackNodeState& t = tracks_;
    // prepare_track_effect_sfz tests for this marker before it accepts a track index beyond the
    // existing samplers, so resetting it ends that allowance.
    t.prepared_track_count = TrackNodeState::kNothingPrepared;
    t.prepared_strip_base = 0;
    t.prepared_selected_sfz_path.clear();
    t.prepared_sfz_mask.clear();
    t.prepared_sfz_paths.clear();
    t.prepared_effect_sfz_paths.clear();
    for (auto& node : t.prepared_track_samplers)
        recycle_sfz_node(std::move(node));
    // The loop above moved the nodes out, so this drops only null pointers.
    t.prepared_track_samplers.clear();
    for (auto& effect : t.prepared_effect_samplers)
        recycle_sfz_node(std::move(effect.node));
    t.prepared_effect_samplers.clear();
    // Prepared strips were never handed out; retired ones may have been.
    t.prepared_channel_strips.clear();
    // Clearing destroys these nodes right here, unlike the retired ones below, which move to
    // released_nodes.
    t.prepared_channel_fx_nodes.clear();
    recycle_retired_samplers();
    for (auto& strip : t.retired_channel_strips)
        t.released_nodes.push_back(std::move(strip));
    for (auto& point : t.retired_channel_fx_nodes)
        t.released_nodes.push_back(std::move(point));
    t.retired_channel_strips.clear();
    t.retired_channel_fx_nodes.clear();
}

// --- bank selection and loading ------------------------------------------------------------

bool AudioEngine::cmd_select_sfz_bank(const std::string& path) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope guard(*this, "cmd_select_sfz_bank", ControlLockMode::Defer);
    TrackNodeState& t = tracks_;
    if (!guard.proceed()) {
        // Written under the control mutex, which the deferred guard still holds.
        t.select_sfz_bank_refusal = "structural_op_not_allowed";
        return false;
    }
    if (path.empty()) {
        t.select_sfz_bank_refusal = "empty_path";
        return false;
    }
    // A bank can be selected only while there are no active tracks; with tracks present,
    // cmd_load_sfz_bank is the call that changes it.
    if (active_track_count() > 0) {
        t.select_sfz_bank_refusal = "tracks_already_exist";
        return false;
    }
    // Paths stay UTF-8 on this platform; the file only has to open for reading, as a regular
    // file (a FIFO would block the open).
    if (const int fd = open_regular_file_for_reading(path); fd >= 0) {
        ::close(fd);
        // Only the choice is recorded. No sampler loads the file here, so a readable file that is
        // not a valid bank is still accepted and fails at the later load.
        t.selected_sfz_path = path;
        t.select_sfz_bank_refusal.clear();
        return true;
    }
    t.select_sfz_bank_refusal = "bank_not_readable";
    return false;
}

// The reason for the latest refused selection; a successful selection clears it to an empty
// string. A refusal leaves the selected path as it was.
std::string AudioEngine::select_sfz_bank_refusal() {
    return tracks_.select_sfz_bank_refusal;
}

std::string AudioEngine::selected_sfz_path() {
    // The SFZ apply swaps the string at a block boundary; the hold keeps it out meanwhile.
    const StructureAccessHold hold(*this);
    return tracks_.selected_sfz_path;
}

// Makes path the selected bank, with sfz_paths as optional per-track overrides. New samplers are
// loaded before the graph changes, except in the cold case, where an unloaded preview is filled in
// place. A file that fails to load returns false and leaves the selected path unchanged.
bool AudioEngine::cmd_load_sfz_bank(const std::string& path,
                                    const std::vector<std::string>& sfz_paths) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope guard(*this, "cmd_load_sfz_bank", ControlLockMode::Defer);
    if (!guard.proceed() || path.empty())
        return false;
    TrackNodeState& t = tracks_;
    // The file for track i: its override when there is a non-empty one, otherwise the bank. With
    // path a.sfz and overrides {"", "b.sfz"}, track 0 gets a.sfz, track 1 b.sfz and track 2 a.sfz.
    // The returned reference points into the arguments, so nothing is copied.
    const auto wanted = [&](std::uint64_t i) -> const std::string& {
        return i < sfz_paths.size() && !sfz_paths[i].empty() ? sfz_paths[i] : path;
    };
    // Kept apart from tracks_exist because a track's sampler slot may be null: tracks can exist
    // with no sampler among them.
    const bool any_track_sampler =
        std::any_of(track_samplers_.begin(), track_samplers_.end(),
                    [](const std::unique_ptr<SfizzNode>& n) { return n != nullptr; });
    const bool tracks_exist = active_track_count() > 0;

    // Repeating the current bank is a no-op when every existing sampler already holds its wanted
    // file. The preview counts only when there are neither samplers nor tracks. A different path
    // must go on even if all files match, because the selection itself changes.
    if (path == t.selected_sfz_path) {
        bool done = true;
        for (std::uint64_t i = 0; i < track_samplers_.size(); ++i)
            if (track_samplers_[i] && !sampler_holds_file(track_samplers_[i].get(), wanted(i)))
                done = false;
        if (!any_track_sampler && !tracks_exist && !sampler_holds_file(sfizz_node_.get(), path))
            done = false;
        if (done)
            return true;
    }
    const std::uint64_t start = steady_now_ns();

    // Cold start: the preview is in the graph but empty and no stream runs, so loading it in place
    // interrupts no sound and needs no second sampler. Any other state takes the
    // prepare-then-publish route below.
    if (!any_track_sampler && !tracks_exist && sfizz_node_ && node_in_graph(kGlobalSamplerId) &&
        !sfizz_node_->is_loaded() && !is_running()) {
        bool loaded = false;
        {
            GraphLockScope window(*this, GraphLockReason::SfzLoad, "cmd_load_sfz_bank");
            drain_ring_here();
            sfizz_node_->prepare(static_cast<std::uint64_t>(engine_block_frames()), sample_rate());
            loaded = sfizz_node_->load_sfz(path);
        }
        if (!loaded)
            return false;
        t.selected_sfz_path = path;
        std::fprintf(stderr,
                     "AudioEngine: cold bank load \u2014 reused zero-track preview for '%s' in "
                     "%.0f ms\n",
                     path.c_str(), elapsed_ms(start));
        return true;
    }

    // Replacements collect here while the current samplers stay in use; a failure partway drops
    // the whole set, so tracks never end up split between two banks.
    std::vector<SfzReplacement> entries;
    entries.reserve(track_samplers_.size() + 1);
    if (any_track_sampler) {
        std::uint64_t previous = start;
        for (std::uint64_t i = 0; i < track_samplers_.size(); ++i) {
            // Tracks that already hold their file are skipped. When that is all of them, the list
            // stays empty and the publish call carries only the new path.
            if (!track_samplers_[i] || sampler_holds_file(track_samplers_[i].get(), wanted(i)))
                continue;
            auto node = prepare_sfz_node(track_node_id_from(kTrackSamplerIdBase, i), wanted(i),
                                         space_params_for(i));
            if (!node) {
                // Nothing is published: the nodes prepared so far go back to the pool.
                for (auto& entry : entries)
                    recycle_sfz_node(std::move(entry.node));
                return false;
            }
            entries.push_back(SfzReplacement{SfzReplacementKind::Track, i, std::move(node)});
            std::fprintf(stderr, "AudioEngine: bank switch \u2014 track %zu prepared in %.0f ms\n",
                         static_cast<std::size_t>(i), elapsed_ms(previous));
            // Restarts the timer so that each message gives one track's own load time, not the
            // running total.
            previous = steady_now_ns();
        }
    } else if (tracks_exist) {
        // No sampler exists to replace, so the file is loaded only to prove that it can be. The
        // node goes straight back to the pool, and the publish call changes just the selected
        // path.
        auto node = prepare_sfz_node(kGlobalSamplerId, path, nullptr);
        if (!node)
            return false;
        std::fprintf(stderr, "AudioEngine: bank switch \u2014 validated '%s' in %.0f ms\n",
                     path.c_str(), elapsed_ms(start));
        recycle_sfz_node(std::move(node));
    } else {
        auto node = prepare_sfz_node(kGlobalSamplerId, path, nullptr);
        if (!node)
            return false;
        // A preview already in the graph is exchanged through the publish step; otherwise the new
        // node is installed directly in a graph-lock window.
        if (sfizz_node_ && node_in_graph(kGlobalSamplerId)) {
            entries.push_back(SfzReplacement{SfzReplacementKind::Preview, 0, std::move(node)});
            std::fprintf(stderr,
                         "AudioEngine: bank switch \u2014 zero-track preview prepared '%s' in "
                         "%.0f ms\n",
                         path.c_str(), elapsed_ms(start));
        } else {
            {
                GraphLockScope window(*this, GraphLockReason::TrackSetup, "cmd_load_sfz_bank");
                // Both nodes use kGlobalSamplerId and the graph is handed raw pointers, so the old
                // one is removed before its owner lets go and the new one is added.
                if (sfizz_node_) {
                    graph_->disconnect_node(kGlobalSamplerId);
                    graph_->remove_node(kGlobalSamplerId);
                    t.released_nodes.push_back(std::move(sfizz_node_));
                }
                sfizz_node_ = std::move(node);
                graph_->add_node(sfizz_node_.get());
                graph_->connect(kGlobalSamplerId, kMasterStripId);
                t.selected_sfz_path = path;
            }
            // The window above may be nested in an outer one. The samplers are then left for a
            // later call, because resetting them would prolong the time audio is held off.
            if (graph_lock_depth() == 0)
                recycle_retired_samplers();
            std::fprintf(stderr,
                         "AudioEngine: bank switch \u2014 zero-track preview parsed '%s' in "
                         "%.0f ms\n",
                         path.c_str(), elapsed_ms(start));
            return true;
        }
    }
    // selected_sfz_path is not written here: the path travels with the replacements, so that it
    // changes together with the samplers.
    return publish_prepared_sfz_replacements(std::move(entries), path);
}

// Adds a slash only where one is missing: "/opt/app" and "/opt/app/" give the same file. An empty
// base yields a path relative to the working directory. The empty override list gives every track
// the default bank.
bool AudioEngine::load_default_sfz(const std::string& base_dir) {
    std::string path = base_dir;
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += "resources/sfz/default_gm.sfz";
    return cmd_load_sfz_bank(path, {});
}

// --- preview and track samplers --------------------------------------------------------------

bool AudioEngine::cmd_ensure_preview_sfizz() {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope guard(*this, "cmd_ensure_preview_sfizz", ControlLockMode::Reject);
    if (active_track_count() > 0)
        return false;
    GraphLockScope window(*this, GraphLockReason::TrackSetup, "cmd_ensure_preview_sfizz");
    drain_ring_here();
    TrackNodeState& t = tracks_;
    // With nothing selected, the file a loaded preview already holds becomes the selection, so the
    // call can succeed without an earlier select.
    if (t.selected_sfz_path.empty() && sfizz_node_ && sfizz_node_->is_loaded())
        t.selected_sfz_path = sfizz_node_->sfz_path();
    if (t.selected_sfz_path.empty())
        return false;
    ensure_preview_sfizz_node();
    SfizzNode& preview = *sfizz_node_;
    preview.prepare(static_cast<std::uint64_t>(engine_block_frames()), sample_rate());
    // A failed load leaves the sampler empty, so the file it held is kept to reload.
    const std::string previous = preview.is_loaded() ? preview.sfz_path() : std::string();
    if (sampler_holds_file(&preview, t.selected_sfz_path) ||
        preview.load_sfz(t.selected_sfz_path)) {
        graph_->connect(kGlobalSamplerId, kMasterStripId);
        return true;
    }
    // The call has already failed, so the outcome of this restore is deliberately ignored and
    // false is returned either way.
    if (!previous.empty())
        static_cast<void>(preview.load_sfz(previous));
    return false;
}

bool AudioEngine::cmd_ensure_track_sfizz(std::uint64_t track, const std::string& sfz_path) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope guard(*this, "cmd_ensure_track_sfizz", ControlLockMode::Reject);
    if (track >= track_samplers_.size() || track >= channel_fx_nodes_.size())
        return false;
    // May still be empty when no bank is selected; the track then gets a sampler without an
    // instrument, which counts as success.
    const std::string wanted = sfz_path.empty() ? tracks_.selected_sfz_path : sfz_path;
    const std::int32_t id = track_node_id_from(kTrackSamplerIdBase, track);
    std::unique_ptr<SfizzNode>& slot = track_samplers_[track];
    // With no file wanted, any sampler already in the graph is good enough, whatever it holds.
    if (slot && node_in_graph(id) && (wanted.empty() || sampler_holds_file(slot.get(), wanted)))
        return true;

    GraphLockScope window(*this, GraphLockReason::TrackSetup, "cmd_ensure_track_sfizz");
    drain_ring_here();
    if (!slot)
        slot = take_recycled_sfz_node();
    slot->id = id;
    slot->prepare(shared_block_frames(), sample_rate());
    bool ok = true;
    // A failed load does not stop the setup: the sampler is still added with the instrument it
    // had, if any, and only the return value reports the failure.
    if (!wanted.empty() && !sampler_holds_file(slot.get(), wanted))
        ok = load_keeping_instrument(*slot, wanted);
    // The loader was prepared without send settings, so they are applied to the track's own
    // sampler after the load.
    if (const SendEffectParams* params = space_params_for(track))
        slot->set_send_effect_params(*params);
    graph_->add_node(slot.get());
    // A plug-in instrument on the track takes precedence: the sampler is then in the graph but
    // gets no connection to the insert point here.
    if (track >= track_instruments_.size() || !track_instruments_[track])
        graph_->connect(id, track_node_id_from(kInsertPointIdBase, track));
    return ok;
}

// --- effect samplers -------------------------------------------------------------------------

bool AudioEngine::prepare_track_effect_sfz(std::uint64_t track, const std::string& path) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope guard(*this, "prepare_track_effect_sfz", ControlLockMode::Reject);
    TrackNodeState& t = tracks_;
    // Lets an effect be prepared for a track that does not exist yet. With 2 track samplers and a
    // prepared count of 4, track 3 is accepted and track 4 refused.
    const bool prepared_track = t.prepared_track_count != TrackNodeState::kNothingPrepared &&
                                track < t.prepared_track_count;
    if (path.empty() || !(track < track_samplers_.size() || prepared_track))
        return false;
    auto record =
        std::find_if(t.prepared_effect_samplers.begin(), t.prepared_effect_samplers.end(),
                     [track](const PreparedEffectSfz& e) { return e.track_index == track; });
    if (record != t.prepared_effect_samplers.end() && record->path == path && record->node)
        return true;
    // Loaded before the record is touched, so a failure keeps the effect prepared earlier for this
    // track.
    auto node = prepare_sfz_node(track_node_id_from(kEffectSamplerIdBase, track), path,
                                 space_params_for(track));
    if (!node)
        return false;
    // Each track keeps one record: a new path replaces the old one and its sampler returns to the
    // pool.
    if (record != t.prepared_effect_samplers.end()) {
        record->path = path;
        recycle_sfz_node(std::move(record->node));
        record->node = std::move(node);
    } else {
        t.prepared_effect_samplers.push_back(PreparedEffectSfz{track, path, std::move(node)});
    }
    return true;
}

bool AudioEngine::cmd_set_track_effect_sfz(std::uint64_t track, const std::string& path) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope guard(*this, "cmd_set_track_effect_sfz", ControlLockMode::Reject);
    if (track >= track_samplers_.size() || track >= channel_fx_nodes_.size())
        return false;
    TrackNodeState& t = tracks_;
    if (track_effect_samplers_.size() <= track)
        track_effect_samplers_.resize(track + 1);
    const std::int32_t id = track_node_id_from(kEffectSamplerIdBase, track);
    const bool live = track_effect_samplers_[track] && node_in_graph(id);
    if (live && sampler_holds_file(track_effect_samplers_[track].get(), path))
        return true;

    std::unique_ptr<SfizzNode> node;
    // Both track and path must match. A sampler prepared for another file stays in its record, and
    // the wanted one is loaded below.
    auto record = std::find_if(
        t.prepared_effect_samplers.begin(), t.prepared_effect_samplers.end(),
        [&](const PreparedEffectSfz& e) { return e.track_index == track && e.path == path; });
    if (record != t.prepared_effect_samplers.end()) {
        node = std::move(record->node);
        t.prepared_effect_samplers.erase(record);
    }
    if (!node)
        node = prepare_sfz_node(id, path, space_params_for(track));
    if (!node)
        return false;

    if (live) {
        std::vector<SfzReplacement> entries;
        entries.push_back(SfzReplacement{SfzReplacementKind::Effect, track, std::move(node)});
        return publish_prepared_sfz_replacements(std::move(entries), std::nullopt);
    }
    {
        GraphLockScope window(*this, GraphLockReason::TrackSetup, "cmd_set_track_effect_sfz");
        drain_ring_here();
        std::unique_ptr<SfizzNode>& slot = track_effect_samplers_[track];
        // Reserved before the graph changes, so the push below cannot allocate, and so cannot
        // throw, after the old node has left the graph.
        t.retired_samplers.reserve(t.retired_samplers.size() + 1);
        if (slot) {
            graph_->disconnect_node(id);
            graph_->remove_node(id);
            t.retired_samplers.push_back(std::move(slot));
        }
        slot = std::move(node);
        slot->id = id;
        graph_->add_node(slot.get());
        graph_->connect(id, track_node_id_from(kInsertPointIdBase, track));
    }
    if (graph_lock_depth() == 0)
        recycle_retired_samplers();
    return true;
}

// Does nothing for a track without an effect sampler. The slot stays in the list as null, so the
// other tracks keep their indices; an effect still waiting in the prepared list is not touched.
void AudioEngine::cmd_clear_track_effect_sfz(std::uint64_t track) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope guard(*this, "cmd_clear_track_effect_sfz", ControlLockMode::Reject);
    if (track >= track_effect_samplers_.size() || !track_effect_samplers_[track])
        return;
    GraphLockScope window(*this, GraphLockReason::SfzLoad, "cmd_clear_track_effect_sfz");
    drain_ring_here();
    const std::int32_t id = track_node_id_from(kEffectSamplerIdBase, track);
    graph_->disconnect_node(id);
    graph_->remove_node(id);
    // A script may still hold a reference to it.
    tracks_.released_nodes.push_back(std::move(track_effect_samplers_[track]));
}

// Stores the settings even when the track has no sampler, then applies them to the track and
// effect samplers that exist. It opens no graph-lock window and fails only for a track beyond the
// sampler list.
bool AudioEngine::cmd_set_track_space(std::uint64_t track, const SendEffectParams& params) {
    ControlLock lock(*this);
    if (track >= track_samplers_.size())
        return false;
    std::vector<SendEffectParams>& all = tracks_.track_space_params;
    // Growing fills the gap with default settings: with one entry stored, setting track 3 makes
    // four, and tracks 1 and 2 hold defaults.
    if (all.size() <= track)
        all.resize(track + 1);
    all[track] = params;
    if (track_samplers_[track])
        track_samplers_[track]->set_send_effect_params(params);
    if (track < track_effect_samplers_.size() && track_effect_samplers_[track])
        track_effect_samplers_[track]->set_send_effect_params(params);
    return true;
}

} // namespace sorvel
