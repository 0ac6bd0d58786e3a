#pragma once
// AudioEngine: one project's graph, timeline, built-in nodes, command ring and stream. This
// header is the facade; each seam has its own source: engine_lifecycle.cpp (construction,
// environment, initialize/start/stop/close/shutdown, destruction), engine_commands.cpp (the
// pushers, the drain and the scalar kinds), engine_mix_commands.cpp (bus, routing, send and
// insert kinds, solo), mix_plan.cpp (insert-chain wiring and insert latencies),
// device_callback.cpp (the device callback and the block body), block_dispatch.cpp (the
// block's event dispatch and its hooks), engine_reports.cpp (statistics, telemetry, device
// channel layout and the test blocks).
//
// Threads: control threads construct, drive and read the engine; lifecycle calls are
// serialised by their callers and hold the control mutex. The audio thread only drains
// commands (and runs the graph). Scalar fields shared with the audio thread are relaxed
// atomics; lists that commands change are read by control threads under a structure-access
// hold.
#include "engine/common/active_render.h"
#include "engine/common/command_fence.h"
#include "engine/common/render_gate.h"
#include "engine/common/routing_records.h"
#include "engine/core/audio_library_seam.h"
#include "engine/core/audio_stats.h"
#include "engine/core/block_publications.h"
#include "engine/core/callback_telemetry.h"
#include "engine/core/clip_set.h"
#include "engine/core/command_ring.h"
#include "engine/core/continuity_capture_snapshot.h"
#include "engine/core/continuity_capture_tap.h"
#include "engine/core/continuity_probe.h"
#include "engine/core/control_lock.h"
#include "engine/core/engine_command.h"
#include "engine/core/graph_lock.h"
#include "engine/core/live_midi.h"
#include "engine/core/midi_handles.h"
#include "engine/core/node_profile_report.h"
#include "engine/core/prepared_plugin_node.h"
#include "engine/core/recording.h"
#include "engine/core/retired_node_stack.h"
#include "engine/core/stream_records.h"
#include "engine/core/track_set.h"
#include "engine/devices/wasapi_render_diagnostics.h"
#include "engine/dsp/sine_generator.h"
#include "engine/graph/audio_graph.h"
#include "engine/graph/critical_path_profiler.h"
#include "engine/graph/executor/graph_executor.h"
#include "engine/graph/graph_types.h"
#include "engine/nodes/bus_node.h"
#include "engine/nodes/insert_chain.h"
#include "engine/platform/audio_stream_callback.h"
#include "engine/platform/thread_annotations.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/timeline/host_transport_snapshot.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sorvel {

class AudioFileNode;
class ChannelFxNode;
class ChannelStrip;
class InputNode;
class MasterStrip;
class Metronome;
class PluginNode;
class SfizzNode;

// How the device's channels meet the engine's two processing channels. The stream open fills
// it; tests set it directly.
struct DeviceChannelLayout {
    std::int32_t device_output_channels = 2;
    std::int32_t device_input_channels = 0;
    // Engine channel c of the output goes to device channel output_channel_map[c]; the output
    // renders straight into the device buffer only for {0, 1} on a 2-channel device. One entry
    // gets the mono sum (L + R) x 0.5; of more entries the first two get L and R, the rest
    // stay silent.
    std::vector<std::int32_t> output_channel_map{0, 1};
    // Engine input channel c is taken from device channel input_channel_map[c].
    std::vector<std::int32_t> input_channel_map;
    bool input_enabled = false;
    std::int32_t input_channels = 2;
    // Largest block the scratch buffers hold; a larger block that needs them is silenced.
    std::uint64_t scratch_capacity_frames = 0;
};

// Who drains the command ring.
enum class DrainMode : std::uint8_t {
    AudioThread = 0, // the block's drain; skipped while a structure-access hold is active
    CallerFlush = 1, // a control thread while no block can run
};

class AudioEngine final : public CommandFence {
public:
    // Node ids of the built-in nodes, the id ranges and the per-track id bases.
    static constexpr std::int32_t kMetronomeId = 1;
    static constexpr std::int32_t kMasterStripId = 3;
    static constexpr std::int32_t kGlobalSamplerId = 4;
    static constexpr std::int32_t kInputNodeId = 5;
    static constexpr std::int32_t kFirstBusId = 100;
    static constexpr std::int32_t kLastBusId = 199;
    static constexpr std::int32_t kFirstPluginId = 200;
    static constexpr std::int32_t kStripIdBase = 1500;
    static constexpr std::int32_t kTrackSamplerIdBase = 2000;
    static constexpr std::int32_t kInsertPointIdBase = 2500;
    static constexpr std::int32_t kEffectSamplerIdBase = 3000;
    static constexpr std::uint32_t kMaxTracks = 500;
    static constexpr std::uint64_t kMinSharedBlockFrames = 512;
    static constexpr std::size_t kReservedLists = 64;

    // [control] Builds the graph with the built-in nodes and their edges, the timeline, the
    // executor and the MIDI handles; reads SORVEL_IDLE_GATING and SORVEL_NODE_PROFILER.
    // Touches no audio device. Throws what allocation or a node's construction throws, after
    // destroying what was built.
    AudioEngine();
    // [control] Stops the stream and the worker pool before any node is deleted, and frees
    // nothing while a device callback of its streams still runs inside it (see end_device_use):
    // it waits for that callback for as long as it takes. Never throws.
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // --- lifecycle: [control], serialised by the caller ----------------------------------

    // Initialises the audio library once; throws std::runtime_error "Pa_Initialize failed: "
    // + the library's text. Gives the MIDI input handle a backend again when it has none.
    void initialize();
    // Throws std::runtime_error "No stream open" without a stream, "Pa_StartStream failed: "
    // + text (with the cause when the library lost its audio server) when the library refuses;
    // nothing when already running.
    void start();
    // Stops a running stream (library errors ignored); nothing when not running.
    void stop();
    // Stops and closes the stream, then the worker pool; without a stream only the pool.
    void close_stream();
    // Stops and closes everything, terminates the library, and releases the MIDI input
    // handle's backend as its last step, once no device callback of the engine's streams runs
    // inside it (it waits at most kDeviceCallbackWait; a callback that stays keeps the backend
    // until the engine is destroyed).
    void shutdown();
    // [control, no other call on the engine] What destruction does first: ends a recording,
    // stops and closes the stream and shuts the library down. Then waits, at most
    // kDeviceCallbackWait, until no device callback of the engine's streams runs inside it,
    // also of a stream the library gave up on and set aside (its block may be held by a slow
    // plug-in). True when none does: the engine may be freed. False when one still runs: its
    // owner must keep the engine's memory, into which that callback returns when its block
    // ends. Never throws.
    bool end_device_use() noexcept;
    // How long shutdown and end_device_use wait for a device callback to leave the engine.
    static constexpr std::chrono::milliseconds kDeviceCallbackWait{2000};

    // --- state: [any] ---------------------------------------------------------------------
    bool is_initialized() const noexcept { return is_initialized_.load(std::memory_order_relaxed); }
    bool is_running() const noexcept { return is_running_.load(std::memory_order_relaxed); }
    bool stop_requested() const noexcept { return stop_requested_.load(std::memory_order_relaxed); }
    bool has_stream() const noexcept { return stream_ != nullptr; }
    double sample_rate() const noexcept { return sample_rate_.load(std::memory_order_relaxed); }
    double telemetry_sample_rate() const noexcept {
        return telemetry_sample_rate_.load(std::memory_order_relaxed);
    }
    std::int32_t processing_channels() const noexcept { return processing_channels_; }
    std::int32_t engine_block_frames() const noexcept {
        return engine_block_frames_.load(std::memory_order_relaxed);
    }
    // The largest block any block-sized buffer is prepared for: max(engine block, 512).
    std::uint64_t shared_block_frames() const noexcept;
    double seconds_per_tick() const noexcept { return seconds_per_tick_; }
    std::uint64_t profiler_window_start() const noexcept {
        return profiler_window_start_.load(std::memory_order_relaxed);
    }

