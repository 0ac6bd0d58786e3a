#include "engine/plugins/plugin_node.h"

#include "engine/common/mode_switch_text.h"
#include "engine/platform/thread.h"
#include "engine/plugins/clap/clap_backend.h"
#include "engine/plugins/offline_placeholder_backend.h"
#include "engine/plugins/plugin_call.h"
#include "engine/plugins/sandbox_backend.h"
#include "engine/plugins/vst3/vst3_backend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <vector>

namespace sorvel {

namespace {

bool ends_with_clap(const std::string& path) {
    return path.size() >= 5 && path.compare(path.size() - 5, 5, ".clap") == 0;
}

// Back ends that no thread may end (their editor's UI thread has ended): kept, reachable, for
// the life of the process.
void keep_for_process_lifetime(std::shared_ptr<PluginBackend> backend) noexcept {
    static std::mutex* const mutex = new std::mutex();
    static auto* const kept = new std::vector<std::shared_ptr<PluginBackend>>();
    const std::lock_guard<std::mutex> lock(*mutex);
    try {
        kept->push_back(std::move(backend));
    } catch (...) {
        // Out of memory: a reference of its own, never dropped.
        static_cast<void>(new (std::nothrow) std::shared_ptr<PluginBackend>(std::move(backend)));
    }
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

PluginNode::~PluginNode() {
    let_go_of_backend();
}

void PluginNode::let_go_of_backend() noexcept {
    if (!backend_)
        return;
    // The application's editor callbacks end with the back end, also where its free was left
    // to the end of a call that used it: the editor's end on the way out reaches no one.
    // The back end's own: the node may already say sandboxed or offline for the next one.
    PluginEditor* e = backend_->editor();
    if (e != nullptr) {
        e->set_resize_callback(nullptr);
        e->set_visibility_callback(nullptr);
        e->set_closed_callback(nullptr);
    }
    const ThreadToken ui_thread = e != nullptr ? e->ui_thread() : 0;
    if (ui_thread != 0 && ui_thread != current_thread_token()) {
        // The editor is another thread's: only that thread may end it (a view may lock its
        // message thread, the UI thread, while it goes), and that thread may be waiting for an
        // engine lock this one holds. The plug-in is out of the audio path already (a node is
        // let go of outside the graph); the UI thread ends the editor and the plug-in.
        backend_->set_transport(nullptr); // the engine's snapshot may go before the back end
        const void* owner = backend_.get();
        std::shared_ptr<PluginBackend> held(std::move(backend_));
        bool handed = false;
        try {
            handed = hand_to_ui_thread(ui_thread, owner, [held]() mutable { held.reset(); });
        } catch (...) {
        }
        if (!handed && e->ui_thread() == 0) {
            // The UI thread ended meanwhile, and its editor with it (a thread ends the editors
            // it opened as it ends, before hands to it fail): the plug-in ends here.
            held.reset();
            return;
        }
        if (!handed) {
            // The UI thread has ended without ending its editor (its end ran no code), or the
            // hand ran out of memory: no thread may end the editor any more, and the plug-in
            // is kept rather than ended where it does not belong.
            std::fputs("[sorvel] PluginNode: the UI thread of a plug-in's editor is gone; the "
                       "plug-in is kept, not ended\n",
                       stderr);
            keep_for_process_lifetime(std::move(held));
        }
        return;
    }
    if (!plugin_teardown_waits()) {
        backend_.reset();
        return;
    }
    // Let go of from a callback the plug-in made: the editor session ends for the application
    // now, the plug-in once its calls on the stack have returned.
    if (e != nullptr)
        e->close();
    try {
        dispose_after_plugin_calls(std::move(backend_));
    } catch (...) {
        std::fputs("[sorvel] PluginNode: a plug-in still in a call could not be queued for its "
                   "end; kept\n",
                   stderr);
    }
}

// ---- loading ----

bool PluginNode::load_plugin(const std::string& path, const std::string& uid) {
    SORVEL_ASSERT_NOT_REALTIME();
    module_path_ = path;
    uid_string_ = uid;
    bool ok;
    if (ends_with_clap(path)) {
        format_ = PluginFormat::CLAP;
        let_go_of_backend();
        PluginLoadReport report;
        std::unique_ptr<ClapBackend> clap = ClapBackend::load(path, uid, report);
        ok = clap != nullptr;
        if (ok) {
            plugin_name_ = report.name;
            plugin_vendor_ = report.vendor;
            is_instrument_ = report.instrument;
            adopt_backend(std::move(clap));
        } else {
            set_error_texts(report.error, nullptr);
        }
    } else {
        ok = load_vst3(path, uid);
    }
    if (!ok && last_error().empty()) {
        set_error_texts("Unknown load failure", nullptr);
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
    let_go_of_backend();
    PluginLoadReport report;
    std::unique_ptr<Vst3Backend> vst3 = Vst3Backend::load(path, uid, report);
    if (!vst3) {
        set_error_texts(report.error, nullptr);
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
        backend_->set_multi_out_enabled(multi_out_requested_);
        backend_->set_transport(transport_snapshot_);
    }
}

void PluginNode::set_backend_for_test(std::unique_ptr<PluginBackend> backend) {
    adopt_backend(std::move(backend));
}

bool PluginNode::load_sandboxed(const std::string& path, const std::string& uid,
                                std::uint32_t frame_capacity, const std::string& worker_executable,
                                const std::string& project_folder) {
    SORVEL_ASSERT_NOT_REALTIME();
    module_path_ = path;
    uid_string_ = uid;
    format_ = ends_with_clap(path) ? PluginFormat::CLAP : PluginFormat::VST3;
    is_sandboxed_.store(true, std::memory_order_relaxed);
    let_go_of_backend();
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
    if (backend->update_latency_and_tail())
        store_reported_latency(backend->latency_samples(), backend->tail_samples());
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
    last_error_is_failure_ = false;
    last_error_state_.reset();
    if (offline_reason != nullptr) {
        offline_reason_ = *offline_reason;
        offline_reason_is_failure_ = false;
    }
}

std::string PluginNode::last_error() const {
    SpinLockGuard guard(text_lock_);
    return last_error_is_failure_ ? std::string(failure_text_.view()) : last_error_;
}

std::string PluginNode::offline_reason() const {
    SpinLockGuard guard(text_lock_);
    return offline_reason_is_failure_ ? std::string(failure_text_.view()) : offline_reason_;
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
    go_offline(PluginOffline::NotLoaded);
    return true;
}

void PluginNode::go_offline(PluginOffline how) {
    if (backend_ && backend_->kind() == PluginBackendKind::OfflinePlaceholder)
        backend_ = std::make_unique<OfflinePlaceholderBackend>(
            is_sandboxed_, std::move(static_cast<OfflinePlaceholderBackend&>(*backend_)));
    else {
        let_go_of_backend();
        backend_ = std::make_unique<OfflinePlaceholderBackend>(is_sandboxed_);
    }
    offline_.store(how, std::memory_order_relaxed);
    raise_auto_bypass(how == PluginOffline::WorkerLost ? PluginFault::WorkerLost
                                                       : PluginFault::NotLoaded);
    latency_samples_.store(0, std::memory_order_relaxed);
    tail_samples_.store(0, std::memory_order_relaxed);
    aux_output_count_.store(0, std::memory_order_relaxed);
    aux_outputs_valid_ = false;
}

void PluginNode::mark_sandbox_failed(std::string_view reason) {
    {
        SpinLockGuard guard(text_lock_);
        failure_text_.assign(reason.empty() ? "Sandboxed plugin host failed" : reason);
        last_error_is_failure_ = true;
        offline_reason_is_failure_ = true;
    }
    if (SandboxBackend* s = sandbox()) {
        // Also reached from the audio thread: the host stays (its destructor waits for the
        // worker), and the back end turns itself into the placeholder without reallocating.
        s->go_offline();
        offline_.store(PluginOffline::WorkerLost, std::memory_order_relaxed);
        raise_auto_bypass(PluginFault::WorkerLost);
        // A sandboxed node has no aux outputs, and aux_outputs_valid belongs to the thread
        // that runs the node: a control thread leaves it alone.
        latency_samples_.store(0, std::memory_order_relaxed);
        tail_samples_.store(0, std::memory_order_relaxed);
        aux_output_count_.store(0, std::memory_order_relaxed);
        return;
    }
    go_offline(PluginOffline::WorkerLost);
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
        store_reported_latency(backend_->latency_samples(), backend_->tail_samples());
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
    // The render's view of a budget trip ends with the render, whether the plug-in follows
    // back to real time or not.
    if (!offline)
        offline_render_mode_.store(false, std::memory_order_relaxed);
    // An absent instance and a sandbox without host have nothing to switch.
    if (!backend_)
        return true;
    if (!backend_->set_offline_render_mode(offline)) {
        if (backend_->link_failed()) {
            mark_sandbox_failed(backend_->failure_text());
            return false;
        }
        // A sandbox worker says why the plug-in kept its mode; an in-process back end does not,
        // and its refusal reads as a sandboxed plug-in's.
        std::string why = backend_->failure_text();
        if (why.empty())
            why = refused_mode_switch_text(offline);
        set_error_texts(why, nullptr);
        return false;
    }
    if (offline)
        offline_render_mode_.store(true, std::memory_order_relaxed);
    if (is_sandboxed() && !is_offline_placeholder())
        store_reported_latency(backend_->latency_samples(), backend_->tail_samples());
    return true;
}

bool PluginNode::refresh_reported_latency_and_tail() {
    if (is_sandboxed()) {
        if (!backend_ || !backend_->update_latency_and_tail())
            return false; // no host to ask, or it did not answer
        const std::int32_t latency_before = latency_samples();
        const std::int64_t tail_before = tail_samples();
        store_sandbox_latency(backend_->latency_samples(), backend_->tail_samples());
        return latency_samples() != latency_before || tail_samples() != tail_before;
    }
    if (backend_ && backend_->take_latency_changed())
        latency_change_latched_ = true;
    const std::int32_t latency_before = latency_samples();
    const std::int64_t tail_before = tail_samples();
    store_reported_latency(backend_ ? backend_->latency_samples() : 0,
                           backend_ ? backend_->tail_samples() : 0);
    return latency_samples() != latency_before || tail_samples() != tail_before;
}

namespace {

// Remembers the first out-of-range value in `slot`; later ones leave it.
void note_out_of_range(std::atomic<std::int64_t>& slot, std::int64_t empty,
                       std::int64_t value) noexcept {
    // Relaxed: a lone value for the diagnostics; nothing else travels with it.
    slot.compare_exchange_strong(empty, value, std::memory_order_relaxed);
}

} // namespace

void PluginNode::store_reported_latency(std::int64_t latency, std::int64_t tail) noexcept {
    // A latency reaches the node as a 32-bit value: what reads negative there is garbage.
    const std::int64_t latency32 = static_cast<std::int32_t>(latency);
    const std::int64_t clamped_latency = std::clamp<std::int64_t>(latency32, 0, kMaxReportedFrames);
    const std::int64_t clamped_tail = std::clamp<std::int64_t>(tail, 0, kMaxReportedFrames);
    if (clamped_latency != latency)
        note_out_of_range(clamped_latency_, kNoReport, latency);
    // A negative tail is the back ends' mark of an endless one, not a fault.
    if (tail > kMaxReportedFrames)
        note_out_of_range(clamped_tail_, kNoReport, tail);
    latency_samples_.store(static_cast<std::int32_t>(clamped_latency), std::memory_order_relaxed);
    tail_samples_.store(clamped_tail, std::memory_order_relaxed);
}

void PluginNode::store_sandbox_latency(std::int64_t latency, std::int64_t tail) noexcept {
    const std::int32_t latency_before = latency_samples();
    const std::int64_t tail_before = tail_samples();
    store_reported_latency(latency, tail);
    // Release: pairs with the acquire exchange in consume_latency_changed.
    if (latency_samples() != latency_before || tail_samples() != tail_before)
        sandbox_latency_latched_.store(true, std::memory_order_release);
}

bool PluginNode::is_loaded() const noexcept {
    return backend_ && backend_->is_loaded();
}

bool PluginNode::latency_change_pending() const noexcept {
    if (is_sandboxed()) // relaxed: a peek; the consume that follows acquires
        return sandbox_latency_latched_.load(std::memory_order_relaxed);
    return latency_dirty_for_test_ || latency_change_latched_ ||
           (backend_ && backend_->latency_change_pending());
}

bool PluginNode::consume_latency_changed() noexcept {
    if (is_sandboxed()) // acquire: pairs with the release store in store_sandbox_latency
        return sandbox_latency_latched_.exchange(false, std::memory_order_acquire);
    if (latency_dirty_for_test_) {
        latency_dirty_for_test_ = false;
        return true;
    }
    const bool from_backend = backend_ && backend_->take_latency_changed();
    if (!from_backend && !latency_change_latched_)
        return false;
    latency_change_latched_ = false;
    store_reported_latency(backend_ ? backend_->latency_samples() : 0, tail_samples());
    return true;
}

void PluginNode::pass_output_parameters() {
    if (backend_ && !is_sandboxed())
        backend_->pass_output_parameters();
}

bool PluginNode::io_change_pending() const noexcept {
    return !is_sandboxed() && backend_ && backend_->io_change_pending();
}

bool PluginNode::consume_io_changed() noexcept {
    return !is_sandboxed() && backend_ && backend_->take_io_changed();
}

bool PluginNode::restart_requested() const noexcept {
    return !is_sandboxed() && backend_ && backend_->restart_requested();
}

bool PluginNode::main_thread_requests_pending() const noexcept {
    return !is_sandboxed() && backend_ && backend_->main_thread_requests_pending();
}

bool PluginNode::serve_main_thread_requests() {
    SORVEL_ASSERT_NOT_REALTIME();
    // The plug-in's callback may reach the application, which may close the editor or destroy
    // the node: nothing of the node is touched after the back end's call, and what the
    // callback asked to free goes when the scope ends.
    const PluginTeardownScope serving;
    return !is_sandboxed() && backend_ && backend_->serve_main_thread_requests();
}

bool PluginNode::request_stop_processing() {
    return !is_sandboxed() && backend_ && backend_->request_stop_processing();
}

bool PluginNode::plugin_processing() const noexcept {
    return !is_sandboxed() && backend_ && backend_->plugin_processing();
}

bool PluginNode::plugin_blocks_halted() const noexcept {
    // Relaxed: a lone flag of the processing thread, read as a hint (see the header).
    return is_auto_bypassed() || is_offline_placeholder() ||
           asleep_.load(std::memory_order_relaxed);
}

void PluginNode::set_transport_snapshot(const HostTransportSnapshot& snapshot) noexcept {
    transport_snapshot_ = &snapshot;
    if (backend_)
        backend_->set_transport(&snapshot);
}

void PluginNode::set_multi_out_enabled(bool on) noexcept {
    multi_out_requested_ = on;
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
