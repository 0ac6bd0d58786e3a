// The application's sandbox worker: `sorvel_plugin_host --plugin-host <work file>` hosts one
// plug-in through the engine's in-process back end and serves the sandbox link until the
// engine sends quit (or dies: then this process removes the engine's private sandbox folder
// and exits).
#include "engine/plugins/clap/clap_backend.h"
#include "engine/plugins/processing_thread.h"
#include "engine/plugins/vst3/vst3_backend.h"
#include "engine/sandbox/sandbox_worker.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace sorvel;

// Adapts an in-process back end to the worker loop: the interleaved block of the region is
// split into planar buffers sized by the last reconfigure.
class BackendPlugin final : public SandboxedPlugin {
public:
    explicit BackendPlugin(std::unique_ptr<PluginBackend> backend) : backend_(std::move(backend)) {
        backend_->set_transport(&transport_);
    }
    ~BackendPlugin() override { backend_->deactivate(); }

    sandbox::BlockStatus process(float* x, std::int32_t frames) override {
        // The block goes back unchanged.
        if (!active_)
            return sandbox::BlockStatus::Inactive;
        if (frames > max_frames_)
            return sandbox::BlockStatus::Failed;
        const auto n = static_cast<std::size_t>(frames);
        for (std::size_t f = 0; f < n; ++f) {
            in_[0][f] = x[2 * f];
            in_[1][f] = x[2 * f + 1];
        }
        std::fill_n(out_[0].begin(), n, 0.0f);
        std::fill_n(out_[1].begin(), n, 0.0f);
        PlanarBlock block;
        block.inputs[0] = in_[0].data();
        block.inputs[1] = in_[1].data();
        block.outputs[0] = out_[0].data();
        block.outputs[1] = out_[1].data();
        block.frames = frames;
        bool ok = false;
        try {
            ok = backend_->process(block);
        } catch (...) {
            ok = false;
            process_threw_ = true;
        }
        if (!ok)
            return sandbox::BlockStatus::Failed;
        for (std::size_t f = 0; f < n; ++f) {
            x[2 * f] = out_[0][f];
            x[2 * f + 1] = out_[1][f];
        }
        return sandbox::BlockStatus::Processed;
    }
    // The worker's one thread makes every call and runs the plug-in's blocks, so no block runs
    // meanwhile: for parameter changes and flushes it stands in for the processing thread, and
    // as the plug-in's control thread it tells the edit controller at once. A change to an
    // active VST 3 is queued as one from the render side: a point at its offset in the next
    // block. Before activation it waits as an edit for the first block.
    bool set_parameter(std::uint32_t id, double value, std::int32_t offset) override {
        const ProcessingThreadScope acting;
        const bool at_offset = active_ && backend_->kind() == PluginBackendKind::InProcessVst3;
        const bool ok = backend_->set_parameter(id, value, at_offset, offset);
        backend_->pass_output_parameters();
        return ok;
    }
    bool get_parameter(std::uint32_t id, double& value) override {
        value = backend_->get_parameter(id);
        return true;
    }
    bool flush_parameters() override {
        const ProcessingThreadScope acting;
        const bool ok = backend_->flush_parameters();
        backend_->pass_output_parameters();
        return ok;
    }
    // A refusal goes back as one (ok 0), never as an empty state.
    bool component_state(std::vector<std::uint8_t>& out) override {
        return backend_->component_state(out);
    }
    bool set_component_state(const std::vector<std::uint8_t>& bytes) override {
        return backend_->set_component_state(bytes);
    }
    bool controller_state(std::vector<std::uint8_t>& out) override {
        return backend_->controller_state(out);
    }
    bool set_controller_state(const std::vector<std::uint8_t>& bytes) override {
        return backend_->set_controller_state(bytes);
    }
    bool latency_tail(std::int32_t& latency, std::int64_t& tail) override {
        latency = backend_->latency_samples();
        tail = backend_->tail_samples();
        return true;
    }
    bool reconfigure(double sample_rate, std::int32_t block_frames) override {
        if (active_)
            backend_->deactivate();
        active_ = backend_->activate(sample_rate, block_frames);
        sample_rate_ = sample_rate;
        max_frames_ = active_ ? block_frames : 0;
        for (auto* v : {&in_[0], &in_[1], &out_[0], &out_[1]})
            v->assign(static_cast<std::size_t>(max_frames_), 0.0f);
        return active_;
    }
    bool set_offline(bool offline) override { return backend_->set_offline_render_mode(offline); }
    std::string arrangement() override { return backend_->negotiated_arrangement(); }
    void set_context(const HostTransportSnapshot& snapshot) override { transport_ = snapshot; }
    sandbox::CallFault take_fault() override {
        // Both flags are taken, so neither outlives the request that raised it.
        const bool process_threw = backend_->take_process_exception() || process_threw_;
        const bool call_threw = backend_->take_call_exception();
        process_threw_ = false;
        if (process_threw)
            return sandbox::CallFault::ProcessThrew;
        return call_threw ? sandbox::CallFault::Threw : sandbox::CallFault::None;
    }
    // What the engine does for an in-process plug-in at its polls, done here by the worker's
    // thread, which no block occupies between requests: main-thread callbacks first, then a
    // restart (asked for, or owed to changed ports) with the last configuration, which
    // re-reads latency and ports.
    void serve_requests() override {
        if (backend_->main_thread_requests_pending())
            backend_->serve_main_thread_requests();
        const bool ports_changed = backend_->take_io_changed();
        if (!active_ || !(backend_->restart_requested() || ports_changed))
            return;
        backend_->deactivate();
        active_ = backend_->activate(sample_rate_, max_frames_);
        if (!active_)
            max_frames_ = 0;
    }

private:
    std::unique_ptr<PluginBackend> backend_;
    HostTransportSnapshot transport_;
    bool active_ = false;
    double sample_rate_ = 0.0;
    std::int32_t max_frames_ = 0;
    bool process_threw_ = false; // an exception that left the back end's process
    std::vector<float> in_[2], out_[2];
};

std::unique_ptr<SandboxedPlugin> load(const WorkFileFields& fields, const sandbox::RegionView&,
                                      SandboxReadyInfo& ready, std::string& error) {
    const std::string& path = fields.plugin_path;
    const bool clap = path.size() >= 5 && path.compare(path.size() - 5, 5, ".clap") == 0;
    PluginLoadReport report;
    std::unique_ptr<PluginBackend> backend;
    if (clap)
        backend = ClapBackend::load(path, fields.uid, report);
    else
        backend = Vst3Backend::load(path, fields.uid, report);
    if (!backend) {
        error = report.error.empty() ? "Unknown load failure" : report.error;
        return nullptr;
    }
    ready.name = report.name;
    ready.instrument = report.instrument;
    return std::make_unique<BackendPlugin>(std::move(backend));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], sandbox::kFrozenFlag) != 0) {
        static const char usage[] = "usage: sorvel_plugin_host --plugin-host <work file>\n";
        [[maybe_unused]] const auto n = ::fwrite(usage, 1, sizeof usage - 1, stderr);
        return 64;
    }
    return run_sandbox_worker(argv[2], load);
}
