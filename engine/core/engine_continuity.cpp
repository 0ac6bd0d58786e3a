// The continuity probe's controls and the continuity capture's lifetime. Control threads
// only, under the probe mutex; the callback reads the probe's flag and the installed tap and
// never takes the mutex, so stopping or disabling waits for two further callbacks instead.
#include "engine/core/audio_engine.h"

#include "engine/platform/thread.h"

#include <bit>
#include <stdexcept>

namespace sorvel {
namespace {

constexpr std::uint64_t kMaxCaptureFrames = 30'000'000;

std::vector<float> copy_ring(const std::atomic<std::uint32_t>* ring, std::uint64_t capacity,
                             std::uint64_t start, std::uint64_t frames) {
    std::vector<float> out(frames);
    for (std::uint64_t i = 0; i < frames; ++i)
        out[i] = std::bit_cast<float>(ring[(start + i) % capacity].load(std::memory_order_relaxed));
    return out;
}

} // namespace

void AudioEngine::configure_continuity_probe(const ContinuityProbeSettings& settings) {
    SORVEL_ASSERT_NOT_REALTIME();
    const std::lock_guard<std::mutex> lock(probe_mutex_);
    if (probe_.enabled())
        throw std::runtime_error("Disable the continuity probe before changing its configuration");
    if (continuity_capture_active())
        throw std::runtime_error("Stop continuity capture before changing probe configuration");
    probe_.set_settings(sanitize_probe_settings(settings));
}

ContinuityProbeSettings AudioEngine::continuity_probe_settings() {
    const std::lock_guard<std::mutex> lock(probe_mutex_);
    return probe_.settings();
}

void AudioEngine::set_continuity_probe_enabled(bool enabled) {
    SORVEL_ASSERT_NOT_REALTIME();
    const std::lock_guard<std::mutex> lock(probe_mutex_);
    const bool was = probe_.exchange_enabled(enabled);
    // Past this wait no callback still renders the probe, so its state may change again.
    if (was && !enabled)
        wait_for_two_callbacks();
}

void AudioEngine::reset_continuity_probe() {
    SORVEL_ASSERT_NOT_REALTIME();
    const std::lock_guard<std::mutex> lock(probe_mutex_);
    if (probe_.enabled())
        throw std::runtime_error("Disable the continuity probe before resetting its phase");
    if (continuity_capture_active())
        throw std::runtime_error("Stop continuity capture before resetting probe phase");
    probe_.reset();
}

void AudioEngine::start_continuity_capture(std::uint64_t max_frames) {
    SORVEL_ASSERT_NOT_REALTIME();
    if (max_frames < 1 || max_frames > kMaxCaptureFrames)
        throw std::invalid_argument("Continuity capture max_frames must be in [1, 30000000]");
    // Value-initialised: the rings start zeroed. Built before the mutex, so a failed
    // allocation changes nothing.
    auto tap = std::make_unique<ContinuityCaptureTap>();
    tap->output_ring.reset(new std::atomic<std::uint32_t>[max_frames]());
    tap->input_ring.reset(new std::atomic<std::uint32_t>[max_frames]());
    tap->capacity = max_frames;

    const std::lock_guard<std::mutex> lock(probe_mutex_);
    ContinuityCaptureTap* running =
        continuity_capture_.exchange(nullptr, std::memory_order_acq_rel);
    if (running != nullptr && !wait_for_two_callbacks())
        capture_tap_in_doubt_ = true;
    // A callback may still hold a tap whose stop could not wait it out: keep that one alive
    // rather than free it under the callback.
    if (capture_tap_in_doubt_ && capture_tap_)
        abandoned_taps_.push_back(std::move(capture_tap_));
    capture_tap_in_doubt_ = false;
    capture_tap_ = std::move(tap);
    capture_seq_at_start_ = callback_telemetry_count();
    // Release pairs with capture_block's acquire load: the rings and counters are built
    // before a callback can see the tap.
    continuity_capture_.store(capture_tap_.get(), std::memory_order_release);
}

void AudioEngine::stop_continuity_capture() {
    SORVEL_ASSERT_NOT_REALTIME();
    const std::lock_guard<std::mutex> lock(probe_mutex_);
    ContinuityCaptureTap* running =
        continuity_capture_.exchange(nullptr, std::memory_order_acq_rel);
    if (running != nullptr && !wait_for_two_callbacks())
        capture_tap_in_doubt_ = true;
}

ContinuityCaptureSnapshot AudioEngine::get_continuity_capture() {
    SORVEL_ASSERT_NOT_REALTIME();
    const std::lock_guard<std::mutex> lock(probe_mutex_);
    if (continuity_capture_active())
        throw std::runtime_error("Stop continuity capture before reading its snapshot");
    ContinuityCaptureSnapshot snap;
    const ContinuityProbeSettings& s = probe_.settings();
    snap.sample_rate = sample_rate();
    snap.tone_hz = s.tone_hz;
    snap.tone_amplitude = s.tone_amplitude;
    snap.click_interval_frames = s.click_interval_frames;
    snap.click_amplitude = s.click_amplitude;
    snap.click_width_frames = s.click_width_frames;
    snap.click_half_period_frames = s.click_half_period_frames;
    const ContinuityCaptureTap* tap = capture_tap_.get();
    if (tap == nullptr) {
        snap.callback_seq_start = snap.callback_seq_end = capture_seq_at_start_;
        return snap;
    }
    const std::uint64_t total = tap->write_counter.load(std::memory_order_relaxed);
    const std::uint64_t n = std::min(tap->capacity, total);
    snap.capacity_frames = tap->capacity;
    snap.total_frames = total;
    snap.retained_start_frame = snap.dropped_frames = total - n;
    snap.loopback_available = tap->has_input.load(std::memory_order_relaxed);
    const std::uint64_t first = tap->first_seq.load(std::memory_order_relaxed);
    const std::uint64_t last = tap->last_seq.load(std::memory_order_relaxed);
    snap.callback_seq_start = first != 0 ? first - 1 : capture_seq_at_start_;
    snap.callback_seq_end = last != 0 ? last : capture_seq_at_start_;
    const std::int64_t probe_start = tap->first_probe_frame.load(std::memory_order_relaxed);
    snap.probe_start_frame = probe_start < 0 ? 0 : static_cast<std::uint64_t>(probe_start);
    snap.internal_output =
        copy_ring(tap->output_ring.get(), tap->capacity, snap.retained_start_frame, n);
    if (snap.loopback_available && tap->input_ring)
        snap.loopback_input =
            copy_ring(tap->input_ring.get(), tap->capacity, snap.retained_start_frame, n);
    return snap;
}

} // namespace sorvel
