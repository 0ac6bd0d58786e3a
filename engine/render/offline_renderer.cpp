// The render: its set-up and undo around the passes, the output steps of each pass and the
// plug-in and sampler mode switches.
#include "engine/render/offline_renderer.h"

#include "engine/common/saturating_cast.h"
#include "engine/common/step_stop.h"
#include "engine/files/render_writers.h"
#include "engine/graph/audio_graph.h"
#include "engine/nodes/master_strip.h"
#include "engine/nodes/metronome.h"
#include "engine/nodes/sfizz_node.h"
#include "engine/platform/clock.h"
#include "engine/platform/file_replacement.h"
#include "engine/platform/process_lifetime.h"
#include "engine/plugins/plugin_node.h"
#include "engine/render/render_membership.h"
#include "engine/render/render_output.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>

namespace sorvel {

namespace {

// The largest sample buffer a render pass or its conversion to the output rate may hold: the
// 32-bit float stereo data a WAV file can carry, far beyond any real project.
constexpr std::uint64_t kMaxRenderBufferBytes = 1ull << 32;

// [control] Whether `frames` frames at the engine's rate, or their count at the output rate,
// would need a buffer beyond kMaxRenderBufferBytes.
bool exceeds_render_buffer(std::int64_t frames, double engine_rate,
                           const RenderConfig& config) noexcept {
    const double bytes_per_frame = static_cast<double>(config.channels) * sizeof(float);
    const double limit = static_cast<double>(kMaxRenderBufferBytes) / bytes_per_frame;
    const double converted =
        engine_rate > 0.0 ? static_cast<double>(frames) * config.sample_rate / engine_rate : 0.0;
    return static_cast<double>(frames) > limit || converted > limit;
}

// [control] Whether the request writes one file per stem rather than one output.
bool renders_stems(const RenderConfig& config) noexcept {
    return config.source == RenderSource::Stems && !config.stems.empty();
}

// [control] The files a render writes, in order: its output, or each stem's.
std::vector<std::string> output_targets(const RenderConfig& config) {
    if (!renders_stems(config))
        return {config.output_path};
    std::vector<std::string> targets;
    targets.reserve(config.stems.size());
    for (const StemDescriptor& stem : config.stems)
        targets.push_back(stem_output_path(config, stem));
    return targets;
}

// [control] Frames of every file of a render whose passes are `pass_frames` long with the
// leading `trim` frames dropped, at the engine's rate, once converted to the file's rate.
std::int64_t file_frames(std::int64_t pass_frames, std::int64_t trim, double engine_rate,
                         const RenderConfig& config) noexcept {
    const std::int64_t frames = std::max<std::int64_t>(pass_frames - trim, 0);
    if (frames == 0 || !(engine_rate > 0.0) || std::abs(config.sample_rate - engine_rate) <= 1.0)
        return frames;
    return static_cast<std::int64_t>(
        resampled_frames(static_cast<std::uint64_t>(frames), engine_rate, config.sample_rate));
}

// [render] The error of a render that a plug-in's failure stopped.
std::string plugin_failure_text(const PluginNode& node, const std::string& cause) {
    return "Plug-in '" + node.plugin_name() + "' failed during the render: " + cause;
}

// [control] The error of a file of the render that could not be written, with its cause.
std::string write_error(const RenderConfig& config, const std::string& path,
                        const std::string& cause) {
    return (renders_stems(config) ? "Failed to write stem file: "
                                  : "Failed to write output file: ") +
           path + ": " + cause;
}

// [control] The error of an output whose length is not the one the render set out to write.
std::string length_error(const std::string& path, std::int64_t frames, std::int64_t expected) {
    return "Render length changed while rendering (" + std::to_string(frames) + " of " +
           std::to_string(expected) + " frames); not written: " + path;
}

} // namespace

// What a render has taken from the engine, so that every way out gives it back in the same
// order: bypass flags, project flags and transport, plug-in modes, the graph's order, delay
// compensation, samplers, graph lock, render session.
class OfflineRenderer::Session {
public:
    explicit Session(OfflineRenderer& r) : r_(r) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void session_begun() noexcept { session_ = true; }
    void graph_locked() noexcept { locked_ = true; }
    void samplers_prepared() noexcept { samplers_ = true; }
    void pdc_solved() noexcept { pdc_ = true; }
    std::vector<PluginNode*>& switched() noexcept { return switched_; }

