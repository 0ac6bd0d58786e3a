#include "engine/graph/executor/parallel_state.h"

#include <algorithm>
#include <new>

namespace sorvel {

template <class T>
AtomicArray<T>::AtomicArray(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(std::atomic<T>))
        throw std::bad_alloc();
    void* raw = aligned_alloc_64(count * sizeof(std::atomic<T>));
    if (!raw)
        throw std::bad_alloc();
    auto* items = static_cast<std::atomic<T>*>(raw);
    for (std::size_t i = 0; i < count; ++i)
        new (items + i) std::atomic<T>(T{});
    data_.reset(items);
    count_ = count;
}

template class AtomicArray<std::int32_t>;
template class AtomicArray<std::uint64_t>;

// --- WorkDeque ---------------------------------------------------------------------------

void WorkDeque::reset() noexcept {
    // Relaxed: the block thread resets the deques before it publishes the block with the
    // active flag; no participant touches them in between.
    top_.store(0, std::memory_order_relaxed);
    bottom_.store(0, std::memory_order_relaxed);
}

bool WorkDeque::push(std::int32_t slot) noexcept {
    // Relaxed: the owner is the only writer of bottom.
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    // Acquire: pairs with the compare-and-swap of a taker, so the ring index about to be
    // reused is no longer read.
    const std::int64_t t = top_.load(std::memory_order_acquire);
    if (capacity_ == 0 || b - t >= static_cast<std::int64_t>(capacity_))
        return false;
    ring_[static_cast<std::uint64_t>(b) % capacity_].store(slot, std::memory_order_relaxed);
    // Release: pairs with the acquire load of bottom in steal; publishes the entry.
    bottom_.store(b + 1, std::memory_order_release);
    return true;
}

bool WorkDeque::pop(std::int32_t& slot) noexcept {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
    // Sequentially consistent store then load: the reservation is ordered before the read of
    // top, against the thief's sequentially consistent reads of top then bottom.
    bottom_.store(b, std::memory_order_seq_cst);
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    if (t > b) {
        // Empty. Release: every store to bottom publishes (see steal).
        bottom_.store(t, std::memory_order_release);
        return false;
    }
    slot = ring_[static_cast<std::uint64_t>(b) % capacity_].load(std::memory_order_relaxed);
    if (t < b)
        return true;
    // The last entry: race any thief for it through top.
    const bool won = top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed);
    // On failure t holds the top the thief left, which is b + 1 as well.
    bottom_.store(won ? t + 1 : t, std::memory_order_release);
    return won;
}

bool WorkDeque::steal(std::int32_t& slot) noexcept {
    // Sequentially consistent: pairs with the owner's reservation in pop (see there); the
    // load of bottom also acquires the owner's release stores.
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    if (t >= b)
        return false;
    const std::int32_t candidate =
        ring_[static_cast<std::uint64_t>(t) % capacity_].load(std::memory_order_relaxed);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                      std::memory_order_relaxed))
        return false;
    slot = candidate;
    return true;
}

bool WorkDeque::looks_non_empty() const noexcept {
    // Acquire: pairs with the release stores of bottom, so a positive answer comes with the
    // entry's publication; the answer may be stale either way, and claiming decides.
    const std::int64_t b = bottom_.load(std::memory_order_acquire);
    const std::int64_t t = top_.load(std::memory_order_acquire);
    return b > t;
}

// --- CallbackOnlyStack -------------------------------------------------------------------

CallbackOnlyStack::CallbackOnlyStack(std::uint32_t capacity)
    : links_(capacity), capacity_(capacity) {}

bool CallbackOnlyStack::push(std::int32_t slot) noexcept {
    if (slot < 0 || static_cast<std::uint32_t>(slot) >= capacity_)
        return false;
    std::int32_t head = head_.load(std::memory_order_relaxed);
    do {
        // Relaxed: published by the release compare-and-swap below.
        links_[slot].store(head, std::memory_order_relaxed);
        // Release: pairs with the acquire load and compare-and-swap in pop.
    } while (!head_.compare_exchange_weak(head, slot, std::memory_order_release,
                                          std::memory_order_relaxed));
    return true;
}

bool CallbackOnlyStack::pop(std::int32_t& slot) noexcept {
    // Acquire: pairs with the release compare-and-swap of push.
    std::int32_t head = head_.load(std::memory_order_acquire);
    while (head != -1) {
        const std::int32_t next = links_[head].load(std::memory_order_relaxed);
        if (head_.compare_exchange_weak(head, next, std::memory_order_acquire,
                                        std::memory_order_acquire)) {
            slot = head;
            return true;
        }
    }
    return false;
}

// --- ParallelState -----------------------------------------------------------------------

ParallelState::ParallelState(std::int32_t participants, bool trace)
    : pending(kSchedulerCapacity), participants_(participants), trace_(trace),
      rings_(static_cast<std::size_t>(participants) * kSchedulerCapacity),
      callback_only_(kSchedulerCapacity) {
    if (trace)
        run_ticks = AtomicArray<std::uint64_t>(kSchedulerCapacity);
    for (std::int32_t p = 0; p < participants; ++p)
        deques_[p].attach(&rings_[static_cast<std::size_t>(p) * kSchedulerCapacity],
                          kSchedulerCapacity);
}

