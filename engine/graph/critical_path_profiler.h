#pragma once
// Measures, block by block, how long the graph would take with unlimited parallelism (the
// critical path), how much node work it holds in total, how that work divides between nodes
// fed by live input and nodes that could be rendered ahead, and how long the block took.
// The graph feeds it from begin_block, every node step, finish_block and abort_block, and
// reclassifies the slots after every sort.
//
// Threads: begin_block, end_block and abort_block run on the thread that runs the block;
// node_finished on every participant of a parallel block at once, so every per-block value
// changes by atomic adds and compare-and-swap maxima. Control threads arm, disarm and read.
// The measuring flag brackets every write into measurement memory: arming clears the armed
// flag, then waits for measuring to clear before it frees or resets anything.
#include "engine/graph/critical_path_report.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sorvel {

class GraphChain;

// [control] Yields until flag reads 0 (true) or ms milliseconds have passed (false).
bool wait_until_flag_clear(const std::atomic<std::uint8_t>& flag, std::uint32_t ms) noexcept;

class CriticalPathProfiler {
public:
    static constexpr int kBins = 1025; // 16 us each; the last collects the rest
    static constexpr double kBucketUs = 16.0;
    static constexpr std::uint32_t kArmWaitMs = 250;

    // Bin counts, sample count, sum and maximum in nanoseconds; relaxed atomics.
    struct Histogram {
        std::array<std::atomic<std::uint64_t>, kBins> bins{};
        std::atomic<std::uint64_t> count{0};
        std::atomic<std::uint64_t> sum_ns{0};
        std::atomic<std::uint64_t> max_ns{0};
        void clear() noexcept;
    };

    CriticalPathProfiler();
    ~CriticalPathProfiler();
    CriticalPathProfiler(const CriticalPathProfiler&) = delete;
    CriticalPathProfiler& operator=(const CriticalPathProfiler&) = delete;

    // [control, disarmed] Stores the ids sorted ascending without duplicates. Allocates.
    void set_live_sources(std::vector<std::uint32_t> ids);
    // [control] A copy of the stored ids. Allocates.
    std::vector<std::uint32_t> live_sources() const { return live_sources_; }
    // [control, audio, no block running: the thread that sorts the graph; or control while
    // disarmed] Marks live sources
    // and everything downstream of them live-only; grows the per-slot arrays when the chain
    // has more slots than ever before. Allocates; throws std::bad_alloc.
    void classify_slots(const GraphChain& chain);
    // [control] Disarms, waits up to 250 ms for an open measurement to close (false on
    // time-out, staying disarmed), clears every statistic, makes a trace of capacity samples
    // (false when it cannot be allocated) and arms.
    bool arm(std::uint64_t trace_capacity);
    // [control] Disarms and waits up to 250 ms for an open measurement to close; false on
    // time-out. The statistics stay readable.
    bool disarm() noexcept;

    // [audio] Opens a measurement when armed and the block matches the classification
    // (steps = classified slots, same chain generation); a mismatch counts a skipped block.
    bool begin_block(std::uint64_t steps, std::uint64_t generation, bool parallel) noexcept;
    // [audio, worker] A node of the open block ran for ticks.
    void node_finished(std::uint32_t slot, std::uint64_t ticks, const GraphChain& chain) noexcept;
    // [audio] Closes the open measurement with the block's graph time.
    void end_block(std::uint64_t graph_ticks) noexcept;
    // [audio] Drops the open measurement, counting an aborted block.
    void abort_block() noexcept;

    // [any] Statistics; each value is read atomically.
    CriticalPathReport report() const;
    // [control] Samples start .. start + count - 1, cut at the trace's count. Allocates. Safe
    // against an arm on another control thread: both hold the trace lock.
    std::vector<CriticalPathSample> trace(std::uint64_t start, std::uint64_t count) const;

    bool armed() const noexcept { return armed_.load(std::memory_order_seq_cst) != 0; }
    bool measuring() const noexcept { return measuring_.load(std::memory_order_seq_cst) != 0; }

    // Histogram routines. bin = floor(us / 16) for 0 <= us < 16384, else the last bin.
    static void add_histogram_sample(Histogram& h, double us) noexcept;
    // The upper edge of the bin where the running count reaches ceil(count x q) (at least 1);
    // 16384 when only the last bin reaches it; 0 without samples.
    static double percentile_us(const Histogram& h, double q) noexcept;

private:
    std::uint64_t ticks_to_ns(std::uint64_t ticks) const noexcept;

    // Sequentially consistent, see begin_block and arm.
    std::atomic<std::uint8_t> armed_{0};
    std::atomic<std::uint8_t> measuring_{0};

    // The open block.
    std::atomic<std::uint64_t> open_cp_ticks_{0};
    std::atomic<std::uint64_t> open_total_ticks_{0};
    std::atomic<std::uint64_t> open_ahead_ticks_{0};
    std::atomic<std::uint64_t> open_live_ticks_{0};
    std::atomic<std::int32_t> open_nodes_{0};
    std::atomic<std::uint32_t> open_slots_{0};
    std::atomic<std::int32_t> open_parallel_{0};

    // Per slot, sized by classify_slots.
    std::unique_ptr<std::atomic<std::uint64_t>[]> finish_ticks_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> live_class_; // 1 live-only, 0 ahead
    std::atomic<std::uint64_t> capacity_{0};

    std::atomic<std::uint64_t> classified_slots_{0};
    std::atomic<std::uint64_t> classified_generation_{0};
    std::atomic<std::uint64_t> live_only_slots_{0};
    std::vector<std::uint32_t> live_sources_;
    std::atomic<std::uint64_t> live_source_count_{0};

    // Held by arm while it replaces the trace and by trace while it copies from it; control
    // threads only (the audio thread writes samples under the measuring flag instead).
    mutable std::mutex trace_lock_;
    std::unique_ptr<CriticalPathSample[]> trace_;
    std::atomic<std::uint64_t> trace_capacity_{0};
    std::atomic<std::uint64_t> trace_count_{0}; // release on write, acquire on read

    Histogram cp_;
    Histogram total_;
    Histogram graph_;
    std::atomic<std::uint64_t> ahead_sum_ns_{0};
    std::atomic<std::uint64_t> live_sum_ns_{0};
    std::atomic<std::uint64_t> blocks_measured_{0};
    std::atomic<std::uint64_t> blocks_skipped_{0};
    std::atomic<std::uint64_t> blocks_aborted_{0};
    std::atomic<std::uint64_t> parallel_blocks_{0};
};

} // namespace sorvel
