// AudioEngine's latency rules: the own latency of every node the mix lists cover, the insert
// latencies strips and busses report, the compensation solve and its figures, and the plug-in
// bypass that switches compensation at a block boundary.
#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"

#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/master_strip.h"
#include "engine/nodes/sfizz_node.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"

#include <algorithm>
#include <limits>

namespace sorvel {

namespace {

// No plug-in counts with a bypass other than its own.
constexpr std::int32_t kNoOverride = std::numeric_limits<std::int32_t>::min();

std::int32_t clamp_latency(std::int64_t v) noexcept {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::int32_t>::max()));
}

// The latency a plug-in adds: 0 while it is (or would be) bypassed or its auto-bypass holds,
// and for no node at all.
std::int64_t plugin_latency(const PluginNode* node, std::int32_t override_id,
                            bool override_bypass) noexcept {
    if (node == nullptr)
        return 0;
    const bool bypassed = node->id == override_id ? override_bypass : node->is_bypassed();
    if (bypassed || node->auto_bypass_holds())
        return 0;
    return std::max<std::int32_t>(node->latency_samples(), 0);
}

// The insert latency of a slot: 0 when the slot itself is bypassed.
std::int64_t slot_latency(const AudioEngine& engine, const PluginSlot& slot,
                          std::int32_t override_id, bool override_bypass) noexcept {
    if (slot.bypass)
        return 0;
    return plugin_latency(engine.plugin_lookup_fn(static_cast<std::uint32_t>(slot.node_id)),
                          override_id, override_bypass);
}

std::int64_t chain_latency(const AudioEngine& engine, const std::vector<PluginSlot>& slots,
                           std::int32_t override_id, bool override_bypass) noexcept {
    std::int64_t sum = 0;
    for (const PluginSlot& slot : slots)
        sum += slot_latency(engine, slot, override_id, override_bypass);
    return sum;
}

} // namespace

template <class Emit>
void AudioEngine::walk_local_latencies(std::int32_t override_id, bool override_bypass,
                                       Emit&& emit) {
    const auto chain = [&](const std::vector<PluginSlot>& slots) {
        return clamp_latency(chain_latency(*this, slots, override_id, override_bypass));
    };

    for (const auto& node : plugin_node_list_)
        emit(node.get(), 0);
    for (std::size_t t = 0; t < channel_fx_nodes_.size(); ++t)
        if (channel_fx_nodes_[t])
            emit(channel_fx_nodes_[t].get(),
                 chain(channel_slot_nodes(static_cast<std::uint32_t>(t))));
    for (const auto& strip : channel_strips_)
        if (strip)
            emit(strip.get(), 0);
    for (PluginNode* instrument : track_instruments_)
        if (instrument)
            emit(instrument,
                 clamp_latency(plugin_latency(instrument, override_id, override_bypass)));
    for (const auto& sampler : track_samplers_)
        if (sampler)
            emit(sampler.get(), 0);
    for (const auto& sampler : track_effect_samplers_)
        if (sampler)
            emit(sampler.get(), 0);
    for (const auto& bus : bus_nodes_) {
        emit(bus.get(), 0);
        // A bus insert is a graph step of its own: its latency sits on its own node.
        for (const PluginSlot& slot : bus_slot_nodes(bus->id))
            if (PluginNode* node = plugin_lookup_fn(static_cast<std::uint32_t>(slot.node_id)))
                emit(node, clamp_latency(slot_latency(*this, slot, override_id, override_bypass)));
    }
    if (master_strip_)
        emit(master_strip_.get(), chain(master_slots_));
}

void AudioEngine::compute_local_latencies() noexcept {
    walk_local_latencies(kNoOverride, false, [](AudioNode* node, std::int32_t latency) {
        node->local_latency.store(latency, std::memory_order_relaxed);
    });
}

std::vector<LatencyOverride> AudioEngine::load_mix_plan(std::int32_t node_id, bool bypass) {
    std::vector<LatencyOverride> plan;
    walk_local_latencies(node_id, bypass, [&plan](AudioNode* node, std::int32_t latency) {
        // A node covered twice keeps the later rule's value, in its first place.
        for (LatencyOverride& entry : plan) {
            if (entry.node_id == node->id) {
                entry.latency = latency;
                return;
            }
        }
        plan.push_back(LatencyOverride{node->id, latency});
    });
    return plan;
}

