// The executor's handle: creation, scratch configuration, pool start and stop, preferences,
// the bounded quiesce and the serial-fallback latch.
#include "engine/graph/executor/graph_executor.h"

#include "engine/graph/executor/graph_executor_impl.h"
#include "engine/platform/thread.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace sorvel {

// Control calls build, resize and free the state, changing the pool under its mutex, while the
// preferences and the fallback word are relaxed atomics that the block thread reads without a
// lock. When a block chooses its path, a latched fallback outranks the environment's policy, which
// outranks the stored preference. No method here clears a latched word. create must come first,
// because most of these methods use impl_ unchecked.
GraphExecutor::Impl::Impl()
    : metrics(std::make_shared<SharedMetrics>()),
      environment_policy(parallel_policy_from_environment()) {}

bool GraphExecutor::Impl::parallel_requested() const noexcept {
    switch (environment_policy) {
    case ParallelPolicy::ForcedOff:
        return false;
    case ParallelPolicy::ForcedOn:
        return true;
    case ParallelPolicy::NoOverride:
        break;
    }
    return parallel_preference.load(std::memory_order_relaxed) != 0;
}

GraphExecutor::GraphExecutor() = default;

GraphExecutor::~GraphExecutor() {
    destroy();
}

void GraphExecutor::create() {
    SORVEL_ASSERT_NOT_REALTIME();
    impl_ = std::make_unique<Impl>();
    // The counters belong to the handle, not to Impl, so they outlive destroy and need their own
    // reset.
    blocks_run_inline.store(0, std::memory_order_relaxed);
    blocks_run_parallel.store(0, std::memory_order_relaxed);
}

void GraphExecutor::destroy() {
    SORVEL_ASSERT_NOT_REALTIME();
    if (!impl_)
        return;
    {
        // The inner scope releases the lock before the reset below, which frees the mutex along
        // with Impl.
        std::lock_guard lock(impl_->mutex);
        stop_pool(*impl_);
    }
    impl_.reset();
}

void GraphExecutor::configure_scratch(std::uint64_t frames, std::int32_t channels) {
    SORVEL_ASSERT_NOT_REALTIME();
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    const std::int32_t workers = s.running_workers.load(std::memory_order_relaxed);
    // One set per worker plus one for participant 0: 3 workers need 4 sets, none need 1. A match
    // keeps the existing buffers.
    if (frames == s.configured_frames && channels == s.configured_channels &&
        s.sets.size() == static_cast<std::size_t>(workers) + 1)
        return;
    // A running pool keeps the trace setting it has; the environment is consulted only without
    // one.
    const bool trace = s.pool ? s.pool->trace : scheduler_trace_from_environment();
    rebuild_thread_buffers(s, frames, channels, workers, trace);
}

void GraphExecutor::start(std::uint64_t frames, std::int32_t channels) {
    SORVEL_ASSERT_NOT_REALTIME();
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    // The count is resolved under the mutex, so set_worker_preference cannot change it before the
    // pool starts.
    start_pool(s, frames, channels, resolve_graph_worker_count());
}

void GraphExecutor::start_for_test(std::uint64_t frames, std::int32_t channels,
                                   std::int32_t count) {
    SORVEL_ASSERT_NOT_REALTIME();
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    // A negative count means 0 workers here, not automatic as in the stored preference.
    start_pool(s, frames, channels, std::clamp(count, 0, kMaxGraphWorkers));
}

void GraphExecutor::stop() {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    stop_pool(s);
}

std::int32_t GraphExecutor::resolve_graph_worker_count() const {
    // The qualifier is needed: inside the class the member of the same name hides the free
    // function.
    return sorvel::resolve_graph_worker_count(
        impl_->worker_preference.load(std::memory_order_relaxed));
}

void GraphExecutor::set_worker_preference(std::int32_t count) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    // Checked under the mutex that start holds, so no pool can come up between this check and the
    // store.
    if (s.running_workers.load(std::memory_order_relaxed) != 0)
        throw std::runtime_error("Graph worker preference requires a closed stream");
    s.worker_preference.store(count < 0 ? -1 : std::min(count, kMaxGraphWorkers),
                              std::memory_order_relaxed);
}

bool GraphExecutor::parallel_preference() const noexcept {
    return impl_->parallel_preference.load(std::memory_order_relaxed) != 0;
}

void GraphExecutor::set_parallel_preference(bool parallel) noexcept {
    impl_->parallel_preference.store(parallel ? 1 : 0, std::memory_order_relaxed);
}

bool GraphExecutor::parallel_enabled() const noexcept {
    if (impl_->fallback_word.load(std::memory_order_relaxed) != 0)
        return false;
    return impl_->parallel_requested();
}

// The count is read before the deadline, so ms of 0 still succeeds when no worker is inside. True
// describes that moment only and does not keep workers out afterwards.
bool GraphExecutor::quiesce(std::uint32_t ms) const noexcept {
    const SharedMetrics& metrics = *impl_->metrics;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(ms);
    // Sequentially consistent: the same reading of the count as the block thread's.
    while (metrics.workers_in_graph.load(std::memory_order_seq_cst) != 0) {
        if (std::chrono::steady_clock::now() - start >= limit)
            return false;
        std::this_thread::yield();
    }
    return true;
}

void GraphExecutor::run_with_caller_scratch(ScratchFunction fn, void* context) {
    if (!fn || !impl_ || impl_->sets.empty())
        return;
    // Counted before the call, so a callback that throws is still counted.
    blocks_run_inline.fetch_add(1, std::memory_order_relaxed);
    fn(context, impl_->sets[0]);
}

ThreadBuffers* GraphExecutor::probe_scratch() noexcept {
    if (!impl_ || impl_->sets.empty())
        return nullptr;
    // Do not keep this pointer across a call that rebuilds the sets.
    return &impl_->sets[0];
}

bool GraphExecutor::latch_serial_fallback(std::uint32_t reason, bool in_flight,
                                          std::uint64_t block) noexcept {
    if (reason < 1 || reason > 12)
        return false;
    // Zero means nothing is latched. After reason 11 at block 40, a later reason 7 returns false
    // and leaves the first record intact.
    std::uint64_t expected = 0;
    // Relaxed: the word carries its whole meaning; the first writer wins.
    return impl_->fallback_word.compare_exchange_strong(
        expected, FallbackWord::pack(reason, in_flight, block), std::memory_order_relaxed);
}

bool GraphExecutor::latch_serial_policy_failure() noexcept {
    // process_block numbers blocks from 1, so with block 0 every block it then runs inline counts
    // as post-fallback.
    return latch_serial_fallback(static_cast<std::uint32_t>(SerialFallbackReason::PolicyFailure),
                                 false, 0);
}

} // namespace sorvel
