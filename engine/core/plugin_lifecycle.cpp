// Plug-in node life cycle: preparation off the graph, publication, replacement of offline
// placeholders, reactivation in place and destruction.
#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"
#include "engine/graph/node_lifetime.h"
#include "engine/platform/thread.h"
#include "engine/plugins/control_lock_let_go.h"
#include "engine/plugins/plugin_node.h"
#include "engine/plugins/processing_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <thread>

namespace sorvel {

namespace {

constexpr std::int32_t kLastPluginId = 999;
constexpr std::int32_t kMinPrepareBlock = 512;
constexpr std::uint32_t kMinSandboxFrames = 4096;
constexpr int kPrimeBlocks = 8;
constexpr auto kStopProcessingWait = std::chrono::milliseconds(500);
// Completed device callbacks after which a plug-in that still processes is taken as one whose
// blocks do not run (a bypassed slot, a skipped chain): the request is made before the first
// of them begins, so the last two ran whole with it visible.
constexpr std::uint64_t kCallbacksWithoutStop = 3;

std::int32_t prepared_block_of(const AudioEngine::PreparedPluginNode& prepared) noexcept {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(prepared.prepared_block, INT32_MAX));
}

// Activates a loaded node for the block; a failure prints the label's activation line (none
// for a placeholder) and deletes the node.
std::unique_ptr<AudioEngine::PreparedPluginNode>
activate_prepared(std::unique_ptr<PluginNode> node, double rate, std::int32_t block,
                  const char* label, const std::string& module_path, bool report) {
    if (!node->prepare(rate, block)) {
        if (report)
            std::fprintf(stderr, "AudioEngine: %s activate failed for '%s'\n", label,
                         module_path.c_str());
        node->deactivate();
        return nullptr;
    }
    return std::make_unique<AudioEngine::PreparedPluginNode>(std::move(node), block, label);
}

// [control, control lock held, before the graph lock] A plug-in that is about to be
// deactivated stops processing first, and CLAP allows that only on the thread that processes
// it: while a stream runs, that thread is asked and given up to kStopProcessingWait of blocks
// to do it. A plug-in whose blocks do not run (auto-bypassed, asleep) is not waited for, nor
// one that callbacks keep passing by. Then, and without a stream, or when no block does it in
// time, the deactivation under the graph lock stands in for the processing thread.
void stop_plugin_processing(const AudioEngine& engine, PluginNode& node) {
    if (!engine.is_running() || node.plugin_blocks_halted() || !node.request_stop_processing())
        return;
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t first_epoch = engine.callback_epoch();
    while (node.plugin_processing() &&
           std::chrono::steady_clock::now() - start < kStopProcessingWait &&
           engine.callback_epoch() < first_epoch + kCallbacksWithoutStop)
        std::this_thread::yield();
}

// [control, `held` held] Serves the plug-in's main-thread requests. The application's answers
// to what it asks meanwhile (an editor's size) run with the control mutex let go, during which
// another thread may destroy the node: it is pinned, so that destroy only retires it and its
// free falls to this thread once the plug-in has returned. False when the node was destroyed
// (and is freed by now).
bool serve_main_thread_requests(PluginNode& node, ControlMutex& held) {
    const std::uint64_t mark = node_destruction_mark(&node);
    if (!begin_node_use(&node, mark))
        return false;
    {
        const ControlLockLetGo answering(&held);
        node.serve_main_thread_requests();
    }
    end_node_use(&node).run();
    return node_destruction_mark(&node) == mark;
}

} // namespace

std::int32_t AudioEngine::plugin_prepare_block() const noexcept {
    return std::max(engine_block_frames(), kMinPrepareBlock);
}

std::int32_t AudioEngine::take_plugin_node_id() noexcept {
    const auto taken = [this](std::int32_t id) REQUIRES(control_mutex()) REQUIRES_SHARED(
                           structure_access()) { return graph_->find_node(id) != nullptr; };
    std::int32_t id = next_plugin_node_id_;
    while (id <= kLastPluginId && taken(id))
        ++id;
    if (id > kLastPluginId) {
        id = kFirstPluginId;
        while (id <= kLastPluginId && taken(id))
            ++id;
        if (id > kLastPluginId)
            return 0;
    }
    next_plugin_node_id_ = id + 1;
    return id;
}