void AudioEngine::recompute_pdc() noexcept {
    const auto chain = [this](const std::vector<PluginSlot>& slots) {
        return chain_latency(*this, slots, kNoOverride, false);
    };
    const std::size_t tracks = std::max(channel_strips_.size(), channel_fx_nodes_.size());
    for (std::size_t t = 0; t < tracks; ++t) {
        std::int64_t latency = chain(channel_slot_nodes(static_cast<std::uint32_t>(t)));
        if (t < track_instruments_.size())
            latency += plugin_latency(track_instruments_[t], kNoOverride, false);
        const std::int32_t value = clamp_latency(latency);
        if (t < channel_strips_.size() && channel_strips_[t])
            channel_strips_[t]->set_insert_latency(value);
        if (t < channel_fx_nodes_.size() && channel_fx_nodes_[t])
            channel_fx_nodes_[t]->set_insert_latency(value);
    }
    for (const auto& bus : bus_nodes_)
        bus->set_insert_latency(clamp_latency(chain(bus_slot_nodes(bus->id))));
}

void AudioEngine::store_compensation_figures(bool solved) noexcept {
    std::int32_t max_delay = 0;
    std::uint64_t over_budget = 0;
    if (solved) {
        for (const Connection& c : graph_->connections()) {
            max_delay = std::max(max_delay, c.comp_delay);
            if (c.comp_delay > kMaxPdcDelayFrames)
                ++over_budget;
        }
    }
    pdc_max_comp_delay_samples_.store(max_delay, std::memory_order_relaxed);
    pdc_over_budget_edge_count_.store(over_budget, std::memory_order_relaxed);
}

void AudioEngine::solve_and_apply_pdc() {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope lock(*this, "solve_and_apply_pdc", ControlLockMode::Defer);
    if (!lock.proceed())
        return;
    const GraphLockScope hold(*this, GraphLockReason::PdcSolve, "solve_and_apply_pdc");
    recompute_pdc();
    compute_local_latencies();
    const bool solved = graph_->solve_pdc();
    store_compensation_figures(solved);
    // A failed solve left every delay 0: the lines are refreshed to match.
    graph_->apply_edge_compensation();
    max_pipeline_latency_samples_.store(
        solved && master_strip_ ? master_strip_->accumulated_latency.load(std::memory_order_relaxed)
                                : 0,
        std::memory_order_relaxed);
}

bool AudioEngine::solve_latency() {
    compute_local_latencies();
    const bool solved = graph_->solve_pdc();
    store_compensation_figures(solved);
    return solved;
}

bool AudioEngine::refresh_latencies() noexcept {
    bool changed = false;
    for (const auto& node : plugin_node_list_)
        changed = node->consume_latency_changed() || changed; // every node, not the first only
    return changed;
}

void AudioEngine::recompute_pdc_guarded() {
    const ControlLockScope lock(*this, "recompute_pdc", ControlLockMode::Defer);
    if (!lock.proceed())
        return;
    const GraphLockScope hold(*this, GraphLockReason::PdcSolve, "recompute_pdc");
    recompute_pdc();
}

bool AudioEngine::solve_latency_guarded() {
    const ControlLockScope lock(*this, "solve_latency", ControlLockMode::Defer);
    if (!lock.proceed())
        return false;
    const GraphLockScope hold(*this, GraphLockReason::PdcSolve, "solve_latency");
    return solve_latency();
}

double AudioEngine::max_pipeline_latency_ms() const noexcept {
    const double rate = sample_rate();
    if (!(rate > 0.0))
        return 0.0;
    return static_cast<double>(max_pipeline_latency_samples()) * 1000.0 / rate;
}

void AudioEngine::cmd_set_plugin_bypass(std::int32_t node_id, bool bypass) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope lock(*this, "cmd_set_plugin_bypass", ControlLockMode::Reject);
    PluginNode* node = nullptr;
    bool staged = false;
    {
        // The drain cannot change the lists while the plan is built and staged, and the audio
        // keeps playing meanwhile.
        const StructureAccessHold hold(*this);
        node = plugin_lookup_fn(static_cast<std::uint32_t>(node_id));
        if (node == nullptr || node->is_bypassed() == bypass)
            return;
        staged = graph_->solve_pdc_with_overrides(load_mix_plan(node_id, bypass));
    }
    // The block boundary swaps compensation and flag together; apply_pending_mix_plan does
    // the rest of the work there.
    if (staged && publish_prepared_plugin_bypass(node, bypass))
        return;
    // Staging was refused (the graph changed) or the swap found the tables stale.
    const GraphLockScope hold(*this, GraphLockReason::PdcSolve, "cmd_set_plugin_bypass");
    node->bypass(bypass);
    recompute_pdc();
    solve_and_apply_pdc();
}

} // namespace sorvel
