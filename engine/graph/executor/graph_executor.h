#pragma once
// The graph executor runs one engine's graph once per block on the thread that calls it
// (participant 0: the audio callback thread or the offline renderer's thread), alone or
// together with up to 32 graph worker threads (participants 1 to 32). It owns one scratch
// set per participant, the worker pool and the scheduler state of parallel blocks. Any fault
// of the parallel machinery latches a serial fallback that lasts as long as the executor.
//
// Threads: control threads make, configure, start and stop it, change preferences and read
// reports (the pool-changing calls under the executor's mutex, which the audio thread never
// takes); the block thread calls process_block; workers live inside the pool. The engine
// starts, stops and reconfigures the executor only while no block can be in progress.
#include "engine/graph/audio_block.h"
#include "engine/graph/executor/graph_executor_report.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace sorvel {

class AudioGraph;
class ThreadBuffers;
class ExecutorFaultInjection;
class ParallelState;

// Why blocks run serially once the fallback is latched.
enum class SerialFallbackReason : std::uint32_t {
    MmcssFailed = 1,          // a worker could not register with MMCSS at pool start
    StepCountMismatch = 2,    // the plan's step count differs from the chain's node count
    ReadyQueueOverflow = 3,   // a ready node could not be queued
    NothingSeeded = 4,        // no ready node, or seeding placed none
    BadSlot = 5,              // a claimed slot out of range or no block bound; unknown codes
    CallbackNodeOnWorker = 6, // a worker claimed a node that must run on the block thread
    NodeFailed = 7,           // AudioGraph::process_node failed
    BadSuccessor = 8,         // a successor slot out of range
    DependencyUnderflow = 9,  // a successor's pending count was already 0
    TerminalUnderflow = 10,   // the remaining-terminals count was already 0
    Stall = 11,               // terminals remain, no worker inside, nothing claimable
    PolicyFailure = 12,       // latched by latch_serial_policy_failure
};

class GraphExecutor {
public:
    // Blocks estimated below this run serially.
    static constexpr double kSerialThresholdUs = 500.0;

    // Called by run_with_caller_scratch with the caller's context and set 0.
    using ScratchFunction = void (*)(void* context, ThreadBuffers& set);

    GraphExecutor();
    ~GraphExecutor();
    GraphExecutor(const GraphExecutor&) = delete;
    GraphExecutor& operator=(const GraphExecutor&) = delete;

    // --- lifecycle: [control] ------------------------------------------------------------

    // Makes the state (reading SORVEL_SAFE_MODE and SORVEL_PARALLEL_GRAPH once) and zeroes
    // both block counters. Every other call needs a created executor. Allocates.
    void create();
    // Stops the pool and frees the state. Also done by the destructor.
    void destroy();
    // Rebuilds the scratch sets when the geometry or the number of sets changed. Throws what
    // ThreadBuffers::allocate throws; the old sets stay then.
    void configure_scratch(std::uint64_t frames, std::int32_t channels);
    // Starts resolve_graph_worker_count() workers with scratch for the geometry. Throws
    // std::runtime_error "GraphExecutor pool is already running", "GraphExecutor worker
    // startup timed out", "CreateSemaphoreW failed for graph workers", or what making a
    // thread or a set throws; nothing runs then.
    void start(std::uint64_t frames, std::int32_t channels);
    // The same with count workers (clamped to 0..32).
    void start_for_test(std::uint64_t frames, std::int32_t channels, std::int32_t count);
    // Stops the pool; keeps set 0. Waits up to 500 ms for the workers, longer only while a
    // worker is inside the graph (one "[sorvel] " line per second on standard error then).
    void stop();
    // [any] The number of workers start would run.
    std::int32_t resolve_graph_worker_count() const;
    // Throws std::runtime_error "Graph worker preference requires a closed stream" while
    // workers run; otherwise -1 (automatic) for a negative count, else min(count, 32).
    void set_worker_preference(std::int32_t count);
    // [any] Takes effect at the next block.
    void set_parallel_preference(bool parallel) noexcept;
    // [any] The stored preference (true until changed).
    bool parallel_preference() const noexcept;
    // [any] False once the fallback is latched; else the environment's policy when it forces
    // one, else the parallel preference.
    bool parallel_enabled() const noexcept;
    // [any] Yields until no worker is inside a block (true) or ms milliseconds have passed
    // (false).
    bool quiesce(std::uint32_t ms) const noexcept;

