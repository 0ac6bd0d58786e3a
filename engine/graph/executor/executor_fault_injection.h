#pragma once
// Test-only fault injection of the parallel path, kept apart from the scheduling it breaks.
// A control thread arms one fault (GraphExecutor::arm_guard_test_fault); the next parallel
// block that gets as far as seeding takes it. A fault armed to strike before start makes that
// block fall back before any worker runs. A fault armed to strike in flight first lets a
// worker run one designated ready slot, then fails the active block, so that the fallback
// after a partly run block is exercised. With nothing armed the block thread pays one relaxed
// load and the workers one acquire load per claim.
//
// Nothing here allocates, locks or throws.
#include "engine/graph/executor/parallel_state.h"

#include <atomic>
#include <cstdint>

namespace sorvel {

class GraphChain;
struct PoolRun;

class ExecutorFaultInjection {
public:
    // [audio, block bound, before seeding] Reads the armed fault; one armed to strike in
    // flight reserves the designated slot: the last ready slot that a worker may run, which
    // seeding then leaves out.
    ExecutorFaultInjection(std::atomic<std::uint32_t>& armed, const GraphChain& chain) noexcept;
    ExecutorFaultInjection(const ExecutorFaultInjection&) = delete;
    ExecutorFaultInjection& operator=(const ExecutorFaultInjection&) = delete;

    // [audio] The designated slot, or -1.
    std::int32_t designated() const noexcept { return designated_; }

    // [audio, before activation] Disarms a fault armed to strike before start and returns
    // its reason (1..12); 0 when none is armed or a control thread took it back first.
    std::uint32_t take_before_start() noexcept;

    // [audio, before activation] Hands the designated slot to the workers; nothing without
    // one. Published with the block by the store of the active flag.
    void publish(ParallelState& st) const noexcept;

    // [audio, block active] With a designated slot: wakes a worker, waits until the slot ran
    // (or the block aborted), then disarms the fault and fails the block with its reason.
    // False, doing nothing, without a designated slot.
    bool run_designated(PoolRun& pool) noexcept;

    // [audio, block deactivated] True while a wake-up sent for the designated slot may still
    // be in flight; the block thread waits for it before the block's state is reused.
    bool wake_pending(const ParallelState& st) const noexcept;

    // [audio, every worker left the block] Withdraws the designated slot.
    void withdraw(ParallelState& st) const noexcept;

    // [worker] True when the active block has a designated slot. The worker then takes it
    // through claim_designated or, when another worker won it, leaves the block.
    static bool designated_pending(const ParallelState& st) noexcept;
    // [worker] True when this worker won the designated slot, stored into slot.
    static bool claim_designated(ParallelState& st, std::int32_t& slot) noexcept;
    // [worker] The designated slot ran successfully; releases the waiting block thread.
    static void designated_ran(ParallelState& st) noexcept;

private:
    // The one place the designated fields change.
    static void set_designated(ParallelState& st, std::uint8_t pending, std::int32_t slot) noexcept;

    std::atomic<std::uint32_t>& armed_word_;
    std::uint32_t armed_ = 0;
    std::int32_t designated_ = -1;
};

} // namespace sorvel
