// Statistics and telemetry reports, the device channel layout, and the two test blocks that
// run the real processing path on the calling thread.
#include "engine/core/audio_engine.h"

#include "engine/nodes/input_node.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <utility>

namespace sorvel {

// --- statistics and telemetry -----------------------------------------------------------

AudioStats AudioEngine::get_audio_stats() const noexcept {
    // No lock is taken here: the fields are read one after another, so callbacks that run
    // meanwhile may show in some and not in others.
    AudioStats s;
    s.callback_avg_us = stats_.avg_us();
    s.callback_max_us = stats_.max_us();
    s.xrun_count = stats_.xrun_count();
    s.callback_max_since_reset_us = stats_.max_since_reset_us();
    std::array<std::uint64_t, kHistogramBins> bins{};
    // One histogram call supplies both the count and the bins, so the four percentiles below rest
    // on the same data and match callback_count.
    s.callback_count = stats_.histogram(bins);
    s.callback_p95_us =
        histogram_percentile(s.callback_count, bins, s.callback_max_since_reset_us, 0.95);
    s.callback_p99_us =
        histogram_percentile(s.callback_count, bins, s.callback_max_since_reset_us, 0.99);
    s.callback_p999_us =
        histogram_percentile(s.callback_count, bins, s.callback_max_since_reset_us, 0.999);
    s.callback_p9999_us =
        histogram_percentile(s.callback_count, bins, s.callback_max_since_reset_us, 0.9999);
    s.deadline_miss_count = stats_.deadline_miss_count();
    const double rate = sample_rate();
    // The time one block may take: 512 frames at 48000 Hz give about 10667 us, and an average of
    // 2667 us is then a utilization of 0.25. A rate of zero makes both values 0 instead of
    // dividing by zero.
    s.budget_us =
        rate > 0.0 ? static_cast<double>(engine_block_frames()) / rate * 1'000'000.0 : 0.0;
    s.buffer_utilization = s.budget_us > 0.0 ? s.callback_avg_us / s.budget_us : 0.0;
    s.silence_callback_count = silence_callback_count();
    s.silence_frame_count = silence_frame_count();
    s.graph_lock_window_count = graph_lock_window_count();
    s.callback_telemetry_count = callback_telemetry_count();
    s.last_callback_frame_count = last_callback_frame_count();
    s.command_queue_depth_watermark = command_queue_depth_watermark();
    return s;
}

std::vector<CallbackTelemetry> AudioEngine::get_callback_telemetry(std::uint64_t since_seq) const {
    std::vector<CallbackTelemetry> records;
    telemetry_->read_since(since_seq, records);
    return records;
}

void AudioEngine::reset_audio_stats() noexcept {
    stats_.reset();
    ring_.reset_depth_watermark();
}

void AudioEngine::set_callback_telemetry_enabled(bool enabled) noexcept {
    callback_telemetry_enabled_.store(enabled, std::memory_order_relaxed);
    last_callback_ns_.store(0, std::memory_order_relaxed);
}

// --- device channels --------------------------------------------------------------------

void AudioEngine::set_device_channel_layout(const DeviceChannelLayout& layout) {
    SORVEL_ASSERT_NOT_REALTIME();
    ControlLock lock(*this);
    // An empty map passes, as do repeated channels; for 2 channels {1, 0} is accepted and {2} is
    // not. Emptiness therefore needs its own checks below.
    const auto within = [](const std::vector<std::int32_t>& map, std::int32_t channels) {
        for (std::int32_t c : map)
            if (c < 0 || c >= channels)
                return false;
        return true;
    };
    // Comes first because the counts serve as bounds for the maps and device_input_channels is
    // later cast to an unsigned size.
    if (layout.device_output_channels < 0 || layout.device_input_channels < 0)
        throw std::invalid_argument("device channel counts must not be negative");
    if (!within(layout.output_channel_map, layout.device_output_channels))
        throw std::invalid_argument("output channel map names a channel the device lacks");
    // A device without outputs may have an empty map, and must, since no entry could pass the
    // range check.
    if (layout.device_output_channels > 0 && layout.output_channel_map.empty())
        throw std::invalid_argument("output channel map is empty");
    if (!within(layout.input_channel_map, layout.device_input_channels))
        throw std::invalid_argument("input channel map names a channel the device lacks");
    // The map may be longer than input_channels but not shorter, so each input channel has an
    // entry. The check is skipped when input is off or the device has no inputs.
    if (layout.input_enabled && layout.device_input_channels > 0 &&
        (layout.input_channels < 1 ||
         layout.input_channel_map.size() < static_cast<std::size_t>(layout.input_channels)))
        throw std::invalid_argument("input channel map is shorter than the input channels");

    const auto& out_map = layout.output_channel_map;
    // Output counts as identity only for a stereo device mapped {0, 1}. Input may have any width,
    // but its map must cover the whole device in order: {0, 1, 2} on three channels qualifies, {0,
    // 1} on three does not.
    const bool output_identity = layout.device_output_channels == 2 && out_map.size() == 2 &&
                                 out_map[0] == 0 && out_map[1] == 1;
    bool input_identity =
        layout.input_channel_map.size() == static_cast<std::size_t>(layout.device_input_channels);
    // Stops at the first entry out of place; a size mismatch above skips the loop altogether.
    for (std::size_t i = 0; input_identity && i < layout.input_channel_map.size(); ++i)
        input_identity = layout.input_channel_map[i] == static_cast<std::int32_t>(i);

    // Everything that can throw comes before the first change; the input node's capture is
    // the last of them and changes nothing when it throws.
    DeviceChannelLayout copy = layout;
    const std::uint64_t frames = layout.scratch_capacity_frames;
    std::vector<float> output_scratch(frames * static_cast<std::uint64_t>(processing_channels_));
    std::vector<float> input_scratch(
        layout.input_enabled ? frames * static_cast<std::uint64_t>(layout.input_channels) : 0);
    // Sized for the larger of the two blocks: with 256 scratch frames and a shared block of 1024,
    // the capture gets 1024.
    if (layout.input_enabled && input_node_)
        input_node_->configure_capture(std::max(frames, shared_block_frames()),
                                       layout.input_channels);

    layout_ = std::move(copy);
    output_identity_ = output_identity;
    input_identity_ = input_identity;
    // The old buffers move into the locals and are freed when the method returns.
    output_scratch_.swap(output_scratch);
    input_scratch_.swap(input_scratch);
    input_enabled_ = layout.input_enabled;
    input_channels_ = layout.input_channels;
    // Must follow the assignments above: it judges the running takes by input_enabled_ and
    // input_channels_, which now describe the new layout.
    end_takes_beyond_input();
}

// --- test blocks ------------------------------------------------------------------------

std::vector<float> AudioEngine::render_test_block(std::uint64_t frames) {
    SORVEL_ASSERT_NOT_REALTIME();
    // Reject mode: a render on another thread drives this graph and its nodes.
    const ControlLockScope lock(*this, "render_test_block", ControlLockMode::Reject);
    if (is_running())
        throw std::runtime_error("render_test_block requires the realtime stream to be stopped");
    // Zero asks for the smallest block, so the result is never empty on that account: one frame
    // for each processing channel.
    if (frames == 0)
        frames = 1;
    const std::uint64_t limit = shared_block_frames();
    if (frames > limit)
        throw std::invalid_argument(
            "render_test_block: " + std::to_string(frames) +
            " frames exceeds the prepared engine block of " + std::to_string(limit) +
            " (use reconfigure_processing with a larger frames_per_buffer)");
    // 512 frames on 2 channels make 1024 floats. They start at zero, so whatever processing leaves
    // unwritten comes back as silence.
    std::vector<float> samples(frames * static_cast<std::uint64_t>(processing_channels_), 0.0f);
    AudioBlock block{samples.data(), frames, processing_channels_};
    {
        // This thread runs one block under the audio thread's rules, but without a device
        // clock: a sandboxed plug-in's block is waited for, never skipped for a deadline.
        const ScopedThreadRole role(ThreadRole::Render);
        process_audio(block);
    }
    return samples;
}

bool AudioEngine::process_plugin_block(std::int32_t node_id, float* buffer, std::uint64_t frames) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope lock(*this, "process_plugin_block", ControlLockMode::Defer);
    // False means no processing took place and the buffer is as the caller left it; this holds for
    // an unknown node id below as well.
    if (!lock.proceed() || buffer == nullptr)
        return false;
    // Looked up before the graph lock, so an unknown id opens no lock window and causes no
    // silence. A negative id wraps to a large unsigned one: -1 becomes 4294967295.
    PluginNode* node = plugin_lookup_fn(static_cast<std::uint32_t>(node_id));
    if (node == nullptr)
        return false;
    // Taking this lock waits out any block in progress, so the callback and its workers are not
    // inside the node while this thread drives it. Being declared last, it is released before the
    // control lock.
    const GraphLockScope hold(*this, GraphLockReason::PluginSandboxBlock, "process_plugin_block");
    node->thread_buffers = executor_.probe_scratch();
    // The channel count is fixed at 2 regardless of processing_channels_, so the caller's buffer
    // must hold 2 * frames floats; 256 frames need 512. The node works on that buffer directly,
    // with no copy made here.
    AudioBlock block{buffer, frames, 2};
    node->process(block, frames);
    return true;
}

} // namespace sorvel
