#pragma once
// The graph node that carries one hosted plug-in. What depends on how the plug-in is hosted
// sits behind a PluginBackend: a VST 3 or CLAP plug-in in process, or the offline placeholder that
// keeps the identity, the saved state and the graph position of a plug-in that could not be
// loaded. A node without back end, a placeholder and an inactive back end pass audio through
// unchanged, so insert chains run with them. A misbehaving plug-in (an exception through its
// process call, non-finite output, live blocks over the budget) is contained here: the node
// sanitises or bypasses itself and the rest of the graph keeps playing.
//
// Ownership: the engine (or a Python object) owns the node and deletes it through AudioNode;
// the node owns its back end. The render gate, the profiler switch and the transport snapshot
// are engine objects that outlive the node; the node only points at them.
//
// Threads: load, prepare, state and gate operations run on control threads while the node is
// outside the graph or under the engine's graph lock; the AudioNode slots run on the thread
// that processes the node; handle_event runs on any thread (spin lock around the queue).
// Fields that both sides read are relaxed atomics: a change takes effect at the next block.
#include "engine/common/command_fence.h"
#include "engine/common/fixed_text.h"
#include "engine/common/pending_event_queue.h"
#include "engine/common/render_gate.h"
#include "engine/common/scheduled_event.h"
#include "engine/common/spin_lock.h"
#include "engine/graph/node_timing.h"
#include "engine/nodes/insert_target.h"
#include "engine/plugins/plugin_backend.h"
#include "engine/plugins/plugin_info.h"
#include "engine/plugins/plugin_records.h"
#include "engine/timeline/host_transport_snapshot.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

enum class PluginSleepOverride : std::uint8_t { Auto = 0, Never = 1, Allow = 2 };

// Why a node's plug-in is kept out of the signal (its auto-bypass), or why a block that reached
// the node left it without the plug-in's processing.
enum class PluginFault : std::uint8_t {
    None = 0,
    // Live blocks ran over the callback budget. Only a device clock's blocks honour it, and it
    // is never a block's failure: without a device clock the plug-in is processed regardless.
    OverBudget,
    // An exception left the plug-in's process call, in process or in its sandbox worker.
    Exception,
    // A block the node's processing buffers could not hold.
    BufferGuard,
    // A block above the activated size, passed through without an auto-bypass.
    OversizedBlock,
    // force_auto_bypass_for_test.
    Forced,
    // The sandbox worker died, hung or broke the link: the node went offline (offline_reason).
    WorkerLost,
    // The sandbox worker gave no processed block back, without either cause above.
    SkippedBlock,
    // The node is a placeholder the application made for a plug-in it could not load.
    NotLoaded,
    // The plug-in answered the block with failure, without an exception (in process or in its
    // sandbox worker): the block stays dry, the plug-in in the signal.
    ProcessFailed,
    // The plug-in is loaded but not active (its activation failed), so blocks pass it by.
    Inactive,
};

// How a node became an offline placeholder.
enum class PluginOffline : std::uint8_t {
    No = 0,
    // The application made it for a plug-in it could not load: it stands in, passing through.
    NotLoaded,
    // Its sandbox worker was lost while the plug-in was live.
    WorkerLost,
};

// One entry of the optional realtime trace.
struct RtTraceEntry {
    std::uint64_t sequence = 0;
    std::uint32_t frames = 0;
    float in_rms = 0, in_peak = 0, out_rms = 0, out_peak = 0;
    std::uint32_t in_non_finite = 0, out_non_finite = 0;
    std::int8_t result = 0; // 1 success, 0 failure, -1 exception
    std::uint8_t events = 0;
};

class PluginNode : public InsertTarget {
public:
    static constexpr int kMaxPendingEvents = PendingEventQueue::kCapacity;
    static constexpr std::uint32_t kBypassRampFrames = 64;
    static constexpr std::int32_t kGraceBlocks = 64;
    static constexpr std::size_t kRtTraceEntries = 16384;
    // The largest latency or tail a plug-in may report, in frames; beyond it the value is
    // taken as the plug-in's error rather than a delay the graph should compensate.
    static constexpr std::int64_t kMaxReportedFrames = 16777216;
    // The most blocks prime runs.
    static constexpr int kMaxPrimeBlocks = 65536;

