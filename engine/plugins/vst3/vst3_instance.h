#pragma once
// One plug-in class of a loaded VST 3 module, hosted in process: its component, audio
// processor and edit controller, the host objects it talks back to, the ring of parameter
// edits, the MIDI-mapping table and the process record of the block.
//
// Threads. The set-up operations (create_component to activate, deactivate, set_process_mode,
// prime, destruction) run on a control thread while the owner keeps every processing thread
// away from the instance. The block operations (process, the send_ family, set_parameter with
// an offset, drain_parameter_edits, update_process_context) run on the one thread that
// processes the block. push_parameter_edit may be called from any thread. The edit
// controller is called only from control threads: a parameter change made on the processing
// thread reaches it through apply_controller_values.
//
// Failure: nothing here throws or prints on the block path; set-up steps report false and
// leave what they did in place. What plug-in code throws stops at this boundary (guarded):
// the call reports failure as the plug-in's own error result would, and the exception counts
// in plugin_exceptions; the instance stays usable. Ownership: the instance holds one reference to
// each plug-in object it obtained and releases them when destroyed; the module stays loaded.
#include "engine/platform/pi_mutex.h"
#include "engine/plugins/abi/vst3_editing.h"
#include "engine/plugins/plugin_call.h"
#include "engine/plugins/plugin_records.h"
#include "engine/plugins/vst3/host_objects.h"
#include "engine/timeline/host_transport_snapshot.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {

class VST3PluginInstance {
public:
    using BasicHostContext = vst3_host::BasicHostContext;
    using BasicComponentHandler = vst3_host::BasicComponentHandler;
    using SimpleEventList = vst3_host::SimpleEventList;
    using SimpleParamValueQueue = vst3_host::SimpleParamValueQueue;
    using SimpleParameterChanges = vst3_host::SimpleParameterChanges;

    static constexpr std::size_t kEditRingSize = 1024;
    static constexpr std::int32_t kEventCapacity = 512;
    static constexpr std::int32_t kExtraParameterQueues = 64;
    static constexpr std::int32_t kMidiChannels = 16;
    static constexpr std::int32_t kMidiControllers = 130; // 128 CCs, pressure, pitch bend
    static constexpr std::uint8_t kNotAsked = 0xFF;

    struct ParamEdit {
        vst3::ParamID id = 0;
        double value = 0.0;
        std::uint32_t state_epoch = 0; // the state_epoch when it was queued
    };

    // [control] Nothing created yet; the component handler is wired to this instance.
    VST3PluginInstance();
    // [control, no block running] Stops processing, disconnects the connection points from
    // each other, terminates and releases controller and component.
    ~VST3PluginInstance();
    VST3PluginInstance(const VST3PluginInstance&) = delete;
    VST3PluginInstance& operator=(const VST3PluginInstance&) = delete;

    // ---- set-up, buses and activation [control, no block running] ----
    bool create_component(vst3::IPluginFactory* factory, const vst3::TUID class_id);
    bool initialize_component();
    // factory may be null when the component is its own controller.
    bool initialize_controller(vst3::IPluginFactory* factory);
    bool setup_processing(double rate, std::int32_t maximum_block, std::int32_t mode);
    // Sizes every buffer the block path uses; the caller deactivates first.
    bool activate();
    void deactivate();
    // 0 realtime or 2 offline; prefetch is refused.
    bool set_process_mode(std::int32_t mode);

    // ---- queries [control, processing may go on] ----
    std::vector<PluginBusInfo> list_buses() const;
    // One reference for the caller (the editor host), or null.
    vst3::IPlugView* create_view();
    bool has_editor();
    // [any] Process-wide, created on first use, never freed.
    static BasicHostContext& shared_host_context();
    // [any] UTF-16 units below 128 as bytes, every other unit as "?", up to 128 units.
    static std::string string128_to_ascii(const vst3::String128 text);

