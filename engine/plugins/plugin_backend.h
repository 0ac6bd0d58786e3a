#pragma once
// The seam between PluginNode and what actually hosts a plug-in. The node keeps what every
// hosted plug-in shares (identity, bypass and its crossfade, the event queue, the block guard,
// sanitising, sleep and silence tracking, diagnostics, the render gate); a back end does what
// depends on how the plug-in is hosted: in process as VST 3 or CLAP, in a sandboxed worker,
// or not at all (the offline placeholder).
//
// Ownership: the node owns its back end and replaces it only while the node is outside the
// graph or under the engine's graph lock.
#include "engine/common/scheduled_event.h"
#include "engine/plugins/plugin_editor.h"
#include "engine/plugins/plugin_records.h"
#include "engine/timeline/host_transport_snapshot.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sorvel {

enum class PluginBackendKind : std::uint8_t {
    OfflinePlaceholder = 0,
    InProcessVst3 = 1,
    InProcessClap = 2,
    Sandboxed = 3,
};

// The planar buffers of one block as the node hands them to a back end. Views only: the node
// (or the running thread's scratch set) owns the memory.
struct PlanarBlock {
    float* inputs[2] = {nullptr, nullptr};
    float* outputs[2] = {nullptr, nullptr};
    std::int32_t frames = 0;
    float* sidechain[2] = {nullptr, nullptr};
    std::int32_t sidechain_channels = 0; // 0: no sidechain this block
};

// One extra output bus after a block: channel pointers owned by the back end, valid until
// its next block or deactivation.
struct AuxBusView {
    const float* const* channels = nullptr;
    std::int32_t channel_count = 0;
};

// Channel pointers into a back end's extra output buses, rebuilt at each activation and read
// by the block path. Allocates only in add_bus and clear.
class AuxChannelTable {
public:
    // [control] Forgets every bus.
    void clear() noexcept { buses_.clear(); }
    // [control] One more bus over the back end's channel buffers, which must stay in place
    // until the next clear.
    void add_bus(const std::vector<std::vector<float>>& channels) {
        buses_.emplace_back();
        for (const std::vector<float>& channel : channels)
            buses_.back().push_back(channel.data());
    }
    // [any]
    std::int32_t count() const noexcept { return static_cast<std::int32_t>(buses_.size()); }
    // [node] Bus k, or no channels outside the table.
    AuxBusView bus(std::int32_t k) const noexcept {
        if (k < 0 || k >= count())
            return {};
        const std::vector<const float*>& channels = buses_[static_cast<std::size_t>(k)];
        return {channels.data(), static_cast<std::int32_t>(channels.size())};
    }

private:
    std::vector<std::vector<const float*>> buses_;
};

// What a load found out about the plug-in, or why it failed.
struct PluginLoadReport {
    std::string error; // empty on success
    std::string name;
    std::string vendor;
    bool instrument = false;
};

class PluginBackend {
public:
    PluginBackend() = default;
    virtual ~PluginBackend() = default;
    PluginBackend(const PluginBackend&) = delete;
    PluginBackend& operator=(const PluginBackend&) = delete;

    // [any]
    virtual PluginBackendKind kind() const noexcept = 0;
    // [any] True when a live, active plug-in instance stands behind the back end, so the
    // block path may call it.
    virtual bool is_loaded() const noexcept = 0;

    // ---- activation [control, node outside the graph or graph locked] ----
    // False when the plug-in cannot run at this rate and block size.
    virtual bool activate(double sample_rate, std::int32_t max_block) = 0;
    virtual void deactivate() = 0;
    // False when the plug-in refused the switch.
    virtual bool set_offline_render_mode(bool offline) = 0;
    // The latency and tail the plug-in reports, in frames (a negative tail is infinite).
    virtual std::int32_t latency_samples() const = 0;
    virtual std::int64_t tail_samples() const = 0;
    // [control, audio] Asks the plug-in again where latency and tail are not simply read;
    // false when that failed (the values stay).
    virtual bool update_latency_and_tail() { return true; }
    // [any] A link to the plug-in that broke for good (a sandbox whose worker died or hung),
    // and its reason.
    virtual bool link_failed() const noexcept { return false; }
    virtual std::string failure_text() const { return {}; }
    // [any] The plug-in's latency-changed flag: read, or exchanged with false.
    virtual bool latency_change_pending() const noexcept { return false; }
    virtual bool take_latency_changed() noexcept { return false; }
    // [control] Hands the plug-in's own control side the output values its processor
    // reported, and the values queued for it on the processing side, since the last call; it
    // may answer by raising the flags below.
    virtual void pass_output_parameters() {}
    // [any] The plug-in's I/O-changed flag: read, or exchanged with false.
    virtual bool io_change_pending() const noexcept { return false; }
    virtual bool take_io_changed() noexcept { return false; }
    // [any] The plug-in asked to be deactivated and activated again (its latency or ports
    // changed while active).
    virtual bool restart_requested() const noexcept { return false; }
    // [any] The plug-in asked for calls on the main thread; [control] serves them (true when
    // the plug-in was called).
    virtual bool main_thread_requests_pending() const noexcept { return false; }
    virtual bool serve_main_thread_requests() { return false; }
    // [control, the editor's UI thread] Serves the main-thread calls that wait for the editor's
    // thread while it is open (a CLAP on_main_thread); true when the plug-in was called.
    virtual bool serve_editor_thread_requests() { return false; }
    // [control, before a deactivation while a stream runs] Asks the thread that processes the
    // plug-in to stop its processing at its next block; false when nothing is to stop.
    // [any] plugin_processing: the plug-in has not stopped yet.
    virtual bool request_stop_processing() { return false; }
    virtual bool plugin_processing() const noexcept { return false; }
    // [control] Requests aux output buses at the next activation; only a back end that can
    // carry them takes the request.
    virtual void set_multi_out_enabled(bool) noexcept {}
    virtual bool carries_aux_outputs() const noexcept { return false; }
    // [control, node outside the graph or graph locked] The engine's transport, read by the
    // block path; the snapshot outlives the back end.
    virtual void set_transport(const HostTransportSnapshot*) noexcept {}
    // [control] Bus records and a one-line arrangement summary; empty when unknown.
    virtual std::vector<PluginBusInfo> bus_layout() const { return {}; }
    virtual std::string negotiated_arrangement() const { return {}; }
    virtual bool has_aux_input() const noexcept { return false; }