    // [control] No back end, id 0, 2 in, 2 out. Sizes the realtime trace when
    // SORVEL_DEBUG_PLUGIN_RT is present in the environment.
    PluginNode();
    // [control] A node destroyed while a call into a plug-in (or an editor operation) is on
    // the calling thread's stack, from an application callback the plug-in's editor made, is
    // cut off at once (its editor session ends, no callback reaches the application any
    // more) and keeps its back end, the plug-in, until those calls have returned
    // (plugin_call.h): the plug-in never returns into its own freed objects. On any thread,
    // an editor still open ends without calling the application's editor callbacks. A node
    // whose editor belongs to another thread (open there, or its end still waiting there)
    // hands its back end to that UI thread, which ends the editor and the plug-in at its next
    // entry into the engine (plugin_call.h); this thread calls no editor method and waits for
    // nothing.
    ~PluginNode() override;

    // ---- loading [control] ----
    // In process: ".clap" (exact, case-sensitive suffix) as CLAP, anything else as VST 3.
    // A failure leaves last_error set and the node without back end.
    bool load_plugin(const std::string& module_path, const std::string& uid);
    bool load_vst3(const std::string& module_path, const std::string& uid);
    // A sandboxed worker; fails with the host's error ("Failed to start sandboxed plugin
    // host") and leaves is_sandboxed false.
    bool load_sandboxed(const std::string& module_path, const std::string& uid,
                        std::uint32_t frame_capacity, const std::string& worker_executable,
                        const std::string& project_folder);
    // Becomes an offline placeholder: no back end, identity and reason stored. Always true.
    bool load_offline_placeholder(const std::string& module_path, const std::string& uid,
                                  const std::string& format, const std::string& name,
                                  const std::string& reason, bool sandboxed, bool instrument);
    // [control] or [audio] A dead sandbox: the node turns into a placeholder for good with that
    // reason (an empty one reads "Sandboxed plugin host failed"). The reason is kept in place,
    // cut at kFailureTextCapacity bytes, and made a string only when read, so nothing is
    // allocated while the node has its sandbox back end (always so on the audio thread);
    // without one, the placeholder back end is made (allocates).
    void mark_sandbox_failed(std::string_view reason);
    static constexpr std::size_t kFailureTextCapacity = 512;

    // ---- activation [control, node outside the graph or graph locked] ----
    // Sizes the node's buffers (allocates) and activates the back end; a placeholder always
    // succeeds with latency 0, a node without back end fails and passes audio through.
    bool prepare(double sample_rate, std::int32_t max_block);
    void deactivate();
    // A switch the back end refuses leaves last_error saying so, for a sandboxed plug-in with
    // the cause its worker gave (a broken sandbox link turns the node offline, as
    // mark_sandbox_failed).
    bool set_offline_render_mode(bool offline);
    // Re-reads latency and tail from the back end (0 without one); true when either changed.
    bool refresh_reported_latency_and_tail();
    void set_transport_snapshot(const HostTransportSnapshot& snapshot) noexcept;
    // Takes effect at the next prepare. Reads true only while a back end that carries aux
    // outputs took the request (a sandboxed or missing plug-in carries none).
    void set_multi_out_enabled(bool on) noexcept;
    bool multi_out_enabled() const noexcept {
        return multi_out_requested_ && backend_ && backend_->carries_aux_outputs();
    }
    std::uint32_t aux_output_count() const noexcept {
        return static_cast<std::uint32_t>(aux_output_count_.load(std::memory_order_relaxed));
    }
    bool is_loaded() const noexcept;

    // ---- change flags and the plug-in's requests [control] ----
    bool io_change_pending() const noexcept;
    bool consume_io_changed() noexcept;
    // The in-process plug-in asked for a restart (deactivation and activation).
    bool restart_requested() const noexcept;
    // The in-process plug-in asked for main-thread calls; serving them makes the calls.
    bool main_thread_requests_pending() const noexcept;
    bool serve_main_thread_requests();
    // [control, stream running, before the graph lock] Asks the thread that runs the node to
    // stop the plug-in's processing before a deactivation; false when nothing is to stop.
    // plugin_processing: not stopped yet.
    bool request_stop_processing();
    bool plugin_processing() const noexcept;
    // [any] The node's blocks do not reach its plug-in: auto-bypassed, a placeholder, or its
    // last block slept. A block may change it at any moment, so a control thread only uses it
    // to skip waiting for a processing thread that would not come, and acts under the graph
    // lock.
    bool plugin_blocks_halted() const noexcept;
    bool latency_change_pending() const noexcept;
    bool consume_latency_changed() noexcept;
    // [control] Hands the plug-in's controller the values its processor reported, and those
    // queued for it on the processing side, since the last call (the controller may answer
    // with a latency or I/O change).
    void pass_output_parameters();
    void set_latency_samples_for_test(std::int32_t v) noexcept {
        latency_samples_.store(v, std::memory_order_relaxed);
    }
    void mark_latency_dirty_for_test() noexcept { latency_dirty_for_test_ = true; }

