#include "engine/plugins/plugin_node.h"

#include "engine/platform/thread.h"
#include "engine/plugins/clap/clap_backend.h"
#include "engine/plugins/offline_placeholder_backend.h"
#include "engine/plugins/vst3/vst3_backend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace sorvel {

namespace {

bool ends_with_clap(const std::string& path) {
    return path.size() >= 5 && path.compare(path.size() - 5, 5, ".clap") == 0;
}

} // namespace

PluginNode::PluginNode() {
    num_inputs = 2;
    num_outputs = 2;
    if (std::getenv("SORVEL_DEBUG_PLUGIN_RT") != nullptr) {
        rt_trace_.assign(kRtTraceEntries, RtTraceEntry{});
        rt_trace_enabled_ = true;
    }
}

PluginNode::~PluginNode() = default;

// ---- loading ----

bool PluginNode::load_plugin(const std::string& path, const std::string& uid) {
    SORVEL_ASSERT_NOT_REALTIME();
    module_path_ = path;
    uid_string_ = uid;
    bool ok;
    if (ends_with_clap(path)) {
        format_ = PluginFormat::CLAP;
        backend_.reset();
        PluginLoadReport report;
        std::unique_ptr<ClapBackend> clap = ClapBackend::load(path, uid, report);
        ok = clap != nullptr;
        if (ok) {
            plugin_name_ = report.name;
            plugin_vendor_ = report.vendor;
            is_instrument_ = report.instrument;
            adopt_backend(std::move(clap));
        } else {
            last_error_ = report.error;
        }
    } else {
        ok = load_vst3(path, uid);
    }
    if (!ok && last_error_.empty()) {
        last_error_ = "Unknown load failure";
        std::fprintf(stderr, "PluginNode: load_plugin failed for '%s' id='%s'\n", path.c_str(),
                     uid.c_str());
    }
    return ok;
}

bool PluginNode::load_vst3(const std::string& path, const std::string& uid) {
    SORVEL_ASSERT_NOT_REALTIME();
    module_path_ = path;
    uid_string_ = uid;
    format_ = PluginFormat::VST3;
    backend_.reset();
    PluginLoadReport report;
    std::unique_ptr<Vst3Backend> vst3 = Vst3Backend::load(path, uid, report);
    if (!vst3) {
        last_error_ = report.error;
        return false;
    }
    plugin_name_ = report.name;
    plugin_vendor_ = report.vendor;
    is_instrument_ = report.instrument;
    adopt_backend(std::move(vst3));
    return true;
}

void PluginNode::adopt_backend(std::unique_ptr<PluginBackend> backend) {
    backend_ = std::move(backend);
    if (backend_) {
        backend_->set_multi_out_enabled(multi_out_enabled_);
        backend_->set_transport(transport_snapshot_);
    }
}

void PluginNode::set_backend_for_test(std::unique_ptr<PluginBackend> backend) {
    adopt_backend(std::move(backend));
}

bool PluginNode::load_sandboxed(const std::string& path, const std::string& uid,
                                std::uint32_t /*frame_capacity*/,
                                const std::string& /*worker_executable*/,
                                const std::string& /*project_folder*/) {
    SORVEL_ASSERT_NOT_REALTIME();
    module_path_ = path;
    uid_string_ = uid;
    format_ = ends_with_clap(path) ? PluginFormat::CLAP : PluginFormat::VST3;
    // No sandbox host in this build: the start fails without an error text of its own.
    last_error_ = "Failed to start sandboxed plugin host";
    is_sandboxed_.store(false, std::memory_order_relaxed);
    return false;
}

bool PluginNode::load_offline_placeholder(const std::string& path, const std::string& uid,
                                          const std::string& format, const std::string& name,
                                          const std::string& reason, bool sandboxed,
                                          bool instrument) {
    SORVEL_ASSERT_NOT_REALTIME();
    module_path_ = path;
    uid_string_ = uid;
    format_ = (format == "clap" || ends_with_clap(path)) ? PluginFormat::CLAP : PluginFormat::VST3;
    is_sandboxed_.store(sandboxed, std::memory_order_relaxed);
    is_instrument_ = instrument;
    if (!name.empty())
        plugin_name_ = name;
    else if (std::string stem = std::filesystem::path(path).stem().string(); !stem.empty())
        plugin_name_ = stem;
    else
        plugin_name_ = "Offline Plugin";
    offline_reason_ = reason.empty() ? "Plugin is offline" : reason;
    last_error_ = offline_reason_;
    go_offline();
    return true;
}

void PluginNode::go_offline() {
    if (backend_ && backend_->kind() == PluginBackendKind::OfflinePlaceholder)
        backend_ = std::make_unique<OfflinePlaceholderBackend>(
            is_sandboxed_, std::move(static_cast<OfflinePlaceholderBackend&>(*backend_)));
    else
        backend_ = std::make_unique<OfflinePlaceholderBackend>(is_sandboxed_);
    is_offline_placeholder_.store(true, std::memory_order_relaxed);
    is_auto_bypassed_.store(true, std::memory_order_relaxed);
    latency_samples_.store(0, std::memory_order_relaxed);
    tail_samples_.store(0, std::memory_order_relaxed);
    aux_output_count_.store(0, std::memory_order_relaxed);
    aux_outputs_valid_ = false;
}

