#pragma once
// The loopback continuity monitor's records and its click detector: finds the clicks of a
// ruler played at a fixed spacing in captured samples and measures each interval between
// accepted clicks against the ruler, after taking out the silence inserted meanwhile. Kept apart
// from the capture thread so that it can be fed samples directly.
#include <cstdint>
#include <string>
#include <vector>

namespace sorvel {

struct WasapiLoopbackFault {
    std::uint64_t capture_frame = 0; // the marker that closed the faulty interval
    std::int64_t observed_interval_frames = 0;
    std::int64_t attributed_zero_frames = 0;
    std::int64_t source_interval_frames = 0;
    std::int64_t nearest_ruler_intervals = 0;
    std::int64_t unattributed_error_frames = 0;
};

struct WasapiLoopbackReport {
    bool supported = false;
    bool ready = false;
    bool running = false;
    bool stopped_cleanly = false;
    std::string endpoint_id;
    std::string error;
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bits_per_sample = 0;
    bool ieee_float = false;
    std::uint64_t packet_count = 0;
    std::uint64_t capture_frames = 0;
    std::uint64_t silent_packet_frames = 0;
    std::uint64_t data_discontinuity_flags = 0;
    std::uint64_t timestamp_error_flags = 0;
    std::uint64_t device_position_regressions = 0;
    std::uint64_t device_position_gap_frames = 0;
    double peak = 0.0;
    std::uint64_t zero_run_count = 0;
    std::uint64_t zero_run_frames = 0;
    std::uint64_t marker_count = 0;
    std::uint64_t marker_interval_count = 0;
    std::uint64_t marker_interval_fault_count = 0;
    std::uint64_t positive_marker_interval_fault_count = 0;
    std::uint64_t negative_marker_interval_fault_count = 0;
    std::uint64_t positive_marker_interval_error_frames = 0;
    std::uint64_t negative_marker_interval_error_frames = 0;
    std::int64_t signed_marker_interval_error_frames = 0;
    std::uint64_t markers_masked_or_missing = 0;
    std::int64_t max_abs_unattributed_interval_error_frames = 0;
    std::uint64_t first_marker_frame = 0;
    std::uint64_t last_marker_frame = 0;
    std::vector<WasapiLoopbackFault> first_marker_faults; // at most kMaxLoopbackFaults
};

inline constexpr std::size_t kMaxLoopbackFaults = 64;

struct RulerSettings {
    std::uint32_t click_interval_frames = 0;
    std::uint32_t click_width_frames = 0;
    std::uint32_t click_half_period_frames = 0;
    double correlation_threshold = 0.45;
    std::uint32_t interval_tolerance_frames = 32;
};

// [any] True when the settings describe a usable ruler (interval at least 64, width above 1 and
// at most a quarter of the interval, half period 1 to half the width, threshold in (0, 1],
// tolerance not 0).
bool ruler_settings_valid(const RulerSettings& settings);

// [any] The click template for width w and half period h, mean removed; its norm in `*norm`.
// Throws std::runtime_error "continuity marker has zero norm" when the norm is not above 0.
std::vector<double> build_continuity_marker(std::uint32_t width, std::uint32_t half_period,
                                            double* norm);

// Sample representations of a capture format.
struct CaptureSampleFormat {
    bool ieee_float = false;
    std::uint32_t container_bits = 0;
    std::uint32_t valid_bits = 0;
};

// [any] Channel 0 of the frame at `frame_bytes` as a float (NaN and infinities read as 0).
// Throws std::runtime_error "unsupported WASAPI sample representation" for a format other than
// 32-bit float or 16-, 24- or 32-bit integers.
double loopback_sample(const unsigned char* frame_bytes, const CaptureSampleFormat& format);

// The click detector of one capture run. Not thread-safe: the capture thread owns it and
// updates the report under the monitor's mutex.
class ContinuityDetector {
public:
    // Throws what build_continuity_marker throws.
    explicit ContinuityDetector(const RulerSettings& settings);

    // One captured sample at capture frame `s`.
    void analyze_sample(double x, std::uint64_t s, WasapiLoopbackReport& report);
    // The end of the run: counts an open silent run of at least 8 samples, closes the candidate.
    void finish(WasapiLoopbackReport& report);

private:
    void close_click(WasapiLoopbackReport& report);

    RulerSettings settings_;
    std::vector<double> template_;
    double norm_ = 0.0;
    std::vector<double> window_; // the last w samples, a ring
    std::size_t write_ = 0;
    std::uint64_t seen_ = 0;
    std::uint64_t silent_run_ = 0;
    bool candidate_open_ = false;
    std::uint64_t candidate_position_ = 0;
    std::uint64_t candidate_latest_ = 0; // latest window above the threshold
    double candidate_best_ = 0.0;
    std::uint64_t previous_marker_ = 0; // 0: none
    std::uint64_t zeros_at_previous_ = 0;
};

} // namespace sorvel
