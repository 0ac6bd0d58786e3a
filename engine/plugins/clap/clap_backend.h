#pragma once
// The in-process CLAP back end of a plug-in node: one ClapPluginInstance driven through the
// node's back-end seam.
//
// Threads: as PluginBackend. Ownership: the back end owns the instance; destroying it
// destroys the plug-in (the module stays loaded for the life of the process).
#include "engine/plugins/clap/clap_instance.h"
#include "engine/plugins/plugin_backend.h"

#include <memory>
#include <string>
#include <vector>

namespace sorvel {

// The CLAP gui behind the node's editor seam; the instance does the window work.
class ClapEditor final : public PluginEditor {
public:
    explicit ClapEditor(ClapPluginInstance& instance) noexcept : instance_(instance) {}

    bool has_editor() override { return instance_.has_gui(); }
    bool create() override { return instance_.create_editor(); }
    void prepare_scale(double scale) override { instance_.set_content_scale(scale); }
    bool attach(NativeWindow parent) override { return instance_.attach_editor(parent); }
    void close() override { instance_.close_editor(); }
    void acknowledge_closed() override { instance_.acknowledge_editor_closed(); }
    bool can_resize() override { return instance_.editor_can_resize(); }
    EditorSize size() override;
    EditorSize resize(int width, int height) override;
    bool set_content_scale(double scale) override { return instance_.set_content_scale(scale); }
    bool set_visible(bool visible) override { return instance_.set_editor_visible(visible); }
    // Runs the plug-in's due timers and ready descriptors (its timer and posix-fd extensions).
    void idle() override { instance_.run_editor_loop(); }
    ThreadToken ui_thread() const noexcept override { return instance_.editor_thread(); }
    std::string failure() const override { return instance_.editor_failure(); }
    void set_resize_callback(EditorResizeCallback callback) override;
    void set_visibility_callback(EditorVisibilityCallback callback) override {
        instance_.set_visibility_callback(std::move(callback));
    }
    void set_closed_callback(EditorClosedCallback callback) override {
        instance_.set_closed_callback(std::move(callback));
    }

private:
    ClapPluginInstance& instance_;
};

class ClapBackend final : public PluginBackend {
public:
    // [control] Loads the module and creates the plug-in with that id. Null with report.error
    // "Failed to load CLAP plugin" when the instance cannot be made (it prints its own line).
    static std::unique_ptr<ClapBackend> load(const std::string& path, const std::string& uid,
                                             PluginLoadReport& report);
    ~ClapBackend() override;

    PluginBackendKind kind() const noexcept override { return PluginBackendKind::InProcessClap; }
    bool is_loaded() const noexcept override { return instance_->active(); }

    // An active plug-in is deactivated first, so a new rate or block size takes effect.
    bool activate(double sample_rate, std::int32_t max_block) override;
    void deactivate() override;
    bool set_offline_render_mode(bool offline) override;
    std::int32_t latency_samples() const override { return instance_->latency_samples(); }
    std::int64_t tail_samples() const override { return instance_->tail_samples(); }
    bool latency_change_pending() const noexcept override {
        return instance_->latency_change_pending();
    }
    bool take_latency_changed() noexcept override { return instance_->take_latency_changed(); }
    // The audio-ports rescan: the engine's I/O poll reactivates, which reads the ports again.
    bool io_change_pending() const noexcept override { return instance_->ports_changed(); }
    bool take_io_changed() noexcept override { return instance_->ports_changed(); }
    bool restart_requested() const noexcept override { return instance_->restart_requested(); }
    bool main_thread_requests_pending() const noexcept override {
        return instance_->callback_requested() || instance_->flush_requested();
    }
    bool serve_main_thread_requests() override { return instance_->serve_main_thread_requests(); }
    bool serve_editor_thread_requests() override { return instance_->serve_main_thread_callback(); }
    bool request_stop_processing() override;
    bool plugin_processing() const noexcept override { return instance_->processing(); }
    bool take_param_values_changed() noexcept override {
        return instance_->take_param_values_changed();
    }
    bool take_param_titles_changed() noexcept override {
        return instance_->take_param_titles_changed();
    }
    void set_multi_out_enabled(bool on) noexcept override { instance_->set_multi_out_enabled(on); }
    bool carries_aux_outputs() const noexcept override { return true; }
    void set_transport(const HostTransportSnapshot* snapshot) noexcept override {
        instance_->set_transport(snapshot);
    }
    std::vector<PluginBusInfo> bus_layout() const override { return instance_->bus_layout(); }
    std::string negotiated_arrangement() const override { return instance_->port_summary(); }
    bool has_aux_input() const noexcept override { return instance_->sidechain_port() >= 0; }

    bool set_parameter(std::uint32_t id, double value, bool from_render,
                       std::int32_t offset) override {
        return instance_->set_parameter(id, value, from_render, offset);
    }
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
    // Through the plug-in's range table; 0 for an id the plug-in does not list.
    double param_normalized_to_plain(std::uint32_t id, double normalized) override;
    double param_plain_to_normalized(std::uint32_t id, double plain) override;
    bool supports_note_expression() override { return instance_->clap_note_dialect(); }
    bool flush_parameters() override { return instance_->flush_parameters(); }
    bool params_flush_pending() const noexcept override {
        return instance_->pending_param_events() != 0;
    }
    bool component_state(std::vector<std::uint8_t>& out) const override {
        return instance_->save_state(out);
    }
    // CLAP keeps one state: there is no controller state to read or restore.
    bool controller_state(std::vector<std::uint8_t>& out) const override {
        out.clear();
        return true;
    }
    bool set_component_state(const std::vector<std::uint8_t>& bytes) override {
        return instance_->load_state(bytes);
    }
    bool set_controller_state(const std::vector<std::uint8_t>&) override { return false; }
    void prime(int) override {}

    void send_event(const ScheduledEvent& event, std::int32_t offset) noexcept override;
    bool process(const PlanarBlock& block) override;
    bool take_process_exception() noexcept override { return instance_->take_process_exception(); }
    bool take_call_exception() noexcept override { return instance_->take_call_exception(); }
    std::int32_t aux_bus_count() const noexcept override { return aux_channels_.count(); }
    AuxBusView aux_bus(std::int32_t k) const noexcept override { return aux_channels_.bus(k); }
    bool declares_silence() const noexcept override;
    PluginEditor* editor() noexcept override { return editor_.get(); }

    // [control] The instance, for the editor host and tests.
    ClapPluginInstance& instance() noexcept { return *instance_; }

private:
    ClapBackend() = default;

    std::unique_ptr<ClapPluginInstance> instance_;
    std::unique_ptr<ClapEditor> editor_;
    // Channel pointers into the instance's aux output buffers, rebuilt at activation.
    AuxChannelTable aux_channels_;
};

} // namespace sorvel
