// The device callback and the engine's block body. Everything here runs on the audio thread
// (or on a control thread acting as it while no stream runs): no locks, no allocation except
// the sanctioned plan rebuild and the command kinds that must build something, no exceptions
// leaving, no printing.
#include "engine/core/audio_engine.h"

#include "engine/common/saturating_cast.h"
#include "engine/nodes/input_node.h"
#include "engine/platform/clock.h"
#include "engine/platform/fp_mode.h"
#include "engine/platform/realtime_check.h"
#include "engine/platform/thread.h"

#include <algorithm>
#include <bit>

namespace sorvel {
namespace {

constexpr std::memory_order relaxed = std::memory_order_relaxed;
constexpr StreamCallbackFlags kXrunFlags =
    kInputUnderflow | kInputOverflow | kOutputUnderflow | kOutputOverflow;

} // namespace

int AudioEngine::pa_stream_callback(const void* input, void* output, unsigned long frames,
                                    const StreamTimeInfo* time, StreamCallbackFlags flags,
                                    void* user_data) noexcept {
    auto& engine = *static_cast<AudioEngine*>(user_data);
    const restore_mxcsr fp_guard(enter_audio_fp_mode());
    const ScopedThreadRole role(ThreadRole::Audio);
    const rt::ScopedRealtimeSection section;
    const std::uint64_t t0 = steady_now_ns();
    const bool profiling = engine.timing_hooks_.node_profiler.load(relaxed);
    const std::uint64_t profiler_start = profiling ? qpc_now() : 0;

    const std::uint64_t n = frames;
    engine.block_start_frame_.store(engine.stream_frame_clock_.fetch_add(n, relaxed), relaxed);
    engine.audio_thread_id_.store(current_thread_id(), relaxed);
    engine.callback_block_frames_.store(static_cast<std::uint32_t>(n), relaxed);

    // Sequentially consistent store and load: with the graph lock's raise of the depth and its
    // look at in_block_ (both seq_cst), either this block sees the depth or the lock sees the
    // block in progress and waits for it.
    engine.in_block_.store(true, std::memory_order_seq_cst);
    const bool locked = engine.graph_lock_depth_.load(std::memory_order_seq_cst) > 0;

    const std::uint64_t seq = engine.callback_telemetry_enabled()
                                  ? engine.record_callback_telemetry(t0, n, time, flags, locked)
                                  : 0;

    auto* out = static_cast<float*>(output);
    const auto* in = static_cast<const float*>(input);
    const std::int32_t out_channels = engine.layout_.device_output_channels;
    const bool input_used =
        in != nullptr && engine.input_enabled_ && engine.layout_.device_input_channels > 0;
    // A stream without an output side renders into the scratch too (there is no device
    // buffer to render into).
    const bool needs_scratch =
        !engine.output_identity_ || out == nullptr || (input_used && !engine.input_identity_);
    auto finish = [&engine] {
        engine.in_block_.store(false, std::memory_order_seq_cst);
        // Release pairs with the acquire load in callback_epoch().
        engine.callback_epoch_.fetch_add(1, std::memory_order_release);
    };

    if (needs_scratch && n > engine.layout_.scratch_capacity_frames) {
        if (out)
            std::fill_n(out, n * static_cast<std::uint64_t>(out_channels), 0.0f);
        engine.stats_.count_xrun();
        finish();
        return kStreamContinue;
    }
    if ((flags & kXrunFlags) != 0)
        engine.stats_.count_xrun();

    if (locked) {
        if (out)
            std::fill_n(out, n * static_cast<std::uint64_t>(out_channels), 0.0f);
        bump_counter(engine.silence_callback_count_);
        bump_counter(engine.silence_frame_count_, n);
        engine.capture_block(in, engine.layout_.device_input_channels, out, out_channels, n, 0,
                             seq);
        finish();
        return kStreamContinue;
    }

    engine.render_device_block(in, out, n, seq);

    const std::uint64_t t1 = steady_now_ns();
    engine.stats_.update(t1 > t0 ? static_cast<double>(t1 - t0) / 1000.0 : 0.0, n,
                         engine.sample_rate());
    if (profiling && profiler_start != 0) {
        const std::uint64_t now = qpc_now();
        engine.add_profiler_callback_ticks(now > profiler_start ? now - profiler_start : 0);
    }
    finish();
    return kStreamContinue;
}

void AudioEngine::render_device_block(const float* input, float* output, std::uint64_t n,
                                      std::uint64_t telemetry_seq) noexcept {
    apply_pending_publications();
    hand_over_input(input, n);

    const bool direct = output_identity_ && output != nullptr;
    AudioBlock block{direct ? output : output_scratch_.data(), n, processing_channels_};
    process_audio(block);

    const std::uint64_t probe_frame = render_continuity_probe(block);
    capture_block(input, layout_.device_input_channels, block.samples, block.channels, n,
                  probe_frame, telemetry_seq);
    if (!direct)
        scatter_output(block.samples, output, n);
}

void AudioEngine::hand_over_input(const float* input, std::uint64_t n) noexcept {
    if (input == nullptr || !input_enabled_ || !input_node_ || layout_.device_input_channels <= 0)
        return;
    if (input_identity_) {
        input_node_->push_input(input, n);
        return;
    }
    const auto device = static_cast<std::uint64_t>(layout_.device_input_channels);
    const auto channels = static_cast<std::uint64_t>(input_channels_);
    const std::int32_t* map = layout_.input_channel_map.data();
    float* gathered = input_scratch_.data();
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t c = 0; c < channels; ++c)
            gathered[i * channels + c] = input[i * device + static_cast<std::uint64_t>(map[c])];
    input_node_->push_input(gathered, n);
}