    // Leaves every node whose output cannot reach the request's outputs out of the graph's
    // order and keeps in the snapshot only the nodes that can: the render neither processes,
    // switches nor waits for the others. Without the delay-compensation hook the graph's own
    // compensation is laid on the new order at once (a new order starts without it).
    void take_part(const RenderConfig& config) {
        const std::vector<std::int32_t> mix =
            mix_output_ids(r_.graph_, r_.master_strip_, r_.snapshot_.plugin_nodes);
        const std::vector<std::int32_t> reached =
            ids_reaching(r_.graph_, r_.snapshot_.inline_inserts, render_output_ids(config, mix));
        keep_reached_nodes(r_.snapshot_, reached);
        leave_out_unreached(r_.graph_, reached, left_out_);
        if (!left_out_.empty() && !r_.hooks_.solve_pdc)
            r_.graph_.apply_edge_compensation();
    }

    // Saves the metronome flag and the transport position, then sets the metronome.
    void save_project_state(bool metronome_on) noexcept {
        if (r_.metronome_) {
            metronome_was_on_ = r_.metronome_->enabled();
            r_.metronome_->set_enabled(metronome_on);
        }
        saved_position_ = r_.transport_.position_samples();
        project_saved_ = true;
    }
    // Remembers every plug-in's bypass flag, then bypasses each at once. Comes before the
    // delay-compensation solve and the leading latency, so both describe the bypassed mix.
    void bypass_all() {
        bypass_flags_.reserve(r_.snapshot_.plugin_nodes.size());
        for (PluginNode* node : r_.snapshot_.plugin_nodes)
            bypass_flags_.push_back(node && node->is_bypassed());
        bypassed_ = true;
        for (PluginNode* node : r_.snapshot_.plugin_nodes)
            if (node)
                node->bypass(true);
    }

    enum class HookFailure { Rethrow, Swallow };

    // Gives back everything taken, in order; false when a plug-in stayed in offline mode. The
    // restore's message becomes *error when error is given and still empty. An exception from
    // a step is held until every step ran, then the first one is rethrown (Rethrow) or dropped
    // (Swallow: another exception is on its way out already).
    bool release(std::string* error, HookFailure on_failure = HookFailure::Rethrow) {
        std::exception_ptr first;
        const auto step = [&first](auto&& fn) {
            try {
                fn();
            } catch (...) {
                if (!first)
                    first = std::current_exception();
            }
        };
        bool restored = true;
        if (bypassed_) {
            step([&] { restore_bypass_flags(); });
            bypassed_ = false;
        }
        if (project_saved_) {
            step([&] { restore_project_state(); });
            project_saved_ = false;
        }
        if (!switched_.empty()) {
            step([&] {
                std::string message;
                restored = r_.restore_plugins_realtime(switched_, message);
                if (error && !restored && error->empty())
                    *error = message;
            });
            switched_.clear();
        }
        const bool solve = pdc_ && r_.hooks_.solve_pdc;
        if (!left_out_.empty()) {
            take_back_left_out(r_.graph_, left_out_);
            // The solve below lays compensation on the whole order again; without it the
            // graph's own delays are laid on it here.
            if (!solve)
                step([&] { r_.graph_.apply_edge_compensation(); });
        }
        if (solve) {
            step([&] { r_.hooks_.solve_pdc(); });
        }
        pdc_ = false;
        if (samplers_) {
            step([&] { r_.end_sfizz_offline(); });
            samplers_ = false;
        }
        if (locked_ && r_.hooks_.unlock_graph) {
            step([&] { r_.hooks_.unlock_graph(); });
        }
        locked_ = false;
        if (session_ && r_.hooks_.end_session) {
            step([&] { r_.hooks_.end_session(); });
        }
        session_ = false;
        if (first && on_failure == HookFailure::Rethrow)
            std::rethrow_exception(first);
        return restored;
    }

private:
    void restore_bypass_flags() {
        const std::size_t n = std::min(bypass_flags_.size(), r_.snapshot_.plugin_nodes.size());
        for (std::size_t i = 0; i < n; ++i)
            if (PluginNode* node = r_.snapshot_.plugin_nodes[i])
                node->bypass(bypass_flags_[i]);
    }
    void restore_project_state() {
        const double beat =
            r_.tempo_map_.samples_to_beats(saved_position_, r_.transport_.sample_rate());
        r_.transport_.seek_to_beat(beat);
        // The live scheduler follows the restored play head.
        r_.scheduler_.seek(r_.transport_.position_samples());
        if (r_.metronome_)
            r_.metronome_->set_enabled(metronome_was_on_);
    }

