#pragma once
// The back end of a plug-in that runs in a sandbox worker process. It owns the node's
// PluginSandboxHost and keeps what the node must still answer once the worker is gone: the
// last state read or restored, and the latency and tail of the last reply. After the node
// went offline (mark_sandbox_failed) it behaves as the placeholder of a sandboxed plug-in
// whose worker is gone: state comes from its caches, a state to restore is refused (false),
// nothing reaches the host.
//
// Threads: block operations run on the audio thread (a sandboxed node never runs on a graph
// worker) and use the audio deadline; a busy host mutex there skips the exchange. Without a
// device clock (the offline renderer, a test block, a control thread's block) they wait for
// the mutex and for the worker's reply within the control limit instead. Everything else runs
// on control threads. The caches are touched by control threads only.
#include "engine/plugins/plugin_backend.h"
#include "engine/sandbox/plugin_sandbox_host.h"

#include <atomic>
#include <memory>

namespace sorvel {

class SandboxBackend final : public PluginBackend {
public:
    static constexpr double kAudioDeadlineS = 0.25;
    static constexpr double kStartupTimeoutS = 30.0;

    // [control] Takes a started host.
    explicit SandboxBackend(std::unique_ptr<PluginSandboxHost> host) noexcept;

    PluginBackendKind kind() const noexcept override { return PluginBackendKind::Sandboxed; }
    // [any] Host present, not offline, worker running and the host not failed.
    bool is_loaded() const noexcept override;

    bool activate(double sample_rate, std::int32_t max_block) override;
    void deactivate() override {} // the worker keeps running
    bool set_offline_render_mode(bool offline) override;
    std::int32_t latency_samples() const override {
        return latency_.load(std::memory_order_relaxed);
    }
    std::int64_t tail_samples() const override { return tail_.load(std::memory_order_relaxed); }
    bool update_latency_and_tail() override;
    std::string negotiated_arrangement() const override;

    bool set_parameter(std::uint32_t id, double value, bool from_render,
                       std::int32_t offset) override;
    double get_parameter(std::uint32_t id) const noexcept override;
    std::int32_t parameter_count() const noexcept override { return 0; }
    bool flush_parameters() override;
    bool params_flush_pending() const noexcept override;
    bool component_state(std::vector<std::uint8_t>& out) const override;
    bool controller_state(std::vector<std::uint8_t>& out) const override;
    bool set_component_state(const std::vector<std::uint8_t>& bytes) override;
    bool set_controller_state(const std::vector<std::uint8_t>& bytes) override;
    void prime(int) override {}
    // The node runs the sandbox through process_interleaved; a planar block is refused.
    bool process(const PlanarBlock&) override { return false; }
    bool declares_silence() const noexcept override { return false; }
    bool link_failed() const noexcept override { return host_ && host_->failed(); }
    // What the worker caught around the plug-in's calls, reported with their responses.
    bool take_process_exception() noexcept override {
        return host_ && host_->take_process_exception();
    }
    bool take_call_exception() noexcept override { return host_ && host_->take_call_exception(); }
    // [node] What the worker said of the last block it did not process, once (the host's).
    sandbox::BlockStatus take_block_status() noexcept {
        return host_ ? host_->take_block_status() : sandbox::BlockStatus::Processed;
    }
    std::string failure_text() const override { return host_ ? host_->last_error() : ""; }

    // [audio, render, control] One block: the transport snapshot (when valid), the stereo
    // block in place, then latency and tail. False with the block unchanged when the exchange
    // failed or was skipped (only a thread with a device clock skips), or the plug-in did not
    // process the block; link_failed, take_process_exception and take_block_status tell
    // which.
    bool process_interleaved(float* stereo, std::int32_t frames,
                             const HostTransportSnapshot* transport) noexcept;

    // [control] or [audio] The node is offline for good; nothing more reaches the host.
    void go_offline() noexcept { offline_.store(true, std::memory_order_relaxed); }
    bool is_offline() const noexcept { return offline_.load(std::memory_order_relaxed); }
    PluginSandboxHost* host() const noexcept { return host_.get(); }

private:
    bool usable() const noexcept { return host_ && !is_offline(); }
    // One state read through the host (or, offline, from the cache); a state read keeps the
    // cache up to date.
    bool read_state(std::vector<std::uint8_t> (PluginSandboxHost::*read)(),
                    std::vector<std::uint8_t>& cache, std::vector<std::uint8_t>& out) const;
    void store_latency(std::int32_t latency, std::int64_t tail) noexcept;

    std::unique_ptr<PluginSandboxHost> host_;
    std::atomic<bool> offline_{false};
    std::atomic<std::int32_t> latency_{0};
    std::atomic<std::int64_t> tail_{0};
    mutable std::vector<std::uint8_t> component_cache_, controller_cache_;
};

} // namespace sorvel
