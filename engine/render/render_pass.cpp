// One pass of an offline render: the graph run block by block over the render range with the
// timeline's events dispatched into the nodes, on the rendering thread, while the engine's
// graph lock keeps the audio thread out of the graph.
#include "engine/render/offline_renderer.h"

#include "engine/common/block_wait_watch.h"
#include "engine/common/event_track.h"
#include "engine/common/render_gate.h"
#include "engine/common/saturating_cast.h"
#include "engine/common/scheduled_event.h"
#include "engine/graph/audio_block.h"
#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "engine/graph/executor/graph_executor.h"
#include "engine/graph/graph_types.h"
#include "engine/nodes/master_strip.h"
#include "engine/nodes/metronome.h"
#include "engine/nodes/sfizz_node.h"
#include "engine/platform/clock.h"
#include "engine/platform/fp_mode.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"
#include "engine/plugins/scheduled_parameter.h"
#include "engine/render/render_output.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/timeline/host_transport_snapshot.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace sorvel {
namespace {

// The largest block handed to the graph; the last one of a pass may be shorter, so 1000 frames run
// as 512 and 488.
constexpr std::uint64_t kPassBlockFrames = 512;

// What a pass changes on the engine's objects, put back on every way out of the pass: the
// transport stopped with its loop flag as before, no solo set, the loudness meter running and
// the thread's floating-point mode restored.
class PassScope {
public:
    // The initialisers read the loop's state before the body switches the loop off, so the
    // destructor has the real values to put back.
    PassScope(AudioGraph& graph, Transport& transport, MasterStrip* master) noexcept
        : graph_(graph), transport_(transport), master_(master), fp_saved_(enter_audio_fp_mode()),
          loop_on_(transport.loop_enabled()), loop_start_(transport.loop_start_beat()),
          loop_end_(transport.loop_end_beat()) {
        // A looping transport would wrap while the event cursor runs on.
        transport_.set_loop(loop_start_, loop_end_, LoopState::Disabled);
    }
    ~PassScope() {
        // The solo set is emptied rather than restored, so a set that was in place before the pass
        // is gone after it.
        transport_.stop();
        transport_.set_loop(loop_start_, loop_end_,
                            loop_on_ ? LoopState::Enabled : LoopState::Disabled);
        graph_.clear_solo_node_ids();
        if (master_)
            master_->set_loudness_paused(false);
        _mm_setcsr(fp_saved_);
    }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

private:
    AudioGraph& graph_;
    Transport& transport_;
    MasterStrip* master_;
    std::uint32_t fp_saved_;
    bool loop_on_;
    double loop_start_;
    double loop_end_;
};

// Carries the arguments of one block through the executor's untyped callback. It points at locals
// of the block loop, so it must not outlive the call it is passed to.
struct GraphBlockCall {
    AudioGraph* graph;
    AudioBlock* block;
    std::uint64_t frames;
    std::int32_t channels;
};

// `set` comes from the executor and is handed on to the graph as this block's scratch buffers.
void run_graph_fn(void* context, ThreadBuffers& set) {
    auto* call = static_cast<GraphBlockCall*>(context);
    call->graph->process_block(*call->block, call->frames, call->channels, set);
}

template <class T>
bool contains(const std::vector<T>& list, T value) noexcept {
    // A linear search, meant for short lists such as a stem's tracks or channels.
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Soloed nodes whose outputs come equally late.
struct SoloGroup {
    std::int64_t latency = 0;
    std::vector<std::uint32_t> node_ids;
};

// [render, graph lock held, delay compensation solved] The ids grouped by their node's
// accumulated latency, in the order the latencies first appear, each group in the ids' order.
// An id that names no node counts 0 (it taps nothing).
std::vector<SoloGroup> group_by_latency(const AudioGraph& graph,
                                        const std::vector<std::uint32_t>& node_ids) {
    // Ids 5, 9 and 7 with latencies 0, 256 and 0 give two groups: latency 0 with 5 and 7, then
    // latency 256 with 9.
    std::vector<SoloGroup> groups;
    for (std::uint32_t id : node_ids) {
        const AudioNode* node = graph.find_node(static_cast<std::int32_t>(id));
        // A negative latency counts as 0, so it joins the undelayed nodes and asks for no trim.
        const std::int64_t latency =
            node ? std::max<std::int32_t>(node->accumulated_latency.load(std::memory_order_relaxed),
                                          0)
                 : 0;
        auto it = std::find_if(groups.begin(), groups.end(),
                               [latency](const SoloGroup& g) { return g.latency == latency; });
        if (it == groups.end())
            it = groups.insert(groups.end(), SoloGroup{latency, {}});
        it->node_ids.push_back(id);
    }
    return groups;
}

} // namespace

// What the waits inside the render's blocks ask (a sandboxed plug-in's block waits for its
// worker): the render's cancel, and when due its caller's interrupt check, run as the render's
// caller runs it between blocks.
class OfflineRenderer::BlockWatch final : public BlockWaitWatch {
public:
    // Has to be built before the block's own thread role is set, since it remembers the role
    // current at that moment as the caller's. It keeps a reference to the callback, which must
    // outlive it.
    BlockWatch(OfflineRenderer& renderer, const InterruptFn& interrupted) noexcept
        : renderer_(renderer), interrupted_(interrupted), caller_role_(current_thread_role()) {}