    // ---- parameters, events, state ----
    // [control, audio, render] Marks the parameters touched; false without a back end, for a
    // value that is not finite and for an id the plug-in does not have. A control thread
    // passes from_render false and goes through the render gate; the audio or render thread
    // passes true.
    bool set_parameter(std::uint32_t id, double value, bool from_render, std::int32_t offset);
    double get_parameter(std::uint32_t id) const noexcept;
    std::int32_t get_parameter_count() const noexcept {
        return backend_ ? backend_->parameter_count() : 0;
    }
    bool params_flush_pending() const noexcept;
    // [control] Parameter queries and conversions of the in-process back end; a record of
    // defaults, empty text, false or 0 otherwise (also for a sandboxed node).
    ParameterInfoResult get_parameter_info(std::int32_t index) const;
    std::string param_display_for_normalized(std::uint32_t id, double value) const;
    bool param_normalized_for_display(std::uint32_t id, const std::string& text,
                                      double& value) const;
    double param_normalized_to_plain(std::uint32_t id, double normalized) const;
    double param_plain_to_normalized(std::uint32_t id, double plain) const;
    bool consume_param_values_changed() noexcept;
    bool consume_param_titles_changed() noexcept;
    bool supports_note_expression() const;
    // [control] Passes the render gate; true for a placeholder, false without back end. The
    // plug-in's controller has the flushed values when it returns.
    bool flush_parameters();
    // [any] Queues a copy for the next processed block; a full queue (512) drops silently.
    // Events on a channel above 15 are dropped and data bytes masked to 7 bits here, so no
    // back end ever sees them.
    void handle_event(const ScheduledEvent& event, std::uint64_t sample_offset) noexcept;
    int pending_event_count() const noexcept;
    // [control] The placeholder serves its cached state; throws std::runtime_error
    // "PluginNode::<op> rejected: offline render in progress" when the gate refuses. A node
    // whose sandbox worker is gone takes no state (false). A state the plug-in did not take,
    // a read it refused (no bytes, never taken for an empty state), an empty state given to a
    // plug-in (false without asking it), or a sandboxed state that could not cross whole
    // leaves the reason in last_error before the call returns; the next call about the same
    // state that succeeds clears it. A plug-in that keeps no state of a kind (a VST 3
    // controller answering kNotImplemented, a CLAP plug-in without the state extension) gives
    // no bytes and no error. A read that ends the sandbox's worker (it died, hung or ran out
    // its limit) answers no bytes and turns the node offline at once, last_error and
    // offline_reason naming the cause. A component state restored supersedes every parameter
    // change made before the call, a command still in the engine's queue included (the
    // engine's CommandFence applies it first); the changes made after it are played.
    // prime throws std::invalid_argument for more than kMaxPrimeBlocks.
    enum class StateKind : std::uint8_t { Component, Controller };
    std::vector<std::uint8_t> get_component_state();
    std::vector<std::uint8_t> get_controller_state();
    bool set_component_state(const std::vector<std::uint8_t>& bytes);
    bool set_controller_state(const std::vector<std::uint8_t>& bytes);
    void prime(int blocks);

    // ---- bypass [control] ----
    void bypass(bool on) noexcept;
    bool is_bypassed() const noexcept { return bypassed_.load(std::memory_order_relaxed); }
    float bypass_mix() const noexcept { return bypass_mix_.load(std::memory_order_relaxed); }
    // Starts a 64-frame crossfade towards the new state (when it differs).
    void begin_bypass_transition_for_test(bool on) noexcept;
    void clear_auto_bypass() noexcept;
    void force_auto_bypass_for_test() noexcept { raise_auto_bypass(PluginFault::Forced); }
    // [any] Why the node bypassed itself; None while it has not. A fault outranks the budget:
    // a budget trip never hides one.
    PluginFault auto_bypass_cause() const noexcept {
        return auto_bypass_.load(std::memory_order_relaxed);
    }
    bool is_auto_bypassed() const noexcept { return auto_bypass_cause() != PluginFault::None; }
    // [any] Whether the auto-bypass keeps the plug-in out of the mix the engine is set up for:
    // a fault's always; the budget's only outside an offline render, which processes the
    // plug-in as if the budget had never tripped (is_auto_bypassed still reads true).
    bool auto_bypass_holds() const noexcept;
    // [audio] Mixes the dry copy saved at the start of the block into the processed block
    // while a bypass crossfade runs.
    void bypass_crossfade(AudioBlock& block, std::uint64_t frames) noexcept;