    // ---- the block [node] ----
    // Runs one block. inputs/outputs are two channel pointers each (inputs may be null when
    // the plug-in has no input); sidechain may be null. False when not active, when frames is
    // negative or above the prepared maximum (nothing is called) or when the plug-in failed;
    // a plug-in that threw also raises process_threw. A component without an audio output
    // bus leaves the audio as it came: outputs get a copy of inputs, and the stereo output
    // bus the plug-in is handed is scratch of the instance's own.
    bool process(float* const* inputs, float* const* outputs, std::int32_t frames,
                 float* const* sidechain, std::int32_t sidechain_channels);
    // Events of the next block; offsets strictly increase in queueing order (an offset not
    // above the previous one becomes previous + 1). The result is the event list's.
    vst3::tresult send_note_on(std::uint16_t channel, std::uint16_t pitch, float velocity,
                               std::int32_t offset, std::int32_t note_id) noexcept;
    vst3::tresult send_note_off(std::uint16_t channel, std::uint16_t pitch, float velocity,
                                std::int32_t offset, std::int32_t note_id) noexcept;
    void send_control_change(std::int16_t channel, std::uint8_t controller, std::uint8_t value,
                             std::int32_t offset) noexcept;
    void send_channel_pressure(std::int16_t channel, std::uint8_t pressure,
                               std::int32_t offset) noexcept;
    void send_pitch_bend(std::int16_t channel, std::uint8_t lsb, std::uint8_t msb,
                         std::int32_t offset) noexcept;
    vst3::tresult send_poly_pressure(std::int16_t channel, std::uint16_t pitch,
                                     std::uint8_t pressure, std::int32_t offset) noexcept;
    vst3::tresult send_note_expression(std::int32_t note_id, std::uint32_t type_id, double value,
                                       std::int32_t offset) noexcept;
    // [node] Moves the pending edits into the block's parameter changes at offset 0, ahead of
    // the points already queued for the same parameter; true when there were any. The edits
    // and points queued before a component state was restored never reach the plug-in (those
    // a 0-frame flush kept included): the state supersedes them; those queued after it do.
    bool drain_parameter_edits() noexcept;
    // [node] Fills and returns the process context of the block.
    vst3::ProcessContext& update_process_context() noexcept;

    // ---- parameters ----
    // [any] Queues an edit for the next block; false when 1023 edits wait. Takes edit_mutex.
    bool push_parameter_edit(vst3::ParamID id, double value) noexcept;
    // [any] True while pushed edits wait for a drain.
    bool has_pending_edits() const noexcept;
    // [node] or [control, no block running]: delivers the pending parameter changes with a
    // process call of 0 frames; true without a call when there is nothing new to deliver. A
    // plug-in may skip the parameter queues of a 0-frame call, so the points delivered stay
    // queued for the next real block too (ahead of that block's own points). A plug-in that
    // threw raises process_threw.
    bool flush_parameters();
    // Without an offset [control]: sets the controller's value and queues an edit. With an
    // offset [node, render]: queues a point at max(offset, 0) in the block being dispatched
    // and leaves the controller's value to apply_controller_values. Either way the value is
    // what get_parameter reads until a block has played it (see current_value).
    bool set_parameter(vst3::ParamID id, double value, bool has_offset, std::int32_t offset);
    // [any] Whether the controller declared the id when its list was last read (when the
    // controller was initialised and at every activation); true while no list was read (no
    // controller). Real-time safe.
    bool declares_parameter(vst3::ParamID id) const noexcept;
    // [control] Hands the controller the latest value of every parameter changed on the
    // processing thread since the last call.
    void apply_controller_values();
    // [control] The value the plug-in plays from its next block: the latest value set_parameter
    // queued that no processed block has carried yet, else the controller's normalized value
    // (after apply_controller_values); 0 without a controller.
    double get_parameter(vst3::ParamID id);
    // [control]
    bool get_parameter_info(std::int32_t index, ParameterInfoResult& result);
    std::string param_display_for_normalized(vst3::ParamID id, double value);
    bool param_normalized_for_display(vst3::ParamID id, const std::string& text, double& value);
    std::uint32_t latency_samples() const;
    // -1 for an infinite tail.
    std::int64_t tail_samples() const;
    bool supports_note_expression();

    // ---- state [control] ----
    // The state the component (controller) writes into out. An object that is missing or
    // answers kNotImplemented keeps no state of its own (the SDK's default, and the common
    // frameworks' controllers): true with out empty. False, with out empty, when it refused:
    // any other answer than kResultOk (a state it wrote part of before refusing included).
    // The controller's state holds every value handed to it so far (apply_controller_values
    // runs first), so a value set before any block is in it.
    bool get_component_state(std::vector<std::uint8_t>& out) const;
    bool get_controller_state(std::vector<std::uint8_t>& out);
    // A state the component took supersedes the parameter changes queued before it: they
    // never reach the plug-in, nor its controller after the state (see
    // drain_parameter_edits). The changes queued after it returns are played and read.
    bool set_component_state(const std::vector<std::uint8_t>& bytes);
    bool set_controller_state(const std::vector<std::uint8_t>& bytes);
    // [control, no block running] Runs max(blocks, 1) silent blocks, handing the plug-in's
    // output parameter changes to the controller, then its component state. Allocates.
    void prime(std::int32_t blocks);

