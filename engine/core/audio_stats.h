#pragma once
// Callback timing statistics: a moving average, a 1024-entry duration ring and its maximum, a
// 513-bin histogram of 32 us bins, the maximum since the last reset, and the under-run and
// deadline-miss counters; plus the AudioStats snapshot record and the histogram percentile.
//
// Threads: the device callback is the only writer (update, count_xrun); control threads read
// at any time and may reset. Every value is a relaxed atomic: single values are read whole,
// but a snapshot is not consistent across fields, and a reset racing a callback may leave one
// stale value. Nothing here allocates, locks or throws.
#include <array>
#include <atomic>
#include <cstdint>
#include <span>

namespace sorvel {

// What get_audio_stats returns.
struct AudioStats {
    double callback_avg_us = 0.0;
    double callback_max_us = 0.0;
    std::uint64_t xrun_count = 0;
    double buffer_utilization = 0.0;
    double callback_p95_us = 0.0;
    double callback_p99_us = 0.0;
    double callback_p999_us = 0.0;
    double callback_p9999_us = 0.0;
    double callback_max_since_reset_us = 0.0;
    std::uint64_t callback_count = 0;
    std::uint64_t deadline_miss_count = 0;
    double budget_us = 0.0;
    std::uint64_t silence_callback_count = 0;
    std::uint64_t silence_frame_count = 0;
    std::uint64_t graph_lock_window_count = 0;
    std::uint64_t callback_telemetry_count = 0;
    std::uint32_t last_callback_frame_count = 0;
    std::uint64_t command_queue_depth_watermark = 0;
};

inline constexpr std::size_t kHistogramBins = 513; // 32 us each; the last one is open
inline constexpr std::size_t kDurationRingSize = 1024;
inline constexpr double kHistogramBinUs = 32.0;

// [any] The upper edge (k + 1) x 32 us of the first bin k whose running sum reaches
// ceil(total x fraction) (at least 1); max_since_reset_us when that is the open bin 512 or the
// walk never reaches it; 0.0 for an empty histogram.
double histogram_percentile(std::uint64_t total,
                            std::span<const std::uint64_t, kHistogramBins> bins,
                            double max_since_reset_us, double fraction) noexcept;

// [any] The histogram bin of a duration: d / 32 truncated toward zero, capped at 512 (0 for a
// negative or NaN duration).
std::size_t histogram_bin(double duration_us) noexcept;

class CallbackStatistics {
public:
    // [audio] One rendered callback of `frames` frames lasting duration_us: average, ring and
    // its maximum, histogram, maximum since reset, and a deadline miss when it took longer
    // than frames / sample_rate.
    void update(double duration_us, std::uint64_t frames, double sample_rate) noexcept;
    // [audio] One callback with an under- or overflow, or an oversize block.
    void count_xrun() noexcept;
    // [control] Everything back to zero (see the class comment for a racing callback).
    void reset() noexcept;

    // [any]
    double avg_us() const noexcept { return avg_us_.load(std::memory_order_relaxed); }
    double max_us() const noexcept { return max_us_.load(std::memory_order_relaxed); }
    double max_since_reset_us() const noexcept {
        return max_since_reset_us_.load(std::memory_order_relaxed);
    }
    std::uint64_t xrun_count() const noexcept { return xruns_.load(std::memory_order_relaxed); }
    std::uint64_t deadline_miss_count() const noexcept {
        return deadline_misses_.load(std::memory_order_relaxed);
    }
    // [any] Copies the bins into out and returns their sum.
    std::uint64_t histogram(std::span<std::uint64_t, kHistogramBins> out) const noexcept;

private:
    // All relaxed: statistics with one writer; nothing else is ordered by them.
    std::atomic<double> avg_us_{0.0};
    std::atomic<double> max_us_{0.0};
    std::atomic<double> max_since_reset_us_{0.0};
    std::array<std::atomic<double>, kDurationRingSize> ring_{};
    std::atomic<std::uint32_t> ring_index_{0};
    std::array<std::atomic<std::uint64_t>, kHistogramBins> bins_{};
    std::atomic<std::uint64_t> xruns_{0};
    std::atomic<std::uint64_t> deadline_misses_{0};
};

} // namespace sorvel
