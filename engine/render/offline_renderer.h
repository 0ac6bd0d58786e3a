#pragma once
// Renders the engine's project faster than real time on the calling control thread and writes
// the master mix, the mix of selected nodes or one file per stem. It drives the engine's own
// graph, transport, tempo map and scheduler while the engine's graph lock keeps the live
// stream silent; it reaches the engine only through the objects and hooks it is given, never
// the engine itself.
//
// Ownership: the engine objects are borrowed and must outlive the renderer; the node lists are
// snapshots of pointers the engine owns, refreshed at the start of every render (the engine's
// structure is frozen meanwhile by its render gate and graph lock).
//
// Files: every file of a render (the output, or one per stem) is opened beside its target
// before the first block, so a target that cannot be written or replaced, or two stems that
// are one file by any path, fail the render at once, naming the cause; a relative target is
// the working folder's at the call. Each is written there after its pass, and all take their
// targets' places together once every pass succeeded (FileReplacementSet). A failed or
// cancelled render leaves every existing file as it was and names the temporaries it could
// not remove. What the render gives back after its files are in place (the
// plug-ins' realtime mode) cannot fail it any more: its trouble is logged.
//
// Threads: render runs on one control thread; cancel may come from any thread. A render that
// fails reports it in its result; an exception (from the progress callable or an allocation)
// leaves render only after everything the render took is given back. The render's plug-ins
// are those whose output can reach its outputs (render_membership.h); the others take no part
// in it. A plug-in of the render that leaves a block unprocessed (it threw or answered the block
// with failure, it is not active, its node bypassed itself for a fault before or during the render,
// its sandbox worker died, hung or broke the link) fails the render before its next block, naming
// the plug-in and the cause: the render never goes on with it passed through. So does a sandboxed
// plug-in that does not take the switch to offline processing, before the first block.
// Plug-ins the application bypassed, and placeholders it made for plug-ins it could not load,
// pass through as in live play.
#include "engine/common/active_render.h"
#include "engine/render/render_membership.h"
#include "engine/render/render_records.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace sorvel {

class AudioGraph;
class EventScheduler;
class FileReplacement;
class GraphExecutor;
class MasterStrip;
class Metronome;
class PluginNode;
class RenderGate;
class SfizzNode;
class TempoMap;
class Transport;
struct HostTransportSnapshot;
struct ScheduledEvent;

// What the renderer knows of the engine's project structure: replaced as a whole by the
// snapshot refresh hook at the start of every render, then narrowed to what the render takes
// part in (render_membership.h).
struct RenderSnapshot {
    SfizzNode* global_sampler = nullptr;
    std::vector<PluginNode*> plugin_nodes;
    std::vector<InlineInsert> inline_inserts;   // the inserts the master and the tracks run
    std::vector<PluginNode*> track_instruments; // one per track, null without an instrument
    std::vector<SfizzNode*> track_samplers;
    std::vector<SfizzNode*> track_effect_samplers;
    std::array<std::int32_t, 16> channel_track_map{}; // -1: no track
    std::uint64_t track_count = 0;
    double timeline_end_beat = 0.0;
};

class OfflineRenderer final : public ActiveRender {
public:
    using ProgressFn = std::function<void(const RenderProgress&)>;
    // Whether the render's caller asks it to stop (a pending interrupt, such as Ctrl-C).
    using InterruptFn = std::function<bool()>;
    // How often, at most, a render asks its InterruptFn: about every 100 ms of wall time.
    static constexpr std::uint64_t kInterruptCheckNs = 100'000'000;

    // The engine's side of a render. Every hook is optional; a missing begin_session counts as
    // success.
    struct Hooks {
        std::function<void()> lock_graph;
        std::function<void()> unlock_graph;
        std::function<void()> solve_pdc;
        std::function<bool()> begin_session;
        std::function<void()> end_session;
        std::function<void()> unregister;
        // Fills the snapshot anew from the engine and readies the engine's timeline for the
        // passes (under the session and the graph lock).
        std::function<void(RenderSnapshot&)> refresh_snapshot;
    };

