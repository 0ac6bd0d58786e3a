// What the block delivers to the engine's nodes besides the graph itself: scheduled events,
// live MIDI, and the hooks the callback runs at fixed points (publications, continuity probe,
// recordings, profiler rows, lock-window ids). Every function here is [audio] and real-time
// safe.
#include "engine/core/audio_engine.h"

#include "engine/common/event_track.h"
#include "engine/graph/graph_types.h"
#include "engine/nodes/master_strip.h"
#include "engine/nodes/metronome.h"
#include "engine/nodes/sfizz_node.h"
#include "engine/plugins/plugin_node.h"
#include "engine/plugins/scheduled_parameter.h"

namespace sorvel {
// Metronome, plugin and master events are settled in the switch and never reach track routing.
// Whatever is left must be an instrument event and goes to at most one node. A missing target
// drops the event silently, since nothing here may throw or wait.
void AudioEngine::dispatch_scheduled_event(const ScheduledEvent& event,
                                           std::uint64_t offset) noexcept {
    switch (event.type) {
    case EventType::MetronomeClick:
        if (metronome_)
            metronome_->schedule_click(offset, event.data1 != 0);
        return;
    case EventType::PluginParameter:
        if (PluginNode* node = plugin_lookup_fn(event.plugin_node_id))
            apply_scheduled_parameter(*node, event, offset);
        return;
    case EventType::MasterParameter:
        // The offset is not passed on: the master strip receives its target at the time of this
        // call, unlike clicks and plugin parameters, which carry their frame within the block.
        if (master_strip_)
            master_strip_->apply_master_target(event.plugin_param_id, event.plugin_param_value);
        return;
    default:
        break;
    }
    if (!is_instrument_event(event.type))
        return;

    const std::uint64_t tracks = active_track_count();
    // Without active tracks there is no track to resolve, so the one shared sfizz node takes the
    // event.
    if (tracks == 0) {
        if (sfizz_node_)
            sfizz_node_->handle_event(event, offset);
        return;
    }
    // A negative result means that no track takes the event. The test must come before the
    // unsigned cast below, which would turn -1 into a huge index.
    const std::int64_t track = resolve_event_track(event, tracks, channel_track_map_);
    if (track < 0)
        return;
    const auto t = static_cast<std::uint64_t>(track);
    // A track's instrument wins over its samplers. The size checks stand because the per-track
    // lists may be shorter than the resolved index.
    if (t < track_instruments_.size() && track_instruments_[t]) {
        track_instruments_[t]->handle_event(event, offset);
        return;
    }
    if (event.effect_channel != 0 && t < track_effect_samplers_.size() &&
        track_effect_samplers_[t]) {
        track_effect_samplers_[t]->handle_event(event, offset);
        return;
    }
    // Also the fallback for an event with an effect channel whose track has no effect sampler: it
    // plays on the ordinary sampler instead of being lost.
    if (t < track_samplers_.size() && track_samplers_[t])
        track_samplers_[t]->handle_event(event, offset);
}

// --- hooks ------------------------------------------------------------------------------

void AudioEngine::apply_pending_publications() noexcept {
    // The timeline comes first and the mix plan last. The publications have separate slots, so one
    // that is not pending, or that goes back to pending as a clip warp may, does not hold up the
    // ones after it.
    apply_timeline_publication();
    apply_sfz_publication();
    apply_clip_warp_publication();
    apply_clip_gate_publication();
    apply_mix_pdc_publication();
}

// The apply steps live with their publishers (block_publications.cpp, sfz_publication.cpp).
void AudioEngine::apply_timeline_publication() noexcept {
    apply_pending_timeline();
}
void AudioEngine::apply_sfz_publication() noexcept {
    apply_pending_sfz_replacements();
}
void AudioEngine::apply_clip_warp_publication() noexcept {
    apply_pending_clip_warp();
}
void AudioEngine::apply_clip_gate_publication() noexcept {
    apply_pending_audio_clip_gates();
}
void AudioEngine::apply_mix_pdc_publication() noexcept {
    apply_pending_mix_plan();
}

// Returns the probe's frame index from before this block, or 0 when both probe and capture are
// off. With capture alone active, the index is reported but no probe signal is rendered.
std::uint64_t AudioEngine::render_continuity_probe(AudioBlock& block) noexcept {
    const bool on = probe_.enabled();
    if (!on && !continuity_capture_active())
        return 0;
    // Read ahead of render() so that the result cannot include what this block adds.
    const std::uint64_t before = probe_.frame_index();
    if (on)
        probe_.render(block.samples, block.frames, block.channels, sample_rate());
    return before;
}

void AudioEngine::add_profiler_callback_ticks(std::uint64_t ticks) noexcept {
    callback_timing_.add_sample(ticks);
}

void AudioEngine::add_profiler_graph_ticks(std::uint64_t ticks) noexcept {
    graph_timing_.add_sample(ticks);
}

// The two values are loaded separately and relaxed, so a window change between the loads can pair
// the old sequence with the new operation. Use them as labels, not for synchronisation.
void AudioEngine::read_lock_window_ids(std::uint64_t& window_seq,
                                       std::uint64_t& operation_id) const noexcept {
    window_seq = lock_window_seq_.load(std::memory_order_relaxed);
    operation_id = lock_window_operation_id_.load(std::memory_order_relaxed);
}

} // namespace sorvel
