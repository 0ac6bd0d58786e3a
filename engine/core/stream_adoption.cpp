// Stream adoption, processing reconfiguration, device events, halt after device loss and the
// device-list refresh. Control threads only, apart from the finished notification, which runs
// on the library's thread and only stores two atomics.
#include "engine/core/audio_engine.h"

#include "engine/nodes/bus_node.h"
#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/input_node.h"
#include "engine/nodes/master_strip.h"
#include "engine/nodes/sfizz_node.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace sorvel {
namespace {

// Refuses a processing format some node cannot take, before anything changes: the samplers
// bound their render buffers (the global one takes the block, the track samplers the shared
// block, never smaller than the block) and their send lines grow with the rate. A hosted
// plug-in that refuses a format is left inactive instead, so it bounds nothing here.
void check_processing_limits(double rate, std::int32_t block) {
    if (rate > SfizzNode::kMaxPrepareRate) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "reconfigure_processing: sample_rate must be at most %.0f Hz (got %g)",
                      SfizzNode::kMaxPrepareRate, rate);
        throw std::invalid_argument(text);
    }
    if (static_cast<std::uint64_t>(block) > SfizzNode::kMaxPrepareFrames)
        throw std::invalid_argument("reconfigure_processing: frames_per_buffer must be at most " +
                                    std::to_string(SfizzNode::kMaxPrepareFrames) + " (got " +
                                    std::to_string(block) + ")");
}

} // namespace

StreamOpenResult AudioEngine::adopt_opened_stream(AudioStreamHandle stream,
                                                  const PreparedStreamRequest& request) {
    SORVEL_ASSERT_NOT_REALTIME();
    ControlLock lock(*this);
    stream_ = stream;
    active_request_ = request;

    input_latency_seconds_ = 0.0;
    output_latency_seconds_ = 0.0;
    callback_block_frames_.store(0, std::memory_order_relaxed);
    stream_frame_clock_.store(0, std::memory_order_relaxed);
    block_start_frame_.store(0, std::memory_order_relaxed);
    audio_thread_id_.store(0, std::memory_order_relaxed);
    sine_was_enabled_.store(false, std::memory_order_relaxed);
    last_sine_start_frame_.store(-1, std::memory_order_relaxed);
    recording_first_stream_frame_.store(-1, std::memory_order_relaxed);
    recording_last_stream_frame_.store(-1, std::memory_order_relaxed);

    // The probe of an accepted request says what the request resolved to.
    StreamOpenResult r = result_of_request(request);
    r.success = true;
    r.is_open = true;
    r.error_code = "none";
    r.effective_frames_per_buffer = request.frames_per_buffer;
    r.callback_geometry_pending = true;

    r.effective_sample_rate = request.device_sample_rate;
    if (const std::optional<AudioStreamInfo> info = library_->stream_info(stream)) {
        r.effective_sample_rate = info->sample_rate;
        input_latency_seconds_ = info->input_latency;
        output_latency_seconds_ = info->output_latency;
        r.input_latency_seconds = info->input_latency;
        r.output_latency_seconds = info->output_latency;
    }
    r.rate_negotiated = std::fabs(r.requested_sample_rate - r.effective_sample_rate) > 0.5;
    r.app_resampling_active = false;

    if (request.probe.host_api_type == "wasapi") {
        unsigned int in_frames = 0;
        unsigned int out_frames = 0;
        if (library_->wasapi_frames_per_host_buffer(
                stream, request.has_input_parameters ? &in_frames : nullptr, &out_frames) == 0) {
            r.host_input_frames = static_cast<std::int32_t>(in_frames);
            r.host_output_frames = static_cast<std::int32_t>(out_frames);
        }
    }

    // The callback's channel layout: the stream's device channels, the resolved maps and the
    // largest block it can remap. The graph itself always runs two channels.
    DeviceChannelLayout layout;
    layout.device_output_channels = request.output_stream_channels;
    layout.device_input_channels = request.has_input_parameters ? request.input_stream_channels : 0;
    layout.output_channel_map = request.output_channel_map;
    layout.input_channel_map = request.input_channel_map;
    layout.input_enabled = request.has_input_parameters;
    layout.input_channels = request.has_input_parameters ? request.input_channels : 0;
    layout.scratch_capacity_frames = static_cast<std::uint64_t>(
        std::max({request.frames_per_buffer, r.host_input_frames, r.host_output_frames, 8192}));
    set_device_channel_layout(layout);

    stop_requested_.store(false, std::memory_order_relaxed);
    device_events_.clear();
    library_->set_stream_finished_callback(stream, &AudioEngine::pa_stream_finished_callback);

    apply_processing_configuration(r.effective_sample_rate, request.frames_per_buffer);
    executor_.start(shared_block_frames(), processing_channels_);

    last_open_result_ = r;
    return r;
}

bool AudioEngine::reconfigure_processing(double sample_rate, std::int32_t block_frames) {
    SORVEL_ASSERT_NOT_REALTIME();
    if (!std::isfinite(sample_rate) || sample_rate <= 0.0 || block_frames <= 0)
        throw std::invalid_argument(
            "Processing configuration requires a positive sample rate and block size");
    const ControlLockScope lock(*this, "reconfigure_processing", ControlLockMode::Reject);
    if (is_running())
        throw std::runtime_error(
            "Processing configuration requires the realtime stream to be stopped");
    // An open stream keeps delivering its own rate and block; nodes prepared for others
    // would misread every block.
    if (has_stream() && (std::fabs(sample_rate - last_open_result_.effective_sample_rate) > 0.5 ||
                         block_frames != active_request_.frames_per_buffer))
        throw std::invalid_argument("Processing configuration must match the open stream");
    return apply_processing_configuration(sample_rate, block_frames);
}

