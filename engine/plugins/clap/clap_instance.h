#pragma once
// One CLAP plug-in hosted inside the engine's process: loading through the plug-in's entry
// and factory, the host record and the host extensions the plug-in may ask for, activation,
// block processing with the node's audio, events and transport, parameters, state, render
// mode, latency and tail, and the plug-in's embedded editor.
//
// Ownership: the plug-in node creates one instance per load and deletes it; the instance owns
// the plug-in it created and destroys it in destroy(). A module that loaded fully stays loaded
// for the life of the process (plug-ins may leave threads or callbacks behind).
//
// Threads: loading, activation, state, render mode, information and text run on control
// threads while no block runs. process() and the event senders run on the thread that runs
// the node. Parameter changes may come from control threads while blocks run: they pass
// through one spin lock (held for one append, to move the queue out, or to look up the latest
// value queued for a parameter) and a claim taken under it, so that the plug-in is never
// entered from two threads at once. Editor calls run on the thread that created the editor.
// The plug-in's host callbacks may come from any thread and touch only atomics, the editor
// callables (under the editor mutex) and the editor's run loop (under its own; its timers and
// descriptors run on the editor's thread, see clap_run_loop.h).
#include "engine/common/spin_lock.h"
#include "engine/platform/thread.h"
#include "engine/plugins/abi/clap_ext.h"
#include "engine/plugins/clap/clap_host.h"
#include "engine/plugins/clap/clap_run_loop.h"
#include "engine/plugins/module_loader.h"
#include "engine/plugins/plugin_call.h"
#include "engine/plugins/plugin_records.h"
#include "engine/timeline/host_transport_snapshot.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sorvel {

class ClapPluginInstance {
public:
    // Events of each kind held for one block; more are dropped until the next block.
    static constexpr std::uint32_t kEventCapacity = 512;
    // The order of one block's events: four kinds of 512, plus room.
    static constexpr std::uint32_t kEventOrderCapacity = 2112;
    static constexpr std::int32_t kRenderRealtime = CLAP_RENDER_REALTIME;
    static constexpr std::int32_t kRenderOffline = CLAP_RENDER_OFFLINE;

    using ResizeCallback = std::function<bool(std::uint32_t, std::uint32_t)>;
    using VisibilityCallback = std::function<void(bool)>;
    using ClosedCallback = std::function<void()>;

    // [control] An empty instance with its host record.
    ClapPluginInstance();
    // [control] Tears down as destroy() does.
    ~ClapPluginInstance();
    ClapPluginInstance(const ClapPluginInstance&) = delete;
    ClapPluginInstance& operator=(const ClapPluginInstance&) = delete;

    // ---- loading and lifecycle [control, no block running] ----

    // Loads the module at the UTF-8 path and creates the plug-in with the id. Failures print
    // one line to standard error and leave the instance empty. Made once per instance.
    bool load(const std::string& module_path, const std::string& plugin_id);
    // False without a plug-in, when already active, or when the plug-in refuses. Sizes every
    // buffer and event vector the blocks use (allocates).
    bool activate(double sample_rate, std::uint32_t min_frames, std::uint32_t max_frames);
    // [control, no block running] Stops processing first; nothing when not active.
    void deactivate();
    // [node, or control acting as the processing thread] The plug-in's stop-processing when
    // it processes. [control] Any other caller only asks, before a deactivation: the
    // processing thread's next block stops processing instead of running the plug-in, and
    // process returns false until the deactivation.
    void stop_processing();
    // Deactivates, destroys a remaining editor when called on its thread, destroys the plug-in
    // and calls the entry's deinit. The module stays loaded.
    void destroy();

    // ---- the block [node] (real-time safe: no allocation, no lock but the parameter one) ----

