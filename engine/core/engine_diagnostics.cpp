// The node profiler and sleep readouts, the WASAPI render diagnostics of the open stream, the
// critical-path arming and the executor's switches and device-free hooks. Control threads
// only; readers of the node lists hold a structure access so the drain cannot change them.
#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"

#include "engine/devices/audio_library.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/master_strip.h"
#include "engine/nodes/sfizz_node.h"
#include "engine/platform/clock.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace sorvel {
namespace {

// Gathers what the audio side has counted and timed into plain report structs, and passes a few
// switches on to the graph, the executor and the audio library. The profile and sleep reports take
// a structure read, walk the node lists and add up counters kept in the nodes, in timing_hooks_
// and in sleep_counters_. The WASAPI calls first check that the open stream belongs to that host
// API. Critical-path arming disarms, sets up and then arms, in that order. The executor switches
// copy the resulting parallel state into timing_hooks_.
void add_sampler(SleepReport& r, const SfizzNode* node) noexcept {
    if (node == nullptr)
        return;
    // Adds to running totals, so sleep_report can call it once per sampler. A node with 900
    // rendered and 100 idle blocks adds 1000 to the first total and 100 to the second.
    r.sampler_blocks += node->rendered_blocks() + node->idle_blocks();
    r.sampler_blocks_slept += node->idle_blocks();
    r.sampler_render_skipped += node->render_skipped_blocks();
}

// Compared with the requested priority in realtime_thread_info to pick the MMCSS task name; a
// value matching neither is reported as "other".
constexpr std::int32_t kWasapiPriorityProAudio = 6;
constexpr std::int32_t kWasapiPriorityAudio = 1;

} // namespace

// --- node profiler and sleep report -----------------------------------------------------

NodeProfileReport AudioEngine::node_profile_report() {
    SORVEL_ASSERT_NOT_REALTIME();
    const StructureRead hold(*this);
    const double k = qpc_microseconds_per_tick();
    NodeProfileReport r;
    r.enabled = node_profiling_enabled();
    const std::uint64_t start = profiler_window_start();
    const std::uint64_t now = qpc_now();
    // A start of zero means that no window was opened. The second test keeps the unsigned
    // difference from wrapping. With k at 0.1, 20,000,000 ticks give 2,000,000 microseconds, which
    // is 2 seconds.
    if (start != 0 && now > start)
        r.window_seconds = static_cast<double>(now - start) * k * 1e-6;
    r.sample_rate = sample_rate();
    r.frames_per_buffer = engine_block_frames();
    // The time one block may take: 480 frames at 48000 Hz give 10000 microseconds. A rate of zero
    // gives 0 instead of a division by zero.
    r.block_budget_us =
        r.sample_rate > 0.0 ? static_cast<double>(r.frames_per_buffer) / r.sample_rate * 1e6 : 0.0;
    r.clock_resolution_us = k;
    // These three timings belong to no single node, hence id 0 and index -1.
    r.callback = summarize_node_profile(0, "callback", "", callback_timing_, -1, k);
    r.graph = summarize_node_profile(0, "graph", "", graph_timing_, -1, k);
    r.graph_output_mix =
        summarize_node_profile(0, "graph_output_mix", "", timing_hooks_.output_mix, -1, k);
    r.nodes.reserve(graph_->nodes().size());
    for (const AudioNode* node : graph_->nodes()) {
        if (node == nullptr)
            continue;
        const NodeKind kind = node_profile_kind(node->id);
        r.nodes.push_back(
            summarize_node_profile(node->id, kind.kind, "", node->timing, kind.index, k));
    }
    r.plugins.reserve(plugin_node_list_.size());
    for (const auto& plugin : plugin_node_list_) {
        if (!plugin)
            continue;
        // Uses the plug-in's own processing_timing, not the timing member that the graph loop
        // reads, so a plug-in that is also in the graph can show up in both lists with different
        // figures.
        r.plugins.push_back(summarize_node_profile(plugin->id, "plugin", plugin->plugin_name(),
                                                   plugin->processing_timing, -1, k));
    }
    return r;
}