bool AudioEngine::apply_processing_configuration(double rate, std::int32_t block) {
    check_processing_limits(rate, block);
    GraphLockScope graph_lock(*this, GraphLockReason::DeviceReconfig, "reconfigure_processing");

    for (const auto& plugin : plugin_node_list_)
        if (plugin)
            plugin->deactivate();

    sample_rate_.store(rate, std::memory_order_relaxed);
    telemetry_sample_rate_.store(rate, std::memory_order_relaxed);
    engine_block_frames_.store(block, std::memory_order_relaxed);
    transport_->set_sample_rate(rate);
    const std::uint64_t shared = shared_block_frames();

    // The capture holds the largest block the callback may hand over, never less.
    if (input_enabled_ && input_node_)
        input_node_->configure_capture(std::max(shared, layout_.scratch_capacity_frames),
                                       input_channels_);

    if (sfizz_node_)
        sfizz_node_->prepare(static_cast<std::uint64_t>(block), rate);
    for (const auto& sampler : track_samplers_)
        if (sampler)
            sampler->prepare(shared, rate);
    for (const auto& sampler : track_effect_samplers_)
        if (sampler)
            sampler->prepare(shared, rate);

    if (master_strip_)
        master_strip_->set_sample_rate(rate);
    const std::int32_t hold = meter_hold_frames(rate);
    for (const auto& bus : bus_nodes_) {
        bus->set_sample_rate(rate);
        bus->set_meter_hold(hold);
    }
    for (const auto& strip : channel_strips_) {
        strip->set_sample_rate(rate);
        strip->set_meter_hold(hold);
    }

    executor_.configure_scratch(shared, processing_channels_);

    bool all_prepared = true;
    for (const auto& plugin : plugin_node_list_) {
        if (!plugin)
            continue;
        plugin->set_budget_us(static_cast<double>(block) / rate * 1000000.0);
        plugin->set_profiler_switch(&timing_hooks_.node_profiler);
        if (!plugin->prepare(rate, static_cast<std::int32_t>(shared))) {
            std::fprintf(stderr,
                         "AudioEngine: '%s' failed to reactivate after audio configuration "
                         "change \xE2\x80\x94 left inactive (dry passthrough)\n",
                         plugin->plugin_name().c_str());
            all_prepared = false;
        }
    }

    for (const auto& point : channel_fx_nodes_)
        point->compensation().resize(kCompensationFrames);
    for (const auto& bus : bus_nodes_)
        bus->compensation().resize(kCompensationFrames);
    // A full solve: a node prepared for the new format may report another latency.
    solve_and_apply_pdc();
    reset_audio_stats();
    return all_prepared;
}

void AudioEngine::pa_stream_finished_callback(void* user_data) noexcept {
    auto& engine = *static_cast<AudioEngine*>(user_data);
    // Relaxed: the flags are independent values the application polls; a stop the engine
    // requested set stop_requested_ before it stopped the stream.
    if (!engine.stop_requested_.load(std::memory_order_relaxed)) {
        engine.device_events_.stream_died.store(true, std::memory_order_relaxed);
        engine.is_running_.store(false, std::memory_order_relaxed);
    }
}

void AudioEngine::inject_device_event_for_test(std::string_view kind, double value) {
    constexpr auto relaxed = std::memory_order_relaxed;
    if (kind == "stream_died") {
        device_events_.stream_died.store(true, relaxed);
    } else if (kind == "device_gone") {
        device_events_.device_gone.store(true, relaxed);
    } else if (kind == "default_output_changed") {
        device_events_.default_output_changed.store(true, relaxed);
    } else if (kind == "sample_rate_changed") {
        device_events_.new_sample_rate.store(value > 0.0 ? value : 96000.0, relaxed);
        device_events_.sample_rate_changed.store(true, relaxed);
    } else {
        throw std::invalid_argument("unknown device event kind: " + std::string(kind));
    }
}

void AudioEngine::halt_stream_after_device_loss() {
    SORVEL_ASSERT_NOT_REALTIME();
    ControlLock lock(*this);
    // The takes keep what the device delivered before it was lost.
    stop_running_recording();
    if (!stream_)
        return;
    stop_requested_.store(true, std::memory_order_relaxed);
    is_running_.store(false, std::memory_order_relaxed);
    // Never a draining stop: a dead device plays no more buffers to wait for.
    library_->abort_stream(stream_);
}

bool AudioEngine::refresh_device_list() {
    SORVEL_ASSERT_NOT_REALTIME();
    ControlLock lock(*this);
    if (stream_)
        return false;
    if (!is_initialized()) {
        if (library_->initialize() != 0)
            return false;
        is_initialized_.store(true, std::memory_order_relaxed);
    }
    // The library is shared: with no stream open anywhere it is renewed whoever else holds it,
    // so a JACK server started or restarted since is listed, and a renewal that failed is tried
    // again. False while another holder's stream is open, or when no copy is usable afterwards.
    return library_->refresh_devices();
}

} // namespace sorvel