    // Runs frames (at most the activated maximum) through the plug-in: inputs[0..1] and
    // outputs[0..1] are the node's planar pairs, sidechain the optional sidechain channels.
    // A plug-in without an audio output port leaves the pairs' audio as it came: the outputs
    // get a copy of the inputs and the plug-in writes only buffers of the instance's own.
    // False when the plug-in is not ready, refuses to start, reports an error, or a control
    // thread holds the plug-in for an immediate parameter change.
    bool process(const float* const* inputs, float* const* outputs, std::uint32_t frames,
                 const float* const* sidechain, std::uint32_t sidechain_channels) noexcept;
    // [node] Each queues one event for the next block at its offset; an event of a kind that
    // already holds 512 (note on and off together), or any before the first activation, is
    // dropped. The MIDI conversions mask data bytes to 7 bits, except the control change's,
    // which go on as given.
    void send_note_on(std::int16_t channel, std::int16_t key, float velocity, std::uint32_t offset,
                      std::int32_t note_id) noexcept;
    void send_note_off(std::int16_t channel, std::int16_t key, float velocity, std::uint32_t offset,
                       std::int32_t note_id) noexcept;
    void send_note_expression(std::int32_t note_id, std::int32_t expression_id, std::int16_t key,
                              double value, std::uint32_t offset) noexcept;
    void send_control_change(std::uint8_t channel, std::uint8_t controller, std::uint8_t value,
                             std::uint32_t offset) noexcept;
    void send_channel_pressure(std::uint8_t channel, std::uint8_t pressure,
                               std::uint32_t offset) noexcept;
    void send_pitch_bend(std::uint8_t channel, std::uint8_t low, std::uint8_t high,
                         std::uint32_t offset) noexcept;
    void send_poly_pressure(std::uint8_t channel, std::uint8_t key, std::uint8_t pressure,
                            std::uint32_t offset) noexcept;
    void push_midi_event(std::uint8_t status, std::uint8_t data1, std::uint8_t data2,
                         std::uint32_t offset) noexcept;

    // ---- parameters ----

    // [control, audio] A normalised value mapped into the parameter's range, then as
    // enqueue_param_value; false for an id the plug-in does not list.
    bool set_parameter(std::uint32_t id, double normalized, bool from_audio, std::int32_t offset);
    // [control, audio] Queued for the next block while the plug-in processes or when the
    // change comes from the audio side (true; a full queue drops it); otherwise applied at once
    // on the calling thread and true when the plug-in then reports the value. Real-time safe
    // when from_audio is set.
    bool enqueue_param_value(std::uint32_t id, double plain, bool from_audio, std::int32_t offset);
    // [control] Hands the queued changes to the plug-in: at once when it is inactive or the
    // caller acts as its processing thread (see processing_thread.h), else they stay queued
    // for the next block (true). False while a block runs, and without a plug-in or its flush.
    bool flush_parameters();
    // Reads for an id the plug-in did not list at its last parameter scan, or for an index
    // past its count, are answered here (0, false, empty) without calling the plug-in.
    // [control] The normalised value the plug-in plays from its next block on: a change
    // queued for it and not yet handed over, else the plug-in's own.
    double get_parameter(std::uint32_t id) const;
    // [control] The plug-in's parameter count; 0 without its params extension.
    std::int32_t parameter_count() const;
    // [control] False when the plug-in cannot describe the index.
    bool get_parameter_info(std::int32_t index, ParameterInfoResult& out) const;
    // [control] The plug-in's text for a plain value, a normalised one, or the normalised
    // value of a text; empty or false when the plug-in has none.
    std::string param_value_to_text(std::uint32_t id, double plain) const;
    std::string param_display_for_normalized(std::uint32_t id, double normalized) const;
    bool param_normalized_for_display(std::uint32_t id, const std::string& text,
                                      double& normalized) const;

    // ---- state, render mode, latency, tail [control, no block running] ----
    // The state the plug-in writes into out (none without its state extension); false, with
    // out empty, without a plug-in or when the plug-in refused (what it wrote before is
    // dropped).
    bool save_state(std::vector<std::uint8_t>& out) const;
    // A state the plug-in took drops the parameter changes still queued: it supersedes them.
    bool load_state(const std::vector<std::uint8_t>& bytes);
    bool set_render_mode(bool offline);
    std::int32_t latency_samples() const;
    // -1 for an endless tail.
    std::int64_t tail_samples() const;

