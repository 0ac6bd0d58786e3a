#include "engine/graph/executor/executor_fault_injection.h"

#include "engine/graph/executor/graph_executor_impl.h"
#include "engine/graph/graph_chain.h"

#include <immintrin.h>

namespace sorvel {

namespace {

// The last ready slot that a worker may run, or -1.
std::int32_t designated_slot_for(const GraphChain& chain) noexcept {
    const auto& ready = chain.ready();
    for (std::size_t i = ready.size(); i-- > 0;) {
        if (!chain.nodes()[ready[i]].callback_thread_only)
            return static_cast<std::int32_t>(ready[i]);
    }
    return -1;
}

} // namespace

ExecutorFaultInjection::ExecutorFaultInjection(std::atomic<std::uint32_t>& armed,
                                               const GraphChain& chain) noexcept
    : armed_word_(armed),
      // Relaxed: the armed word is self-contained; control threads set it by compare-and-swap.
      armed_(armed.load(std::memory_order_relaxed)) {
    if (armed_ != 0 && (armed_ & kArmedInFlight) != 0)
        designated_ = designated_slot_for(chain);
}

std::uint32_t ExecutorFaultInjection::take_before_start() noexcept {
    if (armed_ == 0 || (armed_ & kArmedInFlight) != 0)
        return 0;
    std::uint32_t expected = armed_;
    // Relaxed: as in the constructor.
    return armed_word_.compare_exchange_strong(expected, 0, std::memory_order_relaxed) ? armed_ : 0;
}

void ExecutorFaultInjection::set_designated(ParallelState& st, std::uint8_t pending,
                                            std::int32_t slot) noexcept {
    // Relaxed: published to workers by the block thread's store of the active flag, and
    // withdrawn only after every worker left the block.
    st.designated_pending.store(pending, std::memory_order_relaxed);
    st.designated_claimed.store(0, std::memory_order_relaxed);
    st.designated_done.store(0, std::memory_order_relaxed);
    st.designated_slot.store(slot, std::memory_order_relaxed);
}

void ExecutorFaultInjection::publish(ParallelState& st) const noexcept {
    if (designated_ >= 0)
        set_designated(st, 1, designated_);
}

void ExecutorFaultInjection::withdraw(ParallelState& st) const noexcept {
    if (designated_ >= 0)
        set_designated(st, 0, -1);
}

bool ExecutorFaultInjection::run_designated(PoolRun& pool) noexcept {
    if (designated_ < 0)
        return false;
    ParallelState& st = *pool.state;
    SharedMetrics& m = *pool.metrics;
    wake_graph_workers(pool, 1);
    // Acquire: pairs with the winner's release store in designated_ran.
    while (st.designated_done.load(std::memory_order_acquire) == 0 && !st.aborted()) {
        if (st.designated_claimed.load(std::memory_order_relaxed) == 0 &&
            m.workers_in_graph.load(std::memory_order_seq_cst) == 0 &&
            st.pending_wakes.load(std::memory_order_relaxed) == 0)
            wake_graph_workers(pool, 1);
        _mm_pause();
    }
    if (st.aborted())
        return true;
    std::uint32_t expected = armed_;
    // Relaxed: as in the constructor.
    if (armed_word_.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
        st.fail(static_cast<std::int32_t>(armed_ & ~kArmedInFlight));
        add_counter(m.parallel_failures);
    }
    return true;
}

bool ExecutorFaultInjection::wake_pending(const ParallelState& st) const noexcept {
    return designated_ >= 0 && st.pending_wakes.load(std::memory_order_relaxed) != 0;
}

bool ExecutorFaultInjection::designated_pending(const ParallelState& st) noexcept {
    // Acquire: pairs with the block thread's stores before activation (also ordered by the
    // active flag itself).
    return st.designated_pending.load(std::memory_order_acquire) != 0;
}

bool ExecutorFaultInjection::claim_designated(ParallelState& st, std::int32_t& slot) noexcept {
    std::uint8_t expected = 0;
    // Acquire-release: one worker wins; the slot was published before activation.
    if (!st.designated_claimed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
        return false;
    slot = st.designated_slot.load(std::memory_order_relaxed);
    return true;
}

void ExecutorFaultInjection::designated_ran(ParallelState& st) noexcept {
    // Release: pairs with the block thread's acquire load in run_designated.
    st.designated_done.store(1, std::memory_order_release);
}

} // namespace sorvel
