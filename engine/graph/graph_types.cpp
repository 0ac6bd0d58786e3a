/*
 * Zeroes the idle-gating counters one at a time, so a concurrent reader can see a partly cleared
 * set.
 */
#include "engine/graph/graph_types.h"

namespace sorvel {

void GraphSleepCounters::clear() noexcept {
    for (std::atomic<std::uint64_t>* c : {&blocks, &nodes_visited, &nodes_slept, &clears_skipped,
                                          &edge_sums_skipped, &leaf_sums_skipped, &silent_outputs})
        c->store(0, std::memory_order_relaxed);
}

} // namespace sorvel