    // [any] Runs body, which calls into plug-in code, marked as a plug-in call (plugin_call.h).
    // What the plug-in throws stops here: the call answers `failed` and the exception counts in
    // plugin_exceptions. Allocates nothing itself, so the block path may use it.
    template <class Result, class Body>
    Result guarded(Result failed, Body&& body) const noexcept {
        const PluginCallMark mark;
        try {
            return body();
        } catch (...) {
            note_plugin_exception();
            return failed;
        }
    }
    template <class Body>
    void guarded(Body&& body) const noexcept {
        const PluginCallMark mark;
        try {
            body();
        } catch (...) {
            note_plugin_exception();
        }
    }

    // ---- data ----
    // Written by the set-up operations only, unless a comment says otherwise; the owner reads
    // the restart flags (consuming them with exchange), active, output_silent,
    // sidechain_bus, extra_outputs and arrangement_summary, and writes transport and
    // multi_out_enabled.
    vst3::IComponent* component = nullptr;
    vst3::IAudioProcessor* processor = nullptr;
    vst3::IEditController* controller = nullptr;
    bool controller_is_component = false;
    std::uint8_t editor_available = kNotAsked;
    std::uint8_t note_expression_supported = kNotAsked;
    BasicComponentHandler component_handler;

    std::array<ParamEdit, kEditRingSize> edit_ring{};
    // Both wrapped to the ring size. edit_read is stored by the consumer alone, edit_write by
    // producers under edit_mutex alone (see push_parameter_edit and drain_parameter_edits).
    std::atomic<std::uint64_t> edit_read{0};
    std::atomic<std::uint64_t> edit_write{0};
    PriorityInheritanceMutex edit_mutex;
    // Counts the component states restored; stored under edit_mutex (release), so an edit
    // carries the count of the states before it. drain_parameter_edits loads it with acquire
    // after its acquire load of edit_write: every edit it sees queued after a restore then
    // carries the count it loads, and an edit carrying another count was queued before. The
    // block's points carry no count: the processing side catches up with the count (dropping
    // every point it holds) before it queues a point or drains, so the points it holds were
    // all queued at seen_state_epoch.
    std::atomic<std::uint32_t> state_epoch{0};
    // [node] The state_epoch the processing side last acted on.
    std::uint32_t seen_state_epoch = 0;

    // Raised by the component handler on any plug-in thread.
    std::atomic<bool> latency_changed{false};
    std::atomic<bool> io_changed{false};
    std::atomic<bool> param_values_changed{false};
    std::atomic<bool> param_titles_changed{false};

    std::atomic<bool> active{false};
    std::atomic<bool> output_silent{false}; // written by the processing thread
    // Written by the thread that ran process or flush_parameters when the plug-in threw
    // there; the owner exchanges it with false. Relaxed: a flag, nothing is published
    // through it.
    std::atomic<bool> process_threw{false};
    // Exceptions the plug-in threw out of any call, on any thread. Relaxed: a count.
    mutable std::atomic<std::uint32_t> plugin_exceptions{0};
    bool has_main_input = false;
    bool has_main_output = false;
    bool has_event_input = false;
    double sample_rate = 44100.0;
    std::int32_t max_block = 256;
    std::int32_t process_mode = vst3::kRealtime;

    vst3::AudioBusBuffers default_input_bus{};
    vst3::AudioBusBuffers default_output_bus{};
    vst3::ProcessData process_data{};
    std::vector<std::int32_t> input_channel_counts;
    std::int32_t sidechain_bus = -1;
    std::vector<vst3::AudioBusBuffers> input_bus_buffers;
    std::vector<std::vector<float*>> input_channel_ptrs;
    std::vector<float> input_silence;
    std::vector<std::int32_t> output_channel_counts;
    bool needs_bus_adaptation = false;
    std::vector<vst3::AudioBusBuffers> output_bus_buffers;
    std::vector<std::vector<float*>> output_channel_ptrs;
    std::vector<float> output_discard;
    std::string arrangement_summary;
    std::vector<float> mono_input;
    std::vector<float> mono_output;
    bool multi_out_enabled = false;
    std::vector<std::vector<std::vector<float>>> extra_outputs;
    const HostTransportSnapshot* transport = nullptr;
    vst3::ProcessContext process_context{};
    SimpleEventList input_events;
    SimpleParameterChanges input_changes;
    std::vector<std::int32_t> midi_map;
    std::int32_t last_event_offset = -1;
    SimpleParameterChanges output_changes;
    bool priming = false;
    // [node] True while every point in input_changes has been delivered by a flush already.
    bool changes_delivered = false;

private:
    // The connection points joined in initialize_controller, kept so that destruction can
    // disconnect them before either side is terminated.
    vst3::IConnectionPoint* component_connection_ = nullptr;
    vst3::IConnectionPoint* controller_connection_ = nullptr;

