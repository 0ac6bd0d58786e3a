#include "engine/core/command_ring.h"

#include <thread>

namespace sorvel {

bool CommandRing::push(const EngineCommand& cmd) noexcept {
    if (!ring_.try_push(cmd)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const std::uint64_t depth = ring_.size();
    // Relaxed compare-and-swap: the watermark is a statistic; the loop only keeps the largest.
    std::uint64_t seen = watermark_.load(std::memory_order_relaxed);
    while (depth > seen &&
           !watermark_.compare_exchange_weak(seen, depth, std::memory_order_relaxed)) {
    }
    return true;
}

void CommandRing::begin_structure_access() noexcept {
    // Seq_cst pairs with the seq_cst store and load in try_begin_drain (store-load handshake).
    access_count_.fetch_add(1, std::memory_order_seq_cst);
    while (drain_in_progress_.load(std::memory_order_seq_cst))
        std::this_thread::yield();
}

void CommandRing::end_structure_access() noexcept {
    // Seq_cst pairs with the count load in try_begin_drain.
    access_count_.fetch_sub(1, std::memory_order_seq_cst);
}

bool CommandRing::try_begin_drain() noexcept {
    // Seq_cst pairs with the fetch_add and the flag load in begin_structure_access.
    drain_in_progress_.store(true, std::memory_order_seq_cst);
    if (access_count_.load(std::memory_order_seq_cst) > 0) {
        drain_in_progress_.store(false, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

void CommandRing::end_drain() noexcept {
    // Seq_cst pairs with the flag load in begin_structure_access: the drain's writes are
    // visible to the holder that stops waiting.
    drain_in_progress_.store(false, std::memory_order_seq_cst);
}

} // namespace sorvel