    // --- blocks -------------------------------------------------------------------------

    // [audio] Runs one block of the graph into output (added to what it holds), serially or
    // in parallel. Never throws, locks or allocates; renders nothing without scratch.
    void process_block(AudioGraph& graph, AudioBlock& output, std::uint64_t frames,
                       std::int32_t channels) noexcept;
    // [audio, render] Calls fn(context, set 0) and counts an inline block; nothing when fn
    // is null or there is no set.
    void run_with_caller_scratch(ScratchFunction fn, void* context);
    // [control, no block running] Set 0, or null when there is none.
    ThreadBuffers* probe_scratch() noexcept;

    // --- serial fallback: [any] ---------------------------------------------------------

    // Latches reason (1..12) unless a fallback is latched already; true when installed.
    bool latch_serial_fallback(std::uint32_t reason, bool in_flight, std::uint64_t block) noexcept;
    // Latches reason 12 at block 0, not in flight.
    bool latch_serial_policy_failure() noexcept;

    // --- report and test hooks ----------------------------------------------------------

    // [any] A report; individual values are read atomically, not as one snapshot.
    GraphExecutorReport report() const noexcept;
    // [control] Starts a new counting window (see the report's documentation of fields).
    void reset_report();
    // [control] Arms one injected fault for the next eligible parallel block; false unless
    // SORVEL_EF7C_GUARD_TEST allows it, reason is 1..12, nothing is latched and nothing is
    // armed.
    bool arm_guard_test_fault(std::uint32_t reason, bool in_flight);
    // [control] The data addresses of the six buffers of every set, set by set.
    std::vector<std::uintptr_t> _graph_scratch_addresses_for_test();
    // [control] The sum of the sets' refused geometries.
    std::uint64_t _graph_scratch_oversize_blocks_for_test();
    // [control] Every buffer of every set non-null and 64-byte aligned (true without sets).
    bool _graph_scratch_sets_aligned_for_test();
    // [control] The MXCSR each worker recorded at start, in worker order.
    std::vector<std::uint32_t> _graph_worker_fp_modes_for_test();

    // Blocks run by a serial path or through run_with_caller_scratch, and blocks activated
    // for parallel execution. Relaxed: statistics.
    std::atomic<std::uint64_t> blocks_run_inline{0};
    std::atomic<std::uint64_t> blocks_run_parallel{0};

    struct Impl;

private:
    void run_serial(Impl& s, AudioGraph& graph, AudioBlock& output, std::uint64_t frames,
                    std::int32_t channels, std::uint64_t block) noexcept;
    // [audio] Runs the block in parallel; false when it must be rendered serially instead
    // (counted as a parallel fallback by the caller), having rendered nothing.
    bool run_parallel(Impl& s, AudioGraph& graph, AudioBlock& output, std::uint64_t frames,
                      std::int32_t channels, std::uint64_t block) noexcept;
    // [audio, block bound and seeded] False, latching the fallback where a reason is known,
    // when the block must not be activated: it aborted while seeding, a fallback is latched,
    // or an injected fault strikes before start.
    bool may_activate(Impl& s, const ParallelState& st, ExecutorFaultInjection& fault,
                      std::uint64_t block) noexcept;
    void count_inline_after_fallback(Impl& s, std::uint64_t block) noexcept;

    std::unique_ptr<Impl> impl_;
};

} // namespace sorvel