void AudioEngine::reset_node_profile() {
    SORVEL_ASSERT_NOT_REALTIME();
    const StructureRead hold(*this);
    for (AudioNode* node : graph_->nodes())
        if (node != nullptr)
            node->timing.reset();
    for (const auto& plugin : plugin_node_list_)
        if (plugin)
            plugin->processing_timing.reset();
    callback_timing_.reset();
    graph_timing_.reset();
    timing_hooks_.output_mix.reset();
    // Stored after the counters are cleared; node_profile_report measures its window from here.
    profiler_window_start_.store(qpc_now(), std::memory_order_relaxed);
}

void AudioEngine::set_node_profiling_enabled(bool enabled) {
    // Setting the present state again changes nothing, so the figures gathered so far survive.
    // Switching off keeps them too, but the window in the report goes on growing, as it is
    // measured up to the time of the call.
    if (enabled == node_profiling_enabled())
        return;
    // Reset before the switch goes on, so the first timed block opens a clean window.
    if (enabled)
        reset_node_profile();
    timing_hooks_.node_profiler.store(enabled, std::memory_order_relaxed);
}

SleepReport AudioEngine::sleep_report() {
    SORVEL_ASSERT_NOT_REALTIME();
    const StructureRead hold(*this);
    SleepReport r;
    const GraphSleepCounters& c = sleep_counters_;
    // Relaxed loads are enough for statistics. They order nothing, so the loads themselves do not
    // make the counters one consistent snapshot.
    constexpr auto relaxed = std::memory_order_relaxed;
    r.enabled = graph_->idle_gating();
    r.blocks = c.blocks.load(relaxed);
    r.nodes_visited = c.nodes_visited.load(relaxed);
    r.nodes_slept = c.nodes_slept.load(relaxed);
    r.clears_skipped = c.clears_skipped.load(relaxed);
    r.edge_sums_skipped = c.edge_sums_skipped.load(relaxed);
    r.leaf_sums_skipped = c.leaf_sums_skipped.load(relaxed);
    r.silent_outputs = c.silent_outputs.load(relaxed);
    for (const auto& sampler : track_samplers_)
        add_sampler(r, sampler.get());
    for (const auto& sampler : track_effect_samplers_)
        add_sampler(r, sampler.get());
    add_sampler(r, sfizz_node_.get());
    for (const auto& plugin : plugin_node_list_) {
        if (!plugin)
            continue;
        // Processed and slept blocks are counted apart; their sum is the total against which the
        // slept share is read.
        r.plugin_blocks += plugin->processed_blocks() + plugin->sleep_blocks();
        r.plugin_blocks_slept += plugin->sleep_blocks();
    }
    for (const auto& strip : channel_strips_)
        if (strip)
            r.strip_meter_fast_blocks += strip->fast_blocks();
    for (const auto& bus : bus_nodes_)
        if (bus)
            r.strip_meter_fast_blocks += bus->fast_blocks();
    if (master_strip_)
        r.strip_meter_fast_blocks += master_strip_->fast_blocks();
    return r;
}

void AudioEngine::reset_sleep_report() {
    SORVEL_ASSERT_NOT_REALTIME();
    const StructureAccessHold hold(*this);
    // Clears the graph's shared counters. The block counts kept in samplers, plug-ins and strips
    // run on, so those fields of sleep_report do not return to zero here.
    sleep_counters_.clear();
}

GraphPlanReport AudioEngine::graph_plan_report() {
    SORVEL_ASSERT_NOT_REALTIME();
    const StructureRead read(*this);
    return graph_->plan_report();
}

void AudioEngine::reset_graph_plan_report() {
    SORVEL_ASSERT_NOT_REALTIME();
    const StructureRead read(*this);
    graph_->plan().reset_report();
}

