// The plug-in node's parameters, parameter queries, event queue and saved state, and the
// render gate that guards the control-side operations among them.
#include "engine/plugins/plugin_node.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace sorvel {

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

bool PluginNode::pass_render_gate(std::unique_lock<ControlMutex>& lock, const char* op) const {
    if (render_gate_ == nullptr || render_gate_->admit(lock))
        return true;
    std::fprintf(stderr, "PluginNode: %s rejected — offline render in progress\n", op);
    return false;
}

bool PluginNode::set_parameter(std::uint32_t param_id, double value, bool from_render,
                               std::int32_t offset) {
    // Values are normalised; one that is not finite has no meaning to any plug-in.
    if (!std::isfinite(value))
        return false;
    param_touched_.store(true, std::memory_order_relaxed);
    if (!from_render) {
        std::unique_lock<ControlMutex> lock;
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
        if (backend_->update_latency_and_tail())
            store_sandbox_latency(backend_->latency_samples(), backend_->tail_samples());
    }
    return ok;
}

double PluginNode::get_parameter(std::uint32_t param_id) const noexcept {
    return backend_ ? backend_->get_parameter(param_id) : 0.0;
}

bool PluginNode::flush_parameters() {
    std::unique_lock<ControlMutex> lock;
    if (!pass_render_gate(lock, "flush_parameters"))
        return false;
    if (!backend_)
        return false;
    const bool ok = backend_->flush_parameters();
    // The plug-in's edit controller hears the flushed values now, not after the next block:
    // a plug-in may leave a 0-frame block's changes unread. (A sandbox worker does the same.)
    pass_output_parameters();
    return ok;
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

namespace {

const char* kind_name(PluginNode::StateKind kind) {
    return kind == PluginNode::StateKind::Component ? "component" : "controller";
}

} // namespace

void PluginNode::note_state_failure(StateKind kind, const std::string& refusal,
                                    bool sandbox_reason) const {
    if (!backend_ || backend_->kind() == PluginBackendKind::OfflinePlaceholder ||
        is_offline_placeholder() || backend_->link_failed())
        return;
    std::string why = sandbox_reason && is_sandboxed() ? backend_->failure_text() : std::string{};
    if (why.empty())
        why = refusal;
    SpinLockGuard guard(text_lock_);
    last_error_ = std::move(why);
    last_error_is_failure_ = false;
    last_error_state_ = kind;
}

void PluginNode::clear_state_failure(StateKind kind) const {
    SpinLockGuard guard(text_lock_);
    if (last_error_is_failure_ || last_error_state_ != kind)
        return;
    last_error_.clear();
    last_error_state_.reset();
}

bool PluginNode::refuse_empty_state(const std::vector<std::uint8_t>& bytes, StateKind kind) {
    // A placeholder's cache takes what it is given; a plug-in is never asked to restore nothing.
    if (!bytes.empty() || backend_->kind() == PluginBackendKind::OfflinePlaceholder ||
        is_offline_placeholder())
        return false;
    // The sandbox was not asked: its last reason belongs to an earlier call.
    note_state_failure(kind, std::string("the ") + kind_name(kind) + " state given is empty",
                       false);
    return true;
}

std::vector<std::uint8_t> PluginNode::read_state(StateKind kind) {
    std::vector<std::uint8_t> bytes;
    if (!backend_)
        return bytes;
    const bool ok = kind == StateKind::Component ? backend_->component_state(bytes)
                                                 : backend_->controller_state(bytes);
    // A read that broke the link (the worker died, hung or ran out its limit) ends the
    // sandbox now, so the caller reads why right after the call, as after any other call
    // that breaks it. It returns no bytes: an application saving its project must not store
    // the last state kept as if the plug-in had just given it. Later reads of the offline
    // node serve that state as the placeholder's.
    if (is_sandboxed() && !is_offline_placeholder() && backend_->link_failed()) {
        mark_sandbox_failed(backend_->failure_text());
        return {};
    }
    // A refusal (or a state that could not cross) is never handed out as an empty state: no
    // bytes, and last_error says why before the call returns. A plug-in that keeps no state
    // of this kind answers no bytes without a refusal.
    if (!ok) {
        note_state_failure(kind, std::string("the plug-in refused to save its ") + kind_name(kind) +
                                     " state");
        return {};
    }
    clear_state_failure(kind);
    return bytes;
}

std::vector<std::uint8_t> PluginNode::get_component_state() {
    return read_state(StateKind::Component);
}

std::vector<std::uint8_t> PluginNode::get_controller_state() {
    return read_state(StateKind::Controller);
}

bool PluginNode::write_state(StateKind kind, const std::vector<std::uint8_t>& bytes) {
    if (!backend_ || refuse_empty_state(bytes, kind))
        return false;
    const bool ok = kind == StateKind::Component ? backend_->set_component_state(bytes)
                                                 : backend_->set_controller_state(bytes);
    if (ok)
        clear_state_failure(kind);
    else
        note_state_failure(kind,
                           std::string("the plug-in refused the ") + kind_name(kind) + " state");
    return ok;
}

bool PluginNode::set_component_state(const std::vector<std::uint8_t>& bytes) {
    std::unique_lock<ControlMutex> lock;
    if (!pass_render_gate(lock, "set_component_state"))
        throw std::runtime_error(
            "PluginNode::set_component_state rejected: offline render in progress");
    // The state supersedes the changes made before it, a command still queued for the audio
    // thread among them: applied first, it is superseded as a flushed change is.
    if (command_fence_)
        command_fence_->apply_commands_queued_so_far();
    grace_blocks_ = kGraceBlocks;
    const bool ok = write_state(StateKind::Component, bytes);
    if (backend_ && is_sandboxed() && !is_offline_placeholder()) {
        if (!ok && backend_->link_failed())
            mark_sandbox_failed(backend_->failure_text());
        else if (backend_->update_latency_and_tail())
            store_sandbox_latency(backend_->latency_samples(), backend_->tail_samples());
    }
    return ok;
}

bool PluginNode::set_controller_state(const std::vector<std::uint8_t>& bytes) {
    std::unique_lock<ControlMutex> lock;
    if (!pass_render_gate(lock, "set_controller_state"))
        throw std::runtime_error(
            "PluginNode::set_controller_state rejected: offline render in progress");
    const bool ok = write_state(StateKind::Controller, bytes);
    if (!ok && backend_ && is_sandboxed() && !is_offline_placeholder() && backend_->link_failed())
        mark_sandbox_failed(backend_->failure_text());
    return ok;
}

void PluginNode::prime(int blocks) {
    // Each block is a full process call made while the caller waits; beyond this a request
    // is a mistake that would hold the caller for hours.
    if (blocks > kMaxPrimeBlocks)
        throw std::invalid_argument("PluginNode::prime refuses more than " +
                                    std::to_string(kMaxPrimeBlocks) + " blocks");
    std::unique_lock<ControlMutex> lock;
    if (!pass_render_gate(lock, "prime"))
        throw std::runtime_error("PluginNode::prime rejected: offline render in progress");
    if (backend_)
        backend_->prime(blocks);
}

} // namespace sorvel
