#pragma once
// The in-process VST 3 back end of a plug-in node: the loaded module and one instance of a
// class of it, driven through the node's back-end seam.
//
// Threads: as PluginBackend. Ownership: the back end owns the instance and the module
// handle; destruction releases the instance first, then the factory reference (the module
// itself stays mapped for the life of the process).
#include "engine/plugins/plugin_backend.h"
#include "engine/plugins/vst3/vst3_editor.h"
#include "engine/plugins/vst3/vst3_instance.h"
#include "engine/plugins/vst3/vst3_module.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {

// [any] The 16-byte class id written as 32 hexadecimal digits (either case, high digit
// first); fewer than 32 characters give 16 zero bytes, a character that is not a hex digit
// counts as 0 and characters after the 32nd are ignored.
vst3::Uid parse_vst3_uid(const std::string& text);

class Vst3Backend final : public PluginBackend {
public:
    // [control] Resolves the bundle, loads its module, creates and initialises the class
    // named by uid and its edit controller (whose failure is only a warning). Null with
    // report.error set when a fatal step fails; the standard-error lines of each failure
    // are written here.
    static std::unique_ptr<Vst3Backend> load(const std::string& path, const std::string& uid,
                                             PluginLoadReport& report);
    ~Vst3Backend() override;

    PluginBackendKind kind() const noexcept override { return PluginBackendKind::InProcessVst3; }
    bool is_loaded() const noexcept override;

    bool activate(double sample_rate, std::int32_t max_block) override;
    void deactivate() override;
    bool set_offline_render_mode(bool offline) override;
    std::int32_t latency_samples() const override;
    std::int64_t tail_samples() const override;
    bool latency_change_pending() const noexcept override;
    bool take_latency_changed() noexcept override;
    void pass_output_parameters() override { instance_->apply_controller_values(); }
    bool io_change_pending() const noexcept override;
    bool take_io_changed() noexcept override;
    void set_multi_out_enabled(bool on) noexcept override { instance_->multi_out_enabled = on; }
    bool carries_aux_outputs() const noexcept override { return true; }
    void set_transport(const HostTransportSnapshot* snapshot) noexcept override {
        instance_->transport = snapshot;
    }
    std::vector<PluginBusInfo> bus_layout() const override { return instance_->list_buses(); }
    std::string negotiated_arrangement() const override { return instance_->arrangement_summary; }
    bool has_aux_input() const noexcept override { return instance_->sidechain_bus >= 0; }

    bool set_parameter(std::uint32_t id, double value, bool from_render,
                       std::int32_t offset) override;
    double get_parameter(std::uint32_t id) const noexcept override;
    std::int32_t parameter_count() const noexcept override;
    bool parameter_info(std::int32_t index, ParameterInfoResult& info) override {
        return instance_->get_parameter_info(index, info);
    }
    std::string param_display_for_normalized(std::uint32_t id, double value) override {
        return instance_->param_display_for_normalized(id, value);
    }
    bool param_normalized_for_display(std::uint32_t id, const std::string& text,
                                      double& value) override {
        return instance_->param_normalized_for_display(id, text, value);
    }
    double param_normalized_to_plain(std::uint32_t id, double normalized) override;
    double param_plain_to_normalized(std::uint32_t id, double plain) override;
    bool supports_note_expression() override { return instance_->supports_note_expression(); }
    bool take_param_values_changed() noexcept override {
        return instance_->param_values_changed.exchange(false, std::memory_order_relaxed);
    }
    bool take_param_titles_changed() noexcept override {
        return instance_->param_titles_changed.exchange(false, std::memory_order_relaxed);
    }
    bool flush_parameters() override { return instance_->flush_parameters(); }
    bool params_flush_pending() const noexcept override { return instance_->has_pending_edits(); }
    bool component_state(std::vector<std::uint8_t>& out) const override {
        return instance_->get_component_state(out);
    }
    bool controller_state(std::vector<std::uint8_t>& out) const override {
        return instance_->get_controller_state(out);
    }
    bool set_component_state(const std::vector<std::uint8_t>& bytes) override {
        return instance_->set_component_state(bytes);
    }
    bool set_controller_state(const std::vector<std::uint8_t>& bytes) override {
        return instance_->set_controller_state(bytes);
    }
    void prime(int blocks) override;

    void send_event(const ScheduledEvent& event, std::int32_t offset) noexcept override;
    bool process(const PlanarBlock& block) override;
    std::int32_t aux_bus_count() const noexcept override { return aux_channels_.count(); }
    AuxBusView aux_bus(std::int32_t k) const noexcept override { return aux_channels_.bus(k); }
    bool declares_silence() const noexcept override {
        return instance_->output_silent.load(std::memory_order_relaxed);
    }
    bool take_process_exception() noexcept override {
        return instance_->process_threw.exchange(false, std::memory_order_relaxed);
    }

    PluginEditor* editor() noexcept override { return editor_.get(); }

    // [control] The instance, for tests.
    VST3PluginInstance& instance() noexcept { return *instance_; }

private:
    Vst3Backend() = default;

    VST3Module module_;
    std::unique_ptr<VST3PluginInstance> instance_;
    std::unique_ptr<Vst3Editor> editor_; // goes before the instance whose view it holds
    // Channel pointers into the instance's extra output buses, rebuilt at activation.
    AuxChannelTable aux_channels_;
};

} // namespace sorvel