void AudioEngine::scatter_output(const float* engine_block, float* output,
                                 std::uint64_t n) noexcept {
    if (output == nullptr)
        return;
    const auto device = static_cast<std::uint64_t>(layout_.device_output_channels);
    std::fill_n(output, n * device, 0.0f);
    const auto& map = layout_.output_channel_map;
    if (map.empty())
        return;
    const auto stride = static_cast<std::uint64_t>(processing_channels_);
    const auto left = static_cast<std::uint64_t>(map[0]);
    if (map.size() == 1) {
        // One device channel: the mono sum, so neither side is lost.
        for (std::uint64_t i = 0; i < n; ++i)
            output[i * device + left] =
                (engine_block[i * stride] + engine_block[i * stride + 1]) * 0.5f;
        return;
    }
    const auto right = static_cast<std::uint64_t>(map[1]);
    for (std::uint64_t i = 0; i < n; ++i) {
        output[i * device + left] = engine_block[i * stride];
        output[i * device + right] = engine_block[i * stride + 1];
    }
}

void AudioEngine::capture_block(const float* device_input, std::int32_t device_input_channels,
                                const float* rendered, std::int32_t stride, std::uint64_t n,
                                std::uint64_t probe_frame, std::uint64_t telemetry_seq) noexcept {
    // Acquire pairs with the release store that installs the tap: its rings are built.
    ContinuityCaptureTap* tap = continuity_capture_.load(std::memory_order_acquire);
    if (tap == nullptr || !tap->output_ring || tap->capacity == 0 || rendered == nullptr)
        return;
    const std::uint64_t k = tap->capacity;
    const std::uint64_t p = tap->write_counter.fetch_add(n, relaxed);
    if (telemetry_seq != 0) {
        if (tap->first_seq.load(relaxed) == 0)
            tap->first_seq.store(telemetry_seq, relaxed);
        tap->last_seq.store(telemetry_seq, relaxed);
    }
    if (tap->first_probe_frame.load(relaxed) == -1)
        tap->first_probe_frame.store(static_cast<std::int64_t>(probe_frame), relaxed);
    const bool with_input =
        tap->input_ring && device_input != nullptr && device_input_channels >= 1;
    if (with_input)
        tap->has_input.store(true, relaxed);
    const auto out_stride = static_cast<std::uint64_t>(stride);
    const auto in_stride = static_cast<std::uint64_t>(std::max(device_input_channels, 1));
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t slot = (p + i) % k;
        tap->output_ring[slot].store(std::bit_cast<std::uint32_t>(rendered[i * out_stride]),
                                     relaxed);
        if (tap->input_ring)
            tap->input_ring[slot].store(
                with_input ? std::bit_cast<std::uint32_t>(device_input[i * in_stride]) : 0u,
                relaxed);
    }
}

std::uint64_t AudioEngine::record_callback_telemetry(std::uint64_t start_ns, std::uint64_t frames,
                                                     const StreamTimeInfo* time,
                                                     StreamCallbackFlags flags,
                                                     bool locked) noexcept {
    const std::uint64_t previous = last_callback_ns_.exchange(start_ns, relaxed);
    last_callback_frame_count_.store(static_cast<std::uint32_t>(frames), relaxed);
    const double rate = telemetry_sample_rate();
    CallbackTelemetry record;
    record.steady_time_ns = start_ns;
    record.frame_count = static_cast<std::uint32_t>(frames);
    record.sample_rate = rate;
    record.inter_arrival_us = previous != 0 && start_ns > previous
                                  ? static_cast<double>(start_ns - previous) / 1000.0
                                  : 0.0;
    record.expected_period_us = rate > 0.0 ? static_cast<double>(frames) / rate * 1'000'000.0 : 0.0;
    record.status_flags = flags;
    record.time_info_valid = time != nullptr;
    if (time) {
        record.input_buffer_adc_time = time->input_buffer_adc_time;
        record.current_time = time->current_time;
        record.output_buffer_dac_time = time->output_buffer_dac_time;
    }
    record.graph_locked = locked;
    if (locked)
        read_lock_window_ids(record.graph_window_seq, record.operation_id);
    return telemetry_->write(record);
}

