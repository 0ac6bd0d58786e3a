#pragma once
// The audio library's additions to its WASAPI host interface: per-stream render diagnostics
// (padding, GetBuffer/ReleaseBuffer outcomes, a fingerprint of every released byte, the device
// clock against the performance counter, coverage deficits), a one-shot 250 ms render-thread
// stall a test can arm, and the processing thread's task-registration bookkeeping. The block is
// installed as the simulated stream's render-path hooks; control threads read it through the
// facade's entry points (AudioLibrary::wasapi_*).
//
// Writers (the thread that runs the render path) never lock, allocate or wait, except the armed
// 250 ms sleep. Readers use a two-counter sequence lock; reset and disable wait (yielding) for
// writers and a running stall to leave.
#include "engine/platform/sim/render_path.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sorvel {

// The diagnostics record that crosses the library's interface: 448 bytes, version 2.
struct PaWasapiRenderDiagnostics {
    std::uint32_t size;
    std::uint32_t version;
    std::int32_t supported;
    std::int32_t enabled;
    std::int32_t stream_running;
    std::int32_t event_driven;
    std::int32_t shared_mode;
    std::uint32_t reset_generation;
    std::uint32_t buffer_size_frames;
    std::uint32_t block_align_bytes;
    std::uint32_t last_padding_frames;
    std::uint32_t min_padding_frames;
    std::uint32_t max_padding_frames;
    std::uint32_t padding_sample_count;
    std::uint64_t get_current_padding_calls;
    std::uint64_t get_current_padding_failures;
    std::uint64_t get_buffer_calls;
    std::uint64_t get_buffer_failures;
    std::uint64_t get_buffer_too_large;
    std::uint64_t get_buffer_too_large_skips;
    std::uint64_t get_buffer_null_skips;
    std::uint64_t release_buffer_calls;
    std::uint64_t release_buffer_failures;
    std::uint64_t frames_released;
    std::uint64_t bytes_released;
    std::uint64_t zero_padding_observations;
    std::uint64_t queue_depletion_events;
    std::uint64_t event_wait_timeouts;
    std::uint64_t unexpected_stream_stops;
    std::int32_t clock_available;
    std::int32_t coverage_valid;
    std::uint64_t clock_get_position_calls;
    std::uint64_t clock_get_position_failures;
    std::uint64_t clock_frequency;
    std::uint64_t last_clock_position;
    std::uint64_t last_clock_qpc_position;
    std::uint64_t clock_position_regressions;
    std::uint64_t clock_qpc_regressions;
    std::uint64_t coverage_baseline_position;
    std::uint64_t coverage_baseline_padding_frames;
    std::uint64_t coverage_deficit_events;
    std::uint64_t current_coverage_deficit_frames;
    std::uint64_t max_coverage_deficit_frames;
    std::uint64_t clock_correlation_samples;
    std::int64_t last_clock_correlation_error_100ns;
    std::uint64_t max_abs_clock_correlation_error_100ns;
    std::uint64_t fingerprint_lane1;
    std::uint64_t fingerprint_lane2;
    std::uint64_t fingerprint_bytes;
    std::int32_t stall_armed;
    std::int32_t stall_in_progress;
    std::int32_t stall_completed;
    std::uint32_t stall_requested_milliseconds;
    std::uint32_t stall_boundary;
    std::int32_t stall_safe_boundary;
    std::int32_t stall_render_buffer_held_at_trigger;
    std::uint32_t stall_trigger_thread_id;
    std::uint64_t stall_arm_count;
    std::uint64_t stall_trigger_count;
    std::uint64_t stall_completion_count;
    std::uint64_t stall_observed_qpc_ticks;
    std::uint64_t stall_qpc_frequency;
    std::uint64_t stall_observed_microseconds;
    std::uint64_t stall_padding_calls_at_trigger;
    std::uint64_t stall_get_buffer_calls_at_trigger;
    std::uint64_t stall_release_buffer_calls_at_trigger;
    std::int32_t last_get_current_padding_hresult;
    std::int32_t last_get_buffer_hresult;
    std::int32_t last_release_buffer_hresult;
    std::int32_t last_clock_hresult;
};

