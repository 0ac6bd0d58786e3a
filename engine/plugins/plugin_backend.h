#pragma once
// The seam between PluginNode and what actually hosts a plug-in. The node keeps what every
// hosted plug-in shares (identity, bypass and its crossfade, the event queue, sleep and
// silence tracking, diagnostics, the render gate); a back end does what depends on how the
// plug-in is hosted: in process as VST 3 or CLAP, in a sandboxed worker, or not at all (the
// offline placeholder, the only back end in this build).
//
// Ownership: the node owns its back end and replaces it only while the node is outside the
// graph or under the engine's graph lock.
#include "engine/graph/audio_block.h"

#include <cstdint>
#include <vector>

namespace sorvel {

enum class PluginBackendKind : std::uint8_t {
    OfflinePlaceholder = 0,
    InProcessVst3 = 1,
    InProcessClap = 2,
    Sandboxed = 3,
};

class PluginBackend {
public:
    PluginBackend() = default;
    virtual ~PluginBackend() = default;
    PluginBackend(const PluginBackend&) = delete;
    PluginBackend& operator=(const PluginBackend&) = delete;

    // [any]
    virtual PluginBackendKind kind() const noexcept = 0;
    // [any] True when a live plug-in instance stands behind the back end.
    virtual bool is_loaded() const noexcept = 0;

    // ---- activation [control, node outside the graph or graph locked] ----
    // False when the plug-in cannot run at this rate and block size.
    virtual bool activate(double sample_rate, std::int32_t max_block) = 0;
    virtual void deactivate() = 0;
    // False when the plug-in refused the switch.
    virtual bool set_offline_render_mode(bool offline) = 0;
    // The latency and tail the plug-in reports, in frames.
    virtual std::int32_t latency_samples() const = 0;
    virtual std::int64_t tail_samples() const = 0;

    // ---- parameters and state [control, render gate passed] ----
    virtual bool set_parameter(std::uint32_t id, double value, std::int32_t offset) = 0;
    virtual double get_parameter(std::uint32_t id) const noexcept = 0;
    virtual std::int32_t parameter_count() const noexcept = 0;
    virtual bool flush_parameters() = 0;
    virtual std::vector<std::uint8_t> component_state() const = 0;
    virtual std::vector<std::uint8_t> controller_state() const = 0;
    virtual bool set_component_state(const std::vector<std::uint8_t>& bytes) = 0;
    virtual bool set_controller_state(const std::vector<std::uint8_t>& bytes) = 0;
    // Runs blocks of silence through the plug-in to settle it.
    virtual void prime(int blocks) = 0;

    // ---- the block [node] ----
    // Processes the block in place; false leaves it as it came (pass-through). Must not
    // allocate, lock or throw.
    virtual bool process(AudioBlock& block, std::uint64_t frames) noexcept = 0;
    // True when the plug-in declares that silent input gives silent output.
    virtual bool declares_silence() const noexcept = 0;
};

} // namespace sorvel