    bool stop_requested() const noexcept override {
        return renderer_.cancel_requested_.load(std::memory_order_relaxed);
    }
    // Without a callback nothing is ever due. The deadline is the one check_for_interrupt moves
    // on, so checks made between blocks and checks made inside a wait share one rhythm.
    bool caller_check_due() const noexcept override {
        return interrupted_ && steady_now_ns() >= renderer_.next_interrupt_check_ns_;
    }
    bool check_caller() noexcept override {
        const ScopedThreadRole role(caller_role_); // the caller's code, not the block's
        return renderer_.output_should_stop(interrupted_);
    }

private:
    OfflineRenderer& renderer_;
    const InterruptFn& interrupted_;
    ThreadRole caller_role_;
};

// Renders the whole mix or one set of soloed nodes into `out`, already trimmed. Nodes that come
// out at different delays cannot share a trim, so each latency group gets a pass of its own, and
// the trimmed results are summed.
void OfflineRenderer::render_output(std::vector<float>& out, const RenderConfig& config,
                                    const std::vector<std::uint32_t>& node_ids,
                                    const PassFilter& filter, const CallerHooks& caller,
                                    float offset, float scale) {
    const std::int32_t ch = config.channels;
    std::vector<SoloGroup> groups;
    // The whole mix, or any solo while the trim is switched off, runs as one pass with the
    // master's latency.
    if (node_ids.empty() || !leading_trim_enabled_)
        groups.push_back(SoloGroup{master_latency_frames_, node_ids});
    else
        groups = group_by_latency(graph_, node_ids);

    // The trim and the sum run after a pass's last block: they ask as the output steps do.
    const StepStop stop = [this, &caller] { return output_should_stop(caller.interrupted); };
    // There is at least one group on either branch. With two groups and a scale of 1 each share is
    // 0.5, so the first pass reports 0 to 50 percent and the second 50 to 100.
    const float share = scale / static_cast<float>(groups.size());
    std::vector<float> part;
    for (std::size_t k = 0; k < groups.size(); ++k) {
        // The first pass is entered even after a cancel, so `out` is cleared of its old contents
        // in any case.
        if (k > 0 && stop_requested())
            break;
        // The first group renders straight into `out`; later ones reuse `part`, so its memory is
        // kept from one pass to the next.
        std::vector<float>& target = k == 0 ? out : part;
        // Stored before the pass starts, because the member, not the group, is what the trim reads
        // afterwards.
        leading_latency_frames_ = groups[k].latency;
        render_pass(target, config, groups[k].node_ids, filter, caller,
                    offset + static_cast<float>(k) * share * 100.0f, share);
        trim_leading_frames(target, ch, leading_latency_frames_, stop);
        // Every pass ends as long as the range once trimmed; the sum keeps to the shorter.
        if (k > 0)
            mix_into(out, part, stop);
    }
    // Put back to the master's value, so that the last group's latency does not leak into later
    // work.
    leading_latency_frames_ = master_latency_frames_;
}

// Runs before each block is processed, so the snapshot describes the block's first frame; the
// tempo is the one at that beat and stays fixed for the whole block.
void OfflineRenderer::write_host_transport(std::int64_t position) noexcept {
    if (!host_transport_)
        return;
    HostTransportSnapshot& snap = *host_transport_;
    const double beats = transport_.position_beats();
    snap.valid = true;
    snap.playing = true;
    // Matches PassScope, which keeps the transport's loop off for the length of the pass.
    snap.loop_active = false;
    snap.sample_rate = transport_.sample_rate();
    snap.position_samples = position;
    snap.ppq_position = beats;
    snap.tempo_bpm = tempo_map_.bpm_at_beat(beats);
    snap.time_sig_numerator = transport_.time_sig_numerator();
    snap.time_sig_denominator = transport_.time_sig_denominator();
}

// Runs the graph from the start beat for the length of the range and appends each finished block
// to `out`. It returns early, with a shorter buffer, on a cancel or a plug-in failure. The result
// still holds the leading latency, which render_output trims.
void OfflineRenderer::render_pass(std::vector<float>& out, const RenderConfig& config,
                                  const std::vector<std::uint32_t>& node_ids,
                                  const PassFilter& filter, const CallerHooks& caller, float offset,
                                  float scale) {
    // Declared first and so destroyed last: the engine's state is put back after the rest of the
    // pass is gone, also when an exception leaves it.
    PassScope scope(graph_, transport_, master_strip_);
    const std::int64_t total = render_length_frames(config);
    const std::int32_t ch = config.channels;
    const auto width = static_cast<std::uint64_t>(ch);

    // An empty list stands for the whole mix, so an earlier solo set must not stay in force.
    if (node_ids.empty()) {
        graph_.clear_solo_node_ids();
    } else {
        std::vector<std::int32_t> ids(node_ids.size());
        std::transform(node_ids.begin(), node_ids.end(), ids.begin(),
                       [](std::uint32_t id) { return static_cast<std::int32_t>(id); });
        graph_.set_solo_node_ids(ids);
    }

    // The scheduler is placed from the transport's sample position, so the transport has to be
    // moved first; the other way round, events would start from the old place.
    transport_.seek_to_beat(config.start_beat);
    scheduler_.seek(transport_.position_samples());
    transport_.play();

    if (master_strip_) {
        master_strip_->snap_gain();
        master_strip_->width_stage().disengage();
        master_strip_->set_loudness_paused(true);
    }

    out.clear();
    // A negative length would become a huge unsigned number, so it is raised to 0. Reserving the
    // full length keeps the inserts in the loop from reallocating.
    out.reserve(static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0)) * width);
    std::vector<float> block_buffer(width * kPassBlockFrames, 0.0f);
    const std::uint64_t start_ns = steady_now_ns();
    // Sized for the largest block of the loop, in samples over all channels; a shorter last block
    // fits as well.
    graph_.prepare(width * kPassBlockFrames, PlanRebuildSite::ControlThread);

    const auto dispatch = [this, &filter](const ScheduledEvent& event, std::uint64_t at) {
        dispatch_render_event(event, at, filter);
    };
    BlockWatch watch(*this, caller.interrupted);
    std::int64_t rendered = 0;
    // A length of 0 or less runs no block and leaves `out` empty.
    while (rendered < total && !stop_requested()) {
        const auto n =
            static_cast<std::uint64_t>(std::min<std::int64_t>(total - rendered, kPassBlockFrames));
        // Clears what the previous block left behind; only the part this block uses.
        std::fill_n(block_buffer.begin(), n * width, 0.0f);

        const std::int64_t p = transport_.position_samples();
        {
            // The block itself runs under the real-time rules, as the audio thread's does.
            const ScopedThreadRole role(ThreadRole::Render);
            const ScopedBlockWaitWatch watched(&watch);
            // Events go to their nodes before the graph runs, so they sound in this very block.
            // The window starts at p and is n frames long, and the next one starts where it ends;
            // saturating keeps the end from overflowing.
            scheduler_.dispatch(p, saturating_add_i64(p, n), dispatch);
            write_host_transport(p);
            AudioBlock block{block_buffer.data(), n, ch};
            GraphBlockCall call{&graph_, &block, n, ch};
            executor_.run_with_caller_scratch(&run_graph_fn, &call);
        }
        // Leaves before the insert, so the block in which the failure showed is not part of the
        // output.
        if (note_plugin_failure())
            break;

        out.insert(out.end(), block_buffer.begin(),
                   block_buffer.begin() + static_cast<std::ptrdiff_t>(n * width));
        // The transport and the frame count move by the same n, and only after the block is
        // stored, since the events and the host snapshot both need the block's start.
        transport_.advance(n);
        rendered += static_cast<std::int64_t>(n);

        if (caller.progress) {
            RenderProgress report;
            report.frames_rendered = rendered;
            report.total_frames = total;
            // With an offset of 50 and a scale of 0.5, a pass that is half done reports 0.5 x 0.5
            // x 100 + 50 = 75.
            report.percentage =
                static_cast<float>(rendered) / static_cast<float>(total) * scale * 100.0f + offset;
            report.elapsed_seconds =
                static_cast<double>(steady_now_ns() - start_ns) / 1'000'000'000.0;
            report.estimated_total_seconds =
                report.percentage > 0.0f
                    ? report.elapsed_seconds * (100.0 / static_cast<double>(report.percentage))
                    : 0.0;
            // Lives until the end of the enclosing block, so the gate counts the whole callback as
            // the caller's code.
            const RenderGate::CallerCode caller_code(render_gate_);
            caller.progress(report);
        }
        check_for_interrupt(caller.interrupted);
    }
}