    // [control] Borrows the engine objects; metronome, master strip and host_transport may be
    // null.
    OfflineRenderer(AudioGraph& graph, GraphExecutor& executor, Transport& transport,
                    TempoMap& tempo_map, EventScheduler& scheduler, Metronome* metronome,
                    MasterStrip* master_strip, RenderSnapshot snapshot);
    // [control] Runs the unregister hook first.
    ~OfflineRenderer();
    OfflineRenderer(const OfflineRenderer&) = delete;
    OfflineRenderer& operator=(const OfflineRenderer&) = delete;

    // [control, before any render] The hooks and the transport output the render writes.
    void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
    void set_unregister_hook(std::function<void()> fn) { hooks_.unregister = std::move(fn); }
    void set_host_transport(HostTransportSnapshot* snapshot) noexcept {
        host_transport_ = snapshot;
    }
    // [control, before any render] The engine's render gate: while the progress callable runs
    // it refuses or defers the engine's gated operations on the rendering thread too, as on
    // any other thread, so the callable cannot change the engine under the render. Borrowed;
    // may be null.
    void set_render_gate(const RenderGate* gate) noexcept { render_gate_ = gate; }

    // [control] Renders the request; blocks until done or cancelled. `progress` (may be empty)
    // runs on this thread after every block; what it throws ends the render and propagates
    // after the engine is restored. `interrupted` (may be empty) runs on this thread at most
    // once every kInterruptCheckNs, with no engine lock held and the caller's code refused by
    // the render gate as in `progress`: between blocks, inside a sandboxed block's wait for its
    // worker, between chunks of every step after a pass's last block (leading trim, sum of
    // solo groups, resampling, normalising, dithering, writing; none fills a buffer the size of
    // the render before its first chunk), and once more just before the files are put in
    // place; true ends the render as cancel does (every existing file as it was). cancel() is
    // heard at the same points, and within kWatchSliceMs inside a block's wait. After the
    // files are in place neither is asked. Allocates.
    RenderResult render(const RenderConfig& config, const ProgressFn& progress,
                        const InterruptFn& interrupted = {});
    // [any] The running render stops before its next block. Never throws.
    void cancel() noexcept override;
    // [any]
    bool is_rendering() const noexcept { return is_rendering_.load(std::memory_order_acquire); }
    // [control] Renders of this object no longer solve delay compensation.
    void disable_auto_pdc() noexcept { hooks_.solve_pdc = nullptr; }
    // [control] Renders of this object keep the pipeline latency at the start of the file.
    void disable_leading_trim() noexcept { leading_trim_enabled_ = false; }
    bool leading_trim_enabled() const noexcept { return leading_trim_enabled_; }

    // [control, render] Frames of one pass of the request; kRangeOutOfReach when a sample
    // position of the range, the pass's frame count or the position it ends at leaves the
    // signed 64-bit range.
    std::int64_t render_length_frames(const RenderConfig& config) const noexcept;
    static constexpr std::int64_t kRangeOutOfReach = std::numeric_limits<std::int64_t>::max();
    const RenderSnapshot& snapshot() const noexcept { return snapshot_; }

private:
    struct PassFilter {
        const std::vector<std::uint8_t>* midi_channels = nullptr;
        const std::vector<std::int32_t>* track_indices = nullptr;
    };
    // The caller's code that a render runs between blocks; either may be empty.
    struct CallerHooks {
        const ProgressFn& progress;
        const InterruptFn& interrupted;
    };
    class Session;
    class BlockWatch;

