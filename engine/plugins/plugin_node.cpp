#include "engine/plugins/plugin_node.h"

#include "engine/graph/thread_buffers.h"
#include "engine/platform/clock.h"
#include "engine/platform/thread.h"
#include "engine/plugins/offline_placeholder_backend.h"
#include "engine/plugins/sandbox_backend.h"
#include "engine/plugins/vst3/vst3_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>

namespace sorvel {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

bool ends_with_clap(const std::string& path) {
    return path.size() >= 5 && path.compare(path.size() - 5, 5, ".clap") == 0;
}

// Adds unless the sum would overflow (then the count stays).
void add_unless_overflow(std::atomic<std::uint64_t>& counter, std::uint64_t frames) noexcept {
    // Relaxed: a statistic written by the processing thread only.
    const std::uint64_t v = counter.load(std::memory_order_relaxed);
    if (frames <= kU64Max - v)
        counter.store(v + frames, std::memory_order_relaxed);
}

// RMS, peak and non-finite count over both channels; non-finite samples count but do not
// enter the sums.
void measure_stereo_block(const float* left, const float* right, std::uint64_t frames, float& rms,
                          float& peak, std::uint32_t& non_finite) noexcept {
    double sum = 0.0;
    float top = 0.0f;
    std::uint32_t bad = 0;
    for (std::uint64_t f = 0; f < frames; ++f) {
        for (const float v : {left[f], right[f]}) {
            if (!std::isfinite(v)) {
                ++bad;
                continue;
            }
            sum += static_cast<double>(v) * v;
            top = std::max(top, std::fabs(v));
        }
    }
    rms = frames == 0 ? 0.0f : static_cast<float>(std::sqrt(sum / (2.0 * frames)));
    peak = top;
    non_finite = bad;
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
        // No CLAP host in this build: the instance cannot be loaded.
        last_error_ = "Failed to load CLAP plugin";
        ok = false;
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
    vst3->set_multi_out_enabled(multi_out_enabled_);
    vst3->set_transport(transport_snapshot_);
    plugin_name_ = report.name;
    plugin_vendor_ = report.vendor;
    is_instrument_ = report.instrument;
    backend_ = std::move(vst3);
    return true;
}

void PluginNode::set_backend_for_test(std::unique_ptr<PluginBackend> backend) {
    backend_ = std::move(backend);
    if (backend_) {
        backend_->set_multi_out_enabled(multi_out_enabled_);
        backend_->set_transport(transport_snapshot_);
    }
}

bool PluginNode::load_sandboxed(const std::string& path, const std::string& uid,
                                std::uint32_t frame_capacity, const std::string& worker_executable,
                                const std::string& project_folder) {
    SORVEL_ASSERT_NOT_REALTIME();
    module_path_ = path;
    uid_string_ = uid;
    format_ = ends_with_clap(path) ? PluginFormat::CLAP : PluginFormat::VST3;
    is_sandboxed_.store(true, std::memory_order_relaxed);
    backend_.reset();
    auto host = std::make_unique<PluginSandboxHost>();
    const auto capacity = static_cast<std::int32_t>(
        std::min<std::uint32_t>(frame_capacity, std::numeric_limits<std::int32_t>::max()));
    if (!host->start(path, uid, capacity, worker_executable, project_folder,
                     SandboxBackend::kStartupTimeoutS)) {
        const std::string error = host->last_error();
        set_error_texts(error.empty() ? "Failed to start sandboxed plugin host" : error, nullptr);
        host.reset();
        is_sandboxed_.store(false, std::memory_order_relaxed);
        return false;
    }
    plugin_name_ = host->name().empty() ? "Sandboxed Plugin" : host->name();
    is_instrument_ = host->is_instrument();
    auto backend = std::make_unique<SandboxBackend>(std::move(host));
    backend->set_transport(transport_snapshot_);
    if (backend->update_latency_and_tail()) {
        latency_samples_.store(backend->latency_samples(), std::memory_order_relaxed);
        tail_samples_.store(backend->tail_samples(), std::memory_order_relaxed);
    }
    backend_ = std::move(backend);
    return true;
}

SandboxBackend* PluginNode::sandbox() const noexcept {
    return backend_ && backend_->kind() == PluginBackendKind::Sandboxed
               ? static_cast<SandboxBackend*>(backend_.get())
               : nullptr;
}

void PluginNode::set_error_texts(const std::string& error, const std::string* offline_reason) {
    SpinLockGuard guard(text_lock_);
    last_error_ = error;
    if (offline_reason != nullptr)
        offline_reason_ = *offline_reason;
}

std::string PluginNode::last_error() const {
    SpinLockGuard guard(text_lock_);
    return last_error_;
}

std::string PluginNode::offline_reason() const {
    SpinLockGuard guard(text_lock_);
    return offline_reason_;
}

std::int64_t PluginNode::sandbox_worker_pid() const noexcept {
    const SandboxBackend* s = sandbox();
    const std::int64_t pid = s != nullptr && s->host() != nullptr ? s->host()->worker_pid() : 0;
    return pid > 0 ? pid : 0;
}

bool PluginNode::sandbox_worker_running() const noexcept {
    const SandboxBackend* s = sandbox();
    return s != nullptr && s->host() != nullptr && s->host()->is_worker_running();
}

std::string PluginNode::sandbox_region_path() const {
    const SandboxBackend* s = sandbox();
    return s != nullptr && s->host() != nullptr ? s->host()->region_path() : std::string{};
}

std::string PluginNode::sandbox_work_file_path() const {
    const SandboxBackend* s = sandbox();
    return s != nullptr && s->host() != nullptr ? s->host()->work_file_path() : std::string{};
}

std::string PluginNode::sandbox_launch_mode() const {
    const SandboxBackend* s = sandbox();
    return s != nullptr && s->host() != nullptr ? s->host()->launch_mode() : std::string{};
}

bool PluginNode::sandbox_job_owned() const noexcept {
    const SandboxBackend* s = sandbox();
    return s != nullptr && s->host() != nullptr && s->host()->job_owned();
}

bool PluginNode::sandbox_console_window() const noexcept {
    const SandboxBackend* s = sandbox();
    return s != nullptr && s->host() != nullptr && s->host()->console_window();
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
    const std::string text = reason.empty() ? "Plugin is offline" : reason;
    set_error_texts(text, &text);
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
    const std::string text = reason.empty() ? "Sandboxed plugin host failed" : reason;
    set_error_texts(text, &text);
    if (SandboxBackend* s = sandbox()) {
        // Also reached from the audio thread: the host stays (its destructor waits for the
        // worker), and the back end turns itself into the placeholder without reallocating.
        s->go_offline();
        is_offline_placeholder_.store(true, std::memory_order_relaxed);
        is_auto_bypassed_.store(true, std::memory_order_relaxed);
        // A sandboxed node has no aux outputs, and aux_outputs_valid belongs to the thread
        // that runs the node: a control thread leaves it alone.
        latency_samples_.store(0, std::memory_order_relaxed);
        tail_samples_.store(0, std::memory_order_relaxed);
        aux_output_count_.store(0, std::memory_order_relaxed);
        return;
    }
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
    if (is_sandboxed()) {
        // The reconfigure reply carried them.
        latency_samples_.store(backend_->latency_samples(), std::memory_order_relaxed);
        tail_samples_.store(backend_->tail_samples(), std::memory_order_relaxed);
    } else {
        refresh_reported_latency_and_tail();
    }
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
    if (!backend_)
        return true;
    if (!backend_->set_offline_render_mode(offline)) {
        if (backend_->link_failed())
            mark_sandbox_failed(backend_->failure_text());
        return false;
    }
    if (is_sandboxed() && !is_offline_placeholder()) {
        latency_samples_.store(backend_->latency_samples(), std::memory_order_relaxed);
        tail_samples_.store(backend_->tail_samples(), std::memory_order_relaxed);
    }
    return true;
}

bool PluginNode::refresh_reported_latency_and_tail() {
    if (is_sandboxed() && (!backend_ || !backend_->update_latency_and_tail()))
        return false; // no host to ask, or it did not answer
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

ParameterInfoResult PluginNode::get_parameter_info(std::int32_t index) const {
    ParameterInfoResult info;
    if (backend_ && !is_sandboxed())
        backend_->parameter_info(index, info);
    return info;
}

std::string PluginNode::param_display_for_normalized(std::uint32_t param_id, double value) const {
    return backend_ && !is_sandboxed() ? backend_->param_display_for_normalized(param_id, value)
                                       : std::string{};
}

bool PluginNode::param_normalized_for_display(std::uint32_t param_id, const std::string& text,
                                              double& value) const {
    return backend_ && !is_sandboxed() &&
           backend_->param_normalized_for_display(param_id, text, value);
}

double PluginNode::param_normalized_to_plain(std::uint32_t param_id, double normalized) const {
    return backend_ && !is_sandboxed() ? backend_->param_normalized_to_plain(param_id, normalized)
                                       : 0.0;
}

double PluginNode::param_plain_to_normalized(std::uint32_t param_id, double plain) const {
    return backend_ && !is_sandboxed() ? backend_->param_plain_to_normalized(param_id, plain) : 0.0;
}

bool PluginNode::consume_param_values_changed() noexcept {
    return backend_ && !is_sandboxed() && backend_->take_param_values_changed();
}

bool PluginNode::consume_param_titles_changed() noexcept {
    return backend_ && !is_sandboxed() && backend_->take_param_titles_changed();
}

bool PluginNode::supports_note_expression() const {
    return backend_ && !is_sandboxed() && backend_->supports_note_expression();
}

bool PluginNode::params_flush_pending() const noexcept {
    return backend_ && backend_->params_flush_pending();
}

// ---- render gate, parameters, events, state ----

bool PluginNode::pass_render_gate(std::unique_lock<std::recursive_mutex>& lock,
                                  const char* op) const {
    if (render_gate_ == nullptr || render_gate_->admit(lock))
        return true;
    std::fprintf(stderr, "PluginNode: %s rejected — offline render in progress\n", op);
    return false;
}

bool PluginNode::set_parameter(std::uint32_t param_id, double value, bool from_render,
                               std::int32_t offset) {
    param_touched_.store(true, std::memory_order_relaxed);
    if (!from_render) {
        std::unique_lock<std::recursive_mutex> lock;
        if (!pass_render_gate(lock, "set_parameter"))
            return false;
    }
    if (!backend_ || (is_sandboxed() && is_offline_placeholder()))
        return false;
    const bool ok = backend_->set_parameter(param_id, value, from_render, offset);
    if (is_sandboxed()) {
        if (!ok && backend_->link_failed()) {
            mark_sandbox_failed(backend_->failure_text());
            return false;
        }
        if (backend_->update_latency_and_tail()) {
            latency_samples_.store(backend_->latency_samples(), std::memory_order_relaxed);
            tail_samples_.store(backend_->tail_samples(), std::memory_order_relaxed);
        }
    }
    return ok;
}

double PluginNode::get_parameter(std::uint32_t param_id) const noexcept {
    return backend_ ? backend_->get_parameter(param_id) : 0.0;
}

bool PluginNode::flush_parameters() {
    std::unique_lock<std::recursive_mutex> lock;
    if (!pass_render_gate(lock, "flush_parameters"))
        return false;
    return backend_ ? backend_->flush_parameters() : false;
}

void PluginNode::handle_event(const ScheduledEvent& event, std::uint64_t offset) noexcept {
    if (is_sandboxed()) {
        // The worker takes no events: queued, they would only reach it stale, if ever.
        sandbox_events_dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (event.channel > 15)
        return;
    ScheduledEvent masked = event;
    masked.data1 &= 0x7F;
    masked.data2 &= 0x7F;
    events_.push(masked, offset); // a full queue drops the event
}

int PluginNode::pending_event_count() const noexcept {
    return static_cast<int>(events_.size());
}

std::vector<std::uint8_t> PluginNode::get_component_state() const {
    return backend_ ? backend_->component_state() : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> PluginNode::get_controller_state() const {
    return backend_ ? backend_->controller_state() : std::vector<std::uint8_t>{};
}

bool PluginNode::set_component_state(const std::vector<std::uint8_t>& bytes) {
    std::unique_lock<std::recursive_mutex> lock;
    if (!pass_render_gate(lock, "set_component_state"))
        throw std::runtime_error(
            "PluginNode::set_component_state rejected: offline render in progress");
    grace_blocks_ = kGraceBlocks;
    if (!backend_)
        return false;
    const bool ok = backend_->set_component_state(bytes);
    if (is_sandboxed() && !is_offline_placeholder()) {
        if (!ok && backend_->link_failed())
            mark_sandbox_failed(backend_->failure_text());
        else if (backend_->update_latency_and_tail()) {
            latency_samples_.store(backend_->latency_samples(), std::memory_order_relaxed);
            tail_samples_.store(backend_->tail_samples(), std::memory_order_relaxed);
        }
    }
    return ok;
}

bool PluginNode::set_controller_state(const std::vector<std::uint8_t>& bytes) {
    std::unique_lock<std::recursive_mutex> lock;
    if (!pass_render_gate(lock, "set_controller_state"))
        throw std::runtime_error(
            "PluginNode::set_controller_state rejected: offline render in progress");
    if (!backend_)
        return false;
    const bool ok = backend_->set_controller_state(bytes);
    if (!ok && is_sandboxed() && !is_offline_placeholder() && backend_->link_failed())
        mark_sandbox_failed(backend_->failure_text());
    return ok;
}

void PluginNode::prime(int blocks) {
    std::unique_lock<std::recursive_mutex> lock;
    if (!pass_render_gate(lock, "prime"))
        throw std::runtime_error("PluginNode::prime rejected: offline render in progress");
    if (backend_)
        backend_->prime(blocks);
}

// ---- bypass ----

void PluginNode::bypass(bool on) noexcept {
    bypassed_.store(on, std::memory_order_relaxed);
    bypass_ramp_frames_.store(0, std::memory_order_relaxed);
    bypass_mix_.store(on ? 1.0f : 0.0f, std::memory_order_relaxed);
}

void PluginNode::begin_bypass_transition_for_test(bool on) noexcept {
    bypassed_.store(on, std::memory_order_relaxed);
    const float target = on ? 1.0f : 0.0f;
    const float mix = bypass_mix();
    bypass_target_.store(target, std::memory_order_relaxed);
    const bool differs = target != mix || std::isnan(mix);
    bypass_ramp_frames_.store(differs ? kBypassRampFrames : 0, std::memory_order_relaxed);
}

void PluginNode::clear_auto_bypass() noexcept {
    is_auto_bypassed_.store(false, std::memory_order_relaxed);
    over_budget_blocks_ = 0;
    grace_blocks_ = kGraceBlocks;
}

void PluginNode::bypass_crossfade(AudioBlock& block, std::uint64_t frames) noexcept {
    std::uint32_t n = bypass_ramp_frames_.load(std::memory_order_relaxed);
    if (n == 0)
        return;
    const float target = bypass_target_.load(std::memory_order_relaxed);
    if (dry_copy_.size() < 2 * frames || block.channels < 2) {
        bypass_mix_.store(target, std::memory_order_relaxed);
        bypass_ramp_frames_.store(0, std::memory_order_relaxed);
        return;
    }
    float m = bypass_mix();
    const std::uint64_t stride = static_cast<std::uint64_t>(block.channels);
    for (std::uint64_t f = 0; f < frames; ++f) {
        if (n > 0) {
            m += (target - m) / static_cast<float>(n);
            --n;
        }
        float* x = block.samples + f * stride;
        x[0] = m * dry_copy_[2 * f] + (1.0f - m) * x[0];
        x[1] = m * dry_copy_[2 * f + 1] + (1.0f - m) * x[1];
    }
    if (n == 0)
        m = target;
    bypass_mix_.store(m, std::memory_order_relaxed);
    bypass_ramp_frames_.store(n, std::memory_order_relaxed);
}

// ---- diagnostics ----

std::string PluginNode::consume_diagnostics() {
    std::vector<std::string> items;
    // Exchanges pair with nothing in particular: each counter is read and reset on its own.
    if (const int n = dropped_blocks_.exchange(0, std::memory_order_relaxed); n != 0)
        items.push_back("dropped " + std::to_string(n) +
                        " block(s) exceeding the activated max (Bug 21 guard)");
    if (process_fault_.exchange(false, std::memory_order_relaxed)) {
        const std::string reason = offline_reason();
        if (is_offline_placeholder())
            items.push_back("sandboxed plugin went offline" +
                            (reason.empty() ? "" : " (" + reason + ")"));
        else
            items.push_back("auto-bypassed after an exception in process()");
    }
    if (budget_tripped_.exchange(false, std::memory_order_relaxed))
        items.push_back("auto-bypassed after exceeding the callback budget");
    if (const int n = non_finite_samples_.exchange(0, std::memory_order_relaxed); n != 0)
        items.push_back("sanitized " + std::to_string(n) +
                        " non-finite output sample(s) (NaN/Inf scrubbed to 0)");
    if (const std::uint64_t n = sandbox_events_dropped_.exchange(0, std::memory_order_relaxed))
        items.push_back("dropped " + std::to_string(n) +
                        " event(s): sandboxed plug-ins receive no MIDI events");
    if (silent_success_active())
        items.push_back("reports success but outputs silence on hot input (silent-success "
                        "watchdog) — check the plugin's routing/state");
    if (items.empty())
        return {};
    std::string text = "PluginNode '" + plugin_name_ + "': ";
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i ? "; " : "") + items[i];
    return text;
}

std::string PluginNode::debug_rt_trace(std::uint64_t last_n) const {
    if (!rt_trace_enabled_)
        return {};
    // Acquire pairs with the processing thread's release increment after it stored an entry.
    const std::uint64_t count = rt_trace_count_.load(std::memory_order_acquire);
    std::string text =
        "rt_trace '" + plugin_name_ + "' total_blocks=" + std::to_string(count) + "\n";
    const std::uint64_t n = std::min({last_n, count, static_cast<std::uint64_t>(kRtTraceEntries)});
    char line[192];
    for (std::uint64_t i = count - n; i < count; ++i) {
        const RtTraceEntry& e = rt_trace_[i % kRtTraceEntries];
        std::snprintf(line, sizeof line,
                      "  #%llu f=%u in(rms=%.3e pk=%.3e nf=%u) out(rms=%.3e pk=%.3e nf=%u) res=%d "
                      "ev=%u\n",
                      static_cast<unsigned long long>(e.sequence), e.frames, e.in_rms, e.in_peak,
                      e.in_non_finite, e.out_rms, e.out_peak, e.out_non_finite, e.result,
                      static_cast<unsigned>(e.events));
        text += line;
    }
    return text;
}

// ---- the node in the graph ----

void PluginNode::record_timing(std::uint64_t start) noexcept {
    if (start == 0)
        return;
    const std::uint64_t now = qpc_now();
    timing.add_sample(now > start ? now - start : 0);
}

void PluginNode::pass_through() noexcept {
    silent_input_frames_.store(0, std::memory_order_relaxed);
    silent_output_frames_.store(0, std::memory_order_relaxed);
}

void PluginNode::store_trace(RtTraceEntry& entry) noexcept {
    const std::uint64_t n = rt_trace_count_.load(std::memory_order_relaxed);
    entry.sequence = n;
    rt_trace_[n % kRtTraceEntries] = entry;
    // Release pairs with debug_rt_trace's acquire load: the entry is complete before the
    // count that makes it visible.
    rt_trace_count_.store(n + 1, std::memory_order_release);
}

void PluginNode::process(AudioBlock& block, std::uint64_t frames) {
    const std::uint64_t start =
        (profiler_enabled_ != nullptr && profiler_enabled_->load(std::memory_order_relaxed))
            ? std::max<std::uint64_t>(qpc_now(), 1)
            : 0;
    aux_outputs_valid_ = false;
    processed_blocks_.fetch_add(1, std::memory_order_relaxed);
    output_silent = input_silent;
    param_touched_.store(false, std::memory_order_relaxed);
    has_sidechain_input_.store(sidechain_pending_.exchange(false, std::memory_order_relaxed),
                               std::memory_order_relaxed);

    // A crossfade block keeps its dry input for the mix at the end of processing.
    const bool crossfade =
        bypass_ramp_frames_.load(std::memory_order_relaxed) > 0 && !is_auto_bypassed();
    if (crossfade && dry_copy_.size() >= 2 * frames && block.channels >= 2) {
        const std::uint64_t stride = static_cast<std::uint64_t>(block.channels);
        for (std::uint64_t f = 0; f < frames; ++f) {
            dry_copy_[2 * f] = block.samples[f * stride];
            dry_copy_[2 * f + 1] = block.samples[f * stride + 1];
        }
    }

    // An empty block has nothing for the plug-in: it never reaches the back end, the guard
    // or the auto-bypass.
    if (frames == 0 || !backend_ || is_offline_placeholder()) {
        pass_through();
        record_timing(start);
        return;
    }
    if (is_sandboxed() && !backend_->is_loaded() && !backend_->link_failed() &&
        !sandbox_worker_running()) {
        mark_sandbox_failed("Sandbox worker exited before audio block");
        pass_through();
        record_timing(start);
        return;
    }
    if (is_bypassed() && !crossfade) {
        // Parameter edits keep reaching a bypassed plug-in; its queued events would be stale
        // by the time it runs again, so they go.
        events_.clear();
        if (!is_auto_bypassed() && (is_sandboxed() || backend_->is_loaded())) {
            try {
                backend_->flush_parameters();
            } catch (...) {
                process_fault_.store(true, std::memory_order_relaxed);
                is_auto_bypassed_.store(true, std::memory_order_relaxed);
            }
        }
        pass_through();
        record_timing(start);
        return;
    }
    if (is_auto_bypassed()) {
        events_.clear();
        pass_through();
        record_timing(start);
        return;
    }
    if (!is_sandboxed() && !backend_->is_loaded()) {
        pass_through();
        record_timing(start);
        return;
    }
    if (activated_max_frames_ > 0 && frames > static_cast<std::uint64_t>(activated_max_frames_)) {
        dropped_blocks_.fetch_add(1, std::memory_order_relaxed);
        pass_through();
        record_timing(start);
        return;
    }
    if (is_sandboxed())
        process_sandboxed(block, frames);
    else
        process_in_process(block, frames);
    record_timing(start);
}

void PluginNode::process_sandboxed(AudioBlock& block, std::uint64_t frames) noexcept {
    SandboxBackend* s = sandbox();
    if (s == nullptr || (!s->link_failed() && !sandbox_worker_running())) {
        mark_sandbox_failed("Sandbox worker exited before audio request");
        pass_through();
        return;
    }
    if (block.channels != 2) {
        pass_through(); // the worker carries interleaved stereo only
        return;
    }
    float in_peak = 0.0f;
    for (std::uint64_t i = 0; i < 2 * frames; ++i)
        in_peak = std::max(in_peak, std::fabs(block.samples[i]));
    const std::uint64_t t0 = qpc_now();
    const bool ok = s->process_interleaved(block.samples, static_cast<std::int32_t>(frames),
                                           transport_snapshot_);
    const std::uint64_t t1 = qpc_now();
    if (!ok) {
        if (s->link_failed()) {
            process_fault_.store(true, std::memory_order_relaxed);
            mark_sandbox_failed(s->failure_text());
        }
        pass_through();
        return;
    }
    last_process_us_.store(static_cast<double>(t1 > t0 ? t1 - t0 : 0) * qpc_microseconds_per_tick(),
                           std::memory_order_relaxed);
    latency_samples_.store(s->latency_samples(), std::memory_order_relaxed);
    tail_samples_.store(s->tail_samples(), std::memory_order_relaxed);
    std::int32_t replaced = 0;
    float out_peak = 0.0f;
    for (std::uint64_t i = 0; i < 2 * frames; ++i) {
        float& v = block.samples[i];
        if (!std::isfinite(v)) {
            v = 0.0f;
            ++replaced;
        }
        out_peak = std::max(out_peak, std::fabs(v));
    }
    if (replaced != 0)
        non_finite_samples_.fetch_add(replaced, std::memory_order_relaxed);
    silent_success_watchdog(in_peak, out_peak);
    budget_check();
    finish_processed_block(block, frames, in_peak, out_peak);
}

void PluginNode::finish_processed_block(AudioBlock& block, std::uint64_t frames, float in_peak,
                                        float out_peak) noexcept {
    if (in_peak == 0.0f)
        add_unless_overflow(silent_input_frames_, frames);
    else
        silent_input_frames_.store(0, std::memory_order_relaxed);
    if (out_peak == 0.0f)
        add_unless_overflow(silent_output_frames_, frames);
    else
        silent_output_frames_.store(0, std::memory_order_relaxed);
    output_silent = out_peak == 0.0f;
    bypass_crossfade(block, frames);
}

std::uint32_t PluginNode::deliver_events(std::int32_t frames) noexcept {
    const std::uint32_t n = events_.take_all(drained_events_);
    for (std::uint32_t i = 0; i < n; ++i) {
        const PendingEvent& p = drained_events_[i];
        // Callers that computed a negative offset hand it over wrapped: it acts at once.
        const auto signed_offset = static_cast<std::int64_t>(p.offset);
        const std::int64_t offset = std::clamp<std::int64_t>(signed_offset, 0, frames - 1);
        backend_->send_event(p.event, static_cast<std::int32_t>(offset));
    }
    return n;
}

void PluginNode::process_in_process(AudioBlock& block, std::uint64_t frames) noexcept {
    // Buffers: the running thread's scratch set when it has one, else the node's own.
    float* in[2];
    float* out[2];
    bool fits;
    if (thread_buffers != nullptr) {
        fits = thread_buffers->accepts(frames, 1); // counts a refusal itself
        for (int i = 0; i < 2; ++i) {
            in[i] = thread_buffers->data(i);
            out[i] = thread_buffers->data(2 + i);
        }
    } else {
        fits = in_left_.size() >= frames && in_right_.size() >= frames &&
               out_left_.size() >= frames && out_right_.size() >= frames;
        in[0] = in_left_.data();
        in[1] = in_right_.data();
        out[0] = out_left_.data();
        out[1] = out_right_.data();
    }
    if (!fits || block.channels < 2) {
        dropped_blocks_.fetch_add(1, std::memory_order_relaxed);
        is_auto_bypassed_.store(true, std::memory_order_relaxed);
        pass_through();
        return;
    }
    const auto n = static_cast<std::int32_t>(frames);
    const std::uint32_t event_count = deliver_events(n);

    const std::uint64_t stride = static_cast<std::uint64_t>(block.channels);
    float in_peak = 0.0f;
    for (std::uint64_t f = 0; f < frames; ++f) {
        const float l = block.samples[f * stride];
        const float r = block.samples[f * stride + 1];
        in[0][f] = l;
        in[1][f] = r;
        in_peak = std::max({in_peak, std::fabs(l), std::fabs(r)});
    }
    std::fill_n(out[0], frames, 0.0f);
    std::fill_n(out[1], frames, 0.0f);

    PlanarBlock planar;
    planar.inputs[0] = in[0];
    planar.inputs[1] = in[1];
    planar.outputs[0] = out[0];
    planar.outputs[1] = out[1];
    planar.frames = n;
    if (has_sidechain_input()) {
        planar.sidechain[0] = sidechain_left_.data();
        planar.sidechain[1] = sidechain_right_.data();
        planar.sidechain_channels = 2;
    }

    RtTraceEntry trace;
    if (rt_trace_enabled_) {
        trace.frames = static_cast<std::uint32_t>(frames);
        trace.events = static_cast<std::uint8_t>(std::min<std::uint32_t>(event_count, 255));
        measure_stereo_block(in[0], in[1], frames, trace.in_rms, trace.in_peak,
                             trace.in_non_finite);
    }

    const std::uint64_t t0 = qpc_now();
    bool ok;
    try {
        ok = backend_->process(planar);
    } catch (...) {
        // Whatever the plug-in threw stops here; the block leaves dry and the node stays out
        // of the way until the user clears the auto-bypass.
        process_fault_.store(true, std::memory_order_relaxed);
        is_auto_bypassed_.store(true, std::memory_order_relaxed);
        last_process_us_.store(0.0, std::memory_order_relaxed);
        pass_through();
        if (rt_trace_enabled_) {
            trace.result = -1;
            store_trace(trace);
        }
        return;
    }
    if (rt_trace_enabled_) {
        measure_stereo_block(out[0], out[1], frames, trace.out_rms, trace.out_peak,
                             trace.out_non_finite);
        trace.result = ok ? 1 : 0;
        store_trace(trace);
    }
    const std::uint64_t t1 = qpc_now();
    last_process_us_.store(static_cast<double>(t1 > t0 ? t1 - t0 : 0) * qpc_microseconds_per_tick(),
                           std::memory_order_relaxed);
    budget_check();

    if (!ok) {
        silent_success_blocks_ = 0;
        silent_success_active_.store(false, std::memory_order_relaxed);
        pass_through();
        bypass_crossfade(block, frames);
        return;
    }
    std::int32_t replaced = 0;
    float out_peak = 0.0f;
    for (std::uint64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < 2; ++c) {
            float v = out[c][f];
            if (!std::isfinite(v)) {
                v = 0.0f;
                ++replaced;
            }
            block.samples[f * stride + static_cast<std::uint64_t>(c)] = v;
            out_peak = std::max(out_peak, std::fabs(v));
        }
    }
    const std::int32_t aux = aux_output_count_.load(std::memory_order_relaxed);
    if (aux > 0) {
        for (std::int32_t k = 0; k < aux && static_cast<std::size_t>(k) < aux_buffers_.size();
             ++k) {
            const AuxBusView bus = backend_->aux_bus(k);
            std::vector<float>& dst = aux_buffers_[static_cast<std::size_t>(k)];
            const float* left = bus.channel_count > 0 ? bus.channels[0] : nullptr;
            const float* right = bus.channel_count > 1 ? bus.channels[1] : left;
            for (std::uint64_t f = 0; f < frames && 2 * f + 1 < dst.size(); ++f) {
                float l = left ? left[f] : 0.0f;
                float r = right ? right[f] : 0.0f;
                if (!std::isfinite(l)) {
                    l = 0.0f;
                    ++replaced;
                }
                if (!std::isfinite(r)) {
                    r = 0.0f;
                    ++replaced;
                }
                dst[2 * f] = l;
                dst[2 * f + 1] = r;
            }
        }
        aux_outputs_valid_ = true;
    }
    if (replaced != 0)
        non_finite_samples_.fetch_add(replaced, std::memory_order_relaxed);
    silent_success_watchdog(in_peak, out_peak);
    finish_processed_block(block, frames, in_peak, out_peak);
}

void PluginNode::budget_check() noexcept {
    if (grace_blocks_ > 0) {
        --grace_blocks_;
        over_budget_blocks_ = 0;
        return;
    }
    const double budget = budget_us();
    if (budget > 0.0 && last_process_us() > 0.5 * budget) {
        if (++over_budget_blocks_ >= 3) {
            budget_tripped_.store(true, std::memory_order_relaxed);
            is_auto_bypassed_.store(true, std::memory_order_relaxed);
        }
        return;
    }
    over_budget_blocks_ = 0;
}

void PluginNode::silent_success_watchdog(float in_peak, float out_peak) noexcept {
    if (in_peak > 0.0001f && out_peak == 0.0f) {
        if (silent_success_blocks_ < 64)
            ++silent_success_blocks_;
        if (silent_success_blocks_ == 64)
            silent_success_active_.store(true, std::memory_order_relaxed);
        return;
    }
    silent_success_blocks_ = 0;
    silent_success_active_.store(false, std::memory_order_relaxed);
}

void PluginNode::set_sidechain_input(const float* samples, std::uint64_t frames,
                                     std::int32_t channels) {
    if (samples == nullptr || channels <= 0 || sidechain_left_.size() < frames ||
        sidechain_right_.size() < frames) {
        sidechain_pending_.store(false, std::memory_order_relaxed);
        return;
    }
    const std::uint64_t stride = static_cast<std::uint64_t>(channels);
    for (std::uint64_t f = 0; f < frames; ++f) {
        sidechain_left_[f] = samples[f * stride];
        sidechain_right_[f] = channels == 1 ? samples[f * stride] : samples[f * stride + 1];
    }
    sidechain_pending_.store(true, std::memory_order_relaxed);
}

const float* PluginNode::aux_output(std::int32_t index) const {
    if (!aux_outputs_valid_ || index < 0 || static_cast<std::size_t>(index) >= aux_buffers_.size())
        return nullptr;
    return aux_buffers_[static_cast<std::size_t>(index)].data();
}

bool PluginNode::requires_callback_thread() const {
    return is_sandboxed() || serial_process_only();
}

bool PluginNode::may_sleep(bool input_silent_now, std::uint64_t /*frames*/) const noexcept {
    if (!input_silent_now || is_offline_placeholder() || is_bypassed() || is_auto_bypassed() ||
        bypass_ramp_frames_.load(std::memory_order_relaxed) > 0 ||
        sidechain_pending_.load(std::memory_order_relaxed) ||
        param_touched_.load(std::memory_order_relaxed) ||
        aux_output_count_.load(std::memory_order_relaxed) > 0 ||
        sleep_override() == PluginSleepOverride::Never)
        return false;
    // Allow needs a usable back end, Auto a back end that declares silence.
    if (!backend_ || !backend_->is_loaded())
        return false;
    if (sleep_override() == PluginSleepOverride::Auto && !backend_->declares_silence())
        return false;
    if (events_.size() > 0)
        return false;
    const std::int64_t tail = tail_samples();
    if (tail < 0)
        return false; // an infinite tail never settles
    const std::uint64_t window = std::max(silence_window_frames_, static_cast<std::uint64_t>(tail));
    return silent_input_frames_.load(std::memory_order_relaxed) >= window &&
           silent_output_frames_.load(std::memory_order_relaxed) >= window;
}

bool PluginNode::declares_may_sleep() const noexcept {
    switch (sleep_override()) {
    case PluginSleepOverride::Never:
        return false;
    case PluginSleepOverride::Allow:
        return true;
    case PluginSleepOverride::Auto:
        break;
    }
    // Sandboxed, or no instance to declare it: false.
    return backend_ && backend_->is_loaded() && backend_->declares_silence();
}

bool PluginNode::try_sleep(std::uint64_t frames) {
    if (!may_sleep(input_silent, frames))
        return false;
    sleep_blocks_.fetch_add(1, std::memory_order_relaxed);
    if (frames > 0) {
        add_unless_overflow(silent_input_frames_, frames);
        add_unless_overflow(silent_output_frames_, frames);
    }
    return true;
}

} // namespace sorvel