void AudioEngine::set_idle_gating_enabled(bool enabled) {
    SORVEL_ASSERT_NOT_REALTIME();
    // The switch is an atomic of the graph.
    AudioGraph& graph = owned_graph();
    // Returns before the reset, so repeating the present setting keeps the counters. After a real
    // change they start again and describe the new setting.
    if (enabled == graph.idle_gating())
        return;
    graph.set_idle_gating(enabled);
    reset_sleep_report();
}

// --- WASAPI render diagnostics ----------------------------------------------------------

namespace {

// The null tests must stay in front: the host API query goes through the library and names the
// stream.
bool wasapi_stream(const std::shared_ptr<AudioLibrarySeam>& library, AudioStreamHandle stream) {
    return stream != nullptr && library &&
           library->stream_host_api_type(stream) == kHostApiTypeWasapi;
}

} // namespace

// False covers no stream, another host API and a refusal by the library alike. The error code in
// wasapi_render_diagnostics tells the first two apart.
bool AudioEngine::set_wasapi_render_diagnostics_enabled(bool enabled) {
    SORVEL_ASSERT_NOT_REALTIME();
    return wasapi_stream(library_, stream_) && library_->wasapi_set_render_diagnostics_enabled(
                                                   stream_, enabled) == audio_error::kNoError;
}

bool AudioEngine::reset_wasapi_render_diagnostics() {
    SORVEL_ASSERT_NOT_REALTIME();
    return wasapi_stream(library_, stream_) &&
           library_->wasapi_reset_render_diagnostics(stream_) == audio_error::kNoError;
}

bool AudioEngine::arm_wasapi_render_diagnostics_stall(std::int32_t milliseconds) {
    SORVEL_ASSERT_NOT_REALTIME();
    return wasapi_stream(library_, stream_) &&
           library_->wasapi_arm_render_stall(stream_, milliseconds) == audio_error::kNoError;
}

WasapiRenderDiagnostics AudioEngine::wasapi_render_diagnostics() {
    SORVEL_ASSERT_NOT_REALTIME();
    const bool open = stream_ != nullptr;
    const bool wasapi = wasapi_stream(library_, stream_);
    PaWasapiRenderDiagnostics record{};
    // The zeroed record with its size set is also what the report is built from when the library
    // is not asked.
    record.size = sizeof(PaWasapiRenderDiagnostics);
    // The library is asked only for a WASAPI stream. An open stream of another host API and no
    // stream at all each get their own error code.
    const int error = wasapi ? library_->wasapi_render_diagnostics(stream_, &record)
                      : open ? audio_error::kIncompatibleStreamHostApi
                             : audio_error::kBadStreamPtr;
    return render_diagnostics_record(open, wasapi, error, record);
}

RealtimeThreadInfo AudioEngine::realtime_thread_info() {
    SORVEL_ASSERT_NOT_REALTIME();
    RealtimeThreadInfo info;
    info.stream_open = stream_ != nullptr;
    // Filled in before the early returns, so the caller gets this id even when the library cannot
    // supply the thread details.
    info.callback_thread_id = audio_thread_id();
    if (!wasapi_stream(library_, stream_))
        return info;
    PaWasapiRealtimeThreadInfo raw{};
    if (library_->wasapi_realtime_thread_info(stream_, &raw) != audio_error::kNoError)
        return info;
    info.supported = true;
    info.portaudio_thread_id = raw.portaudio_thread_id;
    info.mmcss_thread_id = raw.mmcss_thread_id;
    info.requested_priority = static_cast<std::int32_t>(raw.requested_priority);
    info.mmcss_task = info.requested_priority == kWasapiPriorityProAudio ? "Pro Audio"
                      : info.requested_priority == kWasapiPriorityAudio  ? "Audio"
                                                                         : "other";
    info.registration_attempted = raw.registration_attempted != 0;
    info.registration_succeeded = raw.registration_succeeded != 0;
    info.mmcss_handle_active = raw.mmcss_handle_active != 0;
    info.revert_attempted = raw.revert_attempted != 0;
    info.revert_succeeded = raw.revert_succeeded != 0;
    // An id of 0 means that no callback thread is known, as start clears it. Without the test, two
    // zero ids would count as a match.
    info.callback_matches_portaudio =
        info.callback_thread_id != 0 && info.callback_thread_id == info.portaudio_thread_id;
    info.callback_matches_mmcss =
        info.callback_thread_id != 0 && info.callback_thread_id == info.mmcss_thread_id;
    return info;
}