    // --- live objects: engine-owned, never deleted by callers ------------------------------
    // [any] The transport: its fields are relaxed atomics.
    Transport& transport() noexcept { return *transport_; }
    // [control, under a hold or graph lock held] The graph, tempo map and scheduler, which the
    // audio thread, an offline render and publications change (see graph_ below).
    TempoMap& tempo_map() noexcept REQUIRES(control_mutex()) REQUIRES_SHARED(structure_access()) {
        return *tempo_map_;
    }
    AudioGraph& graph() noexcept REQUIRES(control_mutex()) REQUIRES_SHARED(structure_access()) {
        return *graph_;
    }
    EventScheduler& event_scheduler() noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access()) {
        return *scheduler_;
    }
    // [any] The same objects for handing out, which is no read: a Python reference (its calls
    // take the engine's locks themselves, bindings/engine_object_call.h) or an offline
    // renderer's (its passes run inside the render session and graph lock). They live as long
    // as the engine.
    TempoMap& owned_tempo_map() noexcept { return *tempo_map_.get(); }
    AudioGraph& owned_graph() noexcept { return *graph_.get(); }
    EventScheduler& owned_event_scheduler() noexcept { return *scheduler_.get(); }
    GraphExecutor& executor() noexcept { return executor_; }
    GraphTimingHooks& timing_hooks() noexcept { return timing_hooks_; }
    const HostTransportSnapshot& host_transport_snapshot() const noexcept {
        return host_transport_;
    }
    Metronome* metronome() const noexcept { return metronome_.get(); }
    SfizzNode* sfizz_node() const noexcept REQUIRES(control_mutex()) { return sfizz_node_.get(); }
    MasterStrip* master_strip() const noexcept { return master_strip_.get(); }
    InputNode* input_node() const noexcept { return input_node_.get(); }
    MidiInputHandle* midi_input() const noexcept { return midi_input_.get(); }
    MidiOutputHandle* midi_output() const noexcept { return midi_output_.get(); }

    // --- input: [control] --------------------------------------------------------------------
    bool input_enabled() const noexcept { return input_enabled_; }
    std::int32_t input_channels() const noexcept { return input_channels_; }
    // Without an input node: 1.0 and nothing, false and nothing.
    float input_gain() const noexcept;
    void set_input_gain(float gain) noexcept;
    bool input_monitoring() const noexcept;
    void set_input_monitoring(bool on) noexcept;
    // The stream's latency in seconds x sample_rate, truncated toward zero (saturating).
    std::int64_t input_latency_samples() const noexcept;
    std::int64_t output_latency_samples() const noexcept;
    // {5} while input is enabled, else empty. Allocates.
    std::vector<std::int32_t> default_live_source_node_ids() const;

    // --- command ring ---------------------------------------------------------------------
    // Every pusher: [control, one producer at a time]; wait-free and allocation-free except
    // cmd_create_bus (which builds the bus node here). A full ring drops the command and
    // counts it; callers are not told.

    // Queues a raw record (also the way to queue kinds that have no pusher); false when the
    // ring was full and the record was dropped.
    bool push_command(const EngineCommand& cmd) noexcept { return ring_.push(cmd); }
    void cmd_play() noexcept;
    void cmd_stop() noexcept;
    void cmd_pause() noexcept;
    void cmd_seek(double beat) noexcept;
    void cmd_set_loop(double start_beat, double end_beat, bool enabled) noexcept;
    void cmd_set_time_signature(std::int32_t numerator, std::int32_t denominator) noexcept;
    void cmd_set_metronome_enabled(bool enabled) noexcept;
    void cmd_set_metronome_volume(float volume) noexcept;
    void cmd_set_channel_gain(std::uint32_t track_index, float gain) noexcept;
    void cmd_set_channel_pan(std::uint32_t track_index, float pan) noexcept;
    void cmd_set_channel_mute(std::uint32_t track_index, bool muted) noexcept;
    void cmd_set_channel_solo(std::uint32_t track_index, bool solo) noexcept;
    void cmd_set_master_gain(float gain) noexcept;
    void cmd_set_master_width_state(bool enabled, float width, float mid_gain_db,
                                    float side_gain_db, float mono_maker_hz,
                                    std::uint32_t anchor_slot) noexcept;
    void cmd_set_master_width_anchor_slot(std::uint32_t anchor_slot) noexcept;
    // Under the bus registry mutex: an id outside 100-199 or already registered queues
    // nothing; otherwise the id is registered and the bus built here (allocates; a failure to
    // build unregisters the id and propagates). A full ring deletes the node and unregisters.
    void cmd_create_bus(std::int32_t bus_id, const std::string& label = "");
    // Under the bus registry mutex: only a registered id is queued, and unregistered once
    // queued; on a full ring the id stays registered.
    void cmd_remove_bus(std::int32_t bus_id);
    void cmd_set_bus_gain(std::int32_t bus_id, float gain) noexcept;
    void cmd_set_bus_pan(std::int32_t bus_id, float pan) noexcept;
    void cmd_set_bus_mute(std::int32_t bus_id, bool muted) noexcept;
    void cmd_set_bus_solo(std::int32_t bus_id, bool solo) noexcept;
    void cmd_set_bus_send_level(std::uint32_t strip_index, std::int32_t bus_id, float level,
                                bool pre_fader = false) noexcept;
    void cmd_set_routing(std::int32_t source_id, std::int32_t dest_id, bool is_bus_source) noexcept;
    void cmd_remove_routing(std::int32_t source_id, std::int32_t dest_id,
                            bool is_bus_source) noexcept;
    void cmd_set_bus_sidechain(std::int32_t bus_id, SidechainSourceType source_type,
                               std::int32_t source_id) noexcept;
    void cmd_set_sidechain_route(std::int32_t source_id, std::int32_t dest_id,
                                 std::uint8_t dest_input = 1, float gain = 1.0f,
                                 bool connect = true) noexcept;
    void cmd_set_plugin_output_route(std::int32_t source_id, std::int32_t dest_id,
                                     std::uint8_t source_output = 1, float gain = 1.0f,
                                     bool connect = true) noexcept;
    void cmd_insert_plugin(PluginTarget target_type, std::int32_t target_id, std::uint32_t slot,
                           std::int32_t node_id) noexcept;
    void cmd_remove_plugin(PluginTarget target_type, std::int32_t target_id,
                           std::uint32_t slot) noexcept;
    void cmd_set_plugin_parameter(std::int32_t node_id, std::uint32_t param_id,
                                  float value) noexcept;
    void cmd_set_punch(double in_beat, double out_beat, bool enabled) noexcept;
    void cmd_set_track_armed(std::uint32_t track_index, bool armed) noexcept;
    void cmd_set_track_monitor(std::uint32_t track_index, std::uint8_t monitor_mode) noexcept;

    // [audio] with AudioThread (skipped while a hold is active), or [control, no block can
    // run] with CallerFlush: applies at most 8 records. Never throws; a record that fails is
    // undone and counted in commands_dropped. Holds the structure access exclusively: through
    // the ring's handshake on the audio thread, which runs it only while no structure-access
    // hold and no graph lock exist, or by its caller's run state. Not checked by the analysis:
    // on the audio thread it changes the structures without the control mutex, which it may
    // not take.
    void drain_commands(DrainMode mode) noexcept NO_THREAD_SAFETY_ANALYSIS;
    // [control] Under the control mutex: drains everything and returns true while no stream
    // runs; false, draining nothing, while one runs.
    bool flush_command_queue();

    // [control, graph lock held] Under the control lock (defer mode): drains everything, then
    // refreshes the insert latencies, and returns true; false, draining nothing, when deferred
    // or while the graph lock is not held.
    bool flush_command_queue_locked();
    // [control, control mutex held] The fence a plug-in's state restore passes (see
    // CommandFence): flush_command_queue, or its locked form inside a graph-lock window, or a
    // wait of at most kCommandFenceWait for the audio thread to apply what was queued so far.
    void apply_commands_queued_so_far() noexcept override;
    // A loaded machine holds the audio thread back for hundreds of milliseconds at times (past
    // 500 ms under the sanitizers on two busy cores, and the older change was then heard after
    // the restore); a stream that stops ends the wait at once.
    static constexpr std::chrono::milliseconds kCommandFenceWait{2000};

    // [control] Structure-access hold around reads of what commands change. Not checked
    // inside: the ring's count is the hold the tag stands for.
    void begin_structure_access() noexcept
        ACQUIRE_SHARED(structure_access()) NO_THREAD_SAFETY_ANALYSIS {
        ring_.begin_structure_access();
    }
    void end_structure_access() noexcept
        RELEASE_SHARED(structure_access()) NO_THREAD_SAFETY_ANALYSIS {
        ring_.end_structure_access();
    }
    // [control, control lock held] Inside a graph-lock window, or while no stream runs (a
    // start waits for the control mutex the caller holds): no block, and so no command drain,
    // can run. Tells the analysis the structure access is held exclusively, which that run
    // state gives without taking anything.
    void assert_no_drain() const noexcept REQUIRES(control_mutex())
        ASSERT_CAPABILITY(structure_access()) {}
    // [any] What the analysis names for the structure access; see StructureAccess.
    const StructureAccess& structure_access() const noexcept RETURN_CAPABILITY(structure_access_) {
        return structure_access_;
    }
    CommandRing& command_ring() noexcept { return ring_; }
    // [any]
    bool command_queue_empty() const noexcept { return ring_.empty(); }
    std::uint64_t commands_dropped() const noexcept { return ring_.commands_dropped(); }
    // Inserts the audio thread ignored because the node already sat in a chain or was a track
    // instrument (a node runs in one slot only).
    std::uint64_t plugin_inserts_ignored() const noexcept {
        return plugin_inserts_ignored_.load(std::memory_order_relaxed);
    }
    std::uint64_t command_queue_depth_watermark() const noexcept { return ring_.depth_watermark(); }
    std::uint64_t command_drain_epoch() const noexcept { return ring_.drain_epoch(); }

    // --- device callback and block body -------------------------------------------------

    // [audio] The device callback the stream open registers, with the engine as user data.
    // Keeps the stream clocks and telemetry, outputs silence while the graph lock is held (or
    // when a block needing the scratch buffers exceeds them), applies the block-boundary
    // publications, hands the input over, runs process_audio, feeds the capture tap, scatters
    // the output and updates the timing statistics and callback_epoch. Never allocates, locks,
    // throws or prints (a plan rebuild or a command that must allocate aside); returns 0.
    static int pa_stream_callback(const void* input, void* output, unsigned long frames,
                                  const StreamTimeInfo* time, StreamCallbackFlags flags,
                                  void* user_data) noexcept;
    // [audio] or [control, no stream running] The block body over block (zeroed first): drain
    // and plan refresh, host transport snapshot, live MIDI, test sine, scheduled events, graph,
    // recording and transport advance. The drain and a plan rebuild change the graph: both run
    // inside the ring's drain window only, so while a structure-access hold is counted they
    // wait for a later block (a stale plan refuses the block meanwhile, and counts it). A plan
    // rebuild that throws leaves the plan stale (the graph refuses the block) and the rest of
    // the body runs. Not checked by the analysis: the block's graph and timeline are its own
    // (control threads change them only inside graph-lock windows, no block running, and read
    // them under a hold that keeps this block's drain and rebuild off).
    void process_audio(AudioBlock& block) noexcept NO_THREAD_SAFETY_ANALYSIS;
    // [audio] The continuity capture's tap over one rendered block (channel 0 every `stride`
    // floats); nothing unless a capture is installed.
    void capture_block(const float* device_input, std::int32_t device_input_channels,
                       const float* rendered, std::int32_t stride, std::uint64_t frames,
                       std::uint64_t probe_frame, std::uint64_t telemetry_seq) noexcept;
    // [audio] Publishes one telemetry record and returns its sequence number.
    std::uint64_t record_callback_telemetry(std::uint64_t start_ns, std::uint64_t frames,
                                            const StreamTimeInfo* time, StreamCallbackFlags flags,
                                            bool locked) noexcept;
    // [audio] or [render] One scheduled event at its offset in the block: metronome clicks,
    // plug-in and master parameters, and notes to the track's instrument or sampler. Reads the
    // track lists without the control mutex (not checked by the analysis): inside a block,
    // whose lists no control thread changes (each change waits out the blocks: graph lock).
    void dispatch_scheduled_event(const ScheduledEvent& event,
                                  std::uint64_t offset) noexcept NO_THREAD_SAFETY_ANALYSIS;
    // [audio] Live MIDI intake for the block: panics, then at most 64 events from each input
    // ring, routed to the armed tracks' instruments and captures. Reads the track lists
    // without the control mutex (not checked by the analysis): inside a block, whose lists
    // only this thread's drain changes meanwhile.
    void process_live_midi(std::uint64_t frames) noexcept NO_THREAD_SAFETY_ANALYSIS;

    // --- live MIDI routing and capture (live_midi.cpp) ---
    // [audio] One live event placed in the block by its time stamp. Reads the track lists
    // inside a block, as dispatch_scheduled_event does (not checked by the analysis).
    void route_live_midi_event(const MidiInEvent& event, std::uint64_t block_start_ticks,
                               std::uint64_t frames,
                               std::int64_t block_start_sample) noexcept NO_THREAD_SAFETY_ANALYSIS;
    // [audio] (panics) or [control] (capture stop, under the graph lock): all sound off on
    // every armed track. Reads the track lists where no block or change overlaps it (not
    // checked by the analysis: the audio thread holds no lock).
    void silence_armed_instruments() noexcept NO_THREAD_SAFETY_ANALYSIS;
    // [control] Fades the samplers and sends all-sound-off / all-notes-off to every hosted
    // instrument of the tracks.
    void silence_sounding_instruments();
    // [control] Clears and reserves every track's capture buffer and starts capturing from the
    // given timeline sample. Takes the control mutex, then the graph lock.
    void start_midi_capture(std::int64_t start_sample);
    // [control] Ends the capture and silences the armed tracks.
    void stop_midi_capture();
    // [control] Copies and empties a track's capture buffer (empty for an unknown track). Takes
    // the control mutex, then the graph lock.
    std::vector<CapturedMidiEvent> drain_captured_midi(std::int64_t track_index);
    // [control, one drain at a time] Up to max visual events, oldest first. No lock.
    std::vector<LiveCapturedMidiEvent> drain_live_midi_events(std::uint64_t max);
    // [control] Pops ring A directly (diagnostics); the block intake skips ring A while it runs.
    std::vector<MidiInEvent> drain_midi_events(std::uint64_t max);
    // [control, under a StructureRead] Read-backs of what the queued commands set.
    bool track_armed_at(std::int64_t track_index) const noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access());
    std::uint8_t track_monitor_mode_at(std::int64_t track_index) const noexcept
        REQUIRES(control_mutex()) REQUIRES_SHARED(structure_access());
    std::uint64_t captured_midi_count(std::int64_t track_index) const noexcept;
    bool midi_capture_active() const noexcept {
        return midi_capture_active_.load(std::memory_order_relaxed);
    }
    std::int64_t midi_capture_start_sample() const noexcept {
        return live_midi_.capture_start_sample.load(std::memory_order_relaxed);
    }
    std::uint64_t midi_events_seen() const noexcept {
        return live_midi_.events_seen.load(std::memory_order_relaxed);
    }
    std::uint64_t midi_panics_applied() const noexcept {
        return live_midi_.panics_applied.load(std::memory_order_relaxed);
    }
    std::uint64_t capture_events_dropped() const noexcept {
        return live_midi_.capture_events_dropped.load(std::memory_order_relaxed);
    }
    std::uint64_t live_midi_events_dropped() const noexcept {
        return live_midi_.live_events_dropped.load(std::memory_order_relaxed);
    }

    // --- callback clocks and counters: [any], relaxed reads -------------------------------
    std::uint64_t stream_frame_clock() const noexcept {
        return stream_frame_clock_.load(std::memory_order_relaxed);
    }
    std::uint64_t block_start_frame() const noexcept {
        return block_start_frame_.load(std::memory_order_relaxed);
    }
    std::uint32_t callback_block_frames() const noexcept {
        return callback_block_frames_.load(std::memory_order_relaxed);
    }
    std::uint64_t audio_thread_id() const noexcept {
        return audio_thread_id_.load(std::memory_order_relaxed);
    }
    std::int64_t last_sine_start_frame() const noexcept {
        return last_sine_start_frame_.load(std::memory_order_relaxed);
    }
    // Acquire pairs with the callback's release increment at each of its returns: a caller
    // that sees epoch e + 1 sees what the callback that produced it wrote.
    std::uint64_t callback_epoch() const noexcept {
        return callback_epoch_.load(std::memory_order_acquire);
    }
    std::uint64_t xrun_count() const noexcept { return stats_.xrun_count(); }
    std::uint64_t deadline_miss_count() const noexcept { return stats_.deadline_miss_count(); }
    std::uint64_t silence_callback_count() const noexcept {
        return silence_callback_count_.load(std::memory_order_relaxed);
    }
    std::uint64_t silence_frame_count() const noexcept {
        return silence_frame_count_.load(std::memory_order_relaxed);
    }
    std::uint64_t graph_lock_window_count() const noexcept {
        return graph_lock_window_count_.load(std::memory_order_relaxed);
    }
    std::int32_t graph_lock_depth() const noexcept {
        return graph_lock_depth_.load(std::memory_order_acquire);
    }

    // --- statistics and telemetry ----------------------------------------------------------
    // [any] A snapshot (fields read one by one); never fails.
    AudioStats get_audio_stats() const noexcept;
    // [control] The telemetry records after since_seq still in the ring, in order, with gaps
    // where a slot was overwritten while it was read. Allocates.
    std::vector<CallbackTelemetry> get_callback_telemetry(std::uint64_t since_seq = 0) const;
    // [control] Zeroes the timing statistics, the under-run and deadline counters and the
    // command-queue watermark; the silence counters, lock windows and telemetry stay.
    void reset_audio_stats() noexcept;
    // [any]
    bool callback_telemetry_enabled() const noexcept {
        return callback_telemetry_enabled_.load(std::memory_order_relaxed);
    }
    // [any] Also forgets the previous callback time, so the next record has no inter-arrival.
    void set_callback_telemetry_enabled(bool enabled) noexcept;
    std::uint64_t callback_telemetry_count() const noexcept { return telemetry_->count(); }
    std::uint32_t last_callback_frame_count() const noexcept {
        return last_callback_frame_count_.load(std::memory_order_relaxed);
    }

    // --- test sine and continuity probe: [any] ---------------------------------------------
    SineGenerator& sine_generator() noexcept { return sine_generator_; }
    bool sine_enabled() const noexcept { return sine_enabled_.load(std::memory_order_relaxed); }
    void set_sine_enabled(bool enabled) noexcept {
        sine_enabled_.store(enabled, std::memory_order_relaxed);
    }
    bool continuity_probe_enabled() const noexcept { return probe_.enabled(); }

    // --- device channels: [control, no stream running] -------------------------------------
    // Takes the device's channel counts and maps and sizes the scratch buffers (and the input
    // node's capture) for the layout's capacity. Throws std::invalid_argument, changing
    // nothing, for a map entry outside the device's channels, an empty output map on a device
    // with outputs, or an input map shorter than the input channels. A running take whose
    // channels the new input lacks ends (see end_takes_beyond_input). Allocates.
    void set_device_channel_layout(const DeviceChannelLayout& layout);
    const DeviceChannelLayout& device_channel_layout() const noexcept { return layout_; }

    // --- device stream: requests, open, replace, adoption and device events -----------------
    // (stream_requests.cpp, stream_open.cpp, stream_adoption.cpp)
    using PreparedStreamRequest = sorvel::PreparedStreamRequest;

    // [control, any stream state] Validates and resolves a request; a refusal is recorded in
    // the request's probe, never thrown (allocation failures aside). Reads only the library's
    // tables and mix formats; takes no engine lock and changes no engine state.
    PreparedStreamRequest prepare_stream_request(const StreamRequestArgs& args) const;
    // [control] The probe of a freshly prepared request; opens nothing, may run beside a live
    // stream and beside another control operation.
    StreamProbeResult probe_stream(const StreamRequestArgs& args) const;
    // [control] Under the control lock (reject mode): prepares, opens (with the polling retry
    // when allowed) and adopts a stream, left stopped. Throws std::runtime_error for every
    // refusal or failed open; what adoption throws propagates after the new stream is closed.
    StreamOpenResult open_stream(const StreamRequestArgs& args);
    // [control] Opens the requested stream in place of the current one. Refusals and failures
    // are results (the old stream preserved, or reopened); only the control lock's refusal
    // throws.
    StreamOpenResult replace_stream(const StreamRequestArgs& args);
    // [control] The last adoption's result with the current open, running and callback
    // geometry.
    StreamOpenResult stream_state() const;
    // [control, control lock held] Installs an opened stream, left stopped: records the
    // request, sizes the device channel layout, registers the finished notification,
    // reconfigures every node and plug-in, and starts the worker pool. Throws what the
    // reconfiguration throws; the caller closes the stream then.
    StreamOpenResult adopt_opened_stream(AudioStreamHandle stream,
                                         const PreparedStreamRequest& request);
    // [control, stream stopped] Prepares every node and hosted plug-in for the rate and block
    // under the control lock (reject mode) and the graph lock; false when a plug-in failed to
    // reactivate (it stays inactive and passes audio dry). Throws std::invalid_argument for a
    // rate or block that is not positive (before any lock), std::runtime_error while running,
    // std::invalid_argument when an open stream's rate (within 0.5 Hz) or block differs, and
    // std::invalid_argument naming the argument when a node cannot take the rate or block
    // (before anything changes: rate, block and memory stay as they were).
    bool reconfigure_processing(double sample_rate, std::int32_t block_frames);
    // [any] The stream-finished notification, on the library's thread: a stream that ended
    // without the engine stopping it raises stream_died and clears the running flag.
    static void pa_stream_finished_callback(void* user_data) noexcept;
    // [any] The flags read one after another (not one instant).
    DeviceEvents get_device_events() const noexcept { return device_events_.snapshot(); }
    // [any]
    void clear_device_events() noexcept { device_events_.clear(); }
    // [any] Sets one flag as the device listeners would: "stream_died", "device_gone",
    // "default_output_changed", or "sample_rate_changed" (value above 0, else 96000, as the
    // new rate). Throws std::invalid_argument "unknown device event kind: <kind>" otherwise.
    void inject_device_event_for_test(std::string_view kind, double value = 0.0);
    // [control] Under the control mutex: stops a possibly dead stream at once (abort, never a
    // draining stop) and leaves it open for close_stream; nothing without a stream.
    void halt_stream_after_device_loss();
    // [control] Under the control mutex: re-initialises the library so its device tables are
    // read anew, for every holder of the library; false, changing nothing, while a stream is
    // open anywhere or the JACK server does not answer. False (retryable) when no usable
    // library results: the engine then stays initialised while the library is not ready, or
    // uninitialised when its own initialisation failed.
    bool refresh_device_list();
    // [any] The next `count` open attempts fail with device_unavailable without opening.
    // Throws std::invalid_argument for a negative count, changing nothing.
    void inject_stream_open_failures_for_test(std::int32_t count);
    // [control] Always throws std::runtime_error: there is no ASIO in this build.
    [[noreturn]] void show_asio_control_panel(std::int32_t device_index,
                                              std::uint64_t owner_window);
    // [any] The snake_case name of a library error number ("portaudio_error" for unknown).
    static const char* stream_error_name(int error) noexcept;
    // [any] 0, 1, ..., count - 1 (empty below 1).
    static std::vector<std::int32_t> sequential_channel_map(std::int32_t count);
    // [any] One side's WASAPI stream information for a normalised mode.
    static void fill_wasapi_stream_info(std::string_view mode,
                                        sim::WasapiStreamInfo& info) noexcept;
    // [control] The request's parameters as the engine keeps them for its open stream.
    const StreamRequestParameters& active_request() const noexcept { return active_request_; }
    std::uint64_t scratch_capacity_frames() const noexcept {
        return layout_.scratch_capacity_frames;
    }

    // --- test blocks -----------------------------------------------------------------------
    // [control, no stream running] Runs process_audio on the calling thread over a zeroed
    // block of frames (0 counts as 1) and returns its interleaved samples. Throws
    // std::invalid_argument above shared_block_frames(), std::runtime_error while the stream
    // runs. Allocates.
    std::vector<float> render_test_block(std::uint64_t frames);
    // [control] Under the control lock (defer mode) and the graph lock, runs the plug-in node's
    // process on {buffer, frames, 2 channels}; false when deferred, for an unknown node or a
    // null buffer.
    bool process_plugin_block(std::int32_t node_id, float* buffer, std::uint64_t frames);

    // --- diagnostics (engine_diagnostics.cpp, engine_continuity.cpp) ---------------------
    // Node profiler and sleep report: [control]; each read or reset holds a structure access.
    NodeProfileReport node_profile_report();
    // Zeroes every node, plug-in and phase timing record and restarts the window.
    void reset_node_profile();
    bool node_profiling_enabled() const noexcept {
        return timing_hooks_.node_profiler.load(std::memory_order_relaxed);
    }
    // On: resets first, then sets the switch; off: only clears it; unchanged: nothing.
    void set_node_profiling_enabled(bool enabled);
    SleepReport sleep_report();
    // Zeroes the graph's seven idle-gating counters.
    void reset_sleep_report();
    // The graph's plan report, and the zeroing of its counters, under the control mutex and a
    // hold (the plan is rebuilt by graph edits and by the block's plan rebuild).
    GraphPlanReport graph_plan_report();
    void reset_graph_plan_report();
    // An atomic of the graph.
    bool idle_gating_enabled() const noexcept { return graph_.get()->idle_gating(); }
    // A change stores the switch and zeroes the seven counters; unchanged: nothing.
    void set_idle_gating_enabled(bool enabled);
    // [audio] The callback and graph phase rows.
    NodeTiming& callback_phase_timing() noexcept { return callback_timing_; }
    NodeTiming& graph_phase_timing() noexcept { return graph_timing_; }

    // Continuity probe and capture: [control]; the probe mutex serialises them. Misuse throws
    // std::runtime_error (std::invalid_argument for max_frames) with the texts users see.
    void configure_continuity_probe(const ContinuityProbeSettings& settings);
    ContinuityProbeSettings continuity_probe_settings();
    // Switching off while the stream runs waits for two callbacks (at most 500 ms).
    void set_continuity_probe_enabled(bool enabled);
    void reset_continuity_probe();
    // max_frames in [1, 30000000]; allocates the two rings before anything changes.
    void start_continuity_capture(std::uint64_t max_frames);
    // Waits for two callbacks (at most 500 ms) while the stream runs, so nothing writes the
    // rings once it returns.
    void stop_continuity_capture();
    // [any]
    bool continuity_capture_active() const noexcept {
        return continuity_capture_.load(std::memory_order_relaxed) != nullptr;
    }
    // Refused while a capture runs. Allocates.
    ContinuityCaptureSnapshot get_continuity_capture();

    // WASAPI render diagnostics of the open stream: [control]; false or an unsupported record
    // without a stream or on a stream of another host interface.
    bool set_wasapi_render_diagnostics_enabled(bool enabled);
    bool reset_wasapi_render_diagnostics();
    bool arm_wasapi_render_diagnostics_stall(std::int32_t milliseconds);
    WasapiRenderDiagnostics wasapi_render_diagnostics();
    RealtimeThreadInfo realtime_thread_info();

    // Critical path: [control].
    // Under a hold: disarms, waits up to 250 ms for an open measurement (false), stores the
    // live sources, classifies the chain's slots and arms. Allocates.
    bool arm_critical_path(std::vector<std::uint32_t> live_source_node_ids,
                           std::uint64_t trace_capacity);
    void disarm_critical_path() noexcept;
    bool critical_path_armed() const noexcept { return critical_path_.armed(); }
    CriticalPathReport critical_path_report() const { return critical_path_.report(); }
    std::vector<CriticalPathSample> critical_path_trace(std::uint64_t start,
                                                        std::uint64_t count) const;
    std::vector<std::uint32_t> critical_path_live_source_node_ids() const {
        return critical_path_.live_sources();
    }
    // Executor switches and device-free hooks: [control].
    // The running pool's worker count when above 0, else the count a start would use.
    std::int32_t graph_worker_count() const;
    // Throws std::runtime_error "Graph worker preference requires a closed stream" while a
    // stream is open or the pool runs.
    void set_graph_worker_count(std::int32_t count);
    bool parallel_graph_enabled() const noexcept { return executor_.parallel_enabled(); }
    void set_parallel_graph_enabled(bool enabled) noexcept;
    bool _latch_parallel_serial_policy_failure() noexcept;
    // Throw std::runtime_error while a stream is open.
    void _start_graph_executor_for_test(std::int32_t worker_count);
    void _stop_graph_executor_for_test();
    // [control, no block running] Stores every field at once, unsynchronised.
    void _set_host_transport_snapshot(const HostTransportSnapshot& snapshot) noexcept {
        host_transport_ = snapshot;
    }

    // --- structures that commands change: [control, under a hold or no block running] -----
    const std::vector<std::unique_ptr<BusNode>>& bus_nodes() const noexcept
        REQUIRES(control_mutex()) REQUIRES_SHARED(structure_access()) {
        return bus_nodes_;
    }
    BusNode* bus_node_by_id(std::int32_t bus_id) const noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access());
    const std::vector<BusSend>& sends() const noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access()) {
        return sends_;
    }
    const std::vector<RoutingEntry>& routings() const noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access()) {
        return routings_;
    }
    std::int32_t next_bus_id() const noexcept {
        return next_bus_id_.load(std::memory_order_relaxed);
    }
    const std::vector<PluginSlot>& master_slots() const noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access()) {
        return master_slots_;
    }
    // The chain's list, or an empty list when there is none.
    const std::vector<PluginSlot>& bus_slot_nodes(std::int32_t bus_id) const noexcept
        REQUIRES(control_mutex()) REQUIRES_SHARED(structure_access());
    const std::vector<PluginSlot>& channel_slot_nodes(std::uint32_t track_index) const noexcept
        REQUIRES(control_mutex()) REQUIRES_SHARED(structure_access());
    const std::vector<std::unique_ptr<PluginNode>>& plugin_nodes() const noexcept
        REQUIRES(control_mutex()) REQUIRES_SHARED(structure_access()) {
        return plugin_node_list_;
    }
    const std::vector<PluginNode*>& track_instruments() const noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access()) {
        return track_instruments_;
    }
    const std::vector<std::uint8_t>& track_armed() const noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access()) {
        return track_armed_;
    }
    const std::vector<std::uint8_t>& track_monitor_modes() const noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access()) {
        return track_monitor_modes_;
    }
    const std::vector<std::unique_ptr<ChannelStrip>>& channel_strips() const noexcept
        REQUIRES(control_mutex()) {
        return channel_strips_;
    }
    const std::vector<std::unique_ptr<ChannelFxNode>>& channel_fx_nodes() const noexcept
        REQUIRES(control_mutex()) {
        return channel_fx_nodes_;
    }
    const std::array<std::int32_t, 16>& channel_track_map() const noexcept {
        return channel_track_map_;
    }
    std::uint64_t active_track_count() const noexcept {
        return active_track_count_.load(std::memory_order_relaxed);
    }
    // [any]
    bool punch_enabled() const noexcept { return punch_enabled_.load(std::memory_order_relaxed); }
    double punch_in_beat() const noexcept { return punch_in_beat_.load(std::memory_order_relaxed); }
    double punch_out_beat() const noexcept {
        return punch_out_beat_.load(std::memory_order_relaxed);
    }

    // --- mix plan: [audio, between blocks] or [control, no block running] ----------------
    // Each strip's effective mute from the channel solos, mirrored into its insert point.
    void recompute_solo_state() noexcept REQUIRES(control_mutex(), structure_access());
    // The first node of the bus's insert chain, or the bus itself when the chain is empty.
    std::int32_t bus_route_target(std::int32_t bus_id) const noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access());
    // Hands the chain to its host, marks the chain's plug-ins as run inline, re-sorts later.
    void wire_master_slots() noexcept REQUIRES(control_mutex(), structure_access());
    void wire_channel_slots(std::uint32_t track_index) noexcept
        REQUIRES(control_mutex(), structure_access());
    // Rewires the bus's feeders through its insert chain. Allocates (graph edges).
    void rewire_bus_slots(std::int32_t bus_id) REQUIRES(control_mutex(), structure_access());
    // The insert latencies the strips and busses report.
    void recompute_pdc() noexcept REQUIRES(control_mutex()) REQUIRES_SHARED(structure_access());
    // [audio, worker] The first plug-in node with the id, or null. Never allocates. Reads the
    // node list without the control mutex (not checked by the analysis): inside a block, whose
    // list no control thread changes, or for a caller that holds the mutex.
    PluginNode* plugin_lookup_fn(std::uint32_t node_id) const noexcept NO_THREAD_SAFETY_ANALYSIS;

    // --- mix plan: routing reads and clearing, latency, compensation, bypass (mix_latency.cpp)
    // The capacity of an edge's compensation line, in frames.
    static constexpr std::int32_t kMaxPdcDelayFrames = 16384;
    // [control, control mutex held] Whether the graph holds a node with the id; the look-up
    // holds a structure-access hold of its own (the drain adds and removes bus nodes).
    bool node_in_graph(std::int32_t id) noexcept REQUIRES(control_mutex());
    // [control, under a hold or no block running] The bus at the index, or null.
    BusNode* bus_node_at(std::uint64_t index) const noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access());
    // [control, under a hold or no block running] Whether an edge source -> dest would close a
    // loop among the graph's connections (equal ids: true). Allocates.
    bool would_create_cycle(std::int32_t source_id, std::int32_t dest_id) const
        REQUIRES(control_mutex()) REQUIRES_SHARED(structure_access());
    // [control] Under the control lock (reject mode) and the graph lock: every routed source
    // back to the master strip, every send edge gone, both lists emptied. Busses, their
    // chains and their edges to the master stay.
    void clear_routing_state();
    // [control, graph lock held or no stream running] Each covered node's own latency from
    // the insert chains and instruments.
    void compute_local_latencies() noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access());
    // [control] Brings delay compensation up to date after a structural change: control lock
    // (defer: nothing happens), graph lock; edge lines are refreshed even when the solve fails
    // on a cycle. Allocates.
    void solve_and_apply_pdc();
    // [control, graph lock held or no stream running] Solves without applying; false on a
    // cycle. Updates the two compensation counters only. Allocates.
    bool solve_latency() REQUIRES(control_mutex(), structure_access());
    // [control] Takes over every plug-in's pending latency change; true when any had one.
    bool refresh_latencies() noexcept REQUIRES(control_mutex()) REQUIRES_SHARED(structure_access());
    // [control, under a hold or graph lock held] The (node, own latency) pairs that
    // compute_local_latencies would write, with the plug-in node_id counted as bypassed or
    // not; one pair per covered node. Writes nothing. Allocates.
    std::vector<LatencyOverride> load_mix_plan(std::int32_t node_id, bool bypass)
        REQUIRES(control_mutex()) REQUIRES_SHARED(structure_access());
    // [control] Switches a plug-in's bypass together with the compensation it implies: staged
    // off the audio thread and swapped in at a block boundary (a 64-frame crossfade on a
    // running stream), or, when that cannot be done, under the graph lock. Nothing for an
    // unknown node or an unchanged flag. Throws the control-lock refusal and "AudioEngine
    // mix/PDC publication already pending".
    void cmd_set_plugin_bypass(std::int32_t node_id, bool bypass);
    // [control] recompute_pdc and solve_latency as scripts call them: control lock (defer: no
    // work, solve false) and the graph lock around the call.
    void recompute_pdc_guarded();
    bool solve_latency_guarded();
    // [any] The pipeline latency in milliseconds; 0 while the sample rate is not above 0.
    double max_pipeline_latency_ms() const noexcept;

    // --- graph lock (graph_lock.cpp) -------------------------------------------------------
    // Nests; any control thread may lock and any may unlock. The outermost lock of a window
    // waits, while a stream runs, for two more callbacks (at most 500 ms), then for a block
    // still in progress, then for idle graph workers (at most 500 ms); a time-out marks the
    // stream died and the lock is held anyway. While held the callback outputs silence.

    // [control] Reasons above 18 count as Unspecified; an empty label becomes the reason's
    // name; labels are cut to 160 bytes. Blocks for at most about 1 s. Allocates.
    void lock_audio_graph(GraphLockReason reason, std::string_view label);
    // [control] Without a lock held: nothing. The final unlock prepares a stale plan (a
    // failure is left for the callback's own rebuild) and records the window. Takes the
    // control mutex for the call. Never throws apart from allocation while recording.
    void unlock_audio_graph();
    // [control] The Python entries: unlock lowers the depth only for a lock taken through
    // lock_audio_graph_from_python and not yet released (false, nothing done, otherwise), so
    // a script cannot end a window the engine itself holds.
    void lock_audio_graph_from_python(GraphLockReason reason, std::string_view label);
    bool unlock_audio_graph_from_python();
    // [control] Adds the triple unless present or the lists hold 16 already.
    static void append_graph_lock_window(std::uint64_t id, const std::string& name,
                                         const std::string& label, std::vector<std::uint64_t>& ids,
                                         std::vector<std::string>& names,
                                         std::vector<std::string>& labels);
    // [control] Counts, numbers and stores a completed window.
    void finish_graph_lock_window(GraphLockWindow window);
    // [any] Copies of the stored windows after since_seq, ascending. Allocates.
    std::vector<GraphLockWindow> get_graph_lock_windows(std::uint64_t since_seq = 0) const;
    // [any] Reasons whose totals are not both 0, in reason order. Allocates.
    std::vector<GraphLockReasonStats> get_graph_lock_reason_stats() const;
    static const char* graph_lock_reason_name(GraphLockReason reason) noexcept {
        return sorvel::graph_lock_reason_name(reason);
    }
    // [control] Opens a graph operation on the calling thread; a nested one inherits the open
    // operation's id and name. A correlation id of 0 draws the next id. Allocates.
    std::uint64_t begin_graph_operation(std::string_view name, std::uint64_t correlation_id = 0);
    // [control] Ends the innermost open operation of this engine with the id; else nothing.
    void end_graph_operation(std::uint64_t id) noexcept;
    // [control] The innermost open operation of this engine on the calling thread.
    std::optional<GraphOperationScope> current_graph_operation() const;
    // [any] (the depth, window count and silence counters are read with the callback's)
    std::uint64_t graph_lock_acquire_count() const noexcept {
        return graph_lock_.acquire_count.load(std::memory_order_relaxed);
    }
    // [audio, any] The open window's seq and operation id; 0 when no window is open.
    std::uint64_t lock_window_seq() const noexcept {
        return lock_window_seq_.load(std::memory_order_relaxed);
    }
    std::uint64_t lock_window_operation_id() const noexcept {
        return lock_window_operation_id_.load(std::memory_order_relaxed);
    }
    // [any] Raised when a stream stops answering (a graph lock's wait timed out) or ends
    // without being stopped.
    bool stream_died() const noexcept {
        return device_events_.stream_died.load(std::memory_order_relaxed);
    }

    // --- block-boundary publications (block_publications.cpp) ---------------------------
    // A publisher stages its data on the calling thread and returns once it is applied: at
    // once without a running stream; under a nested graph lock while the graph lock is held;
    // otherwise by the next block, or, when no block applies it within 500 ms, under the graph
    // lock after marking the stream died. A second publication of a kind meanwhile throws
    // std::runtime_error "AudioEngine <kind> publication already pending", changing nothing.

    // [control] Swaps the given objects' contents into the staged timeline (both null: does
    // nothing); afterwards they hold what the slots held before, for the caller to discard.
    // The scheduler is sorted here, so the block's seek never allocates. Allocates.
    void publish_prepared_timeline(TempoMap* tempo_map, EventScheduler* scheduler)
        REQUIRES(control_mutex());
    // [control] Under the control lock (reject mode), build and publish a tempo map, a
    // scheduler, or both as one publication. Allocates; throws what the control lock throws.
    // A call with a tempo the engine does not take (takes_tempo) is ignored: nothing changes.
    void cmd_set_tempo(double bpm);
    void cmd_set_tempo_map(const std::vector<TempoChange>& tempo,
                           const std::vector<MeterChange>& meter, double default_bpm);
    void cmd_set_scheduled_events(std::span<const ScheduledEvent> events);
    void cmd_publish_timeline(const std::vector<TempoChange>& tempo,
                              const std::vector<MeterChange>& meter, double default_bpm,
                              std::span<const ScheduledEvent> events);
    // [any] Whether the engine's timeline takes this tempo: false for one whose single beat
    // spans more samples at the engine's rate than a signed 64-bit position holds (its sample
    // positions would leave the range); true for the values the tempo map itself cleans.
    bool takes_tempo(double bpm) const noexcept;
    bool takes_tempos(const std::vector<TempoChange>& tempo, double default_bpm) const noexcept;
    // [control] Publishes the node's staged warp state (null: nothing), to be swapped in by
    // the block that starts at prime_frame while the transport plays (-1: the next block).
    // While waiting for a block it re-primes the node every 50 ms at the playhead plus one
    // block, so a seek does not hold the change back. The node must outlive the call.
    void publish_prepared_clip_warp(AudioFileNode* node, std::int64_t prime_frame);
    // [control, compensation staged] Publishes the staged compensation table together with
    // the node's bypass flag; true when both went live, false (flag unchanged) for a null
    // node or when the graph dropped the table. A node destroyed while its publication is
    // pending ends it refused (false); the caller must not use the node after that.
    bool publish_prepared_plugin_bypass(PluginNode* node, bool bypass);

    // [audio] at a block boundary (the callback, in this order), or [control] while no block
    // can run the graph: each applies its kind when Pending, else does nothing. Never
    // allocate, free, lock or throw.
    // Not checked by the analysis: the audio thread applies the timeline while its publisher
    // holds the control mutex, which no block waits for.
    void apply_pending_timeline() noexcept NO_THREAD_SAFETY_ANALYSIS;
    void apply_pending_clip_warp() noexcept;
    // Refreshes the insert latencies from the chains without the control mutex (not checked
    // by the analysis): at a block boundary, whose lists no control thread changes meanwhile.
    void apply_pending_mix_plan() noexcept NO_THREAD_SAFETY_ANALYSIS;

    // [any]
    PublicationState timeline_pending() const noexcept { return timeline_.state(); }
    PublicationState sfz_pending() const noexcept { return sfz_.state(); }
    PublicationState clip_warp_pending() const noexcept { return clip_warp_.state(); }
    PublicationState clip_gates_pending() const noexcept { return clip_gates_.state(); }
    PublicationState mix_pdc_pending() const noexcept { return mix_pdc_.state(); }
    std::uint64_t timeline_generation() const noexcept { return timeline_.generation(); }
    std::uint64_t sfz_publication_generation() const noexcept { return sfz_.generation(); }
    std::uint64_t clip_warp_generation() const noexcept { return clip_warp_.generation(); }
    std::uint64_t audio_clip_gate_generation() const noexcept { return clip_gates_.generation(); }
    std::uint64_t mix_pdc_generation() const noexcept { return mix_pdc_.generation(); }
    // [any] The transport position the pending warp was primed for; -1 for none.
    std::int64_t warp_prime_frame() const noexcept {
        return warp_prime_frame_.load(std::memory_order_relaxed);
    }
    // [any] Figures of the last applied mix plan.
    std::int64_t max_pipeline_latency_samples() const noexcept {
        return max_pipeline_latency_samples_.load(std::memory_order_relaxed);
    }
    std::int64_t pdc_max_comp_delay_samples() const noexcept {
        return pdc_max_comp_delay_samples_.load(std::memory_order_relaxed);
    }
    std::uint64_t pdc_over_budget_edge_count() const noexcept {
        return pdc_over_budget_edge_count_.load(std::memory_order_relaxed);
    }

    // --- audio-clip and latency-test nodes (clip_set.cpp) ------------------------------
    // Each creation and destruction takes the control lock (reject mode) and, inside it, the
    // graph lock (TrackSetup, labelled with the operation's name), so a running stream never
    // sees a half-made edit and a destroyed node is never run again. Nodes handed out by the
    // finders stay valid until destroyed.

    // [control] Creates a clip node from the samples (ignored when media_key names a resident
    // buffer, which the clip then shares), adds it to the graph and wires it into its track's
    // insert point, or into the master strip when that track does not exist. Returns its id,
    // the next free one of 1000-1499 (the counter is used up also when the call then fails).
    // Throws std::invalid_argument "create_audio_file_node: media key is not resident and
    // sample payload is empty"; std::runtime_error "create_audio_file_node: no free
    // audio-clip node id" when every clip id is live. Allocates.
    std::int32_t create_audio_file_node(std::vector<float> samples, std::uint32_t channels,
                                        std::uint32_t sample_rate, double start_beat,
                                        double duration_beats, double source_offset_sec, float gain,
                                        std::int32_t track_index = -1, bool audible = true,
                                        const std::string& media_key = {});
    // [control] Removes and deletes the clip of that id (another id changes nothing), then
    // prunes the expired media keys.
    void destroy_audio_file_node(std::uint32_t node_id);
    // [control] Removes and deletes every clip and empties the media registry.
    void destroy_all_audio_file_nodes();
    // [control] Null when no clip has the id.
    AudioFileNode* audio_file_node(std::uint32_t node_id) const noexcept REQUIRES(control_mutex());
    // [control] Under the control mutex: the key is non-empty and its buffer alive.
    bool has_resident_media(const std::string& media_key);
    // [control] Not while another thread changes the clips.
    std::uint64_t audio_media_buffer_count() const noexcept REQUIRES(control_mutex()) {
        return clips_.live_media_count();
    }
    std::uint64_t audio_media_cache_key_count() const noexcept REQUIRES(control_mutex()) {
        return clips_.audio_media_registry.size();
    }
    std::uint64_t audio_file_node_count() const noexcept REQUIRES(control_mutex()) {
        return clips_.audio_file_nodes.size();
    }
    // [control] Creates a latency-test node of that latency at the caller's id and adds it to
    // the graph without edges; returns the id. Throws std::invalid_argument
    // "create_latency_test_node: node id <n> is reserved or in use" for an id of a built-in
    // node or an id range, or one already in the graph or the list. Allocates.
    std::uint32_t create_latency_test_node(std::uint32_t node_id, std::int32_t latency_samples);
    // [control] Removes and deletes the latency-test node of that id; another id changes
    // nothing.
    void destroy_latency_test_node(std::uint32_t node_id);
    // [control] Null when no latency-test node has the id.
    LatencyTestNode* latency_test_node(std::uint32_t node_id) const noexcept
        REQUIRES(control_mutex());
    // [control] Stages the clip's new warp and publishes it (see publish_prepared_clip_warp);
    // false for an id that is no clip, or when the clip refused the anchors.
    bool cmd_set_clip_warp(std::uint32_t node_id, std::span<const WarpAnchor> anchors,
                           bool preserve_pitch, double semitones);
    // [control] Publishes the complete audible clip set: named clips gate on, every other
    // clip off (ramped over 64 frames while the transport plays, else at once). False, with
    // nothing published, when an id is no clip; std::runtime_error "AudioEngine audio-clip
    // gate publication already pending" while another gate publication waits. Allocates.
    bool cmd_publish_audio_clip_gates(std::span<const std::int32_t> node_ids);
    // [audio] at a block boundary, or [control] while no block can run the graph: applies
    // the pending gate list; never allocates, frees, locks or throws. Reads the clip list
    // without the control mutex (not checked by the analysis): clips change only while no
    // block runs.
    void apply_pending_audio_clip_gates() noexcept NO_THREAD_SAFETY_ANALYSIS;

    // --- tracks, channel strips and SFZ banks (track_setup.cpp, sfz_banks.cpp,
    // sfz_publication.cpp) -------------------------------------------------------------------
    // Track i owns strip 1500 + i, sampler 2000 + i, insert point 2500 + i and effect sampler
    // 3000 + i. Structural operations take the control lock under their own names (reject
    // mode unless noted) and throw its refusal during an offline render on another thread.
    // Nodes a set-up takes out of the graph are freed or recycled only once no graph-lock
    // window is open.

    // [control] Parses the samplers and builds the strips of a coming set-up off the graph,
    // replacing any earlier prepared set; false when a sampler failed to load (what loaded is
    // kept). Throws std::invalid_argument "AudioEngine supports at most 64 prepared track
    // nodes" above 64, changing nothing. Allocates; never touches the graph.
    bool prepare_track_nodes(std::uint64_t count, const std::vector<std::uint8_t>& sfz_mask,
                             const std::vector<std::string>& sfz_paths,
                             const std::vector<std::string>& effect_sfz_paths = {});
    // [control] Whether the prepared set was made for these arguments and the selected bank.
    bool prepared_tracks_match(std::uint64_t count, const std::vector<std::uint8_t>& sfz_mask,
                               const std::vector<std::string>& sfz_paths) const;
    // [control] Only adds strips and insert points (prepared ones when they match), under the
    // graph lock while a stream runs; they join the graph at the next set-up. Throws
    // std::invalid_argument "AudioEngine supports at most 500 tracks" above 500.
    void set_channel_strip_count(std::uint64_t count);
    // [control, graph lock held while a stream runs] Rebuilds every track's nodes and edges for
    // count tracks. A sampler that fails to load is left as it was. Throws
    // std::invalid_argument "AudioEngine supports at most 500 tracks" above 500, changing
    // nothing. Allocates.
    void setup_track_nodes(std::uint64_t count, const std::vector<std::uint8_t>& sfz_mask,
                           const std::vector<std::string>& sfz_paths);
    // [control] Prepares unless the prepared set matches, then sets up inside one graph-lock
    // window after draining the command ring; retired nodes are freed once no window is open.
    void cmd_setup_track_nodes(std::uint64_t count, const std::vector<std::uint8_t>& sfz_mask,
                               const std::vector<std::string>& sfz_paths);
    // [control] Under the control mutex; null (0) for an index out of range or an empty slot.
    // The nodes stay engine-owned; a later set-up may free them.
    ChannelStrip* channel_strip(std::uint64_t index);
    ChannelFxNode* channel_fx_node(std::uint64_t index);
    SfizzNode* track_sfizz_node(std::uint64_t index);
    SfizzNode* track_effect_sfizz_node(std::uint64_t index);
    // [control] The id of the track's instrument plug-in node; 0 for none.
    std::uint32_t track_node_id(std::uint64_t track_index);
    // [control] Under the control mutex.
    std::uint64_t channel_strip_count();
    std::uint64_t prepared_track_count();
    std::uint64_t sampler_pool_size();
    std::uint64_t retired_sampler_count();

    // [control] Selects a readable bank while no track exists (defer mode); false with the
    // reason in select_sfz_bank_refusal: "structural_op_not_allowed", "empty_path",
    // "tracks_already_exist" or "bank_not_readable".
    bool cmd_select_sfz_bank(const std::string& path);
    // [control] Copies; the selected path under a structure-access hold, which keeps the SFZ
    // apply's swap out. Neither takes the control lock, so both answer during a render.
    std::string select_sfz_bank_refusal();
    std::string selected_sfz_path();
    // [control] Makes path the selected bank and hands every sampler its instrument at one
    // block boundary (defer mode); false with the bank and every sampler unchanged when
    // deferred, for an empty path, when a load fails or the publication is refused. Parses on
    // the calling thread without the graph lock. Prints its timing lines on standard error.
    bool cmd_load_sfz_bank(const std::string& path, const std::vector<std::string>& sfz_paths = {});
    // [control] cmd_load_sfz_bank of base_dir + "/resources/sfz/default_gm.sfz".
    bool load_default_sfz(const std::string& base_dir);
    // [control] Recreates the preview sampler with the selected bank; false once tracks exist
    // or when the bank fails to load (the previous instrument is reloaded).
    bool cmd_ensure_preview_sfizz();
    // [control] (Re)creates and wires a track's sampler with sfz_path or the selected bank.
    bool cmd_ensure_track_sfizz(std::uint64_t track_index, const std::string& sfz_path);
    // [control] Parses an effect sampler off the graph for a later set-up or effect command.
    bool prepare_track_effect_sfz(std::uint64_t track_index, const std::string& path);
    // [control] Gives the track an effect sampler with path: published into a live one,
    // otherwise installed inside a graph-lock window. Same-path calls are cheap no-ops.
    bool cmd_set_track_effect_sfz(std::uint64_t track_index, const std::string& path);
    // [control] Removes and deletes the track's effect sampler inside a graph-lock window;
    // nothing (no lock) when it has none.
    void cmd_clear_track_effect_sfz(std::uint64_t track_index);
    // [control] Stores and applies a track's space settings; false (nothing stored) for a
    // track without a sampler slot. Under the control mutex.
    bool cmd_set_track_space(std::uint64_t track_index, const SendEffectParams& params);
    // [control] Drops the prepared set and frees or recycles the retired nodes.
    void discard_prepared_sfz_nodes();

    // [control] Takes the list over and hands it to the samplers at a block boundary (delivered
    // as the other kinds are; a graph lock held meanwhile applies at once); path, when given,
    // becomes the selected bank in the same block once every entry applied. True when every
    // entry applied. An entry naming no live sampler in the graph: false, nothing published.
    // Throws std::runtime_error "AudioEngine SFZ publication already pending". The spent
    // replacement nodes are freed here, or retired when a lock window is open.
    bool publish_prepared_sfz_replacements(std::vector<SfzReplacement> replacements,
                                           std::optional<std::string> path)
        REQUIRES(control_mutex());
    // [audio] at a block boundary, or [control] while no block can run: applies a pending SFZ
    // publication unless a structure-access hold is counted. Never allocates, frees, locks or
    // throws. Finds the samplers without the control mutex (not checked by the analysis): as
    // the command drain does, under the drain's exclusion.
    void apply_pending_sfz_replacements() noexcept NO_THREAD_SAFETY_ANALYSIS;

    // --- control lock and offline-render gate (control_lock.cpp) -------------------------
    // [control, render] Takes the control mutex. While an offline render runs on another
    // thread: counts the refusal, prints "AudioEngine: <name> rejected|deferred — offline
    // render in progress", and throws std::runtime_error (Reject, the mutex released) or
    // returns a guard that holds the mutex with proceed false (Defer).
    ControlLockGuard acquire_control_lock(std::string_view name, ControlLockMode mode);
    // [control] Opens a render session for the calling thread; false when one is open.
    bool begin_offline_render();
    // [control, render] Closes the session.
    void end_offline_render();
    // [any] The registry of live renders, under its own mutex (never the control mutex, so
    // cancelling works while a render holds the engine). Null is ignored; unregister removes
    // every occurrence; a render unregisters itself before it is destroyed.
    void register_active_render(ActiveRender* render);
    void unregister_active_render(ActiveRender* render);
    void cancel_active_renders();
    // [any]
    bool offline_render_active() const noexcept { return render_gate_.render_active(); }
    std::uint64_t structural_ops_rejected() const noexcept { return render_gate_.rejections(); }
    // [control] The gate hosted plug-in nodes consult; lives as long as the engine.
    const RenderGate& render_gate() const noexcept { return render_gate_; }
    // [any] The control mutex (the render gate's), by which the thread-safety analysis knows
    // the lock that guards the structures below.
    ControlMutex& control_mutex() const noexcept RETURN_CAPABILITY(render_gate_.mutex()) {
        return render_gate_.mutex();
    }

    // --- offline-render snapshot (render_snapshot.cpp) --------------------------------------
    // [control, under a hold or graph lock held] Copies of the per-track lists: the hosted
    // instrument, the sampler and the effect sampler of each track (null where there is none);
    // the engine keeps ownership. Allocate.
    std::vector<PluginNode*> copy_track_nodes() const REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access());
    std::vector<SfizzNode*> copy_track_sfizz_nodes() const REQUIRES(control_mutex());
    std::vector<SfizzNode*> copy_track_effect_sfizz_nodes() const REQUIRES(control_mutex());
    // [control, under a hold or graph lock held] The latest end (start + length, in beats) of
    // the audio clips that are audible; 0.0 when there is none or all end before beat 0.
    double timeline_end_beat() const noexcept REQUIRES(control_mutex());
    // [render, session open, graph lock held] Readies the timeline for the render's passes:
    // sorts an unsorted scheduler under the control mutex (allocating), so that the passes,
    // which run without the mutex, only move its cursor and a read beside them sees the list
    // whole. The order and cursor are the ones the first pass's seek would give.
    void sort_timeline_for_render();
    // [control] The host transport record that an offline render writes during its passes.
    HostTransportSnapshot& host_transport_snapshot_for_render() noexcept { return host_transport_; }

    // --- plug-in diagnostics drain (plugin_diagnostics.cpp) and take frames ---------------
    // [control] Under the control mutex and a structure-access hold (StructureRead), visits
    // the plug-in nodes in list order and returns "<plug-in name>: <text>" for each node whose
    // pending real-time diagnostics were not empty, resetting them. Allocates.
    std::vector<std::string> consume_plugin_diagnostics();
    // [any] The take's first and exclusive last stream frames; -1 until set.
    std::int64_t recording_first_stream_frame() const noexcept {
        return recording_first_stream_frame_.load(std::memory_order_relaxed);
    }
    std::int64_t recording_last_stream_frame() const noexcept {
        return recording_last_stream_frame_.load(std::memory_order_relaxed);
    }

    // --- recording (engine_recording.cpp; the takes are a RecordingSet) --------------------
    // [control] One target: track 0, every input channel from 0, written to path.
    bool start_recording(const std::string& path);
    // [control] False, with nothing started, without device input, with no targets, while a
    // recording runs, for an invalid target or when a writer cannot start. Takes the graph
    // lock (RecordingEdge). Allocates; a writer thread that cannot be created throws.
    bool start_multitrack_recording(const std::vector<RecordingTargetSpec>& targets);
    // [control] Takes the running takes out under the graph lock (taken also when none run),
    // stops them outside it and returns their results, which become last_recording_results.
    // With none running: the results of a recording that a stream's close or change ended
    // since the last stop, else an empty list (and last_recording_results becomes empty).
    std::vector<RecordingTargetResult> stop_multitrack_recording();
    void stop_recording();
    // [control]
    bool is_recording() const { return recordings_.is_recording(); }
    std::int64_t recording_frames_written() const { return recordings_.frames_written(); }
    std::string recording_file_path() const { return recordings_.file_path(); }
    std::vector<RecordingTargetResult> last_recording_results() const {
        return recordings_.last_results();
    }
    // [any]
    std::int64_t recording_start_sample() const noexcept {
        return recording_start_sample_.load(std::memory_order_relaxed);
    }
    // [control] The adopted stream's latencies (0 before the first stream).
    double input_latency_seconds() const noexcept { return input_latency_seconds_; }
    double output_latency_seconds() const noexcept { return output_latency_seconds_; }
    // [control] The writer of the index-th running take, or null (test fault injection).
    RecordWriter* _recording_writer_for_test(std::size_t index) {
        return recordings_.writer(index);
    }
    // --- plug-in node life cycle (plugin_lifecycle.cpp) ----------------------------------
    using PreparedPluginNode = sorvel::PreparedPluginNode;
    // [control] Load and activate a node off the graph, for max(engine block, 512) frames; no
    // lock is taken. Null after a failure (one stderr line, none for a placeholder).
    std::unique_ptr<PreparedPluginNode> prepare_plugin_node(const std::string& module_path,
                                                            const std::string& uid);
    std::unique_ptr<PreparedPluginNode>
    prepare_sandboxed_plugin_node(const std::string& module_path, const std::string& uid,
                                  const std::string& python_executable,
                                  const std::string& project_root);
    std::unique_ptr<PreparedPluginNode> prepare_offline_plugin_placeholder_node(
        const std::string& module_path, const std::string& uid, const std::string& format,
        const std::string& plugin_name, const std::string& reason, bool sandboxed,
        bool is_instrument);
    // [control] Adds the node to the graph (no edges) and the plug-in list and solves the
    // compensation; the node's id, or 0 when refused (the node is deactivated and deleted).
    std::int32_t publish_plugin_node(std::unique_ptr<PluginNode> node, std::int32_t required,
                                     std::string_view name);
    // [control] An empty holder gives 0 and takes no lock; otherwise the holder is consumed.
    std::int32_t publish_prepared_plugin_node(PreparedPluginNode& prepared);
    // [control] Prepare and publish in one call; 0 on any failure.
    std::int32_t create_plugin_node(const std::string& module_path, const std::string& uid);
    std::int32_t create_sandboxed_plugin_node(const std::string& module_path,
                                              const std::string& uid,
                                              const std::string& python_executable,
                                              const std::string& project_root);
    std::int32_t create_offline_plugin_placeholder_node(const std::string& module_path,
                                                        const std::string& uid,
                                                        const std::string& format,
                                                        const std::string& plugin_name,
                                                        const std::string& reason, bool sandboxed,
                                                        bool is_instrument);
    // [control] Puts the prepared node in the place of an offline placeholder; the new id, or
    // 0 with nothing changed (the holder keeps its node unless publication consumed it).
    std::int32_t swap_prepared_plugin_node(PluginTarget target_type, std::int32_t target_id,
                                           std::uint32_t slot, std::int32_t expected_placeholder_id,
                                           PreparedPluginNode& prepared);
    // [control] Takes the node out of every chain and instrument slot and deletes it on this
    // thread. An unknown id changes nothing (the compensation is still solved).
    void destroy_plugin_node(std::int32_t node_id);
    // [control, graph locked by the caller] Empties every chain and deletes every plug-in node.
    void destroy_all_plugin_chains();
    // [control] State into a node that is not in the graph yet; false for an empty holder, a
    // failed reactivation, or a component or controller state the plug-in did not take (the
    // node's last_error says why).
    bool restore_prepared_plugin_state(PreparedPluginNode& prepared,
                                       const std::vector<std::uint8_t>& component_state,
                                       const std::vector<std::uint8_t>& controller_state,
                                       const std::vector<std::pair<std::uint32_t, double>>& params,
                                       bool bypass);
    // [control] Deactivate and prepare a live node again; false when deferred, unknown or
    // failed (the node is left inactive and passes audio through).
    bool refresh_plugin_after_state_restore(std::int32_t node_id);
    // [control] The aux output count after the change; -1 when deferred, unknown or failed.
    std::int32_t set_plugin_multi_out(std::int32_t node_id, bool enabled);
    // [control] Whether the node was found.
    bool set_plugin_serial_process_only(std::int32_t node_id, bool serial);
    // [control] False for an empty holder.
    bool set_prepared_plugin_serial_process_only(PreparedPluginNode& prepared, bool serial);
    // [control] False for an unknown node; true without a window when nothing is pending
    // while the stream runs.
    bool flush_plugin_parameters(std::int32_t node_id);
    // [control] True when a node's change was handled; no window when nothing is pending.
    bool poll_plugin_io_changes();
    bool poll_plugin_latency_changes();
    // [control, under a hold] The live node with the id, or null.
    PluginNode* plugin_node(std::int32_t node_id) const noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access());
    std::uint64_t plugin_node_count() const noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access()) {
        return plugin_node_list_.size();
    }
    // Nothing is ever retired for the process lifetime here.
    std::uint64_t retired_plugin_node_count() const noexcept { return 0; }
    // [control, under a hold] The track's instrument node id, 0 when none or out of range.
    std::int32_t track_instrument_node_id(std::uint64_t track) const noexcept
        REQUIRES(control_mutex()) REQUIRES_SHARED(structure_access());

    // --- test hooks: [control, no stream running] -----------------------------------------
    // The library the lifecycle calls; null restores a holder of the device facade.
    void _set_audio_library_for_test(std::shared_ptr<AudioLibrarySeam> library);
    // Takes a stream the library opened, as stream adoption does.
    void _attach_stream_for_test(AudioStreamHandle stream) noexcept { stream_ = stream; }
    // The engine owns the node, adds it to the graph and deletes it with its own nodes.
    void _adopt_node_for_test(std::unique_ptr<AudioNode> node);
    // [control, no stream running or graph locked] The engine owns the plug-in node (in
    // plugin_nodes) and adds it to the graph.
    void _adopt_plugin_node_for_test(std::unique_ptr<PluginNode> node);
    // Appends strips 1500 + i and insert points 2500 + i up to count, adds them to the graph
    // with the edges strip -> 3 and insert point -> strip, and sets active_track_count.
    void _install_track_nodes_for_test(std::uint32_t count);
    // [control, no block running] Makes a plug-in node track t's instrument (null removes it).
    void _set_track_instrument_for_test(std::uint32_t track, PluginNode* node);
    // Frees what the drain retired (also done whenever the control mutex is taken).
    void _reap_retired_nodes_for_test() { reap_retired_nodes(); }
    bool _retired_nodes_waiting_for_test() const noexcept { return !retired_nodes_.empty(); }
    // Sets the graph-lock depth directly (no window, no waiting), as a held lock leaves it.
    void _set_graph_lock_depth_for_test(std::int32_t depth) noexcept {
        graph_lock_depth_.store(depth, std::memory_order_seq_cst);
    }
    // [any] Stands in for the callback's mark of a block in progress.
    void _set_in_block_for_test(bool in_block) noexcept {
        in_block_.store(in_block, std::memory_order_seq_cst);
    }
    // [control] Stages a bypass publication for the node and leaves it pending undelivered,
    // as a publisher that left before delivering (an exception) leaves it.
    void _leave_plugin_bypass_pending_for_test(PluginNode* node, bool bypass);