    // ---- diagnostics [control] ----
    std::string consume_diagnostics();
    std::string debug_rt_trace(std::uint64_t last_n) const;

    // ---- what an offline render must learn of ----
    // [render, before the first block] Forgets the blocks recorded so far.
    void clear_block_failure() noexcept;
    // [any] The first reason a block that reached the node since clear_block_failure left it
    // without the plug-in's processing although the application had not bypassed the node
    // (None: every such block was processed): a fault, a lost worker, a failure the plug-in
    // answered, an instance left inactive. A placeholder the application made counts no
    // block; a budget trip never counts (see PluginFault::OverBudget).
    PluginFault block_failure() const noexcept {
        return block_failure_.load(std::memory_order_relaxed);
    }
    // [control, render] block_failure() in words, empty for None. Allocates.
    std::string block_failure_text() const;

    // ---- buses [control] ----
    // The back end's buses and arrangement summary; empty without an in-process back end.
    std::vector<PluginBusInfo> bus_layout() const;
    std::string negotiated_arrangement() const;
    bool has_aux_input() const noexcept;

    // ---- the plug-in's editor [control, the owning UI thread] ----
    // A session belongs to the thread whose create_editor_view succeeded; lifecycle calls
    // from any other thread are refused (last_error says so), queries answer false or 0x0.
    // X protocol errors the plug-in's editor raises inside create, attach, set_visible or
    // set_content_scale are recorded instead of ending the process, counted for the
    // diagnostics with the last one's text; plug-ins make requests that may fail and handle
    // them themselves, so an error alone fails no call. When the plug-in's own call fails,
    // last_error names the last error that arrived during it ("<op> failed: X protocol error
    // ..."). A close, destroy or teardown the application asks for from a callback the
    // plug-in makes inside one of these operations takes effect for the application at once
    // and frees the plug-in's objects when the operation returns. An attach (or open) whose
    // editor the application closed meanwhile fails with last_error "attach_editor_view
    // failed: the editor was closed while it opened", whatever X errors arrived.
    // create, attach and close pass the render gate and throw std::runtime_error
    // "PluginNode::<op> rejected: offline render in progress" when it refuses. What the plug-in
    // asks while create or attach runs (a size, to be shown) gets the application's answer:
    // a callback that must not run under the gate's mutex runs with it let go
    // (control_lock_let_go.h), so the caller keeps the node alive across the call.
    bool has_editor();
    bool create_editor_view();
    // The parent must be an existing window of this process. A failure undoes the session.
    bool attach_editor_view(NativeWindow parent, double content_scale = 0.0);
    bool open_editor(NativeWindow parent);
    void close_editor();
    // After the plug-in closed its own window (the closed callback).
    void acknowledge_editor_closed();
    bool editor_can_resize();
    EditorSize editor_size();
    // The size applied (the current one when the editor keeps its size).
    EditorSize resize_editor(int width, int height);
    bool set_editor_content_scale(double scale);
    bool set_editor_visible(bool visible);
    // The owning UI thread calls this regularly (a UI timer) while an editor is open: a VST 3
    // editor's timers and file-descriptor handlers, registered with the frame's run loop, run
    // inside it, and so do the main-thread calls a CLAP plug-in with an open editor asked for
    // (no other thread serves those then). Never waits; nothing off the owning thread. Every
    // editor call, and any engine entry of the thread, first ends the editors and plug-ins
    // other threads handed to it.
    void editor_idle();
    // [control] The node keeps the callable and hands the editor a copy; close_editor drops it.
    void set_editor_resize_callback(EditorResizeCallback callback);
    void set_editor_visibility_callback(EditorVisibilityCallback callback);
    void set_editor_closed_callback(EditorClosedCallback callback);
    // [control] Asks the stored resize callback; throws std::bad_function_call without one.
    bool call_editor_resize_callback(int width, int height);
    // [control] Native editor sessions allowed per load (0: no cap), and those attached so far.
    std::uint32_t editor_session_limit() const noexcept { return editor_session_limit_; }
    void set_editor_session_limit(std::uint32_t limit) noexcept { editor_session_limit_ = limit; }
    std::uint32_t editor_sessions_opened() const noexcept { return editor_sessions_opened_; }
    bool editor_attached() const noexcept { return editor_attached_; }
    ThreadToken owner_ui_thread() const noexcept { return owner_ui_thread_; }