std::unique_ptr<AudioEngine::PreparedPluginNode>
AudioEngine::prepare_plugin_node(const std::string& module_path, const std::string& uid) {
    SORVEL_ASSERT_NOT_REALTIME();
    const std::int32_t block = plugin_prepare_block();
    auto node = std::make_unique<PluginNode>();
    if (!node->load_plugin(module_path, uid)) {
        std::fprintf(stderr, "AudioEngine: create_plugin_node load failed for '%s'\n",
                     module_path.c_str());
        return nullptr;
    }
    return activate_prepared(std::move(node), sample_rate(), block, "create_plugin_node",
                             module_path, true);
}

std::unique_ptr<AudioEngine::PreparedPluginNode>
AudioEngine::prepare_sandboxed_plugin_node(const std::string& module_path, const std::string& uid,
                                           const std::string& python_executable,
                                           const std::string& project_root) {
    SORVEL_ASSERT_NOT_REALTIME();
    const std::int32_t block = plugin_prepare_block();
    const auto capacity = std::max(static_cast<std::uint32_t>(block), kMinSandboxFrames);
    auto node = std::make_unique<PluginNode>();
    if (!node->load_sandboxed(module_path, uid, capacity, python_executable, project_root)) {
        std::fprintf(stderr, "AudioEngine: create_sandboxed_plugin_node load failed for '%s': %s\n",
                     module_path.c_str(), node->last_error().c_str());
        return nullptr;
    }
    return activate_prepared(std::move(node), sample_rate(), block, "create_sandboxed_plugin_node",
                             module_path, true);
}

std::unique_ptr<AudioEngine::PreparedPluginNode>
AudioEngine::prepare_offline_plugin_placeholder_node(
    const std::string& module_path, const std::string& uid, const std::string& format,
    const std::string& plugin_name, const std::string& reason, bool sandboxed, bool is_instrument) {
    SORVEL_ASSERT_NOT_REALTIME();
    const std::int32_t block = plugin_prepare_block();
    auto node = std::make_unique<PluginNode>();
    if (!node->load_offline_placeholder(module_path, uid, format, plugin_name, reason, sandboxed,
                                        is_instrument))
        return nullptr;
    return activate_prepared(std::move(node), sample_rate(), block,
                             "create_offline_plugin_placeholder_node", module_path, false);
}

std::int32_t AudioEngine::publish_plugin_node(std::unique_ptr<PluginNode> node,
                                              std::int32_t required, std::string_view name) {
    SORVEL_ASSERT_NOT_REALTIME();
    const std::string op(name);
    const auto discard = [&node] {
        if (node)
            node->deactivate();
        node.reset();
    };
    if (!node || required <= 0 ||
        node->prepared_max_frames() < static_cast<std::uint64_t>(required)) {
        std::fprintf(stderr,
                     "AudioEngine: %s refused an unprepared plugin node (required=%d, "
                     "prepared=%zu)\n",
                     op.c_str(), required,
                     static_cast<std::size_t>(node ? node->prepared_max_frames() : 0));
        discard();
        return 0;
    }
    // The id is taken under the mutex even when the render gate defers the publication, so
    // a deferred publication still uses up its id.
    const ControlLockScope lock(*this, op, ControlLockMode::Defer);
    std::int32_t id = 0;
    {
        // The drain adds and removes bus nodes meanwhile, never plug-in ones.
        const StructureAccessHold scan(*this);
        id = take_plugin_node_id();
    }
    if (id == 0) {
        std::fprintf(stderr, "AudioEngine: %s refused: no free plug-in node id\n", op.c_str());
        discard();
        return 0;
    }
    node->id = id;
    node->set_profiler_switch(&timing_hooks_.node_profiler);
    const double rate = sample_rate();
    node->set_budget_us(rate > 0.0 ? static_cast<double>(engine_block_frames()) / rate * 1e6 : 0.0);
    node->set_render_gate(&render_gate_);
    node->set_command_fence(this);
    node->set_transport_snapshot(host_transport_);
    if (!lock.proceed()) {
        discard();
        return 0;
    }
    const GraphLockScope hold(*this, GraphLockReason::PluginInsert, "publish_plugin_node");
    plugin_node_list_.reserve(plugin_node_list_.size() + 1);
    graph_->add_node(node.get());
    plugin_node_list_.push_back(std::move(node));
    solve_and_apply_pdc();
    return id;
}