void PluginNode::mark_sandbox_failed(const std::string& reason) {
    last_error_ = reason.empty() ? "Sandboxed plugin host failed" : reason;
    offline_reason_ = last_error_;
    go_offline();
}

// ---- activation ----

void PluginNode::size_buffers(std::uint64_t frames) {
    silent_input_frames_.store(0, std::memory_order_relaxed);
    silent_output_frames_.store(0, std::memory_order_relaxed);
    for (std::vector<float>* v :
         {&in_left_, &in_right_, &out_left_, &out_right_, &sidechain_left_, &sidechain_right_})
        v->resize(frames, 0.0f);
    dry_copy_.resize(2 * frames, 0.0f);
    prepared_max_frames_.store(frames, std::memory_order_relaxed);
}

bool PluginNode::prepare(double sample_rate, std::int32_t max_block) {
    SORVEL_ASSERT_NOT_REALTIME();
    if (sample_rate > 0.0)
        silence_window_frames_ =
            std::max<std::uint64_t>(1, static_cast<std::uint64_t>(sample_rate * 0.25 + 0.5));
    silent_input_frames_.store(0, std::memory_order_relaxed);
    silent_output_frames_.store(0, std::memory_order_relaxed);
    // Sandboxed without a host, or in process without an instance: nothing to activate.
    if (!backend_ || !backend_->activate(sample_rate, max_block))
        return false;
    const auto frames = static_cast<std::uint64_t>(std::max(max_block, 0));
    size_buffers(frames);
    activated_max_frames_ = max_block;
    refresh_reported_latency_and_tail();
    const std::int32_t aux = backend_->aux_bus_count();
    aux_outputs_valid_ = false;
    aux_buffers_.assign(static_cast<std::size_t>(aux),
                        std::vector<float>(2 * std::max<std::uint64_t>(frames, 1), 0.0f));
    aux_output_count_.store(aux, std::memory_order_relaxed);
    return true;
}

void PluginNode::deactivate() {
    if (backend_)
        backend_->deactivate();
    latency_samples_.store(0, std::memory_order_relaxed);
    tail_samples_.store(0, std::memory_order_relaxed);
    aux_output_count_.store(0, std::memory_order_relaxed);
    aux_outputs_valid_ = false;
}

bool PluginNode::set_offline_render_mode(bool offline) {
    // An absent instance and a sandbox without host have nothing to switch.
    return backend_ ? backend_->set_offline_render_mode(offline) : true;
}

bool PluginNode::refresh_reported_latency_and_tail() {
    if (is_sandboxed())
        return false; // no host to ask
    if (backend_ && backend_->take_latency_changed())
        latency_change_latched_ = true;
    const std::int32_t latency = backend_ ? backend_->latency_samples() : 0;
    const std::int64_t tail = backend_ ? std::max<std::int64_t>(backend_->tail_samples(), 0) : 0;
    const bool changed = latency_samples() != latency || tail_samples() != tail;
    latency_samples_.store(latency, std::memory_order_relaxed);
    tail_samples_.store(tail, std::memory_order_relaxed);
    return changed;
}

bool PluginNode::is_loaded() const noexcept {
    return backend_ && backend_->is_loaded();
}

bool PluginNode::latency_change_pending() const noexcept {
    if (is_sandboxed())
        return false;
    return latency_dirty_for_test_ || latency_change_latched_ ||
           (backend_ && backend_->latency_change_pending());
}

bool PluginNode::consume_latency_changed() noexcept {
    if (is_sandboxed())
        return false;
    if (latency_dirty_for_test_) {
        latency_dirty_for_test_ = false;
        return true;
    }
    const bool from_backend = backend_ && backend_->take_latency_changed();
    if (!from_backend && !latency_change_latched_)
        return false;
    latency_change_latched_ = false;
    latency_samples_.store(backend_ ? backend_->latency_samples() : 0, std::memory_order_relaxed);
    return true;
}

bool PluginNode::io_change_pending() const noexcept {
    return !is_sandboxed() && format_ == PluginFormat::VST3 && backend_ &&
           backend_->io_change_pending();
}

bool PluginNode::consume_io_changed() noexcept {
    return !is_sandboxed() && format_ == PluginFormat::VST3 && backend_ &&
           backend_->take_io_changed();
}

void PluginNode::set_transport_snapshot(const HostTransportSnapshot& snapshot) noexcept {
    transport_snapshot_ = &snapshot;
    if (backend_)
        backend_->set_transport(&snapshot);
}

void PluginNode::set_multi_out_enabled(bool on) noexcept {
    multi_out_enabled_ = on;
    if (backend_)
        backend_->set_multi_out_enabled(on);
}

std::vector<PluginBusInfo> PluginNode::bus_layout() const {
    return backend_ && !is_sandboxed() ? backend_->bus_layout() : std::vector<PluginBusInfo>{};
}

std::string PluginNode::negotiated_arrangement() const {
    return backend_ ? backend_->negotiated_arrangement() : std::string{};
}

bool PluginNode::has_aux_input() const noexcept {
    return backend_ && backend_->has_aux_input();
}

} // namespace sorvel