    // [control, node outside the graph] Replaces the back end with one a test supplies (a
    // plug-in that throws, stalls or misreports), as if a load had produced it.
    void set_backend_for_test(std::unique_ptr<PluginBackend> backend);

    // ---- the node in the graph ----
    void process(AudioBlock& block, std::uint64_t frames) override;
    void set_sidechain_input(const float* interleaved, std::uint64_t frames,
                             std::int32_t channels) override;
    const float* aux_output(std::int32_t index) const override;
    bool requires_callback_thread() const override;
    SleepKind sleep_kind() const override { return SleepKind::PluginOrSampler; }
    bool try_sleep(std::uint64_t frames) override;
    // [node] Whether a silent block could be skipped; no side effects. Overridable so that
    // hosts can be tested with inserts of known behaviour.
    bool may_sleep(bool input_silent, std::uint64_t frames) const noexcept override;
    bool declares_may_sleep() const noexcept;

    // ---- engine wiring [control, before publication or graph locked] ----
    void set_render_gate(const RenderGate* gate) noexcept { render_gate_ = gate; }
    // The engine whose queued commands a component state restore orders itself after.
    void set_command_fence(CommandFence* fence) noexcept { command_fence_ = fence; }
    void set_profiler_switch(const std::atomic<bool>* on) noexcept { profiler_enabled_ = on; }
    void set_budget_us(double us) noexcept { budget_us_.store(us, std::memory_order_relaxed); }
    double budget_us() const noexcept { return budget_us_.load(std::memory_order_relaxed); }

    // The plug-in's own processing time while the profiler switch is on; apart from the graph
    // node's record, which the graph fills around the whole node. [node] writes, [any] reads.
    NodeTiming processing_timing;

    // ---- plain accessors [any] ----
    bool is_sandboxed() const noexcept { return is_sandboxed_.load(std::memory_order_relaxed); }
    bool is_offline_placeholder() const noexcept { return offline_state() != PluginOffline::No; }
    PluginOffline offline_state() const noexcept {
        return offline_.load(std::memory_order_relaxed);
    }
    bool is_instrument() const noexcept { return is_instrument_; }
    bool serial_process_only() const noexcept {
        return serial_process_only_.load(std::memory_order_relaxed);
    }
    void set_serial_process_only(bool on) noexcept {
        serial_process_only_.store(on, std::memory_order_relaxed);
    }
    PluginSleepOverride sleep_override() const noexcept {
        return sleep_override_.load(std::memory_order_relaxed);
    }
    void set_sleep_override(PluginSleepOverride v) noexcept {
        sleep_override_.store(v, std::memory_order_relaxed);
    }
    PluginFormat format() const noexcept { return format_; }
    const std::string& plugin_name() const noexcept { return plugin_name_; }
    const std::string& plugin_vendor() const noexcept { return plugin_vendor_; }
    const std::string& module_path() const noexcept { return module_path_; }
    const std::string& uid_string() const noexcept { return uid_string_; }
    // Copies: a failing sandbox rewrites both texts from the audio thread.
    std::string last_error() const;
    std::string offline_reason() const;
    std::int32_t latency_samples() const noexcept {
        return latency_samples_.load(std::memory_order_relaxed);
    }
    std::int64_t tail_samples() const noexcept {
        return tail_samples_.load(std::memory_order_relaxed);
    }
    std::uint64_t prepared_max_frames() const noexcept {
        return prepared_max_frames_.load(std::memory_order_relaxed);
    }
    std::uint64_t silence_window_frames() const noexcept { return silence_window_frames_; }
    double last_process_us() const noexcept {
        return last_process_us_.load(std::memory_order_relaxed);
    }
    bool has_sidechain_input() const noexcept {
        return has_sidechain_input_.load(std::memory_order_relaxed);
    }
    bool silent_success_active() const noexcept {
        return silent_success_active_.load(std::memory_order_relaxed);
    }
    std::uint64_t sleep_blocks() const noexcept {
        return sleep_blocks_.load(std::memory_order_relaxed);
    }
    std::uint64_t processed_blocks() const noexcept {
        return processed_blocks_.load(std::memory_order_relaxed);
    }
    const HostTransportSnapshot* transport_snapshot() const noexcept { return transport_snapshot_; }