    // The controller's view of values changed on the processing thread: one slot per
    // parameter the controller declared at activation, ids sorted. The processing thread
    // stores the value (relaxed) and then raises dirty with release; apply_controller_values
    // exchanges dirty with acquire, which pairs with that store, before it reads the value.
    // A value stored meanwhile raises dirty again and is applied by the next call.
    //
    // queued/waiting hold the latest value set_parameter queued for the plug-in until a
    // processed block carried it: a controller may ignore setParamNormalized until its
    // processor has played the value (a component that is its own controller and reads values
    // only from its blocks, as DPF's does), and the value still waits in the queue then. The
    // producer stores queued (relaxed) and then raises waiting with release; current_value
    // loads waiting with acquire, which pairs with that store, before it reads queued. The
    // processing thread lowers waiting (relaxed: it publishes nothing) after a block that
    // carried a change of the parameter. A value queued while such a block runs may lose its
    // mark early; with a stream running the next block plays it within a period.
    struct ControllerSlot {
        std::atomic<double> value{0.0};
        std::atomic<bool> dirty{false};
        std::atomic<double> queued{0.0};
        std::atomic<bool> waiting{false};
    };
    std::vector<vst3::ParamID> controller_ids_;
    std::unique_ptr<ControllerSlot[]> controller_slots_;

    // The caller's channel pointers, copied so the plug-in never writes the caller's arrays.
    std::array<float*, 2> default_input_ptrs_{};
    std::array<float*, 2> default_output_ptrs_{};

    void note_plugin_exception() const noexcept {
        plugin_exceptions.fetch_add(1, std::memory_order_relaxed);
    }
    // [node] Runs the processor over process_data; false when it failed or threw.
    bool call_process() noexcept;
    // [node] Hands the controller, through its slots, the last value of every output
    // parameter the processor changed in the block.
    void note_output_changes() noexcept;
    // Offers the arrangement of every bus, adapts to what the processor answers and sizes
    // the adaptation from it.
    void negotiate_buses();
    void build_midi_map();
    // Keeps the queued values still waiting for a block in the new slots.
    void build_controller_slots();
    // [node] The slot of id, or null.
    ControllerSlot* controller_slot(vst3::ParamID id) const noexcept;
    void note_controller_value(vst3::ParamID id, double value) noexcept;
    // [any] Marks value as queued for the next block (see ControllerSlot).
    void note_queued_value(vst3::ParamID id, double value) noexcept;
    // [node] Lowers the mark of every parameter the block just processed carried.
    void note_queued_values_played() noexcept;
    // [control] get_parameter without its guard and checks.
    double current_value(vst3::ParamID id);
    // [control] After the component took a state, before the controller hears it: the changes
    // queued so far are dropped by the processing side, the values noted for the controller
    // since the last hand-over are forgotten, and get_parameter reads the controller again.
    void supersede_queued_changes() noexcept;
    // [node] Drops every point of input_changes when a state was restored since the last
    // call; the state_epoch it loaded.
    std::uint32_t catch_up_state_epoch() noexcept;
    // Applies the offset rule: the offset used, stored as the last one.
    std::int32_t next_event_offset(std::int32_t offset) noexcept;
    // The parameter mapped to a channel's controller, or -1.
    std::int32_t mapped_parameter(std::int16_t channel, std::int32_t controller) const noexcept;
    // A controller-style event: a point for the mapped parameter, else a legacy MIDI CC event.
    void send_controller(std::int16_t channel, std::int32_t controller_number, double normalized,
                         std::uint8_t value, std::uint8_t value2, std::int32_t offset) noexcept;
    vst3::tresult add_legacy_cc(std::int16_t channel, std::uint8_t control, std::uint8_t value,
                                std::uint8_t value2, std::int32_t offset) noexcept;
    // Queues a point in offset order; false when no queue is free.
    bool add_parameter_point(SimpleParameterChanges& changes, vst3::ParamID id, double value,
                             std::int32_t offset) noexcept;
    void adapt_input_buses(float* const* inputs, std::int32_t frames, float* const* sidechain,
                           std::int32_t sidechain_channels) noexcept;
    // True in the mono-output case.
    bool adapt_output_buses(float* const* outputs, std::int32_t frames) noexcept;
    void print_bus_debug(vst3::tresult first_result, bool adapted) const;
};

} // namespace sorvel