std::int32_t AudioEngine::publish_prepared_plugin_node(PreparedPluginNode& prepared) {
    // An empty holder is answered before anything is locked or printed.
    if (!prepared.node)
        return 0;
    const std::string label = prepared.label;
    return publish_plugin_node(std::move(prepared.node), prepared_block_of(prepared), label);
}

std::int32_t AudioEngine::create_plugin_node(const std::string& module_path,
                                             const std::string& uid) {
    auto prepared = prepare_plugin_node(module_path, uid);
    return prepared ? publish_prepared_plugin_node(*prepared) : 0;
}

std::int32_t AudioEngine::create_sandboxed_plugin_node(const std::string& module_path,
                                                       const std::string& uid,
                                                       const std::string& python_executable,
                                                       const std::string& project_root) {
    auto prepared =
        prepare_sandboxed_plugin_node(module_path, uid, python_executable, project_root);
    return prepared ? publish_prepared_plugin_node(*prepared) : 0;
}

std::int32_t AudioEngine::create_offline_plugin_placeholder_node(
    const std::string& module_path, const std::string& uid, const std::string& format,
    const std::string& plugin_name, const std::string& reason, bool sandboxed, bool is_instrument) {
    auto prepared = prepare_offline_plugin_placeholder_node(module_path, uid, format, plugin_name,
                                                            reason, sandboxed, is_instrument);
    return prepared ? publish_prepared_plugin_node(*prepared) : 0;
}

void AudioEngine::discard_live_plugin_node(PluginNode* node) noexcept {
    node->skip_graph_process = false;
    graph_->remove_node(node->id);
    for (std::size_t i = 0; i < plugin_node_list_.size(); ++i) {
        if (plugin_node_list_[i].get() == node) {
            std::unique_ptr<PluginNode> owned = std::move(plugin_node_list_[i]);
            plugin_node_list_.erase(plugin_node_list_.begin() + static_cast<std::ptrdiff_t>(i));
            discard_node(std::move(owned));
            return;
        }
    }
}

std::int32_t AudioEngine::swap_prepared_plugin_node(PluginTarget target_type,
                                                    std::int32_t target_id, std::uint32_t slot,
                                                    std::int32_t expected_placeholder_id,
                                                    PreparedPluginNode& prepared) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope lock(*this, "swap_prepared_plugin_node", ControlLockMode::Reject);
    if (!prepared.node)
        return 0;
    const GraphLockScope hold(*this, GraphLockReason::PluginStateRestore,
                              "swap_prepared_plugin_node");
    PluginNode* placeholder = plugin_node(expected_placeholder_id);
    if (!placeholder || !placeholder->is_offline_placeholder())
        return 0;

    const auto holds = [&](std::vector<PluginSlot>* list) {
        return list && slot < list->size() && (*list)[slot].node_id == expected_placeholder_id;
    };
    std::vector<PluginSlot>* list = nullptr;
    bool as_instrument = false;
    const auto track = static_cast<std::uint32_t>(target_id);
    switch (target_type) {
    case PluginTarget::Master:
        list = &master_slots_;
        break;
    case PluginTarget::Bus:
        if (auto it = bus_slots_.find(target_id); it != bus_slots_.end())
            list = &it->second;
        break;
    case PluginTarget::Channel:
        if (auto it = channel_slots_.find(track); it != channel_slots_.end())
            list = &it->second;
        as_instrument =
            track < track_instruments_.size() && track_instruments_[track] == placeholder;
        break;
    default:
        break;
    }
    if (!as_instrument && !holds(list))
        return 0;
    if (prepared.node->is_instrument() != placeholder->is_instrument())
        return 0;

    const std::int32_t new_id = publish_plugin_node(
        std::move(prepared.node), prepared_block_of(prepared), "swap_prepared_plugin_node");
    if (new_id == 0)
        return 0;
    PluginNode* fresh = plugin_node(new_id);
    if (as_instrument) {
        const std::int32_t point = kInsertPointIdBase + target_id;
        graph_->disconnect(expected_placeholder_id, point);
        track_instruments_[track] = fresh;
        graph_->connect(new_id, point);
    } else {
        (*list)[slot].node_id = new_id;
        if (target_type == PluginTarget::Master)
            wire_master_slots();
        else if (target_type == PluginTarget::Bus)
            rewire_bus_slots(target_id);
        else
            wire_channel_slots(track);
    }
    discard_live_plugin_node(placeholder);
    solve_and_apply_pdc();
    return new_id;
}