    OfflineRenderer& r_;
    bool session_ = false;
    bool locked_ = false;
    bool samplers_ = false;
    bool pdc_ = false;
    bool project_saved_ = false;
    bool bypassed_ = false;
    bool metronome_was_on_ = false;
    std::int64_t saved_position_ = 0;
    std::vector<bool> bypass_flags_;
    std::vector<PluginNode*> switched_;
    std::vector<AudioNode*> left_out_; // the nodes take_part left out of the graph's order
};

OfflineRenderer::OfflineRenderer(AudioGraph& graph, GraphExecutor& executor, Transport& transport,
                                 TempoMap& tempo_map, EventScheduler& scheduler,
                                 Metronome* metronome, MasterStrip* master_strip,
                                 RenderSnapshot snapshot)
    : graph_(graph), executor_(executor), transport_(transport), tempo_map_(tempo_map),
      scheduler_(scheduler), metronome_(metronome), master_strip_(master_strip),
      snapshot_(std::move(snapshot)) {}

OfflineRenderer::~OfflineRenderer() {
    if (hooks_.unregister) {
        try {
            hooks_.unregister();
        } catch (...) {
            // The registry's erase does not throw; nothing else can be done from a destructor.
        }
    }
}

void OfflineRenderer::cancel() noexcept {
    cancel_requested_.store(true, std::memory_order_relaxed);
}

std::int64_t OfflineRenderer::render_length_frames(const RenderConfig& config) const noexcept {
    const double rate = transport_.sample_rate();
    double end = config.end_beat;
    if (end < 0.0) {
        double last = std::max(snapshot_.timeline_end_beat, 0.0);
        for (const ScheduledEvent& event : scheduler_.events())
            last = std::max(last, event.beat_position);
        end = last + 1.0;
    }
    // The range's ends, and the position the pass plays from (the transport's seek starts at
    // beat 0 at the earliest), in samples; each must be a position the transport can hold.
    const double first = tempo_map_.beats_to_seconds(config.start_beat) * rate;
    const double last = tempo_map_.beats_to_seconds(end) * rate;
    const double play_from = tempo_map_.beats_to_seconds(std::max(config.start_beat, 0.0)) * rate;
    if (!truncates_into_i64(first) || !truncates_into_i64(last) || !truncates_into_i64(play_from))
        return kRangeOutOfReach;
    std::int64_t tail = saturating_trunc_i64(std::max(config.tail_seconds, 0.0) * rate);
    if (!config.bypass_fx) {
        for (PluginNode* node : snapshot_.plugin_nodes)
            if (node && node->is_loaded() && !node->is_bypassed())
                tail = std::max(tail, node->tail_samples());
    }
    // The frame count, and the position the pass ends at, must fit as well.
    std::int64_t frames = 0;
    std::int64_t end_position = 0;
    if (__builtin_sub_overflow(static_cast<std::int64_t>(last), static_cast<std::int64_t>(first),
                               &frames) ||
        __builtin_add_overflow(frames, tail, &frames) ||
        __builtin_add_overflow(frames, leading_latency_frames_, &frames) ||
        __builtin_add_overflow(static_cast<std::int64_t>(play_from),
                               std::max<std::int64_t>(frames, 0), &end_position))
        return kRangeOutOfReach;
    return frames;
}

void OfflineRenderer::watch_plugins(const RenderConfig& config) {
    watched_plugins_.clear();
    if (config.bypass_fx)
        return; // every plug-in passes through as the application bypassed it
    for (PluginNode* node : snapshot_.plugin_nodes) {
        if (!node)
            continue;
        node->clear_block_failure();
        watched_plugins_.push_back(node);
    }
}

bool OfflineRenderer::note_plugin_failure() {
    if (!plugin_failure_.empty())
        return true;
    for (PluginNode* node : watched_plugins_) {
        if (node->block_failure() == PluginFault::None)
            continue;
        plugin_failure_ = plugin_failure_text(*node, node->block_failure_text());
        return true;
    }
    return false;
}

bool OfflineRenderer::switch_plugins_offline(std::vector<PluginNode*>& switched,
                                             std::string& error) {
    switched.clear();
    for (PluginNode* node : snapshot_.plugin_nodes) {
        if (!node || !node->is_loaded())
            continue;
        if (!node->set_offline_render_mode(true)) {
            // The node's last_error holds the cause: the plug-in refused the switch, or its
            // sandbox worker died or hung under it and took the node offline.
            error = plugin_failure_text(*node, node->last_error());
            node->set_offline_render_mode(false);
            std::string discarded;
            restore_plugins_realtime(switched, discarded);
            switched.clear();
            return false;
        }
        switched.push_back(node);
    }
    return true;
}

bool OfflineRenderer::restore_plugins_realtime(const std::vector<PluginNode*>& switched,
                                               std::string& error) {
    bool ok = true;
    for (auto it = switched.rbegin(); it != switched.rend(); ++it) {
        if ((*it)->set_offline_render_mode(false))
            continue;
        if (!error.empty())
            error += "; ";
        error += "failed to restore plugin '" + (*it)->plugin_name() + "' to realtime render mode";
        ok = false;
    }
    return ok;
}

void OfflineRenderer::end_sfizz_offline() {
    if (snapshot_.global_sampler)
        snapshot_.global_sampler->end_offline_render();
    for (SfizzNode* node : snapshot_.track_samplers)
        if (node)
            node->end_offline_render();
    for (SfizzNode* node : snapshot_.track_effect_samplers)
        if (node)
            node->end_offline_render();
}

bool OfflineRenderer::reset_samplers_for_offline() {
    bool ok = true;
    if (snapshot_.global_sampler)
        ok = snapshot_.global_sampler->reset_for_offline_render() && ok;
    for (SfizzNode* node : snapshot_.track_samplers)
        if (node)
            ok = node->reset_for_offline_render() && ok;
    for (SfizzNode* node : snapshot_.track_effect_samplers)
        if (node)
            ok = node->reset_for_offline_render() && ok;
    return ok;
}

bool OfflineRenderer::output_should_stop(const InterruptFn& interrupted) noexcept {
    try {
        check_for_interrupt(interrupted);
    } catch (...) {
        cancel(); // a check that cannot be made ends the render as an interrupt would
    }
    return cancel_requested_.load(std::memory_order_relaxed);
}

OfflineRenderer::Output OfflineRenderer::finish_output(std::vector<float>& buffer,
                                                       const RenderConfig& config,
                                                       std::int64_t expected_frames, float& peak_db,
                                                       FileReplacement& file, std::int64_t& frames,
                                                       std::string& error,
                                                       const CallerHooks& caller) {
    const StepStop stop = [this, &caller] { return output_should_stop(caller.interrupted); };
    const auto stopped = [this] { return cancel_requested_.load(std::memory_order_relaxed); };
    const std::int32_t ch = config.channels;
    const double rate = transport_.sample_rate();
    if (std::abs(config.sample_rate - rate) > 1.0) {
        buffer = config.resample_quality == ResampleQuality::Sinc
                     ? resample_sinc(buffer, ch, rate, config.sample_rate, stop)
                     : resample_linear(buffer, ch, rate, config.sample_rate, stop);
    }
    if (!stopped())
        peak_db = measure_peak_db(buffer, stop);
    if (!stopped() && config.normalize == NormalizeMode::Peak)
        apply_peak_normalize(buffer, peak_db, config.normalize_target_db, stop);
    if (!stopped() && config.mono)
        downmix_to_mono(buffer, ch, stop);
    const auto bits = static_cast<std::int32_t>(config.bit_depth);
    if (!stopped() && config.dither == DitherType::TPDF && bits != 32)
        apply_tpdf_dither(buffer, bits, stop);
    if (stopped())
        return Output::Stopped;

    const std::int32_t written_channels = config.mono ? 1 : ch;
    frames = static_cast<std::int64_t>(buffer.size() / static_cast<std::size_t>(written_channels));
    if (frames != expected_frames)
        return Output::WrongLength;
    const bool ok =
        config.format == RenderFormat::FLAC
            ? write_flac(file, buffer, written_channels, config.sample_rate, bits, error, stop)
            : write_wav(file, buffer, written_channels, config.sample_rate, bits, error, stop);
    if (stopped())
        return Output::Stopped;
    return ok ? Output::Written : Output::WriteFailed;
}

void OfflineRenderer::release_after_files_in_place(Session& session) noexcept {
    std::string trouble;
    try {
        session.release(&trouble);
    } catch (const std::exception& e) {
        std::fprintf(stderr,
                     "[sorvel] the render's files are in place, but giving back what it "
                     "took failed: %s\n",
                     e.what());
    } catch (...) {
        std::fprintf(stderr, "[sorvel] the render's files are in place, but giving back what it "
                             "took failed\n");
    }
    // A plug-in left in offline mode says so in its own last_error as well.
    if (!trouble.empty())
        std::fprintf(stderr, "[sorvel] the render's files are in place, but %s\n", trouble.c_str());
}

RenderResult OfflineRenderer::render(const RenderConfig& config, const ProgressFn& progress,
                                     const InterruptFn& interrupted) {
    RenderResult result;
    result.output_path = config.output_path;
    if (is_rendering()) {
        result.error = "Render already in progress";
        return result;
    }
    // Requests the pass cannot serve are answered before anything is taken.
    if (config.channels != 2) {
        result.error = "Render channels must be 2 (got " + std::to_string(config.channels) +
                       "); use mono for a one-channel file";
        return result;
    }
    const double rate_limit =
        config.format == RenderFormat::FLAC ? 1048575.0 : std::numeric_limits<double>::infinity();
    if (!std::isfinite(config.sample_rate) || config.sample_rate < 1.0 ||
        config.sample_rate > rate_limit) {
        result.error = "Invalid render sample rate";
        return result;
    }
    if (!std::isfinite(config.start_beat) || !std::isfinite(config.end_beat) ||
        !std::isfinite(config.tail_seconds)) {
        result.error = "Invalid render range: start_beat, end_beat and tail_seconds must be finite";
        return result;
    }
    const std::vector<std::string> targets = output_targets(config);
    if (config.format != RenderFormat::WAV && config.format != RenderFormat::FLAC) {
        result.error = write_error(config, targets.front(), "unknown file format");
        return result;
    }
    // Every file is made beside its target now, before anything is taken: a target that cannot
    // be written fails the render at once instead of after its passes. Whatever way the render
    // leaves without putting them in place, they are removed again.
    FileReplacementSet files;
    {
        std::size_t refused = 0;
        std::size_t same_as = FileReplacementSet::kNone;
        std::string cause;
        if (!files.open(targets, refused, cause, &same_as)) {
            result.error = same_as != FileReplacementSet::kNone
                               ? "Two stems would write the same file: " + targets[same_as] +
                                     " and " + targets[refused]
                               : write_error(config, targets[refused], cause);
            return result;
        }
    }
    bool idle = false;
    // acq_rel: pairs with the release store that ends another render of this object.
    if (!is_rendering_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
        result.error = "Render already in progress";
        return result;
    }
    cancel_requested_.store(false, std::memory_order_relaxed);
    plugin_failure_.clear();
    watched_plugins_.clear();
    next_interrupt_check_ns_ = 0;
    const CallerHooks caller{progress, interrupted};

    Session session(*this);
    try {
        if (hooks_.begin_session && !hooks_.begin_session()) {
            result.error = "Render session busy: another render is in progress";
            is_rendering_.store(false, std::memory_order_release);
            return result;
        }
        session.session_begun();
        if (hooks_.lock_graph)
            hooks_.lock_graph();
        session.graph_locked();
        if (hooks_.refresh_snapshot)
            hooks_.refresh_snapshot(snapshot_);
        session.take_part(config);

        session.samplers_prepared();
        if (!reset_samplers_for_offline()) {
            result.error = "Failed to reset an SFZ instrument source for offline render";
            session.release(nullptr);
            is_rendering_.store(false, std::memory_order_release);
            return result;
        }
        std::string switch_error;
        if (!switch_plugins_offline(session.switched(), switch_error)) {
            result.error = switch_error.empty() ? "Failed to switch plugins to offline render mode"
                                                : switch_error;
            session.release(nullptr);
            is_rendering_.store(false, std::memory_order_release);
            return result;
        }
        if (config.bypass_fx)
            session.bypass_all();
        watch_plugins(config);
        for (PluginNode* node : session.switched())
            node->refresh_reported_latency_and_tail();
        session.pdc_solved();
        if (hooks_.solve_pdc)
            hooks_.solve_pdc();

        // The mix's leading trim; a solo pass takes its soloed nodes' own (render_output).
        master_latency_frames_ = 0;
        if (leading_trim_enabled_ && master_strip_) {
            const std::int32_t latency =
                master_strip_->accumulated_latency.load(std::memory_order_relaxed);
            if (latency > 0)
                master_latency_frames_ = latency;
        }
        leading_latency_frames_ = master_latency_frames_;

        const std::uint64_t start_ns = steady_now_ns();
        const std::int64_t total = render_length_frames(config);
        if (total <= 0 || total == kRangeOutOfReach ||
            exceeds_render_buffer(total, transport_.sample_rate(), config)) {
            result.error = total <= 0 ? "Nothing to render (empty project or invalid range)"
                           : total == kRangeOutOfReach
                               ? "Render too long: its sample positions leave the signed 64-bit "
                                 "range"
                               : "Render too long: " + std::to_string(total) +
                                     " frames exceed the render buffer's " +
                                     std::to_string(kMaxRenderBufferBytes) + " bytes";
            std::string ignored;
            session.release(&ignored);
            is_rendering_.store(false, std::memory_order_release);
            return result;
        }

        session.save_project_state(config.include_metronome);
        report_silent_instruments();
        // What every file must hold. A change made meanwhile (a rate, a tempo, events) that
        // would cut a file short or stretch it makes that output fail instead.
        const std::int64_t expected_frames =
            file_frames(total, leading_latency_frames_, transport_.sample_rate(), config);

        // One pass per output, each written beside its target; the first failure or a cancel
        // ends the render with no file put in place.
        bool output_failed = false;
        std::vector<float> buffer;
        const std::size_t n = files.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (cancel_requested_.load(std::memory_order_relaxed)) {
                result.cancelled = true;
                break;
            }
            if (renders_stems(config)) {
                const StemDescriptor& stem = config.stems[i];
                const float offset = static_cast<float>(i) / static_cast<float>(n) * 100.0f;
                const float scale = 1.0f / static_cast<float>(n);
                render_output(buffer, config, stem.node_ids,
                              PassFilter{&stem.midi_channels, &stem.track_indices}, caller, offset,
                              scale);
            } else {
                static const ProcessLifetime<std::vector<std::uint32_t>> kNone;
                const std::vector<std::uint32_t>& ids = config.source == RenderSource::SelectedNodes
                                                            ? config.selected_node_ids
                                                            : *kNone;
                render_output(buffer, config, ids, PassFilter{}, caller, 0.0f, 1.0f);
            }
            // A cancel first: a plug-in whose wait the cancel cut short failed for it.
            if (cancel_requested_.load(std::memory_order_relaxed)) {
                result.cancelled = true;
                break;
            }
            if (!plugin_failure_.empty()) {
                result.error = plugin_failure_; // nothing is written
                output_failed = true;
                break;
            }
            float peak = -100.0f;
            std::int64_t frames = 0;
            std::string cause;
            const Output output = finish_output(buffer, config, expected_frames, peak, files[i],
                                                frames, cause, caller);
            if (output == Output::Stopped) {
                result.cancelled = true;
                break;
            }
            result.peak_db = std::max(result.peak_db, peak);
            result.total_frames = frames;
            if (output != Output::Written) {
                result.error = output == Output::WrongLength
                                   ? length_error(targets[i], frames, expected_frames)
                                   : write_error(config, targets[i], cause);
                output_failed = true;
                break;
            }
        }
        buffer.clear();
        buffer.shrink_to_fit();
        watched_plugins_.clear();

        // Every pass succeeded: the files take their targets' places together, unless the
        // render was cancelled or interrupted up to this moment (asked now, whenever the last
        // check was). From the commit on, an interrupt reaches the caller after the call.
        bool in_place = false;
        std::string left_behind; // temporaries that could not be removed
        if (!output_failed && !result.cancelled) {
            check_for_interrupt(caller.interrupted, true);
            result.cancelled = cancel_requested_.load(std::memory_order_relaxed);
        }
        if (!output_failed && !result.cancelled) {
            std::size_t failed = 0;
            std::string cause;
            in_place = files.commit(failed, cause, &left_behind);
            if (!in_place)
                result.error = write_error(config, targets[failed], cause);
            else if (renders_stems(config))
                result.output_paths = targets;
        }
        files.abandon(&left_behind);
        if (!left_behind.empty())
            result.error += (result.error.empty() ? "" : "; ") +
                            ("could not remove the render's temporary files: " + left_behind);

        if (in_place)
            release_after_files_in_place(session);
        else
            session.release(&result.error);
        result.render_time_seconds =
            static_cast<double>(steady_now_ns() - start_ns) / 1'000'000'000.0;
        if (!result.cancelled) {
            result.success = in_place;
            if (result.total_frames > 0)
                result.duration_seconds =
                    static_cast<double>(result.total_frames) / config.sample_rate;
        }
    } catch (...) {
        // The pass has already stopped the transport and restored its own state; give back
        // the rest before the exception reaches the caller. The files are removed with `files`.
        watched_plugins_.clear();
        session.release(nullptr, Session::HookFailure::Swallow);
        is_rendering_.store(false, std::memory_order_release);
        throw;
    }
    is_rendering_.store(false, std::memory_order_release);
    return result;
}

} // namespace sorvel
