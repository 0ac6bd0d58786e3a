/*
 * Folds block durations into running statistics without locks. A full sample passes through the
 * cheap cost path first and then adds the squares and extremes, so both kinds of sample feed the
 * same count, total and average. Updates are separate loads and stores, so a second writer would
 * lose samples.
 */
#include "engine/graph/node_timing.h"

namespace sorvel {

namespace {

// Single-writer update: a relaxed load and store is enough and avoids a locked RMW.
void add_to(std::atomic<std::uint64_t>& field, std::uint64_t value) noexcept {
    field.store(field.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
}

std::uint64_t next_ema(std::uint64_t ema, std::uint64_t d) noexcept {
    // Zero means no sample yet: the first duration seeds the average.
    if (ema == 0)
        return d;
    // Branching keeps the unsigned difference from wrapping. From 800, a sample of 1600 gives 900
    // and a sample of 0 gives 700.
    return d < ema ? ema - (ema - d) / 8 : ema + (d - ema) / 8;
}

} // namespace

void NodeTiming::add_cost_sample(std::uint64_t duration) noexcept {
    add_to(count_, 1);
    add_to(total_, duration);
    ema_.store(next_ema(ema_.load(std::memory_order_relaxed), duration), std::memory_order_relaxed);
}

void NodeTiming::add_sample(std::uint64_t duration) noexcept {
    add_cost_sample(duration);
    std::uint64_t square = 0;
    const std::uint64_t old = sum_squares_.load(std::memory_order_relaxed);
    std::uint64_t sum = 0;
    // Once saturated the sum stays there, since any further nonzero square overflows again.
    if (__builtin_mul_overflow(duration, duration, &square) ||
        __builtin_add_overflow(old, square, &sum))
        sum = kNoMinimum; // saturate
    sum_squares_.store(sum, std::memory_order_relaxed);
    if (duration < min_.load(std::memory_order_relaxed))
        min_.store(duration, std::memory_order_relaxed);
    if (duration > max_.load(std::memory_order_relaxed))
        max_.store(duration, std::memory_order_relaxed);
}

void NodeTiming::reset() noexcept {
    count_.store(0, std::memory_order_relaxed);
    total_.store(0, std::memory_order_relaxed);
    min_.store(kNoMinimum, std::memory_order_relaxed);
    max_.store(0, std::memory_order_relaxed);
    sum_squares_.store(0, std::memory_order_relaxed);
    ema_.store(0, std::memory_order_relaxed);
}

} // namespace sorvel