    // ---- the editor [control, the editor's thread] ----
    // The editor is an X11 child of the given window id. Calls from a thread other than the
    // one that created the editor do nothing and answer false or (0, 0). Failures print one
    // line to standard error. Every call into the gui is a marked plug-in call; a close (or the
    // destroy after an acknowledged close) asked for while one is on the stack ends the session
    // at once for the host (every editor call answers as without editor) and destroys the gui
    // once the plug-in's call has returned (plugin_call.h).
    bool create_editor();
    bool attach_editor(std::uint64_t parent_window);
    void close_editor();
    bool set_editor_visible(bool visible);
    bool set_content_scale(double scale);
    bool editor_can_resize();
    std::pair<std::uint32_t, std::uint32_t> editor_size();
    std::pair<std::uint32_t, std::uint32_t> resize_editor(std::uint32_t width,
                                                          std::uint32_t height);
    void acknowledge_editor_closed();
    // [control, the editor's thread] Calls the plug-in's on_timer and on_fd for the timers and
    // descriptors it registered that are due or ready (clap_run_loop.h); nothing without an
    // open editor session on this thread. The number of calls made.
    int run_editor_loop();
    // [any] The gui's thread (see gui_thread_); 0 without a gui.
    ThreadToken editor_thread() const noexcept {
        // Acquire: pairs with the release store in clear_editor_state.
        return gui_thread_.load(std::memory_order_acquire);
    }
    // [control, the editor's thread] Why the last create or attach failed, when the plug-in's
    // answer does not say (empty otherwise).
    const std::string& editor_failure() const noexcept { return editor_failure_; }
    // [any] Replace the stored callable under the editor mutex; callbacks are called outside it.
    void set_resize_callback(ResizeCallback callback);
    void set_visibility_callback(VisibilityCallback callback);
    void set_closed_callback(ClosedCallback callback);

    // ---- what the node reads and writes [control unless noted] ----
    // Loads of the relaxed atomics are independent values (see their fields).
    bool is_instrument() const noexcept { return is_instrument_; }
    // The plug-in offers the gui extension.
    bool has_gui() const noexcept { return plugin_ != nullptr && gui_ != nullptr; }
    bool clap_note_dialect() const noexcept { return clap_note_dialect_; }
    bool active() const noexcept { return active_.load(std::memory_order_relaxed); }
    bool processing() const noexcept { return processing_.load(std::memory_order_relaxed); }
    std::int32_t render_mode() const noexcept { return render_mode_; }
    const std::string& name() const noexcept { return name_; }
    const std::string& vendor() const noexcept { return vendor_; }
    const std::string& port_summary() const noexcept { return port_summary_; }
    std::int32_t sidechain_port() const noexcept { return sidechain_port_; }
    // [any]
    std::int32_t last_process_status() const noexcept {
        return last_process_status_.load(std::memory_order_relaxed);
    }
    // [node] True once after the plug-in's process or start-processing threw: the exception
    // was caught here and process returned false.
    bool take_process_exception() noexcept {
        // Relaxed: a lone flag raised by guarded(); nothing travels with it.
        return process_threw_.exchange(false, std::memory_order_relaxed);
    }
    // [any] True once after any other call into the plug-in threw: caught here, the call
    // counted as failed.
    bool take_call_exception() noexcept {
        // Relaxed: as take_process_exception.
        return call_threw_.exchange(false, std::memory_order_relaxed);
    }
    // [any] Parameter changes queued since the last block or flush.
    std::int32_t pending_param_events() const noexcept {
        return pending_param_events_.load(std::memory_order_relaxed);
    }
    // [any] Take the flags the plug-in raised, clearing them.
    bool take_latency_changed() noexcept {
        // Relaxed: a lone flag, raised by host_latency_changed's store; the value it announces
        // is read through the plug-in later.
        return latency_changed_.exchange(false, std::memory_order_relaxed);
    }
    // [any] The latency flag without clearing it.
    bool latency_change_pending() const noexcept {
        // Relaxed: as take_latency_changed.
        return latency_changed_.load(std::memory_order_relaxed);
    }
    bool take_tail_changed() noexcept {
        // Relaxed: as take_latency_changed; pairs with nothing.
        return tail_changed_.exchange(false, std::memory_order_relaxed);
    }
    // ---- what the plug-in asked of the host [any unless noted] ----
    // request_restart: a deactivation and activation at the host's next safe point.
    bool restart_requested() const noexcept {
        // Relaxed: a lone flag raised by host_request_restart.
        return restart_requested_.load(std::memory_order_relaxed);
    }
    // request_callback: on_main_thread from a control thread.
    bool callback_requested() const noexcept {
        // Relaxed: a lone flag raised by host_request_callback.
        return callback_requested_.load(std::memory_order_relaxed);
    }
    // A request_flush not yet served.
    bool flush_requested() const noexcept {
        // Relaxed: a lone flag raised by host_params_request_flush.
        return flush_requested_.load(std::memory_order_relaxed);
    }
    // [control] Serves what the plug-in asked of the main thread: its on_main_thread after
    // request_callback, and an empty parameter flush after request_flush while inactive (an
    // active plug-in gets its flush from the next block). True when anything was called. While
    // the plug-in has a gui, on_main_thread is the gui thread's to serve: another thread leaves
    // the request standing.
    bool serve_main_thread_requests();
    // [control] Only the on_main_thread part, under the same rule: what the gui's thread serves
    // outside the engine's poll (the editor's idle). True when the plug-in was called.
    bool serve_main_thread_callback();
    // The audio-ports rescan: the ports are read again at the next activation.
    bool ports_changed() const noexcept {
        // Relaxed: a lone flag raised by host_audio_ports_rescan, cleared by activate.
        return ports_changed_.load(std::memory_order_relaxed);
    }
    // The params rescan's values and texts flags, exchanged with false.
    bool take_param_values_changed() noexcept {
        // Relaxed: lone flags raised by host_params_rescan.
        return param_values_changed_.exchange(false, std::memory_order_relaxed);
    }
    bool take_param_titles_changed() noexcept {
        return param_titles_changed_.exchange(false, std::memory_order_relaxed);
    }
    // [control, before activate] Extra output ports feed aux buffers.
    void set_multi_out_enabled(bool on) noexcept { multi_out_enabled_ = on; }
    bool multi_out_enabled() const noexcept { return multi_out_enabled_; }
    // [control, no block running] The snapshot outlives the instance; null for none.
    void set_transport(const HostTransportSnapshot* transport) noexcept { transport_ = transport; }
    // [node] Channel buffers of the extra output port index + 1, when multi-out is enabled.
    const std::vector<std::vector<float>>* aux_output(std::size_t index) const noexcept {
        return index < aux_outputs_.size() ? &aux_outputs_[index] : nullptr;
    }
    std::size_t aux_output_count() const noexcept { return aux_outputs_.size(); }
    // False for an id the plug-in did not list at its last parameter scan.
    bool parameter_range(std::uint32_t id, double& min, double& max) const;
    bool lists_parameter(std::uint32_t id) const { return param_ranges_.count(id) != 0; }
    std::vector<PluginBusInfo> bus_layout() const;
    const std::vector<std::uint32_t>& input_channels() const noexcept { return input_channels_; }
    const std::vector<std::uint32_t>& output_channels() const noexcept { return output_channels_; }
    // The host record handed to the plug-in.
    const clap_host_t* host() const noexcept { return &host_; }

