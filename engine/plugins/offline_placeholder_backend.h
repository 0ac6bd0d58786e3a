#pragma once
// The back end of a plug-in that could not be loaded: it keeps the place of the plug-in in
// the graph and passes audio through. While its node stands for a sandboxed plug-in it also
// keeps the last state handed to it, so that a saved project round-trips while the plug-in is
// missing.
#include "engine/plugins/plugin_backend.h"

#include <atomic>

namespace sorvel {

class OfflinePlaceholderBackend final : public PluginBackend {
public:
    // [control] A fresh placeholder; sandboxed is the node's flag, which outlives it.
    explicit OfflinePlaceholderBackend(const std::atomic<bool>& sandboxed) noexcept
        : sandboxed_(sandboxed) {}
    // [control] A placeholder that takes over the saved state of the one it replaces.
    OfflinePlaceholderBackend(const std::atomic<bool>& sandboxed,
                              OfflinePlaceholderBackend&& previous) noexcept;

    PluginBackendKind kind() const noexcept override {
        return PluginBackendKind::OfflinePlaceholder;
    }
    bool is_loaded() const noexcept override { return false; }

    bool activate(double, std::int32_t) override { return true; }
    void deactivate() override {}
    bool set_offline_render_mode(bool) override { return true; }
    std::int32_t latency_samples() const override { return 0; }
    std::int64_t tail_samples() const override { return 0; }

    bool set_parameter(std::uint32_t, double, bool, std::int32_t) override { return false; }
    double get_parameter(std::uint32_t) const noexcept override { return 0.0; }
    std::int32_t parameter_count() const noexcept override { return 0; }
    bool flush_parameters() override { return true; }
    bool component_state(std::vector<std::uint8_t>& out) const override {
        out = component_state_;
        return true;
    }
    bool controller_state(std::vector<std::uint8_t>& out) const override {
        out = controller_state_;
        return true;
    }
    // Kept only while the node stands for a sandboxed plug-in; false otherwise.
    bool set_component_state(const std::vector<std::uint8_t>& bytes) override;
    bool set_controller_state(const std::vector<std::uint8_t>& bytes) override;
    void prime(int) override {}

    bool process(const PlanarBlock&) override { return false; }
    bool declares_silence() const noexcept override { return false; }

private:
    const std::atomic<bool>& sandboxed_; // relaxed reads: the node's control-side flag
    std::vector<std::uint8_t> component_state_, controller_state_;
};

} // namespace sorvel