    // ---- sandbox [any]: 0, false or empty without a sandbox host ----
    std::int64_t sandbox_worker_pid() const noexcept;
    bool sandbox_worker_running() const noexcept;
    std::string sandbox_region_path() const;
    std::string sandbox_work_file_path() const;
    std::string sandbox_launch_mode() const;
    bool sandbox_job_owned() const noexcept;
    bool sandbox_console_window() const noexcept;
    // Events handed to the node while sandboxed, dropped (the worker takes none).
    std::uint64_t sandbox_events_dropped() const noexcept {
        return sandbox_events_dropped_.load(std::memory_order_relaxed);
    }

private:
    // Locks the gate's mutex into `lock` and answers whether the operation may run; a refusal
    // is counted and reported on standard error.
    bool pass_render_gate(std::unique_lock<ControlMutex>& lock, const char* op) const;
    void size_buffers(std::uint64_t frames);
    // Takes a freshly loaded back end and hands it the node's multi-out request and transport.
    void adopt_backend(std::unique_ptr<PluginBackend> backend);
    // Lets go of the back end, if any, for a new load or the node's end: the editor's
    // callbacks are cleared; a back end whose editor belongs to another thread is handed to
    // that thread; one that a plug-in call on this thread's stack still uses goes once the
    // call has returned; any other goes now.
    void let_go_of_backend() noexcept;
    // Why an editor call failed, for last_error (and standard error): "<op> failed: " and the
    // editor's reason, or `fallback`.
    void note_editor_failure(const char* op, const char* fallback);
    // Why the node has no editor to open (sandboxed, placeholder, nothing loaded, none offered).
    const char* without_editor_text() const noexcept;
    // The offline placeholder from now on (a previous placeholder's saved state kept):
    // auto-bypassed, without latency, tail or aux. Allocates.
    void go_offline(PluginOffline how);
    // [any] Sets the auto-bypass for `cause`; a budget trip leaves a fault's cause in place.
    void raise_auto_bypass(PluginFault cause) noexcept;
    // [node] Whether the auto-bypass keeps this block from the plug-in: a fault's always, the
    // budget's only on a thread with a device clock.
    bool auto_bypass_halts_block() const noexcept;
    // [node] Records the block's failure unless one is recorded already; a budget trip never
    // counts.
    void note_block_failure(PluginFault cause) noexcept;
    // [node] A fault met in this block: the node auto-bypasses and the block counts as failed.
    void fail_block(PluginFault cause) noexcept;
    // [any] The words for a cause (a lost worker's are its offline_reason); static text.
    static const char* fault_text(PluginFault cause) noexcept;
    void record_timing(std::uint64_t start) noexcept;
    // [control, node] Stores what the plug-in reports, each clamped to 0..kMaxReportedFrames
    // (a latency that reads negative as 32-bit is 0), and notes the first value out of range
    // for the diagnostics. Real-time safe.
    void store_reported_latency(std::int64_t latency, std::int64_t tail) noexcept;
    // [control, node] A sandboxed node's store_reported_latency of what the worker answered:
    // a latency or tail that differs from the stored one is latched for the engine's poll.
    // Real-time safe.
    void store_sandbox_latency(std::int64_t latency, std::int64_t tail) noexcept;
    // The block paths of process; each returns after the crossfade.
    void process_in_process(AudioBlock& block, std::uint64_t frames) noexcept;
    void process_sandboxed(AudioBlock& block, std::uint64_t frames) noexcept;
    // The end of a block the back end processed: silence counters, the output-silent flag
    // and the bypass crossfade.
    void finish_processed_block(AudioBlock& block, std::uint64_t frames, float in_peak,
                                float out_peak) noexcept;
    // The end of a block the plug-in answered with failure (`cause`): the block keeps its
    // input, the silence counters and the silent-success watchdog start again, a crossfade
    // moves on, and the block counts as failed. The node stays in the signal.
    void finish_failed_block(AudioBlock& block, std::uint64_t frames, PluginFault cause) noexcept;
    // The sandbox back end, or null.
    class SandboxBackend* sandbox() const noexcept;
    // Writes both error texts under text_lock_ (allocates).
    void set_error_texts(const std::string& error, const std::string* offline_reason);
    // Records in last_error why a state call of `kind` on a live plug-in failed (the
    // sandbox's reason when sandbox_reason is set and it has one, else `refusal`); a node
    // offline keeps its failure text. Allocates.
    void note_state_failure(StateKind kind, const std::string& refusal,
                            bool sandbox_reason = true) const;
    // A state call of `kind` that succeeded: the text an earlier failure of that kind left in
    // last_error goes (a text about the other kind, or any other error, stays).
    void clear_state_failure(StateKind kind) const;
    // True, with last_error saying so, when bytes is empty and a plug-in would be asked to
    // restore it; a placeholder's cache takes an empty state as any other.
    bool refuse_empty_state(const std::vector<std::uint8_t>& bytes, StateKind kind);
    // A state read through the back end: its bytes, or none with the failure noted, and the
    // node offline when the read broke the sandbox's link.
    std::vector<std::uint8_t> read_state(StateKind kind);
    // A state restored through the back end, its failure noted (the sandbox's link is the
    // caller's business).
    bool write_state(StateKind kind, const std::vector<std::uint8_t>& bytes);
    // Hands the queued events to the back end; the number handed over.
    std::uint32_t deliver_events(std::int32_t frames) noexcept;
    // [node] The budget check of a processed block; only a device clock's blocks have one.
    void budget_check() noexcept;
    void silent_success_watchdog(float in_peak, float out_peak) noexcept;
    void pass_through() noexcept;
    // [node] Records a finished realtime-trace entry.
    void store_trace(RtTraceEntry& entry) noexcept;
    // The back end's editor, null for sandboxed nodes, placeholders and back ends without one.
    PluginEditor* editor() noexcept;
    // True (with last_error set to the refusal) when an editor session belongs to another
    // thread than the caller.
    bool editor_call_refused(const char* op);
    // One editor operation that calls into the plug-in (plugin_node_editor.cpp).
    class EditorCall;
    // Counts the X errors that arrived during the editor operation `op` for the diagnostics;
    // when the plug-in's call failed (`succeeded` false), last_error names why (the editor's
    // reason, else the last X error that arrived, else `fallback` when given) and standard
    // error says so. Returns `succeeded`.
    bool finish_editor_call(const char* op, const EditorCall& call, bool succeeded,
                            const char* fallback = nullptr);
    // True when an editor session belongs to another thread than the caller. A session whose
    // thread has ended (and ended its editor with it) belongs to no thread any more: forgotten.
    bool off_owner_thread();