    // ---- host callbacks; each finds the instance through the host record's data [any] ----
    static const void* host_get_extension(const clap_host_t* host, const char* id);
    static void host_request_nothing(const clap_host_t* host);
    static void host_request_restart(const clap_host_t* host);
    static void host_request_callback(const clap_host_t* host);
    static bool host_is_main_thread(const clap_host_t* host);
    static bool host_is_audio_thread(const clap_host_t* host);
    static void host_params_rescan(const clap_host_t* host, clap_param_rescan_flags flags);
    static void host_params_clear(const clap_host_t* host, clap_id param_id,
                                  clap_param_clear_flags flags);
    static void host_params_request_flush(const clap_host_t* host);
    static bool host_audio_ports_flag_supported(const clap_host_t* host, std::uint32_t flag);
    static void host_audio_ports_rescan(const clap_host_t* host, std::uint32_t flags);
    static void host_latency_changed(const clap_host_t* host);
    static void host_tail_changed(const clap_host_t* host);
    static void host_gui_resize_hints_changed(const clap_host_t* host);
    static bool host_gui_request_resize(const clap_host_t* host, std::uint32_t width,
                                        std::uint32_t height);
    static bool host_gui_request_show(const clap_host_t* host);
    static bool host_gui_request_hide(const clap_host_t* host);
    static void host_gui_closed(const clap_host_t* host, bool was_destroyed);
    static bool host_register_timer(const clap_host_t* host, std::uint32_t period_ms,
                                    clap_id* timer_id);
    static bool host_unregister_timer(const clap_host_t* host, clap_id timer_id);
    static bool host_register_fd(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    static bool host_modify_fd(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    static bool host_unregister_fd(const clap_host_t* host, int fd);

private:
    // Who may call into the plug-in for parameters right now; changed under param_lock_.
    enum class ParamClaim : std::uint8_t { None, Process, Control };
    enum class ParamRoute : std::uint8_t { Queued, Claimed };
    struct ParamRange {
        double min = 0.0;
        double max = 0.0;
    };

    static ClapPluginInstance* from_host(const clap_host_t* host) noexcept;
    // Every call into the plug-in goes through here: what the plug-in throws stops at this
    // boundary, raises `fault` and gives `failed` instead of the call's result. Real-time safe
    // as far as the plug-in's own call is.
    template <class Call, class Result>
    Result guarded(std::atomic<bool>& fault, Result failed, Call&& call) const noexcept {
        const PluginCallMark mark;
        try {
            return call();
        } catch (...) {
            // Relaxed: a lone flag, taken by take_process_exception or take_call_exception.
            fault.store(true, std::memory_order_relaxed);
            return failed;
        }
    }
    // guarded() for a control-side call, and for one that gives nothing back.
    template <class Call, class Result>
    Result call_plugin(Result failed, Call&& call) const noexcept {
        return guarded(call_threw_, failed, std::forward<Call>(call));
    }
    template <class Call>
    void call_plugin(Call&& call) const noexcept {
        guarded(call_threw_, true, [&] {
            call();
            return true;
        });
    }
    // Calls the stored visibility callback outside the editor mutex; false when none.
    static bool request_visibility(ClapPluginInstance* self, bool visible);

    // loading (clap_instance.cpp)
    void unload_entry(bool free_the_module);
    void read_audio_ports();
    void read_note_ports();
    void read_parameters();
    void reset_after_destroy();

    // processing (clap_process.cpp)
    void build_audio_buffers(const float* const* inputs, float* const* outputs,
                             std::uint32_t frames, const float* const* sidechain,
                             std::uint32_t sidechain_channels) noexcept;
    void build_transport() noexcept;
    std::uint32_t order_events(bool params_only) noexcept;
    void take_queued_params() noexcept;
    void push_note(std::uint16_t type, std::uint32_t flags, std::int16_t channel, std::int16_t key,
                   float velocity, std::uint32_t offset, std::int32_t note_id) noexcept;
    // Queues the change (a block runs or will deliver earlier changes, or it comes from the
    // audio side) or claims the plug-in for applying it now; waits only for another control
    // thread's claim, never on the audio side.
    ParamRoute route_param_change(const clap_event_param_value_t& event, bool from_audio);
    // False while a block runs; waits for another control thread's claim.
    bool claim_for_flush();
    void release_claim() noexcept;
    bool apply_param_now(const clap_event_param_value_t& event);
    double normalized_of(std::uint32_t id, double plain) const;
    // The plain value the plug-in plays from its next block on: the latest change queued for
    // it, else the value it reports (0 when it reports none).
    double current_plain_value(std::uint32_t id) const;
    // The latest change queued for the id and not yet handed to the plug-in; false for none.
    bool queued_plain_value(std::uint32_t id, double& plain) const noexcept;
    // min + clamp(normalized) x (max - min) into plain when the id has a range.
    bool plain_in_range(std::uint32_t id, double normalized, double& plain) const noexcept;

    // editor (clap_editor.cpp)
    bool editor_ready(bool need_created) const;
    void destroy_editor_call();
    // Hides a shown gui (telling the visibility callback) and destroys it, now or once the
    // plug-in calls on the stack have returned; the session ends for the host at once.
    void end_editor_session(bool hide_first);
    void reread_resize_hints();
    void clear_editor_state();

    // plug-in and its extensions
    ModuleHandle module_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    const clap_plugin_t* plugin_ = nullptr;
    const clap_plugin_params_t* params_ = nullptr;
    const clap_plugin_state_t* state_ = nullptr;
    const clap_plugin_gui_t* gui_ = nullptr;
    const clap_plugin_latency_t* latency_ = nullptr;
    const clap_plugin_tail_t* tail_ = nullptr;
    std::atomic<std::int32_t> last_process_status_{CLAP_PROCESS_CONTINUE};
    const clap_plugin_audio_ports_t* audio_ports_ = nullptr;
    const clap_plugin_render_t* render_ = nullptr;

    // ports and the buffers of one block (sized at activation)
    std::int32_t sidechain_port_ = -1;
    std::vector<std::uint32_t> input_channels_;
    std::vector<std::uint32_t> output_channels_;
    std::vector<clap_audio_buffer_t> input_buffers_;
    std::vector<clap_audio_buffer_t> output_buffers_;
    std::vector<std::vector<float*>> input_pointers_;
    std::vector<std::vector<float*>> output_pointers_;
    std::vector<float> zero_buffer_;
    std::vector<float> discard_buffer_;
    std::string port_summary_;
    std::vector<float> mono_input_scratch_;
    std::vector<float> mono_output_scratch_;
    bool multi_out_enabled_ = false;
    std::vector<std::vector<std::vector<float>>> aux_outputs_;
    std::uint32_t max_frames_ = 0;
    // a plug-in without audio ports gets one stereo port each way over the zero and discard
    // buffers
    float* pair_pointers_[2][2] = {};
    clap_audio_buffer_t pair_buffers_[2] = {};
    const HostTransportSnapshot* transport_ = nullptr;
    clap_event_transport_t transport_event_{};

    clap_host_t host_{};
    // Raised when a call into the plug-in threw (see guarded); mutable so that queries may
    // report it too.
    mutable std::atomic<bool> process_threw_{false};
    mutable std::atomic<bool> call_threw_{false};
    std::atomic<bool> latency_changed_{false};
    std::atomic<bool> tail_changed_{false};
    // The plug-in's requests (host callbacks, any thread); each a lone flag.
    std::atomic<bool> restart_requested_{false};
    std::atomic<bool> callback_requested_{false};
    std::atomic<bool> ports_changed_{false};
    std::atomic<bool> param_values_changed_{false};
    std::atomic<bool> param_titles_changed_{false};
    std::atomic<bool> params_reread_{false};
    std::atomic<bool> flush_requested_{false};
    // A control thread asked the processing thread to stop processing (see stop_processing);
    // set and cleared on control threads, read by blocks.
    std::atomic<bool> stop_requested_{false};
    // Written by control threads while no block runs, read by blocks and by parameter calls
    // from control threads during blocks: relaxed, independent values.
    std::atomic<bool> active_{false};
    std::atomic<bool> processing_{false};
    std::int32_t render_mode_ = kRenderRealtime;

    // editor
    bool gui_created_ = false;
    bool gui_parented_ = false;
    bool gui_visible_ = false;
    bool gui_destroying_ = false;
    // A close waits for the plug-in calls on the stack (end_editor_session).
    bool gui_closing_ = false;
    // Read by request_resize, which the plug-in may call from its own thread.
    std::atomic<bool> host_resizing_{false};
    // The thread that made the gui, from before its create until its destroy has returned
    // (also while a close waits there); 0 otherwise. Written on that thread. Other threads read
    // it to leave the gui and on_main_thread to it, and to end the instance only once it reads
    // 0 (acquire), so it is cleared (release) as the editor's last touch of the instance.
    std::atomic<ThreadToken> gui_thread_{0};
    std::atomic<bool> resize_hints_dirty_{false};
    ResizeCallback resize_callback_;
    VisibilityCallback visibility_callback_;
    ClosedCallback closed_callback_;
    std::mutex editor_mutex_;
    // 0 open, 1 closed by the plug-in, 2 destroyed by the plug-in.
    std::atomic<std::int32_t> closed_state_{0};
    // closed() notices so far; an attach that sees it change was closed by the plug-in while
    // it opened. Relaxed: a count of its own.
    std::atomic<std::uint32_t> closed_notices_{0};
    std::string editor_failure_;
    // The timers and descriptors the plug-in registers: open from the gui's create on its thread
    // until the session ends (stopped with gui_closing_, closed in clear_editor_state).
    ClapRunLoop run_loop_{call_threw_};

    bool is_instrument_ = false;
    bool clap_note_dialect_ = false;
    std::string name_;
    std::string vendor_;

    // events of the next block; note on and off share one vector
    std::vector<clap_event_note_t> note_events_;
    std::vector<clap_event_midi_t> midi_events_;
    std::vector<clap_event_note_expression_t> expression_events_;
    std::vector<clap_event_param_value_t> param_events_;
    std::atomic<std::int32_t> pending_param_events_{0};
    std::vector<const clap_event_header_t*> event_order_;
    std::vector<const clap_event_header_t*> event_scratch_;

    // Parameter changes from control threads and the audio side, oldest first, that the
    // plug-in has not had yet. All under param_lock_: producers append one, whoever holds the
    // claim moves them out, and a control-side value read looks up the latest for its id.
    // Mutable: that read is a const query.
    mutable SpinLock param_lock_;
    std::array<clap_event_param_value_t, kEventCapacity> param_queue_{};
    std::uint32_t param_queue_size_ = 0;
    ParamClaim param_claim_ = ParamClaim::None;
    // Changes are accepted into the queue from the first activation on.
    std::atomic<bool> queue_open_{false};

    std::unordered_map<std::uint32_t, void*> param_cookies_;
    std::unordered_map<std::uint32_t, ParamRange> param_ranges_;
};

} // namespace sorvel