void AudioEngine::release_track_instrument(std::size_t track_index) {
    track_instruments_[track_index] = nullptr;
    const auto track = static_cast<std::int32_t>(track_index);
    if (graph_->find_node(kTrackSamplerIdBase + track) &&
        graph_->find_node(kInsertPointIdBase + track))
        graph_->connect(kTrackSamplerIdBase + track, kInsertPointIdBase + track);
}

void AudioEngine::destroy_plugin_node(std::int32_t node_id) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope lock(*this, "destroy_plugin_node", ControlLockMode::Reject);
    if (PluginNode* node = plugin_node_before_window(node_id))
        stop_plugin_processing(*this, *node);
    const GraphLockScope hold(*this, GraphLockReason::PluginRemove, "destroy_plugin_node");
    const auto erase_first = [node_id](std::vector<PluginSlot>& list) {
        const auto it = std::find_if(list.begin(), list.end(), [node_id](const PluginSlot& s) {
            return s.node_id == node_id;
        });
        if (it == list.end())
            return false;
        list.erase(it);
        return true;
    };
    if (erase_first(master_slots_))
        wire_master_slots();
    for (auto& [bus_id, list] : bus_slots_) {
        if (erase_first(list)) {
            rewire_bus_slots(bus_id);
            break;
        }
    }
    for (auto& [track, list] : channel_slots_) {
        if (erase_first(list)) {
            // The insert point reads the list; it is handed over again so its chain is rebuilt.
            wire_channel_slots(track);
            break;
        }
    }
    PluginNode* node = plugin_node(node_id);
    for (std::size_t t = 0; node && t < track_instruments_.size(); ++t)
        if (track_instruments_[t] == node)
            release_track_instrument(t);
    if (node)
        discard_live_plugin_node(node);
    solve_and_apply_pdc();
}

void AudioEngine::destroy_all_plugin_chains() {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope lock(*this, "destroy_all_plugin_chains", ControlLockMode::Reject);
    {
        // Before the window the hold keeps the drain, which may retire nodes, off the list.
        const StructureAccessHold hold(*this);
        for (const auto& node : plugin_node_list_)
            stop_plugin_processing(*this, *node);
    }
    const GraphLockScope hold(*this, GraphLockReason::PluginRemove, "destroy_all_plugin_chains");
    master_slots_.clear();
    wire_master_slots();
    for (auto& [bus_id, list] : bus_slots_) {
        for (const PluginSlot& slot : list)
            graph_->disconnect_node(slot.node_id);
        list.clear();
        rewire_bus_slots(bus_id);
    }
    for (auto& [track, list] : channel_slots_) {
        list.clear();
        wire_channel_slots(track);
    }
    for (std::size_t t = 0; t < track_instruments_.size(); ++t)
        if (track_instruments_[t])
            release_track_instrument(t);
    std::vector<std::unique_ptr<PluginNode>> nodes;
    nodes.swap(plugin_node_list_);
    for (auto& node : nodes) {
        node->skip_graph_process = false;
        graph_->remove_node(node->id);
        discard_node(std::move(node));
    }
    solve_and_apply_pdc();
}

