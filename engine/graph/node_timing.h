#pragma once
// Running block-time statistics in performance-counter ticks: one per node and one per
// engine phase (callback, graph, output mix).
#include <atomic>
#include <cstdint>
#include <limits>

namespace sorvel {

// Single writer (the thread that runs the node or phase), any number of readers. Each field
// is a relaxed atomic so that control threads may read a torn-free value while the writer
// runs; no reader relies on the fields being mutually consistent.
class NodeTiming {
public:
    static constexpr std::uint64_t kNoMinimum = std::numeric_limits<std::uint64_t>::max();

    // [audio, worker] Adds one duration to every statistic. Real-time safe.
    void add_sample(std::uint64_t duration) noexcept;

    // [audio, worker] The cheap form used when only cost estimates are wanted: count, total
    // and the moving average. Real-time safe.
    void add_cost_sample(std::uint64_t duration) noexcept;

    // [control, no block running] Back to the state after construction.
    void reset() noexcept;

    // [any] Readers.
    std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
    std::uint64_t total() const noexcept { return total_.load(std::memory_order_relaxed); }
    std::uint64_t min() const noexcept { return min_.load(std::memory_order_relaxed); }
    std::uint64_t max() const noexcept { return max_.load(std::memory_order_relaxed); }
    std::uint64_t sum_squares() const noexcept {
        return sum_squares_.load(std::memory_order_relaxed);
    }
    // Exponential moving average with weight 1/8.
    std::uint64_t ema() const noexcept { return ema_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::uint64_t> min_{kNoMinimum};
    std::atomic<std::uint64_t> max_{0};
    std::atomic<std::uint64_t> sum_squares_{0}; // saturates at the largest u64
    std::atomic<std::uint64_t> ema_{0};
};

} // namespace sorvel