// --- the block body ---------------------------------------------------------------------

void AudioEngine::process_audio(AudioBlock& block) noexcept {
    const restore_mxcsr fp_guard(enter_audio_fp_mode());
    const std::uint64_t n = block.frames;
    std::fill_n(block.samples, n * static_cast<std::uint64_t>(block.channels), 0.0f);

    drain_commands(DrainMode::AudioThread);

    // A stale plan (the graph's order, plan and dependency chain) is rebuilt inside a drain
    // window too, which a structure-access hold keeps closed, so a control thread's read under
    // a hold never meets it half-made. While a hold is counted the plan stays stale and the
    // graph refuses the block (counted); a later block rebuilds it.
    const std::uint64_t floats = static_cast<std::uint64_t>(processing_channels_) * n;
    if (graph_ && !graph_->plan_ready(floats) && ring_.try_begin_drain()) {
        try {
            SORVEL_RT_ALLOW_ALLOCATION("a stale plan is rebuilt at the block's safe point");
            graph_->prepare(floats, PlanRebuildSite::CallbackSafePoint);
        } catch (...) {
            // The plan stays stale: the graph refuses the block and counts it; the next block
            // tries again.
        }
        ring_.end_drain();
    }

    HostTransportSnapshot& snap = host_transport_;
    const double beats = transport_->position_beats();
    snap.valid = true;
    snap.playing = transport_->is_playing();
    snap.sample_rate = sample_rate();
    snap.position_samples = transport_->position_samples();
    snap.ppq_position = beats;
    snap.tempo_bpm = tempo_map_->bpm_at_beat(beats);
    snap.time_sig_numerator = transport_->time_sig_numerator();
    snap.time_sig_denominator = transport_->time_sig_denominator();
    snap.loop_active = transport_->loop_enabled();
    snap.loop_start_ppq = transport_->loop_start_beat();
    snap.loop_end_ppq = transport_->loop_end_beat();

    process_live_midi(n);
    run_test_sine(block);

    if (transport_->is_playing()) {
        const std::int64_t start = transport_->position_samples();
        auto scheduled_event_fn = [this](const ScheduledEvent& event, std::uint64_t offset) {
            dispatch_scheduled_event(event, offset);
        };
        try {
            scheduler_->dispatch(start, saturating_add_i64(start, n), scheduled_event_fn);
        } catch (...) {
            // Only sorting an unsorted list can throw here; the next block retries it.
        }
    }

    if (graph_) {
        const bool profiling = timing_hooks_.node_profiler.load(relaxed);
        const std::uint64_t graph_start = profiling ? qpc_now() : 0;
        executor_.process_block(*graph_, block, n, processing_channels_);
        if (profiling && graph_start != 0) {
            const std::uint64_t now = qpc_now();
            add_profiler_graph_ticks(now > graph_start ? now - graph_start : 0);
        }
    }

    write_recordings(n);
    advance_transport(n);
}

void AudioEngine::run_test_sine(AudioBlock& block) noexcept {
    const bool enabled = sine_enabled();
    if (enabled && !sine_was_enabled_.load(relaxed)) {
        last_sine_start_frame_.store(static_cast<std::int64_t>(block_start_frame_.load(relaxed)),
                                     relaxed);
        // The tone starts at phase 0, so the recorded start frame is exactly the frame of a
        // rising zero crossing; a phase left over from an earlier run would shift it.
        sine_generator_.reset();
    }
    sine_was_enabled_.store(enabled, relaxed);
    if (enabled)
        sine_generator_.render(block.samples, block.frames,
                               static_cast<std::uint32_t>(block.channels), sample_rate());
}

void AudioEngine::advance_transport(std::uint64_t n) noexcept {
    if (!transport_->is_playing())
        return;
    const std::int64_t before = transport_->position_samples();
    transport_->advance(n);
    const std::int64_t after = transport_->position_samples();
    if (after >= before)
        return;
    try {
        scheduler_->seek(after);
    } catch (...) {
        // Only sorting an unsorted list can throw; the dispatch sorts it later.
    }
    if (midi_capture_active_.load(relaxed))
        bump_counter(capture_cycle_);
}

} // namespace sorvel