static_assert(sizeof(PaWasapiRenderDiagnostics) == 448);
static_assert(offsetof(PaWasapiRenderDiagnostics, get_current_padding_calls) == 56);
static_assert(offsetof(PaWasapiRenderDiagnostics, unexpected_stream_stops) == 168);
static_assert(offsetof(PaWasapiRenderDiagnostics, clock_available) == 176);
static_assert(offsetof(PaWasapiRenderDiagnostics, clock_get_position_calls) == 184);
static_assert(offsetof(PaWasapiRenderDiagnostics, last_clock_correlation_error_100ns) == 288);
static_assert(offsetof(PaWasapiRenderDiagnostics, fingerprint_lane1) == 304);
static_assert(offsetof(PaWasapiRenderDiagnostics, stall_armed) == 328);
static_assert(offsetof(PaWasapiRenderDiagnostics, stall_trigger_thread_id) == 356);
static_assert(offsetof(PaWasapiRenderDiagnostics, stall_arm_count) == 360);
static_assert(offsetof(PaWasapiRenderDiagnostics, stall_release_buffer_calls_at_trigger) == 424);
static_assert(offsetof(PaWasapiRenderDiagnostics, last_get_current_padding_hresult) == 432);
static_assert(offsetof(PaWasapiRenderDiagnostics, last_clock_hresult) == 444);

// The processing thread's task bookkeeping as it crosses the library's interface: 32 bytes.
struct PaWasapiRealtimeThreadInfo {
    std::uint32_t portaudio_thread_id;
    std::uint32_t mmcss_thread_id;
    std::uint32_t requested_priority;
    std::uint32_t registration_attempted;
    std::uint32_t registration_succeeded;
    std::uint32_t mmcss_handle_active;
    std::uint32_t revert_attempted;
    std::uint32_t revert_succeeded;
};

static_assert(sizeof(PaWasapiRealtimeThreadInfo) == 32);
static_assert(offsetof(PaWasapiRealtimeThreadInfo, revert_succeeded) == 28);

// The engine's record of the audio thread's task registration. When not supported, every
// field but stream_open, callback_thread_id and mmcss_task ("n/a") stays zero or false.
struct RealtimeThreadInfo {
    bool supported = false;
    bool stream_open = false;
    std::uint64_t callback_thread_id = 0;
    std::uint64_t portaudio_thread_id = 0;
    std::uint64_t mmcss_thread_id = 0;
    std::string mmcss_task = "n/a";
    std::int32_t requested_priority = 0;
    bool registration_attempted = false;
    bool registration_succeeded = false;
    bool mmcss_handle_active = false;
    bool revert_attempted = false;
    bool revert_succeeded = false;
    bool callback_matches_portaudio = false;
    bool callback_matches_mmcss = false;
};

inline constexpr std::uint64_t kFingerprintSeed1 = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFingerprintSeed2 = 0x6c62272e07bb0142ull;

// The engine's record of one diagnostics snapshot (fields in the order the engine hands them
// out; flags as bool, the 32-bit fields and HRESULTs as uint32).
struct WasapiRenderDiagnostics {
    bool supported = false;
    bool stream_open = false;
    bool wasapi = false;
    std::int32_t portaudio_error = 0;
    std::uint32_t size = 0;
    std::uint32_t version = 0;
    bool enabled = false;
    bool stream_running = false;
    bool event_driven = false;
    bool shared_mode = false;
    std::uint32_t reset_generation = 0;
    std::uint32_t buffer_size_frames = 0;
    std::uint32_t block_align_bytes = 0;
    std::uint32_t last_padding_frames = 0;
    std::uint32_t min_padding_frames = 0;
    std::uint32_t max_padding_frames = 0;
    std::uint32_t padding_sample_count = 0;
    std::uint64_t get_current_padding_calls = 0;
    std::uint64_t get_current_padding_failures = 0;
    std::uint64_t get_buffer_calls = 0;
    std::uint64_t get_buffer_failures = 0;
    std::uint64_t get_buffer_too_large = 0;
    std::uint64_t get_buffer_too_large_skips = 0;
    std::uint64_t get_buffer_null_skips = 0;
    std::uint64_t release_buffer_calls = 0;
    std::uint64_t release_buffer_failures = 0;
    std::uint64_t frames_released = 0;
    std::uint64_t bytes_released = 0;
    std::uint64_t fingerprint_lane1 = 0;
    std::uint64_t fingerprint_lane2 = 0;
    std::uint64_t fingerprint_bytes = 0;
    bool stall_armed = false;
    bool stall_in_progress = false;
    bool stall_completed = false;
    std::uint32_t stall_requested_milliseconds = 0;
    std::uint32_t stall_boundary = 0;
    bool stall_safe_boundary = false;
    bool stall_render_buffer_held_at_trigger = false;
    std::uint32_t stall_trigger_thread_id = 0;
    std::uint64_t stall_arm_count = 0;
    std::uint64_t stall_trigger_count = 0;
    std::uint64_t stall_completion_count = 0;
    std::uint64_t stall_observed_qpc_ticks = 0;
    std::uint64_t stall_qpc_frequency = 0;
    std::uint64_t stall_observed_microseconds = 0;
    std::uint64_t stall_padding_calls_at_trigger = 0;
    std::uint64_t stall_get_buffer_calls_at_trigger = 0;
    std::uint64_t stall_release_buffer_calls_at_trigger = 0;
    std::uint64_t zero_padding_observations = 0;
    std::uint64_t queue_depletion_events = 0;
    std::uint64_t event_wait_timeouts = 0;
    std::uint64_t unexpected_stream_stops = 0;
    bool clock_available = false;
    std::uint64_t clock_get_position_calls = 0;
    std::uint64_t clock_get_position_failures = 0;
    std::uint64_t clock_frequency = 0;
    std::uint64_t last_clock_position = 0;
    std::uint64_t last_clock_qpc_position = 0;
    std::uint64_t clock_position_regressions = 0;
    std::uint64_t clock_qpc_regressions = 0;
    bool coverage_valid = false;
    std::uint64_t coverage_baseline_position = 0;
    std::uint64_t coverage_baseline_padding_frames = 0;
    std::uint64_t coverage_deficit_events = 0;
    std::uint64_t current_coverage_deficit_frames = 0;
    std::uint64_t max_coverage_deficit_frames = 0;
    std::uint64_t clock_correlation_samples = 0;
    std::int64_t last_clock_correlation_error_100ns = 0;
    std::uint64_t max_abs_clock_correlation_error_100ns = 0;
    std::uint32_t last_get_current_padding_hresult = 0;
    std::uint32_t last_get_buffer_hresult = 0;
    std::uint32_t last_release_buffer_hresult = 0;
    std::uint32_t last_clock_hresult = 0;
};