bool AudioEngine::restore_prepared_plugin_state(
    PreparedPluginNode& prepared, const std::vector<std::uint8_t>& component_state,
    const std::vector<std::uint8_t>& controller_state,
    const std::vector<std::pair<std::uint32_t, double>>& params, bool bypass) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope lock(*this, "restore_prepared_plugin_state", ControlLockMode::Reject);
    PluginNode* node = prepared.node.get();
    if (!node)
        return false;
    bool component_applied = false;
    if (!component_state.empty() && node->set_component_state(component_state)) {
        component_applied = true;
        node->prime(kPrimeBlocks);
    }
    // The answer says whether the plug-in took every state it was given (last_error says why
    // not); the parameters still stand in for a refused component state.
    bool taken = component_state.empty() || component_applied;
    if (!controller_state.empty() && !node->set_controller_state(controller_state))
        taken = false;
    if (!component_applied) {
        // The node is outside the graph, so no thread processes it: this one stands in, and
        // the values reach the plug-in now rather than with its first block.
        const ProcessingThreadScope acting;
        for (const auto& [id, value] : params)
            node->set_parameter(id, value, false, 0);
    }
    node->bypass(bypass); // settles the mix at once: no crossfade pending
    if (component_applied) {
        node->deactivate();
        if (!node->prepare(sample_rate(), prepared_block_of(prepared))) {
            std::fprintf(stderr, "AudioEngine: '%s' failed to reactivate prepared state\n",
                         node->plugin_name().c_str());
            return false;
        }
    }
    return taken;
}

bool AudioEngine::reactivate_plugin(PluginNode& node) {
    node.deactivate();
    return node.prepare(sample_rate(), plugin_prepare_block());
}

bool AudioEngine::refresh_plugin_after_state_restore(std::int32_t node_id) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope lock(*this, "refresh_plugin_after_state_restore",
                                ControlLockMode::Defer);
    if (!lock.proceed())
        return false;
    PluginNode* node = plugin_node_before_window(node_id);
    if (!node)
        return false;
    stop_plugin_processing(*this, *node);
    const GraphLockScope hold(*this, GraphLockReason::PluginStateRestore,
                              "refresh_plugin_after_state_restore");
    if (!reactivate_plugin(*node)) {
        std::fprintf(stderr,
                     "AudioEngine: '%s' failed to reactivate after state restore \u2014 left "
                     "inactive (dry passthrough)\n",
                     node->plugin_name().c_str());
        return false;
    }
    solve_and_apply_pdc();
    return true;
}

std::int32_t AudioEngine::set_plugin_multi_out(std::int32_t node_id, bool enabled) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope lock(*this, "set_plugin_multi_out", ControlLockMode::Defer);
    if (!lock.proceed())
        return -1;
    PluginNode* node = plugin_node_before_window(node_id);
    if (!node)
        return -1;
    if (node->multi_out_enabled() == enabled && node->is_loaded())
        return static_cast<std::int32_t>(node->aux_output_count());
    stop_plugin_processing(*this, *node);
    const GraphLockScope hold(*this, GraphLockReason::PluginRouting, "set_plugin_multi_out");
    node->deactivate();
    node->set_multi_out_enabled(enabled);
    if (!node->prepare(sample_rate(), plugin_prepare_block())) {
        std::fprintf(stderr,
                     "AudioEngine: '%s' failed to reactivate after multi-out %s \u2014 left "
                     "inactive (dry passthrough)\n",
                     node->plugin_name().c_str(), enabled ? "enable" : "disable");
        return -1;
    }
    solve_and_apply_pdc();
    return static_cast<std::int32_t>(node->aux_output_count());
}

bool AudioEngine::set_plugin_serial_process_only(std::int32_t node_id, bool serial) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope lock(*this, "set_plugin_serial_process_only", ControlLockMode::Reject);
    const GraphLockScope hold(*this, GraphLockReason::PluginInsert,
                              "set_plugin_serial_process_only");
    PluginNode* node = plugin_node(node_id);
    if (!node)
        return false;
    if (node->serial_process_only() != serial) {
        node->set_serial_process_only(serial);
        graph_->mark_order_stale();
    }
    return true;
}

bool AudioEngine::set_prepared_plugin_serial_process_only(PreparedPluginNode& prepared,
                                                          bool serial) {
    if (!prepared.node)
        return false;
    prepared.node->set_serial_process_only(serial);
    return true;
}