void OfflineRenderer::check_for_interrupt(const InterruptFn& interrupted, bool now_due) {
    if (!interrupted)
        return;
    // One clock read a block; the check itself (the caller may take a lock of its own, such as
    // an interpreter's) runs only every kInterruptCheckNs.
    const std::uint64_t now = steady_now_ns();
    if (now < next_interrupt_check_ns_ && !now_due)
        return;
    // The next check is counted from before the callback runs, and the deadline is already moved
    // should the callback throw.
    next_interrupt_check_ns_ = now + kInterruptCheckNs;
    const RenderGate::CallerCode caller_code(render_gate_);
    if (interrupted())
        cancel();
}

// Sends one event to the node that plays it. Clicks, plug-in parameters and master parameters
// return before the stem's filter is asked, so automation acts in every stem; only instrument
// events are filtered.
void OfflineRenderer::dispatch_render_event(const ScheduledEvent& event, std::uint64_t offset,
                                            const PassFilter& filter) noexcept {
    switch (event.type) {
    case EventType::MetronomeClick:
        if (metronome_)
            metronome_->schedule_click(offset, event.data1 != 0);
        return;
    case EventType::PluginParameter:
        // The first node with the id takes the event. One whose node is not in the snapshot is
        // dropped silently.
        for (PluginNode* node : snapshot_.plugin_nodes) {
            if (!node || static_cast<std::uint32_t>(node->id) != event.plugin_node_id)
                continue;
            apply_scheduled_parameter(*node, event, offset);
            return;
        }
        return;
    case EventType::MasterParameter:
        if (master_strip_)
            master_strip_->apply_master_target(event.plugin_param_id, event.plugin_param_value);
        return;
    default:
        break;
    }
    if (!is_instrument_event(event.type))
        return;

    // The stem's filter: a track list decides for events that name a track, the channel list
    // for the others.
    if (event.track_index >= 0 && filter.track_indices && !filter.track_indices->empty()) {
        if (!contains(*filter.track_indices, event.track_index))
            return;
    } else if (filter.midi_channels && !filter.midi_channels->empty()) {
        if (!contains(*filter.midi_channels, event.channel))
            return;
    }

    // Both pointers may be null, and then the event has no one to play it and is dropped.
    const EventTarget target = event_target(event);
    if (target.instrument)
        target.instrument->handle_event(event, offset);
    else if (target.sampler)
        target.sampler->handle_event(event, offset);
}