// [any] The engine's record from the result of a snapshot read (`error`) and the record it
// filled. Fields beyond the leading four are copied only when the read is valid.
WasapiRenderDiagnostics render_diagnostics_record(bool stream_open, bool wasapi, int error,
                                                  const PaWasapiRenderDiagnostics& record);

// Facts of the stream the block belongs to, fixed when it opens.
struct RenderStreamShape {
    bool event_driven = true;
    bool shared_mode = true;
    bool has_input = false;
    std::int32_t requested_priority = 1;
};

class WasapiRenderDiagnosticsBlock final : public sim::RenderPathHooks {
public:
    // [control] At open: the block cleared, diagnostics disabled, no clock.
    explicit WasapiRenderDiagnosticsBlock(const RenderStreamShape& shape);

    // ---- entry points ([control], any control thread; library error numbers) -------------
    // `running`: the stream's running flag; `client`: its render client (null: none).
    int snapshot(PaWasapiRenderDiagnostics* record, bool running,
                 const sim::RenderClient* client) const;
    int reset();
    int set_enabled(bool enabled);
    int arm_stall(std::int32_t milliseconds, bool running);
    void thread_info(PaWasapiRealtimeThreadInfo* info) const;

    // ---- render-path hooks ([audio] unless said) ---------------------------------------------
    void stream_starting() override; // [control]
    void mmcss_registering(std::uint32_t thread_id) override;
    void mmcss_registered(bool got_handle) override;
    void mmcss_reverted(bool revert_ok) override;
    void render_started() override;
    void stream_stopping() override; // [control]
    void interfaces_released() override;
    void thread_failed() override;
    sim::Hresult process_output_buffer(sim::RenderClient& client, std::uint32_t frames,
                                       sim::RenderFill fill, void* context) override;
    sim::Hresult latency_padding(sim::RenderClient& client, std::uint32_t* padding) override;

private:
    bool enter() noexcept;
    void leave() noexcept;
    void clear() noexcept;
    void wait_for_quiet() const noexcept;
    void acquire_clock(sim::RenderClient& client) noexcept;
    void run_stall() noexcept;
    sim::Hresult sample_padding(sim::RenderClient& client, std::uint32_t* padding) noexcept;
    // [audio] After a call that brought the device up to now: adds the dry spells it began
    // since the last look to the depletion and deficit events (when counting: inside an
    // update), and remembers the count either way.
    void note_dry_spells(const sim::RenderClient& client, bool counting) noexcept;
    void clock_sample(sim::RenderClient& client, bool padding_sample,
                      std::uint32_t padding) noexcept;

    struct Words;
    RenderStreamShape shape_;
    std::atomic<std::uint32_t> processing_thread_id_{0};
    // Every word of the block; one allocation made at open (never on the render path).
    Words* words_;

public:
    ~WasapiRenderDiagnosticsBlock();
    WasapiRenderDiagnosticsBlock(const WasapiRenderDiagnosticsBlock&) = delete;
    WasapiRenderDiagnosticsBlock& operator=(const WasapiRenderDiagnosticsBlock&) = delete;
};

} // namespace sorvel
