// Block-boundary publications: state prepared whole on a control thread (a timeline, a clip's
// warp, a compensation plan with its bypass flag) and swapped in by the first block that
// starts after it, before any node runs. Publishers allocate; the apply steps only swap and
// walk lists.
#include "engine/common/saturating_cast.h"
#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"
#include "engine/nodes/audio_file_node.h"
#include "engine/nodes/master_strip.h"
#include "engine/plugins/plugin_node.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>

namespace sorvel {
namespace {

using Clock = std::chrono::steady_clock;

// How long a publisher waits for the callback before it takes the graph lock and applies.
constexpr auto kPublicationWait = std::chrono::milliseconds(500);
// How often the clip-warp publisher re-primes for a playhead the callback has moved away from.
constexpr auto kWarpReprimeInterval = std::chrono::milliseconds(50);

constexpr std::uint8_t kTimelinePartTempoMap = 1;
constexpr std::uint8_t kTimelinePartScheduler = 2;

// Ends a publisher's claim however the publisher returns.
class ClaimRelease {
public:
    explicit ClaimRelease(PublicationSlot& slot) noexcept : slot_(slot) {}
    ~ClaimRelease() { slot_.release_claim(); }
    ClaimRelease(const ClaimRelease&) = delete;
    ClaimRelease& operator=(const ClaimRelease&) = delete;

private:
    PublicationSlot& slot_;
};

} // namespace

void AudioEngine::claim_publication(PublicationSlot& slot, const char* what) {
    if (!slot.try_claim())
        throw std::runtime_error(std::string("AudioEngine ") + what +
                                 " publication already pending");
}

template <class Apply>
void AudioEngine::deliver_publication(PublicationSlot& slot, GraphLockReason reason,
                                      std::string_view label, Apply&& apply) {
    if (!stream_live()) {
        apply();
        return;
    }
    const auto apply_locked = [&] {
        GraphLockScope scope(*this, reason, label);
        apply();
    };
    if (graph_lock_depth() > 0) {
        apply_locked();
        return;
    }
    const auto start = Clock::now();
    for (;;) {
        if (slot.state() == PublicationState::Idle)
            return;
        if (graph_lock_depth() > 0) {
            apply_locked();
            return;
        }
        if (Clock::now() - start >= kPublicationWait) {
            device_events_.stream_died.store(true, std::memory_order_relaxed);
            apply_locked();
            return;
        }
        std::this_thread::yield();
    }
}

// --- timeline --------------------------------------------------------------------------------

void AudioEngine::publish_prepared_timeline(TempoMap* tempo_map, EventScheduler* scheduler) {
    if (tempo_map == nullptr && scheduler == nullptr)
        return;
    claim_publication(timeline_, "timeline");
    ClaimRelease claim(timeline_);
    if (scheduler != nullptr)
        scheduler->sort();
    std::uint8_t parts = 0;
    if (tempo_map != nullptr) {
        pending_tempo_map_->swap(*tempo_map);
        parts |= kTimelinePartTempoMap;
    }
    if (scheduler != nullptr) {
        pending_scheduler_->swap(*scheduler);
        parts |= kTimelinePartScheduler;
    }
    timeline_pending_parts_.store(parts, std::memory_order_relaxed);
    timeline_.mark_pending();
    deliver_publication(timeline_, GraphLockReason::TimelineSwap, "publish_prepared_timeline",
                        [this] { apply_pending_timeline(); });
}

void AudioEngine::apply_pending_timeline() noexcept {
    if (!timeline_.try_begin_apply())
        return;
    const std::uint8_t parts = timeline_pending_parts_.load(std::memory_order_relaxed);
    if ((parts & kTimelinePartTempoMap) != 0) {
        tempo_map_->swap(*pending_tempo_map_);
        // The new tempo governs the cached beat and bpm of this very block.
        transport_->refresh_position_cache();
    }
    if ((parts & kTimelinePartScheduler) != 0) {
        scheduler_->swap(*pending_scheduler_);
        // Allocation-free: the publisher sorted the list.
        scheduler_->seek(transport_->position_samples());
    }
    timeline_pending_parts_.store(0, std::memory_order_relaxed);
    timeline_.finish_apply(true);
}

bool AudioEngine::takes_tempo(double bpm) const noexcept {
    return TempoMap::beat_fits_sample_range(bpm, sample_rate());
}

bool AudioEngine::takes_tempos(const std::vector<TempoChange>& tempo,
                               double default_bpm) const noexcept {
    return takes_tempo(default_bpm) &&
           std::all_of(tempo.begin(), tempo.end(),
                       [this](const TempoChange& c) { return takes_tempo(c.bpm); });
}

void AudioEngine::cmd_set_tempo(double bpm) {
    const ControlLockScope guard(*this, "cmd_set_tempo", ControlLockMode::Reject);
    if (!takes_tempo(bpm))
        return;
    // Only a timeline apply replaces the live map, and the control lock serialises those.
    TempoMap map;
    {
        const StructureAccessHold hold(*this);
        map = *tempo_map_;
    }
    map.set_default_bpm(bpm);
    publish_prepared_timeline(&map, nullptr);
}

void AudioEngine::cmd_set_tempo_map(const std::vector<TempoChange>& tempo,
                                    const std::vector<MeterChange>& meter, double default_bpm) {
    const ControlLockScope guard(*this, "cmd_set_tempo_map", ControlLockMode::Reject);
    if (!takes_tempos(tempo, default_bpm))
        return;
    TempoMap map(default_bpm);
    map.set_changes(tempo);
    map.set_meter_changes(meter);
    publish_prepared_timeline(&map, nullptr);
}

void AudioEngine::cmd_set_scheduled_events(std::span<const ScheduledEvent> events) {
    const ControlLockScope guard(*this, "cmd_set_scheduled_events", ControlLockMode::Reject);
    EventScheduler scheduler;
    scheduler.add_events(events);
    scheduler.sort();
    publish_prepared_timeline(nullptr, &scheduler);
}

void AudioEngine::cmd_publish_timeline(const std::vector<TempoChange>& tempo,
                                       const std::vector<MeterChange>& meter, double default_bpm,
                                       std::span<const ScheduledEvent> events) {
    const ControlLockScope guard(*this, "cmd_publish_timeline", ControlLockMode::Reject);
    if (!takes_tempos(tempo, default_bpm))
        return;
    TempoMap map(default_bpm);
    map.set_changes(tempo);
    map.set_meter_changes(meter);
    EventScheduler scheduler;
    scheduler.add_events(events);
    scheduler.sort();
    publish_prepared_timeline(&map, &scheduler);
}

// --- clip warp -------------------------------------------------------------------------------

void AudioEngine::publish_prepared_clip_warp(AudioFileNode* node, std::int64_t prime_frame) {
    if (node == nullptr)
        return;
    claim_publication(clip_warp_, "clip-warp");
    ClaimRelease claim(clip_warp_);
    pending_warp_node_.store(node, std::memory_order_relaxed);
    warp_prime_frame_.store(prime_frame, std::memory_order_relaxed);
    clip_warp_.mark_pending();

    if (!stream_live()) {
        warp_prime_frame_.store(-1, std::memory_order_relaxed);
        apply_pending_clip_warp();
        return;
    }
    // Under the graph lock no block runs, so the node is primed for the playhead as it stands.
    const auto apply_locked = [&](bool prime) {
        GraphLockScope scope(*this, GraphLockReason::TimelineSwap, "publish_prepared_clip_warp");
        if (prime && clip_warp_.state() == PublicationState::Pending)
            node->prime_warp(transport_->position_samples(), sample_rate());
        warp_prime_frame_.store(-1, std::memory_order_relaxed);
        apply_pending_clip_warp();
    };
    if (graph_lock_depth() > 0) {
        apply_locked(false);
        return;
    }
    const auto start = Clock::now();
    const std::uint64_t start_epoch = callback_epoch();
    auto reprime_at = start + kWarpReprimeInterval;
    while (clip_warp_.state() != PublicationState::Idle) {
        if (graph_lock_depth() > 0) {
            apply_locked(true);
            return;
        }
        const auto now = Clock::now();
        if (warp_prime_frame_.load(std::memory_order_relaxed) >= 0 && now >= reprime_at) {
            // Holding the publication as Applying keeps the callback from swapping in a
            // half-primed state; it finds it Pending again once primed.
            if (clip_warp_.try_begin_apply()) {
                const std::int64_t target =
                    saturating_add_i64(transport_->position_samples(), engine_block_frames());
                bool primed = false;
                try {
                    primed = node->prime_warp(target, sample_rate());
                } catch (...) {
                    warp_prime_frame_.store(-1, std::memory_order_relaxed);
                    clip_warp_.return_to_pending();
                    throw;
                }
                warp_prime_frame_.store(primed ? target : -1, std::memory_order_relaxed);
                clip_warp_.return_to_pending();
            }
            reprime_at = now + kWarpReprimeInterval;
        }
        if (now - start >= kPublicationWait) {
            // A callback that ran but never reached the primed position is no dead stream.
            if (callback_epoch() == start_epoch)
                device_events_.stream_died.store(true, std::memory_order_relaxed);
            apply_locked(true);
            return;
        }
        std::this_thread::yield();
    }
}

void AudioEngine::apply_pending_clip_warp() noexcept {
    if (!clip_warp_.try_begin_apply())
        return;
    // Read after the exchange: the publisher re-primes only while it holds the publication.
    const std::int64_t prime = warp_prime_frame_.load(std::memory_order_relaxed);
    if (prime >= 0 && transport_->is_playing() && transport_->position_samples() != prime) {
        // Applied exactly in the block that starts at the primed position.
        clip_warp_.return_to_pending();
        return;
    }
    if (AudioFileNode* node = pending_warp_node_.load(std::memory_order_relaxed))
        node->swap_staged_warp();
    pending_warp_node_.store(nullptr, std::memory_order_relaxed);
    warp_prime_frame_.store(-1, std::memory_order_relaxed);
    clip_warp_.finish_apply(true);
}

bool AudioEngine::cmd_set_clip_warp(std::uint32_t node_id, std::span<const WarpAnchor> anchors,
                                    bool preserve_pitch, double semitones) {
    const ControlLockScope guard(*this, "cmd_set_clip_warp", ControlLockMode::Reject);
    AudioFileNode* node = audio_file_node(node_id);
    if (node == nullptr)
        return false;
    const bool ok = node->set_clip_warp(anchors, preserve_pitch, semitones);
    std::int64_t prime_frame = -1;
    if (ok && stream_live() && transport_->is_playing()) {
        if (graph_lock_depth() > 0) {
            // No block runs: the next one starts where the playhead stands.
            static_cast<void>(node->prime_warp(transport_->position_samples(), sample_rate()));
        } else {
            // Prime for the block after the current one; a playhead that got there while
            // priming needs a later target.
            constexpr int kPrimeTries = 3;
            for (int attempt = 0; attempt < kPrimeTries; ++attempt) {
                const std::int64_t target =
                    saturating_add_i64(transport_->position_samples(), engine_block_frames());
                if (!node->prime_warp(target, sample_rate()))
                    break;
                if (transport_->position_samples() < target) {
                    prime_frame = target;
                    break;
                }
            }
        }
    }
    publish_prepared_clip_warp(node, prime_frame);
    return ok;
}

// --- audio-clip gates ------------------------------------------------------------------------

bool AudioEngine::cmd_publish_audio_clip_gates(std::span<const std::int32_t> node_ids) {
    const ControlLockScope guard(*this, "cmd_publish_audio_clip_gates", ControlLockMode::Reject);
    claim_publication(clip_gates_, "audio-clip gate");
    ClaimRelease claim(clip_gates_);
    const std::unordered_set<std::int32_t> audible(node_ids.begin(), node_ids.end());
    for (const std::int32_t id : audible) {
        if (clips_.find_clip(id) == nullptr)
            return false;
    }
    std::vector<ClipGate>& gates = clips_.pending_gates;
    gates.clear();
    gates.reserve(clips_.audio_file_nodes.size());
    for (const auto& node : clips_.audio_file_nodes)
        gates.push_back({node.get(), audible.contains(node->id)});
    clip_gates_.mark_pending();
    deliver_publication(clip_gates_, GraphLockReason::TrackSetup, "cmd_publish_audio_clip_gates",
                        [this] { apply_pending_audio_clip_gates(); });
    return true;
}

void AudioEngine::apply_pending_audio_clip_gates() noexcept {
    if (!clip_gates_.try_begin_apply())
        return;
    // A playing stream ramps, so a gate switched mid-clip does not click.
    const bool live = stream_live() && transport_->is_playing();
    for (const ClipGate& gate : clips_.pending_gates) {
        if (live)
            gate.node->_begin_audibility_transition_for_test(gate.audible);
        else
            gate.node->set_audible(gate.audible);
    }
    clip_gates_.finish_apply(true);
}

// --- mix and delay-compensation plan ---------------------------------------------------------

bool AudioEngine::publish_prepared_plugin_bypass(PluginNode* node, bool bypass) {
    if (node == nullptr)
        return false;
    claim_publication(mix_pdc_, "mix/PDC");
    ClaimRelease claim(mix_pdc_);
    mark_plugin_bypass_pending(node, bypass);
    deliver_publication(mix_pdc_, GraphLockReason::PdcSolve, "publish_prepared_plugin_bypass",
                        [this] { apply_pending_mix_plan(); });
    return mix_pdc_applied_.load(std::memory_order_relaxed);
}

void AudioEngine::mark_plugin_bypass_pending(PluginNode* node, bool bypass) noexcept {
    pending_bypass_node_.store(node, std::memory_order_relaxed);
    pending_bypass_.store(bypass, std::memory_order_relaxed);
    mix_pdc_applied_.store(false, std::memory_order_relaxed);
    mix_pdc_.mark_pending();
}

void AudioEngine::_leave_plugin_bypass_pending_for_test(PluginNode* node, bool bypass) {
    claim_publication(mix_pdc_, "mix/PDC");
    ClaimRelease claim(mix_pdc_);
    mark_plugin_bypass_pending(node, bypass);
}

void AudioEngine::apply_pending_mix_plan() noexcept {
    if (!mix_pdc_.try_begin_apply())
        return;
    const bool ok = graph_->apply_staged_compensation();
    PluginNode* node = pending_bypass_node_.load(std::memory_order_relaxed);
    if (ok) {
        if (node != nullptr) {
            const bool bypass = pending_bypass_.load(std::memory_order_relaxed);
            // A running stream crossfades over 64 frames; otherwise the flag holds at once.
            if (stream_live())
                node->begin_bypass_transition_for_test(bypass);
            else
                node->bypass(bypass);
        }
        recompute_pdc();
        max_pipeline_latency_samples_.store(
            master_strip_ ? master_strip_->accumulated_latency.load(std::memory_order_relaxed) : 0,
            std::memory_order_relaxed);
        store_compensation_figures(true);
    }
    pending_bypass_node_.store(nullptr, std::memory_order_relaxed);
    mix_pdc_applied_.store(ok, std::memory_order_relaxed);
    mix_pdc_.finish_apply(ok);
}

void AudioEngine::cancel_pending_plugin_bypass(const PluginNode* node) noexcept {
    for (;;) {
        switch (mix_pdc_.state()) {
        case PublicationState::Idle:
            return;
        case PublicationState::Pending:
            // Read after state()'s acquire load, which pairs with mark_pending's release
            // store: the node is the one the pending publication carries.
            if (pending_bypass_node_.load(std::memory_order_relaxed) != node)
                return;
            // Winning Pending -> Applying keeps every applier away; the publication then ends
            // as one the graph refused: no generation, flag untouched, a waiting publisher
            // returns false.
            if (mix_pdc_.try_begin_apply()) {
                pending_bypass_node_.store(nullptr, std::memory_order_relaxed);
                mix_pdc_applied_.store(false, std::memory_order_relaxed);
                mix_pdc_.finish_apply(false);
                return;
            }
            break;
        case PublicationState::Applying:
            // An apply in progress may hold the node; it ends without waiting on anything.
            break;
        }
        std::this_thread::yield();
    }
}

} // namespace sorvel