// Finds the one node that plays an event. Dispatch and the report of silent instruments both use
// it, so the report names the nodes that the notes would really go to.
OfflineRenderer::EventTarget
OfflineRenderer::event_target(const ScheduledEvent& event) const noexcept {
    const RenderSnapshot& s = snapshot_;
    // Without tracks everything goes to the global sampler, which may be null.
    if (s.track_count == 0)
        return EventTarget{nullptr, s.global_sampler};
    const std::int64_t track = resolve_event_track(event, s.track_count, s.channel_track_map);
    if (track < 0)
        return {};
    const auto t = static_cast<std::uint64_t>(track);
    // A track's plug-in instrument comes before both of its samplers, also for events on an effect
    // channel.
    if (t < s.track_instruments.size() && s.track_instruments[t])
        return EventTarget{s.track_instruments[t], nullptr, track};
    // Without an effect sampler of its own, the track's ordinary sampler takes the event.
    if (event.effect_channel != 0 && t < s.track_effect_samplers.size() &&
        s.track_effect_samplers[t])
        return EventTarget{nullptr, s.track_effect_samplers[t], track};
    return EventTarget{nullptr, t < s.track_samplers.size() ? s.track_samplers[t] : nullptr, track};
}

// Walks all scheduled events and prints one line for each node that has notes but cannot sound
// them. It does not look at a stem's filter.
void OfflineRenderer::report_silent_instruments() const {
    std::vector<const AudioNode*> reported;
    for (const ScheduledEvent& event : scheduler_.events()) {
        // A node with nothing but controller or other events is not reported, since no note of it
        // goes missing.
        if (event.type != EventType::NoteOn)
            continue;
        const EventTarget target = event_target(event);
        const AudioNode* silent = nullptr;
        if (target.instrument && target.instrument->is_sandboxed())
            silent = target.instrument; // a sandbox worker receives no MIDI
        else if (target.sampler && !target.sampler->is_loaded())
            silent = target.sampler;
        // Each node is named once, however many notes it has.
        if (!silent || contains(reported, silent))
            continue;
        reported.push_back(silent);
        if (target.instrument)
            std::fprintf(stderr,
                         "[sorvel] render: track %lld's instrument '%s' runs in a sandbox worker, "
                         "which receives no MIDI; its notes are dropped\n",
                         static_cast<long long>(target.track),
                         target.instrument->plugin_name().c_str());
        else if (target.track < 0)
            std::fputs("[sorvel] render: the global sampler has no instrument loaded (its SFZ "
                       "file or samples are missing); its notes are silent\n",
                       stderr);
        else
            std::fprintf(stderr,
                         "[sorvel] render: track %lld's sampler has no instrument loaded (its SFZ "
                         "file or samples are missing); its notes are silent\n",
                         static_cast<long long>(target.track));
    }
}

} // namespace sorvel
