#include "engine/plugins/sandbox_backend.h"

#include <algorithm>

namespace sorvel {

namespace {

// The deadline of an exchange: the audio block's on a thread that keeps a device's clock, else
// 0, the host's control limit. Processing without a device clock (an offline render, a test
// block, a control thread's block) waits for a slow block as long as the worker answers within
// that limit; a hung or dead worker is still found there.
double deadline_for_caller() noexcept {
    return PluginSandboxHost::caller_has_device_clock() ? SandboxBackend::kAudioDeadlineS : 0.0;
}

} // namespace

SandboxBackend::SandboxBackend(std::unique_ptr<PluginSandboxHost> host) noexcept
    : host_(std::move(host)) {}

bool SandboxBackend::is_loaded() const noexcept {
    return usable() && !host_->failed() && host_->is_worker_running();
}

void SandboxBackend::store_latency(std::int32_t latency, std::int64_t tail) noexcept {
    latency_.store(latency, std::memory_order_relaxed);
    tail_.store(std::max<std::int64_t>(tail, 0), std::memory_order_relaxed);
}

bool SandboxBackend::activate(double sample_rate, std::int32_t max_block) {
    if (!usable())
        return false;
    std::int32_t latency = 0;
    std::int64_t tail = 0;
    if (!host_->reconfigure(sample_rate, max_block, latency, tail))
        return false;
    store_latency(latency, tail);
    return true;
}

bool SandboxBackend::set_offline_render_mode(bool offline) {
    if (!usable())
        return true;
    std::int32_t latency = 0;
    std::int64_t tail = 0;
    if (!host_->set_offline_mode(offline, latency, tail))
        return false;
    store_latency(latency, tail);
    return true;
}

bool SandboxBackend::update_latency_and_tail() {
    if (!usable())
        return false;
    std::int32_t latency = 0;
    std::int64_t tail = 0;
    if (!host_->query_latency_tail(latency, tail, deadline_for_caller()))
        return false;
    store_latency(latency, tail);
    return true;
}

std::string SandboxBackend::negotiated_arrangement() const {
    return usable() ? host_->negotiated_arrangement() : std::string{};
}

bool SandboxBackend::set_parameter(std::uint32_t id, double value, bool, std::int32_t offset) {
    if (!usable())
        return false;
    // The parameter id's 32-bit pattern travels in the signed index field.
    return host_->set_parameter(static_cast<std::int32_t>(id), value, offset,
                                deadline_for_caller());
}

double SandboxBackend::get_parameter(std::uint32_t id) const noexcept {
    return usable() ? host_->get_parameter(static_cast<std::int32_t>(id)) : 0.0;
}

bool SandboxBackend::flush_parameters() {
    if (is_offline())
        return true;
    return host_ && host_->flush_parameters(deadline_for_caller());
}

bool SandboxBackend::params_flush_pending() const noexcept {
    return usable() && host_->params_dirty();
}

bool SandboxBackend::read_state(std::vector<std::uint8_t> (PluginSandboxHost::*read)(),
                                std::vector<std::uint8_t>& cache,
                                std::vector<std::uint8_t>& out) const {
    if (!usable()) {
        out = cache; // the placeholder's: the last state known
        return true;
    }
    out = ((*host_).*read)();
    if (!out.empty()) {
        cache = out;
        return true;
    }
    // The host answers no bytes for a state that could not be had and says why; an empty
    // state the plug-in gave leaves that text empty.
    return !host_->failed() && host_->last_error().empty();
}

bool SandboxBackend::component_state(std::vector<std::uint8_t>& out) const {
    return read_state(&PluginSandboxHost::get_component_state, component_cache_, out);
}

bool SandboxBackend::controller_state(std::vector<std::uint8_t>& out) const {
    return read_state(&PluginSandboxHost::get_controller_state, controller_cache_, out);
}

bool SandboxBackend::set_component_state(const std::vector<std::uint8_t>& bytes) {
    // Offline means the worker is gone: no plug-in is left to take the state.
    if (is_offline())
        return false;
    if (!host_ || !host_->set_component_state(bytes))
        return false;
    component_cache_ = bytes;
    return true;
}

bool SandboxBackend::set_controller_state(const std::vector<std::uint8_t>& bytes) {
    if (is_offline())
        return false;
    if (!host_ || !host_->set_controller_state(bytes))
        return false;
    controller_cache_ = bytes;
    return true;
}

bool SandboxBackend::process_interleaved(float* stereo, std::int32_t frames,
                                         const HostTransportSnapshot* transport) noexcept {
    if (!usable())
        return false;
    const double deadline = deadline_for_caller();
    // A refused or skipped context is ignored; only a failed host stops the block.
    if (transport != nullptr && !host_->set_process_context(*transport, deadline) &&
        host_->failed())
        return false;
    if (!host_->process_block(stereo, frames, deadline))
        return false;
    std::int32_t latency = 0;
    std::int64_t tail = 0;
    if (host_->query_latency_tail(latency, tail, deadline))
        store_latency(latency, tail);
    return true;
}

} // namespace sorvel