bool AudioEngine::flush_plugin_parameters(std::int32_t node_id) {
    SORVEL_ASSERT_NOT_REALTIME();
    // The control mutex without the render gate; the node is looked up again once held.
    ControlLock lock(*this);
    if (!plugin_node_before_window(node_id))
        return false;
    if (is_running()) {
        const StructureAccessHold hold(*this);
        PluginNode* node = plugin_node(node_id);
        if (!node)
            return false;
        if (!node->params_flush_pending())
            return true;
    }
    const GraphLockScope hold(*this, GraphLockReason::PluginParamFlush, "flush_plugin_parameters");
    // Without a stream this thread may stand in for the plug-in's processing thread, as long
    // as it holds the graph lock; with one, a CLAP plug-in's changes wait for its next block.
    std::optional<ProcessingThreadScope> acting;
    if (!is_running())
        acting.emplace();
    PluginNode* node = plugin_node(node_id);
    return node && node->flush_parameters();
}

template <class Pending, class Handle>
bool AudioEngine::poll_plugin_changes(const char* name, Pending pending, Handle handle) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope lock(*this, name, ControlLockMode::Defer);
    if (!lock.proceed())
        return false;
    {
        // The first pass reads the list without a window; the hold keeps the drain out. Every
        // node is asked: the question may prepare a node for the window.
        const StructureAccessHold hold(*this);
        bool any = false;
        // By index: a plug-in asked here may call back into the application, which may destroy
        // nodes; a node moved into a destroyed one's place is asked at the next poll.
        for (std::size_t i = 0; i < plugin_node_list_.size(); ++i)
            any = pending(*plugin_node_list_[i]) || any;
        if (!any)
            return false;
    }
    const GraphLockScope hold(*this, GraphLockReason::PdcSolve, name);
    const bool handled = handle();
    if (handled)
        solve_and_apply_pdc();
    return handled;
}

bool AudioEngine::poll_plugin_io_changes() {
    return poll_plugin_changes(
        "poll_plugin_io_changes",
        [this](PluginNode& n) {
            if (!n.io_change_pending())
                return false;
            stop_plugin_processing(*this, n);
            return true;
        },
        [this]() REQUIRES(control_mutex(), structure_access()) {
            bool handled = false;
            for (const auto& node : plugin_node_list_) {
                if (!node->consume_io_changed())
                    continue;
                handled = true;
                if (!reactivate_plugin(*node))
                    std::fprintf(stderr,
                                 "AudioEngine: '%s' failed to reactivate after kIoChanged "
                                 "\u2014 left inactive (dry passthrough)\n",
                                 node->plugin_name().c_str());
            }
            return handled;
        });
}

bool AudioEngine::poll_plugin_latency_changes() {
    return poll_plugin_changes(
        "poll_plugin_latency_changes",
        [this](PluginNode& n) {
            // What the processor reported reaches the controller first, which may answer
            // with a latency change.
            n.pass_output_parameters();
            // Main-thread calls the plug-in asked for need no window. The application may
            // destroy the node from a callback the plug-in makes there: it is asked no more.
            if (n.main_thread_requests_pending() &&
                !serve_main_thread_requests(n, render_gate_.mutex()))
                return false;
            if (!n.restart_requested())
                return n.latency_change_pending();
            stop_plugin_processing(*this, n);
            return true;
        },
        [this]() REQUIRES(control_mutex(), structure_access()) {
            // A restart reads latency and ports again; the solve after it takes the latency.
            bool restarted = false;
            for (const auto& node : plugin_node_list_) {
                if (!node->restart_requested())
                    continue;
                restarted = true;
                if (!reactivate_plugin(*node))
                    std::fprintf(stderr,
                                 "AudioEngine: '%s' failed to restart as it asked \u2014 left "
                                 "inactive (dry passthrough)\n",
                                 node->plugin_name().c_str());
            }
            return refresh_latencies() || restarted;
        });
}

PluginNode* AudioEngine::plugin_node(std::int32_t node_id) const noexcept {
    for (const auto& node : plugin_node_list_)
        if (node->id == node_id)
            return node.get();
    return nullptr;
}

PluginNode* AudioEngine::plugin_node_before_window(std::int32_t node_id) {
    const StructureAccessHold hold(*this);
    return plugin_node(node_id);
}

std::int32_t AudioEngine::track_instrument_node_id(std::uint64_t track) const noexcept {
    if (track >= track_instruments_.size() || !track_instruments_[track])
        return 0;
    return track_instruments_[track]->id;
}

} // namespace sorvel
