#pragma once
// The executor's internal state, shared by its source files; not part of the engine's
// interface.
#include "engine/graph/executor/executor_metrics.h"
#include "engine/graph/executor/executor_settings.h"
#include "engine/graph/executor/graph_executor.h"
#include "engine/graph/executor/parallel_state.h"
#include "engine/graph/thread_buffers.h"
#include "engine/platform/semaphore.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvel {

// One started pool, shared by the executor and each of its workers; freed when the last of
// them lets go, so a detached worker never touches freed memory.
struct PoolRun {
    std::shared_ptr<Semaphore> semaphore;
    std::shared_ptr<SharedMetrics> metrics;
    std::shared_ptr<ParallelState> state;
    // Acquire/release: set by stop before it wakes the workers; a worker that sees it exits.
    std::atomic<std::uint8_t> exit{0};
    bool trace = false;
    // How many workers may spin for work at once: all of them when every participant (the
    // workers and the block thread) has a processor of its own, else none. A spinner on a
    // processor that another participant needs only delays the work it waits for.
    std::int32_t max_spinners = 0;
    std::mutex mutex; // the start-up check-in
    std::condition_variable started_changed;
    std::int32_t started = 0; // under mutex
};

// MMCSS state of a worker.
enum class WorkerMmcss : std::uint8_t { NotTried = 0, Registered = 1, Failed = 2 };

// One per worker, shared by the executor and that worker.
struct WorkerExit {
    std::mutex mutex;
    std::condition_variable changed;
    bool exited = false; // under mutex
    // Relaxed: written once by the worker before it checks in (the check-in orders them for
    // the starter), read by reports and test hooks.
    std::atomic<std::uint8_t> mmcss{0};
    std::atomic<std::uint8_t> fp_set{0};
    std::atomic<std::uint32_t> mxcsr{0};
};

// The serial-fallback word: bits 0-15 the reason, bit 16 in flight, bits 17 and up the
// trigger block (capped at 2^47 - 1). Written only by compare-and-swap from 0.
struct FallbackWord {
    static constexpr std::uint64_t kMaxBlock = (std::uint64_t{1} << 47) - 1;
    static std::uint64_t pack(std::uint32_t reason, bool in_flight, std::uint64_t block) noexcept {
        return (reason & 0xFFFFu) | (std::uint64_t{in_flight} << 16) |
               ((block < kMaxBlock ? block : kMaxBlock) << 17);
    }
    static std::uint32_t reason(std::uint64_t word) noexcept { return word & 0xFFFFu; }
    static bool in_flight(std::uint64_t word) noexcept { return (word >> 16) & 1u; }
    static std::uint64_t block(std::uint64_t word) noexcept { return word >> 17; }
};

// Performance-counter ticks from start to now; 0 when the counter did not advance.
inline std::uint64_t ticks_since(std::uint64_t start, std::uint64_t now) noexcept {
    return now > start ? now - start : 0;
}

// Armed test fault: the reason, bit 31 when it strikes while the block is active.
inline constexpr std::uint32_t kArmedInFlight = 0x80000000u;

struct GraphExecutor::Impl {
    Impl();

    // Guards pool start and stop, the sets, the worker preference, the report reset and the
    // test hooks. The block thread never takes it.
    std::mutex mutex;
    std::shared_ptr<SharedMetrics> metrics;
    std::shared_ptr<PoolRun> pool;
    std::shared_ptr<ParallelState> parallel;
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<WorkerExit>> exits;
    std::vector<ThreadBuffers> sets; // set p belongs to participant p

    // Relaxed atomics below: scalars that the block thread or reports read while control
    // threads change them under the mutex (or, for the fallback word, by compare-and-swap).
    std::atomic<std::int32_t> running_workers{0};
    std::atomic<std::int32_t> worker_preference{-1};
    std::atomic<std::uint8_t> parallel_preference{1};
    ParallelPolicy environment_policy = ParallelPolicy::NoOverride; // fixed at construction
    std::atomic<std::uint64_t> fallback_word{0};
    std::atomic<std::uint64_t> post_fallback_blocks_inline{0};
    std::atomic<std::uint64_t> post_fallback_blocks_parallel{0};
    std::atomic<std::uint32_t> armed_fault{0};
    std::atomic<std::uint64_t> block_counter{0};
    std::atomic<std::uint64_t> scratch_bytes_per_set{0};
    std::atomic<std::uint64_t> scratch_bytes_total{0};
    std::atomic<std::uint64_t> scheduler_capacity{0};
    std::atomic<std::uint64_t> scheduler_bytes{0};
    std::uint64_t configured_frames = 0; // under mutex
    std::int32_t configured_channels = 0;

    // The parallel request: the environment's forced policy, else the preference.
    bool parallel_requested() const noexcept;
};

// --- pool (graph_executor_pool.cpp); all [control] under the executor's mutex -------------

void start_pool(GraphExecutor::Impl& s, std::uint64_t frames, std::int32_t channels,
                std::int32_t requested);
void stop_pool(GraphExecutor::Impl& s);
void rebuild_thread_buffers(GraphExecutor::Impl& s, std::uint64_t frames, std::int32_t channels,
                            std::int32_t workers, bool trace);
void trim_thread_buffers(GraphExecutor::Impl& s);
// [audio, worker] Posts up to wanted wake-ups to parked workers while a block is active.
void wake_graph_workers(PoolRun& pool, std::int32_t wanted) noexcept;

// --- scheduling (graph_executor_block.cpp) -----------------------------------------------

// [worker] Runs nodes of the active block as participant p until nothing can be claimed,
// the block ends or it aborts.
void run_worker_participant(PoolRun& pool, std::int32_t p) noexcept;

// --- trace (graph_executor_trace.cpp) -----------------------------------------------------

// [audio, after every worker left] Raises the maximum block time and, when
// this block's is installed, rewrites the worst-block record.
void record_traced_block(SharedMetrics& m, const ParallelState& st, std::uint64_t block_start,
                         std::uint64_t loop_end, std::uint64_t idle_total) noexcept;

} // namespace sorvel