// --- critical path ----------------------------------------------------------------------

bool AudioEngine::arm_critical_path(std::vector<std::uint32_t> live_source_node_ids,
                                    std::uint64_t trace_capacity) {
    SORVEL_ASSERT_NOT_REALTIME();
    // The chain is rebuilt by graph edits on control threads (under the control mutex) and by
    // the block's plan rebuild (which a hold keeps off).
    const StructureRead read(*this);
    // Live sources and slot classes change only after a successful disarm. If it fails, neither
    // has been altered and the caller gets false.
    if (!critical_path_.disarm())
        return false;
    critical_path_.set_live_sources(std::move(live_source_node_ids));
    // Without a valid chain there are no slots to classify; arming goes ahead all the same.
    if (graph_->chain().valid())
        critical_path_.classify_slots(graph_->chain());
    return critical_path_.arm(trace_capacity);
}

void AudioEngine::disarm_critical_path() noexcept {
    critical_path_.disarm();
}

std::vector<CriticalPathSample> AudioEngine::critical_path_trace(std::uint64_t start,
                                                                 std::uint64_t count) const {
    if (count == 0)
        return {};
    return critical_path_.trace(start, count);
}

// --- executor switches and hooks --------------------------------------------------------

std::int32_t AudioEngine::graph_worker_count() const {
    const std::int32_t running = executor_.report().worker_count;
    // A running pool reports its real size. With none running, the answer is the count the
    // executor would resolve.
    return running > 0 ? running : executor_.resolve_graph_worker_count();
}

void AudioEngine::set_graph_worker_count(std::int32_t count) {
    SORVEL_ASSERT_NOT_REALTIME();
    // The preference may change only while no stream is open, so a caller has to go through
    // close_stream first.
    if (has_stream())
        throw std::runtime_error("Graph worker preference requires a closed stream");
    executor_.set_worker_preference(count);
}

void AudioEngine::set_parallel_graph_enabled(bool enabled) noexcept {
    executor_.set_parallel_preference(enabled);
    // Reads the state back instead of storing the argument, since the executor's effective state
    // can differ from the preference.
    timing_hooks_.parallel_costs.store(executor_.parallel_enabled(), std::memory_order_relaxed);
}

bool AudioEngine::_latch_parallel_serial_policy_failure() noexcept {
    const bool latched = executor_.latch_serial_policy_failure();
    // The latch can change the effective state, so the timing hook is refreshed as in
    // set_parallel_graph_enabled.
    timing_hooks_.parallel_costs.store(executor_.parallel_enabled(), std::memory_order_relaxed);
    return latched;
}

void AudioEngine::_start_graph_executor_for_test(std::int32_t worker_count) {
    SORVEL_ASSERT_NOT_REALTIME();
    if (has_stream())
        throw std::runtime_error("Device-free graph-executor test requires a closed stream");
    // Uses the same frame and channel sizes as the scratch set up in build. A count of -1 becomes
    // 0 and 64 becomes 32.
    executor_.start_for_test(shared_block_frames(), processing_channels_,
                             std::clamp(worker_count, 0, 32));
}

void AudioEngine::_stop_graph_executor_for_test() {
    SORVEL_ASSERT_NOT_REALTIME();
    // With a stream open the pool serves its callback, and close_open_stream stops it once the
    // stream has ended.
    if (has_stream())
        throw std::runtime_error("Device-free graph-executor test cannot stop a stream pool");
    executor_.stop();
}

} // namespace sorvel