    // [render] One output's samples, each at the timeline position the full mix gives it.
    // Without node ids: one pass of the mix, trimmed by the master's leading latency. With
    // them: the soloed nodes grouped by their own accumulated latency (the delay their outputs
    // have before the mix compensates them), one pass per group trimmed by that latency, the
    // groups summed. Without the leading trim, one untrimmed pass of all ids. The progress
    // spans offset to offset + scale x 100 over the passes.
    void render_output(std::vector<float>& out, const RenderConfig& config,
                       const std::vector<std::uint32_t>& node_ids, const PassFilter& filter,
                       const CallerHooks& caller, float offset, float scale);
    // [render] One pass over the render range into out (render_pass.cpp); its length holds
    // leading_latency_frames_ more frames than the range.
    void render_pass(std::vector<float>& out, const RenderConfig& config,
                     const std::vector<std::uint32_t>& node_ids, const PassFilter& filter,
                     const CallerHooks& caller, float offset, float scale);
    // [render] The pass's scheduler callback.
    void dispatch_render_event(const ScheduledEvent& event, std::uint64_t offset,
                               const PassFilter& filter) noexcept;
    // [render] Where an instrument event plays: the track's hosted instrument, else its effect
    // sampler (an effect-channel event) or its sampler; the global sampler in a project without
    // tracks. Both null when nothing takes it; track -1 without one.
    struct EventTarget {
        PluginNode* instrument = nullptr;
        SfizzNode* sampler = nullptr;
        std::int64_t track = -1;
    };
    EventTarget event_target(const ScheduledEvent& event) const noexcept;
    // [render, before the passes] Logs each instrument that the project's notes play but that
    // will not sound them: a sampler with no instrument loaded (its SFZ file or samples are
    // missing), a hosted instrument in a sandbox worker (which receives no MIDI).
    void report_silent_instruments() const;
    // [render, between blocks] Runs `interrupted` when it is due (or at once with `now`); its
    // true answer ends the render as cancel does.
    void check_for_interrupt(const InterruptFn& interrupted, bool now = false);
    // [render, between chunks of an output step] Whether the render is to end: the interrupt
    // check when due, then cancel(). Never throws.
    bool output_should_stop(const InterruptFn& interrupted) noexcept;
    void write_host_transport(std::int64_t position) noexcept;

    // [render] True once the render must stop before its next block: cancelled, or a watched
    // plug-in failed.
    bool stop_requested() const noexcept {
        return cancel_requested_.load(std::memory_order_relaxed) || !plugin_failure_.empty();
    }
    // [render, before the first pass] Watches every plug-in of the snapshot (none when the
    // request bypasses them all), its record of failed blocks cleared.
    void watch_plugins(const RenderConfig& config);
    // [render, after a block] Sets plugin_failure_ when a watched plug-in left a block
    // unprocessed; true then, and once it is set. Allocates only then.
    bool note_plugin_failure();

    bool switch_plugins_offline(std::vector<PluginNode*>& switched, std::string& error);
    bool restore_plugins_realtime(const std::vector<PluginNode*>& switched, std::string& error);
    void end_sfizz_offline();
    bool reset_samplers_for_offline();

    enum class Output { Written, WriteFailed, WrongLength, Stopped };
    // The output steps of one pass, written into its file's replacement (finished, waiting for
    // the render's commit). The file is written only when the output has the expected_frames
    // the render set out to write; `frames` receives what it has, `error` why a write failed.
    // Every step asks output_should_stop between chunks of its work: Stopped when the render
    // is cancelled or interrupted meanwhile (nothing written).
    Output finish_output(std::vector<float>& buffer, const RenderConfig& config,
                         std::int64_t expected_frames, float& peak_db, FileReplacement& file,
                         std::int64_t& frames, std::string& error, const CallerHooks& caller);
    // [render, files in place] Gives back what the render took; what fails is logged, and no
    // longer fails the render.
    void release_after_files_in_place(Session& session) noexcept;

    AudioGraph& graph_;
    GraphExecutor& executor_;
    Transport& transport_;
    TempoMap& tempo_map_;
    EventScheduler& scheduler_;
    Metronome* metronome_;
    MasterStrip* master_strip_;
    RenderSnapshot snapshot_;
    HostTransportSnapshot* host_transport_ = nullptr;
    const RenderGate* render_gate_ = nullptr;
    Hooks hooks_;

    // is_rendering_: release store at the end of a render pairs with the acquire load in
    // is_rendering (a reader that sees false sees the render's effects). cancel_requested_ is
    // a plain request flag: relaxed both ways, read before every block.
    std::atomic<bool> is_rendering_{false};
    std::atomic<bool> cancel_requested_{false};
    bool leading_trim_enabled_ = true;
    // The rendering thread's own: the plug-ins this render relies on, and why one of them
    // failed (empty while none has).
    std::vector<PluginNode*> watched_plugins_;
    std::string plugin_failure_;
    // When the running render next asks its InterruptFn (steady clock).
    std::uint64_t next_interrupt_check_ns_ = 0;
    // The leading latency of the pass being rendered; between passes, the master's.
    std::int64_t leading_latency_frames_ = 0;
    std::int64_t master_latency_frames_ = 0;
};

} // namespace sorvel