private:
    // The control mutex without the gate, taken by lifecycle calls; frees retired nodes once
    // held.
    class SCOPED_CAPABILITY ControlLock {
    public:
        explicit ControlLock(AudioEngine& engine) ACQUIRE(engine.control_mutex());
        ~ControlLock() RELEASE() = default;
        ControlLock(const ControlLock&) = delete;
        ControlLock& operator=(const ControlLock&) = delete;

    private:
        RuledLock<ControlMutex> lock_;
    };

    // The graph lock held for a scope: lock_audio_graph on construction, unlock_audio_graph
    // when destroyed (also while an exception leaves the scope). No block, and so no command
    // drain, runs meanwhile: the scope holds the structure access exclusively. Not checked
    // inside: the depth the lock raises is what the tag stands for.
    class SCOPED_CAPABILITY GraphLockScope {
    public:
        GraphLockScope(AudioEngine& engine, GraphLockReason reason, std::string_view label)
            ACQUIRE(engine.structure_access());
        ~GraphLockScope() RELEASE();
        GraphLockScope(const GraphLockScope&) = delete;
        GraphLockScope& operator=(const GraphLockScope&) = delete;

    private:
        AudioEngine& engine_;
    };

    // Capacity of the compensation lines of busses and insert points, in frames.
    static constexpr std::uint64_t kCompensationFrames = 16384;
    // [any] Hold length of the mixer meters: the whole frames in 0.3 s.
    static std::int32_t meter_hold_frames(double sample_rate) noexcept;

    // engine_lifecycle.cpp
    // Construction and destruction: no other thread can reach the engine yet or any more, so
    // the structures are touched without the control mutex (not checked by the analysis).
    void build() NO_THREAD_SAFETY_ANALYSIS;
    void read_environment();
    void add_builtin_nodes() NO_THREAD_SAFETY_ANALYSIS;
    void stop_running_stream() noexcept;
    // Stops a running recording before its stream goes away; nothing when none runs. Its
    // results wait for the next stop_multitrack_recording.
    void stop_running_recording();
    // [control] Ends the recording for a stop or on the engine's own account (recording.h).
    std::vector<RecordingTargetResult> end_recording(RecordingEnd end);
    // [control, no block running] After a device layout change: ends the running takes whose
    // channels the input no longer has, and the recording when none is left.
    void end_takes_beyond_input();
    void close_open_stream() noexcept;
    // [control, no stream] The input goes with the stream that delivered it, so no take can
    // start without one.
    void clear_stream_input() noexcept;
    void release_nodes() noexcept NO_THREAD_SAFETY_ANALYSIS;
    // [control, control lock held] Frees what the retire list holds, through discard_node.
    void reap_retired_nodes() noexcept;
    // [control, control lock held] The one way an engine-owned node ends once it is out of the
    // graph and of every list: its Python objects are cut off at once, a pending bypass
    // publication for it ends refused, and it is freed (a plug-in deactivated first) now, or
    // by the thread that ends the last call still using it (node_lifetime.h).
    void discard_node(std::unique_ptr<AudioNode> node) noexcept;
    // clip_set.cpp
    // [control, control lock held] Under the graph lock (labelled `name`): removes the node of
    // the id from the graph and the list and discards it; false, touching nothing, when the
    // list has no node of that id.
    template <class Node>
    bool destroy_owned_node(std::vector<std::unique_ptr<Node>>& list, std::uint32_t node_id,
                            const char* name) REQUIRES(control_mutex());
    // True once no device callback of the engine's streams runs inside it; false when one still
    // does after `limit`. Polls the library, sleeping between looks.
    bool device_callbacks_left(std::chrono::milliseconds limit) const noexcept;

    // graph_lock.cpp
    // Without a running stream true at once; else waits, yielding, until two more callbacks
    // have ended (true) or 500 ms have passed (false).
    bool wait_for_two_callbacks() const noexcept;
    void wait_for_callbacks_and_workers() noexcept;
    // [control, graph lock held, control mutex held] Rebuilds a stale plan for the engine's
    // block.
    void prepare_stale_plan() noexcept REQUIRES(control_mutex());

    // block_publications.cpp
    // [control, claimed and Pending] Waits for the callback to apply, or applies on this
    // thread as the delivery rules say (graph lock taken with reason and label).
    template <class Apply>
    void deliver_publication(PublicationSlot& slot, GraphLockReason reason, std::string_view label,
                             Apply&& apply);
    // [control, claimed] Claims the slot or throws "AudioEngine <what> publication already
    // pending".
    static void claim_publication(PublicationSlot& slot, const char* what);
    // [control] Whether a stream exists and runs.
    bool stream_live() const noexcept { return has_stream() && is_running(); }

    // engine_commands.cpp
    void apply_command(const EngineCommand& cmd) REQUIRES(control_mutex(), structure_access());
    // [audio] or [control, no block running] Hands the bus node a CreateBus record owns to the
    // retire list (a record that never joined the structures); nothing for other kinds.
    void retire_bus_of(const EngineCommand& cmd) noexcept;
    // [control, no stream] Takes every record still queued, retiring what they own.
    void discard_queued_commands() noexcept;
    void silence_instruments() noexcept REQUIRES(control_mutex());

    // engine_mix_commands.cpp
    void apply_create_bus(std::int32_t bus_id, BusNode* node)
        REQUIRES(control_mutex(), structure_access());
    void apply_remove_bus(std::int32_t bus_id) REQUIRES(control_mutex(), structure_access());
    void apply_bus_solo() noexcept REQUIRES(control_mutex(), structure_access());
    void apply_send_level(std::uint32_t strip, std::int32_t bus_id, float level, bool pre_fader)
        REQUIRES(control_mutex(), structure_access());
    void apply_set_routing(std::int32_t source, std::int32_t dest, bool bus_source)
        REQUIRES(control_mutex(), structure_access());
    void apply_remove_routing(std::int32_t source, std::int32_t dest, bool bus_source)
        REQUIRES(control_mutex(), structure_access());
    void apply_port_route(std::int32_t source, std::int32_t dest, std::uint8_t port, float gain,
                          bool connect, bool sidechain)
        REQUIRES(control_mutex(), structure_access());
    void apply_insert_plugin(PluginTarget target, std::int32_t target_id, std::uint32_t slot,
                             std::int32_t node_id) REQUIRES(control_mutex(), structure_access());
    void apply_remove_plugin(PluginTarget target, std::int32_t target_id, std::uint32_t slot)
        REQUIRES(control_mutex(), structure_access());
    // Connects and sorts; on a cycle (or an edge from a missing node) the edge goes again and
    // the result is false. A failed sort removes the edge and propagates.
    bool connect_unless_cycle(std::int32_t source, std::int32_t dest)
        REQUIRES(control_mutex(), structure_access());
    bool node_in_any_chain(std::int32_t node_id) const noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access());
    bool has_routing(std::int32_t source, std::int32_t dest, bool bus_source) const noexcept
        REQUIRES(control_mutex()) REQUIRES_SHARED(structure_access());
    void retire_plugin_node(std::int32_t node_id) noexcept
        REQUIRES(control_mutex(), structure_access());
    // plugin_lifecycle.cpp
    // [control, under the control mutex] The next free plug-in id (200-999, wrapping to the
    // lowest id no live node has), or 0 when every id of the range is live.
    std::int32_t take_plugin_node_id() noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access());
    // [control, graph locked] Deactivate, prepare for max(engine block, 512) frames.
    bool reactivate_plugin(PluginNode& node) REQUIRES(control_mutex());
    // [control, graph locked] Removes the node from the graph and the list, then discards it.
    void discard_live_plugin_node(PluginNode* node) noexcept
        REQUIRES(control_mutex(), structure_access());
    // [control, control lock held, no window] plugin_node under a structure-access hold, for
    // a look-up before the caller's graph-lock window. The node stays alive after the hold:
    // a node the drain retires is freed only under the control mutex.
    PluginNode* plugin_node_before_window(std::int32_t node_id) REQUIRES(control_mutex())
        EXCLUDES(structure_access());
    // [control] Before a plug-in node is deleted: a bypass publication still pending for it
    // ends refused, and an apply in progress is waited for, so no applier reaches the node
    // after this returns.
    void cancel_pending_plugin_bypass(const PluginNode* node) noexcept;
    // [control, mix/PDC claimed] Stores what the apply reads, then marks it Pending.
    void mark_plugin_bypass_pending(PluginNode* node, bool bypass) noexcept;
    // max(engine block frames, 512).
    std::int32_t plugin_prepare_block() const noexcept;
    // [control, graph locked] Clears the track's instrument and feeds its insert point from
    // its sampler again where both exist. Allocates (a graph edge).
    void release_track_instrument(std::size_t track_index)
        REQUIRES(control_mutex(), structure_access());
    // [control] Defer-mode control lock under name; when any node is pending (read under a
    // structure-access hold), handle() runs in a PdcSolve window and, when it reports a
    // change, the compensation is solved. The result is handle()'s.
    template <class Pending, class Handle>
    bool poll_plugin_changes(const char* name, Pending pending, Handle handle);

    // mix_latency.cpp
    // Walks the latency rules in their order, calling emit(node, latency) for each covered
    // node; the plug-in override_id counts with override_bypass instead of its own flag.
    template <class Emit>
    void walk_local_latencies(std::int32_t override_id, bool override_bypass, Emit&& emit)
        REQUIRES(control_mutex()) REQUIRES_SHARED(structure_access());
    // [audio, control] Both compensation counters from the connections (0 when !solved).
    void store_compensation_figures(bool solved) noexcept REQUIRES(control_mutex())
        REQUIRES_SHARED(structure_access());

    // track_setup.cpp, sfz_banks.cpp, sfz_publication.cpp: tracks and samplers
    // [control, control lock held] New strip / insert point for a track, initialised.
    std::unique_ptr<ChannelStrip> make_channel_strip(std::uint64_t track) const
        REQUIRES(control_mutex());
    std::unique_ptr<ChannelFxNode> make_channel_fx_node(std::uint64_t track)
        REQUIRES(control_mutex());
    void remove_track_nodes_from_graph() REQUIRES(control_mutex(), structure_access());
    void setup_track_sampler(std::uint64_t track, const std::string& path, bool match)
        REQUIRES(control_mutex(), structure_access());
    void wire_track(std::uint64_t track) REQUIRES(control_mutex(), structure_access());
    void wire_track_routings_and_sends() REQUIRES(control_mutex(), structure_access());
    void restore_preview_after_setup(std::uint64_t count)
        REQUIRES(control_mutex(), structure_access());
    void rebuild_channel_track_map(std::uint64_t count) noexcept REQUIRES(control_mutex());
    const SendEffectParams* space_params_for(std::uint64_t track) const noexcept;
    std::unique_ptr<SfizzNode> take_recycled_sfz_node();
    void recycle_sfz_node(std::unique_ptr<SfizzNode> node);
    void recycle_retired_samplers();
    std::unique_ptr<SfizzNode> prepare_sfz_node(std::int32_t id, const std::string& path,
                                                const SendEffectParams* params);
    bool ensure_preview_sfizz_node() REQUIRES(control_mutex(), structure_access());
    // Loads path beside the node and lets the node adopt it, so that a failed load leaves the
    // node's previous instrument in place; the spent loader waits in retired_samplers.
    bool load_keeping_instrument(SfizzNode& node, const std::string& path);
    // The live sampler an SFZ replacement names, or null.
    SfizzNode* sfz_slot(SfzReplacementKind kind, std::uint64_t index) const noexcept
        REQUIRES(control_mutex());
    // [control] Repeats the SFZ apply, yielding, until the publication is no longer pending.
    void wait_sfz_publication() noexcept;
    // [control] Drains the whole command ring on this thread (no block can run).
    void drain_ring_here() noexcept;

    // device_callback.cpp
    // [audio] The rendered part of a callback (not locked, not oversize).
    void render_device_block(const float* input, float* output, std::uint64_t frames,
                             std::uint64_t telemetry_seq) noexcept;
    void hand_over_input(const float* input, std::uint64_t frames) noexcept;
    void scatter_output(const float* engine_block, float* output, std::uint64_t frames) noexcept;
    void run_test_sine(AudioBlock& block) noexcept;
    // Not checked by the analysis: the block's own timeline (see process_audio).
    void advance_transport(std::uint64_t frames) noexcept NO_THREAD_SAFETY_ANALYSIS;

    // block_dispatch.cpp: hooks the block runs at fixed points. [audio] each.
    // Applies the pending publications in their order: timeline, SFZ node replacements, clip
    // warp maps, audio-clip gates, mix and delay-compensation plan.
    void apply_pending_publications() noexcept;
    void apply_timeline_publication() noexcept;
    void apply_sfz_publication() noexcept;
    void apply_clip_warp_publication() noexcept;
    void apply_clip_gate_publication() noexcept;
    void apply_mix_pdc_publication() noexcept;
    // Writes the probe signal over the block when the probe is on; returns the probe frame
    // counter as it was before (0 while neither the probe nor a capture is active).
    std::uint64_t render_continuity_probe(AudioBlock& block) noexcept;
    // Hands the input node's block to the active recordings.
    void write_recordings(std::uint64_t frames) noexcept;
    // The node profiler's callback and graph rows, in performance-counter ticks.
    void add_profiler_callback_ticks(std::uint64_t ticks) noexcept;
    void add_profiler_graph_ticks(std::uint64_t ticks) noexcept;
    // The open lock window's sequence and operation id for a locked callback's telemetry.
    void read_lock_window_ids(std::uint64_t& window_seq,
                              std::uint64_t& operation_id) const noexcept;

    // --- stream and lifecycle ---
    std::shared_ptr<AudioLibrarySeam> library_;
    AudioStreamHandle stream_ = nullptr;
    std::atomic<bool> is_initialized_{false};
    std::atomic<bool> is_running_{false};
    std::atomic<bool> stop_requested_{false};
    double input_latency_seconds_ = 0.0;
    double output_latency_seconds_ = 0.0;

    // --- callback clocks (reset by start) ---
    std::atomic<std::uint32_t> callback_block_frames_{0};
    std::atomic<std::uint64_t> audio_thread_id_{0};
    std::atomic<std::uint64_t> stream_frame_clock_{0};
    std::atomic<std::uint64_t> block_start_frame_{0};
    std::atomic<bool> sine_was_enabled_{false};
    std::atomic<std::int64_t> last_sine_start_frame_{-1};
    std::atomic<std::int64_t> recording_first_stream_frame_{-1};
    std::atomic<std::int64_t> recording_last_stream_frame_{-1};
    // Recording: the takes and the transport position of the last start.
    RecordingSet recordings_;
    std::atomic<std::int64_t> recording_start_sample_{0};

    // --- processing format ---
    std::atomic<double> sample_rate_{44100.0};
    std::atomic<double> telemetry_sample_rate_{44100.0};
    std::int32_t processing_channels_ = 2;
    std::atomic<std::int32_t> engine_block_frames_{256};
    double seconds_per_tick_ = 0.0;

    // --- device channels (changed only while no stream runs) ---
    DeviceChannelLayout layout_;
    bool output_identity_ = true; // map {0, 1} on a 2-channel device
    bool input_identity_ = true;  // map i -> i over every device input channel
    std::vector<float> output_scratch_;
    std::vector<float> input_scratch_;

    // --- test sine and continuity probe ---
    SineGenerator sine_generator_;
    std::atomic<bool> sine_enabled_{false};
    // The continuity capture's tap, or null; changed only while no block can run.
    std::atomic<ContinuityCaptureTap*> continuity_capture_{nullptr};

    // --- timeline, graph and executor (destroyed last, graph after its nodes) ---
    // The graph, the tempo map and the scheduler are changed by a control thread that holds
    // the control mutex while no block can run (a graph-lock window, or no stream running:
    // the structure access held exclusively), by the audio thread at a block boundary (its
    // drain and plan rebuild inside the ring's drain window, a publication's apply while its
    // publisher holds the control mutex, its dispatch moving the scheduler's cursor) and by
    // an offline render's passes inside its render session. A control thread reads them
    // under the control mutex and a structure-access hold.
    std::unique_ptr<TempoMap> tempo_map_ PT_GUARDED_BY(control_mutex())
        PT_GUARDED_BY(structure_access());
    std::unique_ptr<Transport> transport_;
    std::unique_ptr<AudioGraph> graph_ PT_GUARDED_BY(control_mutex())
        PT_GUARDED_BY(structure_access());
    std::unique_ptr<EventScheduler> scheduler_ PT_GUARDED_BY(control_mutex())
        PT_GUARDED_BY(structure_access());
    GraphExecutor executor_;
    // The staged timeline: filled by a publisher under its claim and the control mutex, taken
    // by the apply.
    std::unique_ptr<TempoMap> pending_tempo_map_ PT_GUARDED_BY(control_mutex());
    std::unique_ptr<EventScheduler> pending_scheduler_ PT_GUARDED_BY(control_mutex());
    HostTransportSnapshot host_transport_;
    GraphTimingHooks timing_hooks_;
    CriticalPathProfiler critical_path_;
    GraphSleepCounters sleep_counters_;
    std::atomic<std::uint64_t> profiler_window_start_{0};

    // --- command ring ---
    CommandRing ring_;
    StructureAccess structure_access_;
    RetiredNodeStack retired_nodes_;

    // --- control lock: the render gate's mutex is the control mutex ---
    RenderGate render_gate_;
    std::mutex active_renders_mutex_;
    std::vector<ActiveRender*> active_renders_;

    // --- built-in nodes ---
    std::unique_ptr<Metronome> metronome_;
    std::unique_ptr<SfizzNode> sfizz_node_ GUARDED_BY(control_mutex());
    std::unique_ptr<MasterStrip> master_strip_;
    std::unique_ptr<InputNode> input_node_;
    bool input_enabled_ = false;
    std::int32_t input_channels_ = 2;
    std::unique_ptr<MidiInputHandle> midi_input_;
    std::unique_ptr<MidiOutputHandle> midi_output_;
    // MIDI capture gate and loop-cycle counter; relaxed (independent values).
    std::atomic<bool> midi_capture_active_{false};
    std::atomic<std::uint64_t> capture_cycle_{0};
    LiveMidiState live_midi_; // live MIDI routing and capture

    // --- tracks ---
    std::vector<std::unique_ptr<ChannelStrip>> channel_strips_ GUARDED_BY(control_mutex());
    std::vector<std::unique_ptr<ChannelFxNode>> channel_fx_nodes_ GUARDED_BY(control_mutex());
    std::vector<std::unique_ptr<SfizzNode>> track_samplers_ GUARDED_BY(control_mutex());
    std::vector<std::unique_ptr<SfizzNode>> track_effect_samplers_ GUARDED_BY(control_mutex());
    std::array<std::int32_t, 16> channel_track_map_{};
    std::atomic<std::uint64_t> active_track_count_{0};
    std::vector<PluginNode*> track_instruments_ GUARDED_BY(control_mutex())
        GUARDED_BY(structure_access());
    std::vector<std::uint8_t> track_armed_ GUARDED_BY(control_mutex())
        GUARDED_BY(structure_access());
    std::vector<std::uint8_t> track_monitor_modes_ GUARDED_BY(control_mutex())
        GUARDED_BY(structure_access());

    // Prepared, retired and pooled track nodes, the selected bank and the space settings
    // (track_set.h).
    TrackNodeState tracks_;

    // --- busses and routing ---
    std::mutex bus_registry_mutex_;
    std::unordered_set<std::int32_t> registered_bus_ids_;
    std::vector<std::unique_ptr<BusNode>> bus_nodes_ GUARDED_BY(control_mutex())
        GUARDED_BY(structure_access());
    std::vector<BusSend> sends_ GUARDED_BY(control_mutex()) GUARDED_BY(structure_access());
    std::vector<RoutingEntry> routings_ GUARDED_BY(control_mutex()) GUARDED_BY(structure_access());
    std::atomic<std::int32_t> next_bus_id_{kFirstBusId};
    std::vector<std::int32_t> feeder_scratch_; // rewire_bus_slots: feeder ids
    std::vector<float> feeder_gain_scratch_;   // and their gains

    // --- plug-ins ---
    std::vector<std::unique_ptr<PluginNode>> plugin_node_list_ GUARDED_BY(control_mutex())
        GUARDED_BY(structure_access());
    std::vector<PluginSlot> master_slots_ GUARDED_BY(control_mutex())
        GUARDED_BY(structure_access());
    std::unordered_map<std::int32_t, std::vector<PluginSlot>> bus_slots_ GUARDED_BY(control_mutex())
        GUARDED_BY(structure_access());
    std::unordered_map<std::uint32_t, std::vector<PluginSlot>>
        channel_slots_ GUARDED_BY(control_mutex()) GUARDED_BY(structure_access());
    // Written by the command drain, read by any thread: a plain counter, relaxed on both
    // sides since nothing else is published with it.
    std::atomic<std::uint64_t> plugin_inserts_ignored_{0};
    std::int32_t next_plugin_node_id_ GUARDED_BY(control_mutex()) = kFirstPluginId;

    // --- recording punch window ---
    std::atomic<bool> punch_enabled_{false};
    std::atomic<double> punch_in_beat_{0.0};
    std::atomic<double> punch_out_beat_{0.0};

    // --- statistics and telemetry (written by the callback) ---
    CallbackStatistics stats_;
    std::unique_ptr<CallbackTelemetryRing> telemetry_;
    std::atomic<bool> callback_telemetry_enabled_{true};
    // Relaxed: exchanged by the callback, cleared by control threads; orders nothing else.
    std::atomic<std::uint64_t> last_callback_ns_{0};
    std::atomic<std::uint32_t> last_callback_frame_count_{0};
    NodeTiming callback_timing_;
    NodeTiming graph_timing_;

    // --- graph lock (the lock's own operations hold these in step) ---
    // The nesting depth; the callback reads it once per block (acquire, pairing with the
    // lock's release increment).
    std::atomic<std::int32_t> graph_lock_depth_{0};
    // Set by the callback (sequentially consistent) before it reads the depth, cleared when it
    // outputs silence or ends its block, so the lock can wait for a block in progress.
    std::atomic<bool> in_block_{false};
    // The open lock window's sequence and operation id (0 while none is open); relaxed, read
    // only for a locked callback's telemetry.
    std::atomic<std::uint64_t> lock_window_seq_{0};
    std::atomic<std::uint64_t> lock_window_operation_id_{0};
    std::atomic<std::uint64_t> graph_lock_window_count_{0};
    std::atomic<std::uint64_t> silence_callback_count_{0};
    std::atomic<std::uint64_t> silence_frame_count_{0};
    // Raised with release by the callback at each of its returns; see callback_epoch().
    std::atomic<std::uint64_t> callback_epoch_{0};
    // The open window, the history and the totals (graph_lock.cpp).
    GraphLockState graph_lock_;

    // --- block-boundary publications (block_publications.cpp) ---
    // The staged data of each kind is written by its claimed publisher before mark_pending
    // and read by the applier after try_begin_apply, which orders it; the pointer and flag
    // fields are relaxed atomics so that readers outside the handshake stay well defined.
    PublicationSlot timeline_;
    PublicationSlot sfz_;
    PublicationSlot clip_warp_;
    PublicationSlot clip_gates_;
    PublicationSlot mix_pdc_;
    // Bit 1: the staged tempo map (pending_tempo_map_); bit 2: the staged scheduler
    // (pending_scheduler_).
    std::atomic<std::uint8_t> timeline_pending_parts_{0};
    std::atomic<AudioFileNode*> pending_warp_node_{nullptr};
    std::atomic<std::int64_t> warp_prime_frame_{-1};
    std::atomic<PluginNode*> pending_bypass_node_{nullptr};
    std::atomic<bool> pending_bypass_{false};
    std::atomic<bool> mix_pdc_applied_{false};
    std::atomic<std::int64_t> max_pipeline_latency_samples_{0};
    std::atomic<std::int64_t> pdc_max_comp_delay_samples_{0};
    std::atomic<std::uint64_t> pdc_over_budget_edge_count_{0};

    // --- device stream (stream_requests.cpp, stream_open.cpp, stream_adoption.cpp) ---
    // Refusal steps of prepare_stream_request; each records its refusal and returns false.
    bool validate_channel_map(PreparedStreamRequest& request, const std::vector<std::int32_t>& map,
                              std::int32_t requested_count, std::int32_t device_max_channels,
                              const char* direction, std::vector<std::int32_t>& resolved) const;
    bool check_wasapi_mix_format(PreparedStreamRequest& request, std::int32_t device,
                                 std::int32_t stream_channels, const char* direction,
                                 double& mix_rate) const;
    int check_format_supported(PreparedStreamRequest& request) const;
    static void set_request_error(PreparedStreamRequest& request, std::string_view code,
                                  std::string_view message, int error);
    // The library's text for an error, with the cause when the library lost its audio server.
    std::string error_text(int error) const;
    // Open attempts: each consumes an injected failure first.
    int open_prepared_stream(PreparedStreamRequest& request, AudioStreamHandle& stream);
    bool enable_wasapi_polling_fallback(PreparedStreamRequest& request, int error) const;
    StreamOpenResult failed_stream_result(const PreparedStreamRequest& request, int error) const;
    bool try_replace_open(PreparedStreamRequest& previous, bool was_running);
    // Closes a stream the engine has not adopted (or the engine's own one).
    void discard_opened_stream(AudioStreamHandle stream) noexcept;
    // [control, control lock held] reconfigure_processing's work once its checks passed; first
    // refuses a format some node cannot take, changing nothing.
    bool apply_processing_configuration(double rate, std::int32_t block) REQUIRES(control_mutex());
    // open_stream's body once the control lock is held; throws as open_stream does.
    StreamOpenResult open_stream_locked(const StreamRequestArgs& args);

    StreamRequestParameters active_request_;
    StreamOpenResult last_open_result_;
    std::atomic<std::int32_t> injected_open_failures_{0};
    // Raised by the finished notification, a graph lock or publication that got no answer, and
    // the test injector; the engine never acts on them.
    DeviceEventFlags device_events_;
    // --- continuity probe and capture (engine_continuity.cpp) ---
    // Serialises the control operations on the probe and the capture; never the callback.
    std::mutex probe_mutex_;
    ContinuityProbe probe_;
    // The last capture's tap (installed in continuity_capture_ while it runs); taps a stop
    // could not wait out stay alive here until the engine goes.
    std::unique_ptr<ContinuityCaptureTap> capture_tap_;
    std::vector<std::unique_ptr<ContinuityCaptureTap>> abandoned_taps_;
    bool capture_tap_in_doubt_ = false; // a stop's wait for the callbacks timed out
    std::uint64_t capture_seq_at_start_ = 0;

    // --- nodes adopted by tests ---
    std::vector<std::unique_ptr<AudioNode>> adopted_test_nodes_ GUARDED_BY(control_mutex());

    // --- audio-clip and latency-test nodes (clip_set.cpp); destroyed before the transport,
    // the tempo map and the graph they refer to ---
    ClipNodeState clips_ GUARDED_BY(control_mutex());
    // [control, control lock held] The next free clip id (see create_audio_file_node).
    std::int32_t allocate_clip_id() REQUIRES(control_mutex(), structure_access());
    // [control, control lock held] Wires every clip whose track exists into its insert point.
    void wire_clips_to_insert_points() REQUIRES(control_mutex(), structure_access());
};

// [control, render] acquire_control_lock for a scope, in the form the thread-safety analysis
// follows: the control mutex is held from construction to the end of the scope, also when
// proceed() is false. Throws as acquire_control_lock does.
class SCOPED_CAPABILITY ControlLockScope {
public:
    // Not checked inside: the mutex is held by the guard acquire_control_lock returns.
    ControlLockScope(AudioEngine& engine, std::string_view name, ControlLockMode mode)
        ACQUIRE(engine.control_mutex()) NO_THREAD_SAFETY_ANALYSIS
        : guard_(engine.acquire_control_lock(name, mode)) {}
    ~ControlLockScope() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}
    ControlLockScope(const ControlLockScope&) = delete;
    ControlLockScope& operator=(const ControlLockScope&) = delete;

    // [control, render] The caller may do its work; false for a deferred operation.
    bool proceed() const noexcept { return guard_.proceed(); }

private:
    ControlLockGuard guard_;
};

} // namespace sorvel