    // Identity and back-end selection (control side).
    std::atomic<bool> is_sandboxed_{false};
    std::atomic<bool> serial_process_only_{false};
    std::atomic<PluginOffline> offline_{PluginOffline::No};
    PluginFormat format_ = PluginFormat::VST3;
    std::string plugin_name_, plugin_vendor_, module_path_, uid_string_;
    mutable SpinLock text_lock_; // guards the texts below
    // Mutable: a state read, a const call, records why it failed.
    mutable std::string last_error_;
    std::string offline_reason_;
    // A sandbox failure's reason, and which of the two texts read it instead of the strings
    // above (set by mark_sandbox_failed, cleared by set_error_texts).
    FixedText<kFailureTextCapacity> failure_text_;
    mutable bool last_error_is_failure_ = false;
    // The kind of state whose call's failure last_error_ holds (note_state_failure), which the
    // next call of that kind that succeeds clears; empty for any other text.
    mutable std::optional<StateKind> last_error_state_;
    bool offline_reason_is_failure_ = false;
    std::atomic<std::uint64_t> sandbox_events_dropped_{0};
    bool is_instrument_ = false;
    bool multi_out_requested_ = false; // handed to every back end the node adopts
    bool latency_dirty_for_test_ = false;

    // Bypass; the crossfade's mix and count are advanced by the audio thread.
    std::atomic<bool> bypassed_{false};
    std::vector<float> dry_copy_;
    std::atomic<float> bypass_mix_{0.0f};
    std::atomic<float> bypass_target_{0.0f};
    std::atomic<std::uint32_t> bypass_ramp_frames_{0};
    std::atomic<PluginFault> auto_bypass_{PluginFault::None};
    // Set while the plug-in is switched to offline render mode (control side).
    std::atomic<bool> offline_render_mode_{false};
    // The render's record of unprocessed blocks: written by the thread that runs the node,
    // cleared and read by the rendering thread between blocks.
    std::atomic<PluginFault> block_failure_{PluginFault::None};