    // ---- parameters and state [control, render gate passed] ----
    // from_render: the call comes from the audio or rendering thread with a sample offset.
    virtual bool set_parameter(std::uint32_t id, double value, bool from_render,
                               std::int32_t offset) = 0;
    virtual double get_parameter(std::uint32_t id) const noexcept = 0;
    virtual std::int32_t parameter_count() const noexcept = 0;
    // [control] Queries and conversions; the defaults answer as a back end without plug-in.
    virtual bool parameter_info(std::int32_t /*index*/, ParameterInfoResult&) { return false; }
    virtual std::string param_display_for_normalized(std::uint32_t, double) { return {}; }
    virtual bool param_normalized_for_display(std::uint32_t, const std::string&, double&) {
        return false;
    }
    virtual double param_normalized_to_plain(std::uint32_t, double) { return 0.0; }
    virtual double param_plain_to_normalized(std::uint32_t, double) { return 0.0; }
    virtual bool supports_note_expression() { return false; }
    // [any] The plug-in's "values changed" and "titles changed" flags, exchanged with false.
    virtual bool take_param_values_changed() noexcept { return false; }
    virtual bool take_param_titles_changed() noexcept { return false; }
    // [control] or [node]: delivers pending parameter changes to the plug-in. May let through
    // what plug-in code throws.
    virtual bool flush_parameters() = 0;
    virtual bool params_flush_pending() const noexcept { return false; }
    // The plug-in's saved state into out; false, with out empty, when it could not be had: the
    // plug-in refused to save it, or a sandboxed state could not cross (failure_text says why).
    // An empty state the plug-in gave is true.
    virtual bool component_state(std::vector<std::uint8_t>& out) const = 0;
    virtual bool controller_state(std::vector<std::uint8_t>& out) const = 0;
    virtual bool set_component_state(const std::vector<std::uint8_t>& bytes) = 0;
    virtual bool set_controller_state(const std::vector<std::uint8_t>& bytes) = 0;
    // Runs blocks of silence through the plug-in to settle it.
    virtual void prime(int blocks) = 0;

    // ---- the block [node] ----
    // One queued event for the coming block; the offset is already inside the block.
    virtual void send_event(const ScheduledEvent&, std::int32_t /*offset*/) noexcept {}
    // Runs the plug-in over the planar block; false when the plug-in failed (the node then
    // keeps the dry block). Allocates nothing and takes no lock of its own beyond those the
    // back end documents; it is not noexcept because plug-in code may throw through it, and
    // the node contains what comes out.
    virtual bool process(const PlanarBlock& block) = 0;
    // [node] True once after the plug-in's process (or a flush's process call) threw and the
    // back end caught it at its instance (the call then returned false); the node auto-bypasses
    // as if the exception had reached it.
    virtual bool take_process_exception() noexcept { return false; }
    // [control] True once after another call into the plug-in threw and was caught at the
    // instance (that call counted as failed); the node's diagnostics report it.
    virtual bool take_call_exception() noexcept { return false; }
    // Extra output buses of the active configuration, and bus k after a block.
    virtual std::int32_t aux_bus_count() const noexcept { return 0; }
    virtual AuxBusView aux_bus(std::int32_t) const noexcept { return {}; }
    // True when the plug-in declares that silent input gives silent output.
    virtual bool declares_silence() const noexcept = 0;

    // ---- the editor [control, UI thread] ----
    // The plug-in's editor; null when the back end has none (sandboxed, placeholder).
    virtual PluginEditor* editor() noexcept { return nullptr; }
};

} // namespace sorvel
