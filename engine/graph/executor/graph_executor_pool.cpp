// The worker pool: scratch sets, starting and stopping workers, each worker's set-up, its
// parking on the pool's semaphore, and waking parked workers.
#include "engine/graph/executor/graph_executor_impl.h"

#include "engine/platform/clock.h"
#include "engine/platform/cpu_info.h"
#include "engine/platform/fp_mode.h"
#include "engine/platform/mmcss.h"
#include "engine/platform/realtime_check.h"
#include "engine/platform/thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <immintrin.h>
#include <stdexcept>

namespace sorvel {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartupTimeout = std::chrono::milliseconds(500);
constexpr auto kStopDeadline = std::chrono::milliseconds(500);
constexpr auto kStuckPoll = std::chrono::milliseconds(10);
constexpr auto kStuckLineInterval = std::chrono::seconds(1);

// How long an idle worker spins for work before it parks, in performance-counter ticks. A
// wake-up through the semaphore takes tens of microseconds on a loaded or virtual machine; a
// spinning worker starts a node in well under one. After an idle spell in which work came
// within the hot budget (blocks following each other closely, as in an offline render, or
// ready nodes arriving soon inside a block) a worker spins for up to kHotSpinTicks; after a
// longer spell (a device's period between two callbacks) only for kColdSpinTicks, so that
// workers do not burn the cores between device callbacks. For a parked worker the spell
// counts until the block was activated, not until the wake-up arrived, or a slow wake-up
// alone would keep it parking.
constexpr std::uint64_t kHotSpinTicks = 1000; // 100 us, under a tenth of a 64-frame period
constexpr std::uint64_t kColdSpinTicks = 100; // 10 us
// Pause instructions between two looks, and a cap on the looks that bounds the spin should the
// clock not advance.
constexpr int kPausesPerLook = 8;
constexpr int kMaxSpinLooks = 20000;

// [worker] Spins for up to budget ticks until the active block shows work; true when it did
// (the caller enters the block and claims), false when the budget ran out or the pool stops.
// No system call: the clock is read through the vDSO.
bool spin_for_work(PoolRun& pool, ParallelState& state, std::uint64_t budget) noexcept {
    // Acquire-release on success: see ParallelState::spinning. Relaxed on failure: the
    // value only decides whether a place is free. Without one, one look and no spin.
    std::int32_t spinners = state.spinning.load(std::memory_order_relaxed);
    do {
        if (spinners >= pool.max_spinners)
            return state.work_visible();
    } while (!state.spinning.compare_exchange_weak(
        spinners, spinners + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    const std::uint64_t start = qpc_now();
    bool found = false;
    // Acquire: pairs with the release store of stop_pool.
    for (int look = 0; look < kMaxSpinLooks && pool.exit.load(std::memory_order_acquire) == 0;
         ++look) {
        if (state.work_visible()) {
            found = true;
            break;
        }
        for (int i = 0; i < kPausesPerLook; ++i)
            _mm_pause();
        if (ticks_since(start, qpc_now()) >= budget)
            break;
    }
    // Acquire-release, then a last look: a waker that still counted this worker as spinning
    // posted nothing for the work it queued; its read-modify-write came before this decrement,
    // which therefore acquires the queued work, and the last look finds it.
    state.spinning.fetch_sub(1, std::memory_order_acq_rel);
    return found || state.work_visible();
}

// [worker] Parks until a wake-up arrives.
void park(PoolRun& pool, ParallelState& state) noexcept {
    pool.semaphore->wait();
    add_counter(pool.metrics->wakeups);
    // Relaxed: a hint for wake_graph_workers, which tolerates a stale value.
    state.parked.fetch_sub(1, std::memory_order_relaxed);
}

// [worker] Takes one pending wake-up while any is pending.
void take_wake_token(ParallelState& state) noexcept {
    // Relaxed: the count only limits how many semaphore releases are outstanding.
    std::int32_t pending = state.pending_wakes.load(std::memory_order_relaxed);
    while (pending > 0 && !state.pending_wakes.compare_exchange_weak(pending, pending - 1,
                                                                     std::memory_order_relaxed)) {
    }
}

void graph_worker_main(std::int32_t worker, std::shared_ptr<PoolRun> pool,
                       std::shared_ptr<WorkerExit> exit) {
    SharedMetrics& metrics = *pool->metrics;
    ParallelState& state = *pool->state;

    // Round to nearest, flush-to-zero and denormals-are-zero for the worker's life.
    const std::uint32_t saved_mxcsr = enter_audio_fp_mode();
    exit->fp_set.store(1, std::memory_order_relaxed);
    exit->mxcsr.store(read_mxcsr(), std::memory_order_relaxed);
    add_counter(metrics.fp_env_entered);

    char name[64];
    const int length = std::snprintf(name, sizeof name, "sorvel-graph-worker-%d", worker);
    if (length > 0)
        set_current_thread_name(name);
    ScopedThreadRole role(ThreadRole::GraphWorker);

    MmcssRegistration mmcss = mmcss_join_task("Pro Audio", MmcssPriority::High);
    if (mmcss.registered) {
        exit->mmcss.store(static_cast<std::uint8_t>(WorkerMmcss::Registered),
                          std::memory_order_relaxed);
        add_counter(metrics.mmcss_registered);
    } else {
        exit->mmcss.store(static_cast<std::uint8_t>(WorkerMmcss::Failed),
                          std::memory_order_relaxed);
        add_counter(metrics.mmcss_failed);
    }

    add_counter(metrics.threads_started);
    state.parked.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(pool->mutex);
        ++pool->started;
    }
    pool->started_changed.notify_all();

    park(*pool, state);
    bool woken = true; // by the semaphore, rather than by spinning
    bool hot = false;  // the last idle spell was short
    // Acquire: pairs with the release store of stop_pool.
    while (pool->exit.load(std::memory_order_acquire) == 0) {
        if (state.is_active()) {
            // Sequentially consistent increment, then a second look at the active flag: the
            // block thread clears the flag before it reads the count, so either it waits for
            // this worker or this worker sees the block gone and touches nothing of it.
            const std::int32_t inside =
                metrics.workers_in_graph.fetch_add(1, std::memory_order_seq_cst) + 1;
            raise_counter(metrics.workers_in_graph_peak, static_cast<std::uint64_t>(inside));
            if (woken)
                take_wake_token(state);
            if (state.is_active() && state.sets) {
                rt::ScopedRealtimeSection section;
                run_worker_participant(*pool, worker + 1);
            }
            metrics.workers_in_graph.fetch_sub(1, std::memory_order_seq_cst);
        } else if (woken) {
            take_wake_token(state);
        }
        // Idle: nothing left to claim in the active block, or no block.
        const std::uint64_t spell_start = qpc_now();
        if (spin_for_work(*pool, state, hot ? kHotSpinTicks : kColdSpinTicks)) {
            woken = false;
            hot = true;
            continue;
        }
        state.parked.fetch_add(1, std::memory_order_relaxed);
        park(*pool, state);
        woken = true;
        // Relaxed: see parallel_start_ticks. A block activated before the spell began (a
        // wake-up for ready nodes inside it) counts as work that came at once.
        const std::uint64_t activated = state.parallel_start_ticks.load(std::memory_order_relaxed);
        hot = ticks_since(spell_start, activated) <= kHotSpinTicks;
    }

    mmcss_revert(mmcss);
    {
        std::lock_guard lock(exit->mutex);
        exit->exited = true;
    }
    exit->changed.notify_all();
    _mm_setcsr(saved_mxcsr);
}

bool block_bound(const GraphExecutor::Impl& s) noexcept {
    // Acquire: pairs with the block thread's release when it unbinds a finished block.
    return s.parallel && s.parallel->graph.load(std::memory_order_acquire) != nullptr;
}

bool inside_graph(const GraphExecutor::Impl& s) noexcept {
    return s.metrics->workers_in_graph.load(std::memory_order_seq_cst) != 0 || block_bound(s);
}

// The line a stop prints once a second while it waits past its deadline.
class StopWaitLine {
public:
    explicit StopWaitLine(Clock::time_point start)
        : start_(start), next_(start + kStopDeadline + kStuckLineInterval) {}
    void tick(const char* what) {
        const auto now = Clock::now();
        if (now < next_)
            return;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
        std::fprintf(stderr, "[sorvel] %s %lld ms after stop; waiting\n", what,
                     static_cast<long long>(waited.count()));
        next_ += kStuckLineInterval;
    }

private:
    Clock::time_point start_;
    Clock::time_point next_;
};

// Waits for one worker until it exits or the deadline passes; past the deadline it keeps
// waiting while anything is still inside the graph, which the caller would otherwise free
// under it. Returns whether the worker exited.
bool wait_for_worker(GraphExecutor::Impl& s, std::size_t index, Clock::time_point start,
                     Clock::time_point deadline) {
    WorkerExit& exit = *s.exits[index];
    std::unique_lock lock(exit.mutex);
    if (exit.changed.wait_until(lock, deadline, [&] { return exit.exited; }))
        return true;
    add_counter(s.metrics->join_timeouts);
    char what[64];
    std::snprintf(what, sizeof what, "graph worker %zu still inside the graph", index);
    StopWaitLine line(start);
    while (!exit.exited && inside_graph(s)) {
        exit.changed.wait_for(lock, kStuckPoll);
        line.tick(what);
    }
    return exit.exited;
}

// Waits, with the same line, while the block thread still has a parallel block bound: its
// scheduler state must not be released under it.
void wait_for_unbound_block(GraphExecutor::Impl& s, Clock::time_point start) {
    StopWaitLine line(start);
    while (block_bound(s)) {
        std::this_thread::sleep_for(kStuckPoll);
        line.tick("a parallel graph block still running");
    }
}

void wait_for_workers_started(PoolRun& pool, std::int32_t count, bool& timed_out) {
    std::unique_lock lock(pool.mutex);
    timed_out = !pool.started_changed.wait_for(lock, kStartupTimeout,
                                               [&] { return pool.started >= count; });
}

} // namespace

void rebuild_thread_buffers(GraphExecutor::Impl& s, std::uint64_t frames, std::int32_t channels,
                            std::int32_t workers, bool trace) {
    const std::int32_t participants = std::max(workers, 0) + 1;
    std::vector<ThreadBuffers> fresh(static_cast<std::size_t>(participants));
    for (ThreadBuffers& set : fresh)
        set.allocate(frames, channels);
    std::shared_ptr<ParallelState> parallel;
    if (workers > 0) {
        if (s.parallel && s.parallel->participants() == participants &&
            s.parallel->trace() == trace)
            parallel = s.parallel;
        else
            parallel = std::make_shared<ParallelState>(participants, trace);
    }

    s.sets.swap(fresh);
    s.configured_frames = frames;
    s.configured_channels = channels;
    const std::uint64_t per_set = s.sets[0].total_bytes();
    s.scratch_bytes_per_set.store(per_set, std::memory_order_relaxed);
    s.scratch_bytes_total.store(per_set * static_cast<std::uint64_t>(participants),
                                std::memory_order_relaxed);
    s.parallel = std::move(parallel);
    if (s.parallel) {
        s.parallel->sets = s.sets.data();
        s.scheduler_capacity.store(kSchedulerCapacity, std::memory_order_relaxed);
        s.scheduler_bytes.store(s.parallel->size_figure(), std::memory_order_relaxed);
    } else {
        s.scheduler_capacity.store(0, std::memory_order_relaxed);
        s.scheduler_bytes.store(0, std::memory_order_relaxed);
    }
    // fresh now holds the old sets and frees them here.
}

void trim_thread_buffers(GraphExecutor::Impl& s) {
    if (s.sets.size() > 1)
        s.sets.erase(s.sets.begin() + 1, s.sets.end());
    const std::uint64_t per_set = s.sets.empty() ? 0 : s.sets[0].total_bytes();
    s.scratch_bytes_per_set.store(per_set, std::memory_order_relaxed);
    s.scratch_bytes_total.store(per_set, std::memory_order_relaxed);
    s.parallel.reset();
    s.scheduler_capacity.store(0, std::memory_order_relaxed);
    s.scheduler_bytes.store(0, std::memory_order_relaxed);
}

void start_pool(GraphExecutor::Impl& s, std::uint64_t frames, std::int32_t channels,
                std::int32_t requested) {
    if (!s.threads.empty() || s.running_workers.load(std::memory_order_relaxed) != 0)
        throw std::runtime_error("GraphExecutor pool is already running");
    const std::int32_t count = std::clamp(requested, 0, kMaxGraphWorkers);
    const bool trace = scheduler_trace_from_environment();
    rebuild_thread_buffers(s, frames, channels, count, trace);
    if (count == 0)
        return;

    auto pool = std::make_shared<PoolRun>();
    pool->semaphore = std::make_shared<Semaphore>("CreateSemaphoreW failed for graph workers");
    pool->metrics = s.metrics;
    pool->state = s.parallel;
    pool->trace = trace;
    pool->max_spinners = count + 1 <= count_logical_processors() ? count : 0;
    s.pool = pool;

    s.exits.clear();
    s.threads.clear();
    try {
        s.exits.reserve(static_cast<std::size_t>(count));
        s.threads.reserve(static_cast<std::size_t>(count));
        for (std::int32_t w = 0; w < count; ++w) {
            s.exits.push_back(std::make_shared<WorkerExit>());
            s.threads.emplace_back(graph_worker_main, w, pool, s.exits.back());
        }
    } catch (...) {
        stop_pool(s);
        throw;
    }

    bool timed_out = false;
    wait_for_workers_started(*pool, count, timed_out);
    if (timed_out) {
        stop_pool(s);
        throw std::runtime_error("GraphExecutor worker startup timed out");
    }
    for (const auto& exit : s.exits) {
        if (exit->mmcss.load(std::memory_order_relaxed) ==
            static_cast<std::uint8_t>(WorkerMmcss::Failed)) {
            std::uint64_t expected = 0;
            s.fallback_word.compare_exchange_strong(
                expected,
                FallbackWord::pack(static_cast<std::uint32_t>(SerialFallbackReason::MmcssFailed),
                                   false, 0),
                std::memory_order_relaxed);
            break;
        }
    }
    s.running_workers.store(count, std::memory_order_relaxed);
}

void stop_pool(GraphExecutor::Impl& s) {
    s.running_workers.store(0, std::memory_order_relaxed);
    if (s.pool && !s.threads.empty()) {
        const auto start = Clock::now();
        const auto deadline = start + kStopDeadline;
        PoolRun& pool = *s.pool;
        pool.state->active.store(0, std::memory_order_seq_cst);
        pool.state->abort.store(1, std::memory_order_release);
        // Release: pairs with the workers' acquire load after they wake.
        pool.exit.store(1, std::memory_order_release);
        pool.semaphore->release(static_cast<std::int32_t>(s.threads.size()));
        for (std::size_t i = 0; i < s.threads.size(); ++i) {
            if (wait_for_worker(s, i, start, deadline)) {
                s.threads[i].join();
                add_counter(s.metrics->threads_joined);
            } else {
                s.threads[i].detach();
            }
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            raise_counter(s.metrics->longest_join_us, static_cast<std::uint64_t>(elapsed.count()));
        }
        wait_for_unbound_block(s, start);
    }
    s.threads.clear();
    s.exits.clear();
    s.pool.reset();
    trim_thread_buffers(s);
}

void wake_graph_workers(PoolRun& pool, std::int32_t wanted) noexcept {
    ParallelState& state = *pool.state;
    if (!state.is_active())
        return;
    const std::int32_t workers = state.participants() - 1;
    wanted = std::min(wanted, workers);
    if (workers <= 0 || wanted <= 0)
        return;
    // Acquire-release read-modify-write that adds nothing: orders this look at the spinners
    // after the caller queued its work (see ParallelState::spinning). A spinning worker takes
    // the work without a system call.
    const std::int32_t spinning = state.spinning.fetch_add(0, std::memory_order_acq_rel);
    wanted -= std::max(spinning, 0);
    if (wanted <= 0)
        return;
    const std::int32_t inside = pool.metrics->workers_in_graph.load(std::memory_order_relaxed);
    const std::int32_t idle = workers - std::min(inside, workers);
    const std::int32_t parked = state.parked.load(std::memory_order_relaxed);
    const std::int32_t target = std::min({wanted, std::max(idle, 0), std::max(parked, 0) + 1});
    // Relaxed: the count limits outstanding releases; the semaphore itself orders the wake.
    std::int32_t pending = state.pending_wakes.load(std::memory_order_relaxed);
    while (pending < target &&
           !state.pending_wakes.compare_exchange_weak(pending, target, std::memory_order_relaxed)) {
    }
    if (pending >= target)
        return;
    const std::int32_t raise = target - pending;
    add_counter(pool.metrics->semaphore_posts, static_cast<std::uint64_t>(raise));
    pool.semaphore->release(raise);
}

} // namespace sorvel