std::uint64_t ParallelState::size_figure() const noexcept {
    std::uint64_t bytes =
        20480 + (trace_ ? 32768 : 0) + 4 * std::uint64_t{callback_only_.capacity()};
    for (std::int32_t p = 0; p < participants_; ++p)
        bytes += 4 * std::uint64_t{deques_[p].capacity()};
    return bytes + 192 * static_cast<std::uint64_t>(participants_);
}

void ParallelState::reset_for_block(std::uint32_t count, std::int32_t terminals) noexcept {
    // Relaxed throughout: the block thread publishes all of this with the release of the
    // active flag, and no participant is inside a block while it runs.
    active.store(0, std::memory_order_relaxed);
    first_error.store(0, std::memory_order_relaxed);
    abort.store(0, std::memory_order_relaxed);
    remaining_terminals.store(terminals, std::memory_order_relaxed);
    node_count = count;
    for (std::int32_t p = 0; p < participants_; ++p) {
        deques_[p].reset();
        stats[p] = ParticipantStats{};
        running[p].value.store(0, std::memory_order_relaxed);
    }
    callback_only_.reset();
    if (trace_) {
        for (std::uint32_t s = 0; s < count; ++s)
            run_ticks[s].store(0, std::memory_order_relaxed);
    }
}

Claim ParallelState::claim(std::int32_t p, std::int32_t& slot) noexcept {
    if (p == 0 && callback_only_.pop(slot))
        return Claim::LocalPop;
    if (deques_[p].pop(slot))
        return Claim::LocalPop;
    for (std::int32_t i = 1; i < participants_; ++i) {
        if (deques_[(p + i) % participants_].steal(slot))
            return Claim::Steal;
    }
    return Claim::None;
}

bool ParallelState::queue(std::int32_t queue_owner, std::int32_t slot,
                          bool callback_only) noexcept {
    if (callback_only)
        return callback_only_.push(slot);
    if (queue_owner < 0 || queue_owner >= participants_)
        return false;
    return deques_[queue_owner].push(slot);
}

bool ParallelState::work_visible() const noexcept {
    if (!is_active() || aborted())
        return false;
    // Acquire: as in ExecutorFaultInjection::designated_pending.
    if (designated_pending.load(std::memory_order_acquire) != 0 || mix_slices_left())
        return true;
    for (std::int32_t p = 0; p < participants_; ++p) {
        if (deques_[p].looks_non_empty())
            return true;
    }
    return false;
}

void ParallelState::plan_mix_slices(std::uint64_t floats) noexcept {
    constexpr std::uint64_t kLineFloats = kCacheLine / sizeof(float);
    const std::uint64_t lines = (floats + kLineFloats - 1) / kLineFloats;
    const auto most = static_cast<std::uint64_t>(participants_);
    const std::uint64_t lines_per_slice = lines == 0 ? 1 : (lines + most - 1) / most;
    const std::uint64_t slice = lines_per_slice * kLineFloats;
    // Relaxed: published with the active flag (see the members).
    mix_slices.store(static_cast<std::uint32_t>((floats + slice - 1) / slice),
                     std::memory_order_relaxed);
    mix_slice_floats.store(slice, std::memory_order_relaxed);
    mix_floats.store(floats, std::memory_order_relaxed);
    next_mix_slice.store(0, std::memory_order_relaxed);
    mix_slices_done.store(0, std::memory_order_relaxed);
}

bool ParallelState::mix_slices_left() const noexcept {
    // Acquire: see mix_slices; reading 0 orders the leaves' outputs before the mix.
    return remaining_terminals.load(std::memory_order_acquire) == 0 && !aborted() &&
           next_mix_slice.load(std::memory_order_relaxed) <
               mix_slices.load(std::memory_order_relaxed);
}

bool ParallelState::take_mix_slice(std::uint64_t& begin, std::uint64_t& end) noexcept {
    // Relaxed: see the members.
    const std::uint32_t k = next_mix_slice.fetch_add(1, std::memory_order_relaxed);
    if (k >= mix_slices.load(std::memory_order_relaxed))
        return false;
    const std::uint64_t slice = mix_slice_floats.load(std::memory_order_relaxed);
    begin = k * slice;
    end = std::min(begin + slice, mix_floats.load(std::memory_order_relaxed));
    return true;
}

void ParallelState::mix_slice_done() noexcept {
    // Release: pairs with the acquire load in mix_complete.
    mix_slices_done.fetch_add(1, std::memory_order_release);
}

bool ParallelState::mix_complete() const noexcept {
    // Acquire: pairs with the release increments of mix_slice_done.
    return mix_slices_done.load(std::memory_order_acquire) >=
           mix_slices.load(std::memory_order_relaxed);
}

bool ParallelState::fail(std::int32_t code) noexcept {
    std::int32_t expected = 0;
    // Relaxed: the first error is read by the block thread after every worker left.
    first_error.compare_exchange_strong(expected, code, std::memory_order_relaxed);
    // Acquire-release: pairs with the loads of abort in the participants' loops.
    return abort.exchange(1, std::memory_order_acq_rel) == 0;
}

} // namespace sorvel