    std::atomic<std::int32_t> latency_samples_{0};
    std::atomic<std::int64_t> tail_samples_{0};
    // The first latency or tail the plug-in reported outside 0..kMaxReportedFrames (kNoReport
    // while none was): written once by whichever thread stored it, read by the diagnostics,
    // which mention it once (clamp_reported_, control side).
    static constexpr std::int64_t kNoReport = std::numeric_limits<std::int64_t>::min();
    std::atomic<std::int64_t> clamped_latency_{kNoReport};
    std::atomic<std::int64_t> clamped_tail_{kNoReport};
    bool clamp_reported_ = false;
    std::int32_t activated_max_frames_ = 0;
    std::atomic<std::uint64_t> prepared_max_frames_{0};
    std::atomic<double> last_process_us_{0.0};
    std::atomic<double> budget_us_{0.0};
    const std::atomic<bool>* profiler_enabled_ = nullptr;
    std::int32_t grace_blocks_ = kGraceBlocks;
    std::int32_t over_budget_blocks_ = 0;
    std::int32_t silent_success_blocks_ = 0;
    // A latency change the back end announced while a refresh read it, kept until the engine
    // consumes it, so a refresh never swallows the announcement.
    bool latency_change_latched_ = false;
    // The same for a sandboxed node, which reads the worker's answers on the thread that runs
    // the node as well as on control threads. Release store after the values; pairs with the
    // acquire exchange in consume_latency_changed, which then reads them.
    std::atomic<bool> sandbox_latency_latched_{false};

    std::vector<float> in_left_, in_right_, out_left_, out_right_, sidechain_left_,
        sidechain_right_;
    std::atomic<bool> sidechain_pending_{false};
    std::atomic<bool> has_sidechain_input_{false};
    std::atomic<std::int32_t> aux_output_count_{0};
    bool aux_outputs_valid_ = false;
    std::vector<std::vector<float>> aux_buffers_;

    PendingEventQueue events_;
    PendingEventQueue::Slots drained_events_{}; // the processing thread's copy of the queue

    // Exchanged by consume_diagnostics on a control thread.
    std::atomic<std::uint64_t> editor_x_errors_{0};
    std::string editor_x_error_text_; // the last one's, under text_lock_
    std::atomic<std::int32_t> dropped_blocks_{0};
    std::atomic<bool> process_fault_{false};
    std::atomic<bool> budget_tripped_{false};
    std::atomic<std::int32_t> non_finite_samples_{0};
    std::atomic<bool> silent_success_active_{false};

    // Written by the processing thread, read by control threads.
    std::atomic<std::uint64_t> silent_input_frames_{0};
    std::atomic<std::uint64_t> silent_output_frames_{0};
    std::uint64_t silence_window_frames_ = 11025;
    std::atomic<PluginSleepOverride> sleep_override_{PluginSleepOverride::Auto};
    std::atomic<std::uint64_t> sleep_blocks_{0};
    std::atomic<bool> asleep_{false}; // the last block slept
    std::atomic<std::uint64_t> processed_blocks_{0};
    std::atomic<bool> param_touched_{false};

    bool rt_trace_enabled_ = false;
    std::vector<RtTraceEntry> rt_trace_;
    std::atomic<std::uint64_t> rt_trace_count_{0};

    // Editor session (UI thread only).
    ThreadToken owner_ui_thread_ = 0;
    std::uint32_t editor_session_limit_ = 0;
    std::uint32_t editor_sessions_opened_ = 0;
    // close_editor calls so far: an attach that sees it change was closed while it ran.
    std::uint32_t editor_closes_ = 0;
    bool editor_attached_ = false;
    // The thread whose create or attach runs (0 while none): an open, create or attach it asks
    // for from the plug-in's requests meanwhile answers with that one, without making or
    // attaching the editor a second time. A close ends it. Written under the gate's mutex.
    ThreadToken editor_opening_thread_ = 0;
    EditorResizeCallback editor_resize_callback_;
    EditorVisibilityCallback editor_visibility_callback_;
    EditorClosedCallback editor_closed_callback_;

    // Changed only while the node is outside the graph or the graph is locked, so the thread
    // that runs the node reads it without synchronisation.
    std::unique_ptr<PluginBackend> backend_;
    const RenderGate* render_gate_ = nullptr;
    CommandFence* command_fence_ = nullptr;
    const HostTransportSnapshot* transport_snapshot_ = nullptr;
};

} // namespace sorvel
