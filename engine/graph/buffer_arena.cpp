#include "engine/graph/buffer_arena.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

namespace sorvel {

namespace {

constexpr std::uint64_t kMaxStorageFloats = (std::uint64_t{1} << 62) - 1;

// Statistic counters: relaxed, read only by reports.
void count_one(std::atomic<std::uint64_t>& counter) noexcept {
    counter.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

std::uint64_t BufferArena::grown_capacity(std::uint64_t count,
                                          std::uint64_t stride) const noexcept {
    // Growing a same-stride arena by half its capacity keeps a run of one-node-at-a-time
    // rebuilds linear overall; a capacity that would not fit falls back to the exact count.
    if (stride != stride_ || count <= capacity_)
        return count;
    const std::uint64_t grown = std::min(capacity_ + capacity_ / 2, kMaxBuffers);
    std::uint64_t floats = 0;
    if (grown <= count || __builtin_mul_overflow(grown, stride, &floats) ||
        floats >= kMaxStorageFloats)
        return count;
    return grown;
}

void BufferArena::reset(std::uint64_t count, std::uint64_t floats) {
    if (count > kMaxBuffers)
        throw std::overflow_error("buffer arena index capacity overflow");
    if (floats > std::numeric_limits<std::uint64_t>::max() - 15)
        throw std::overflow_error("buffer arena float count overflow");
    const std::uint64_t stride = (floats + 15) & ~std::uint64_t{15};
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(stride, count, &total))
        throw std::overflow_error("buffer arena float count overflow");
    if (total >= kMaxStorageFloats)
        throw std::overflow_error("buffer arena byte count overflow");

    // Build everything first so that a failed allocation leaves the old arena intact.
    auto links = std::make_unique<std::atomic<std::uint32_t>[]>(count);
    auto zeroed = std::make_unique<std::atomic<std::uint8_t>[]>(count);
    const bool reuse =
        base_ && stride > 0 && stride == stride_ && count <= capacity_ && count >= capacity_ / 4;
    AlignedArray<float> base;
    std::uint64_t capacity = count;
    if (!reuse && total > 0) {
        capacity = grown_capacity(count, stride);
        base = make_aligned_array<float>(capacity * stride);
        if (!base)
            throw std::bad_alloc();
    }
    // No other thread uses the arena during a reset, so every store below is relaxed; the
    // caller publishes the arena to the block's participants (thread start, executor wake).
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto next = i + 1 < count ? static_cast<std::uint32_t>(i + 1) : kNoIndex;
        links[i].store(next, std::memory_order_relaxed);
        zeroed[i].store(1, std::memory_order_relaxed);
    }

    if (reuse) {
        // Only buffers below the old count can have been handed out since the storage was
        // last zero-filled; none was when no acquisition happened since the last reset.
        if (storage_written_.load(std::memory_order_relaxed))
            __builtin_memset(base_.get(), 0, count_ * stride_ * sizeof(float));
    } else {
        base_ = std::move(base);
        capacity_ = base_ ? capacity : 0;
    }
    storage_written_.store(false, std::memory_order_relaxed);
    links_ = std::move(links);
    zeroed_ = std::move(zeroed);
    count_ = count;
    requested_ = floats;
    stride_ = stride;
    head_.store(pack_head(count > 0 ? 0 : kNoIndex, 0), std::memory_order_relaxed);
    packed_.store(0, std::memory_order_relaxed);
    block_peak_.store(0, std::memory_order_relaxed);
    block_.block_start = 0;
    block_.acquire_baseline.store(0, std::memory_order_relaxed);
    block_.release_baseline.store(0, std::memory_order_relaxed);
    for (std::atomic<std::uint64_t>* c : {&stats_.blocks, &stats_.acquire_failures,
                                          &stats_.release_errors, &stats_.unbalanced_blocks})
        c->store(0, std::memory_order_relaxed);
    for (std::atomic<std::uint32_t>* c :
         {&stats_.peak, &stats_.last_peak, &stats_.last_acquisitions, &stats_.last_releases})
        c->store(0, std::memory_order_relaxed);
}

void BufferArena::raise_to(std::atomic<std::uint32_t>& peak, std::uint32_t value) noexcept {
    // Relaxed: a statistic; the loop only ever raises it.
    std::uint32_t seen = peak.load(std::memory_order_relaxed);
    while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed,
                                                       std::memory_order_relaxed)) {
    }
}

ArenaBuffer BufferArena::acquire() noexcept {
    // Acquire: pairs with the release compare-and-swap of the push (in release) that put
    // this head in place, so the popped index's link, zeroed flag and buffer contents
    // written before that push are visible here.
    std::uint64_t head = head_.load(std::memory_order_acquire);
    std::uint32_t index = 0;
    for (;;) {
        index = static_cast<std::uint32_t>(head);
        if (index == kNoIndex || index >= count_) {
            count_one(stats_.acquire_failures);
            return {};
        }
        // Relaxed: when another thread popped and pushed this index meanwhile, the link may
        // be newer, but the tag has moved too and the compare-and-swap below fails.
        const std::uint32_t next = links_[index].load(std::memory_order_relaxed);
        const auto tag = static_cast<std::uint32_t>(head >> 32);
        // Success acq_rel: acquires as above and releases the new head for the next popper.
        // Failure acquire: the reloaded head is read as in the first load.
        if (head_.compare_exchange_weak(head, pack_head(next, tag + 1), std::memory_order_acq_rel,
                                        std::memory_order_acquire))
            break;
    }
    // Relaxed, and stored only once per reset so that participants do not contend on it:
    // reset reads it after the caller has synchronised every participant with itself.
    if (!storage_written_.load(std::memory_order_relaxed))
        storage_written_.store(true, std::memory_order_relaxed);
    // Relaxed: the counter orders nothing; begin_block and end_block read it after the
    // executor has synchronised every participant with the block's thread.
    const std::uint64_t before = packed_.fetch_add(kAcquireStep + 1, std::memory_order_relaxed);
    raise_to(block_peak_, static_cast<std::uint32_t>((before & kInUseMask) + 1));
    // Relaxed: ordered by the head acquire above (the flag was stored before the push).
    const bool zeroed = zeroed_[index].load(std::memory_order_relaxed) != 0;
    float* data = base_ ? base_.get() + index * stride_ : nullptr;
    return ArenaBuffer{static_cast<std::int32_t>(index), data, zeroed};
}

void BufferArena::release(std::uint32_t index) noexcept {
    if (index >= count_) {
        count_one(stats_.release_errors);
        return;
    }
    // Relaxed: see acquire; the in-use part is checked to catch a release with none out.
    const std::uint64_t before = packed_.fetch_sub(1, std::memory_order_relaxed);
    if ((before & kInUseMask) == 0) {
        packed_.fetch_add(1, std::memory_order_relaxed); // undo the borrow
        count_one(stats_.release_errors);
        return;
    }
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    for (;;) {
        // Relaxed store, published by the release compare-and-swap below.
        links_[index].store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
        const auto tag = static_cast<std::uint32_t>(head >> 32);
        // Success release: pairs with the acquire load/compare-and-swap in acquire, so the
        // next owner sees the link, the zeroed flag and everything written to the buffer.
        // Failure relaxed: only the new head value is needed to retry.
        if (head_.compare_exchange_weak(head, pack_head(index, tag + 1), std::memory_order_release,
                                        std::memory_order_relaxed))
            return;
    }
}

void BufferArena::set_zeroed(std::uint32_t index, bool zeroed) noexcept {
    if (index >= count_) {
        count_one(stats_.release_errors);
        return;
    }
    // Relaxed: written by the buffer's holder before the buffer goes back through the
    // release compare-and-swap in release, read after the acquire in acquire.
    zeroed_[index].store(zeroed ? 1 : 0, std::memory_order_relaxed);
}

void BufferArena::forget_zeroed() noexcept {
    // Relaxed: no participant runs yet; the executor's wake-up publishes the stores.
    for (std::uint64_t i = 0; i < count_; ++i)
        zeroed_[i].store(0, std::memory_order_relaxed);
}

float* BufferArena::buffer(std::uint32_t index) const noexcept {
    if (index >= count_ || !base_)
        return nullptr;
    return base_.get() + index * stride_;
}

bool BufferArena::begin_block() noexcept {
    // Relaxed: called by the block's thread while no participant runs (after the previous
    // block's participants were synchronised with it).
    const std::uint64_t packed = packed_.load(std::memory_order_relaxed);
    if ((packed & kInUseMask) != 0) {
        count_one(stats_.unbalanced_blocks);
        return false;
    }
    block_.block_start = packed >> 22;
    block_peak_.store(0, std::memory_order_relaxed);
    return true;
}

bool BufferArena::end_block() noexcept {
    // Relaxed throughout: every participant has left the block and was synchronised with
    // this thread by the executor before end_block runs.
    const std::uint64_t packed = packed_.load(std::memory_order_relaxed);
    const std::uint64_t in_use = packed & kInUseMask;
    const std::uint64_t acquisitions = (packed >> 22) - block_.block_start;
    const std::uint32_t peak = block_peak_.load(std::memory_order_relaxed);
    stats_.last_peak.store(peak, std::memory_order_relaxed);
    stats_.last_acquisitions.store(static_cast<std::uint32_t>(acquisitions),
                                   std::memory_order_relaxed);
    stats_.last_releases.store(static_cast<std::uint32_t>(acquisitions - in_use),
                               std::memory_order_relaxed);
    raise_to(stats_.peak, peak);
    count_one(stats_.blocks);
    if (acquisitions > std::numeric_limits<std::uint32_t>::max() || in_use != 0) {
        count_one(stats_.unbalanced_blocks);
        return false;
    }
    return true;
}

void BufferArena::reset_report() noexcept {
    // Relaxed: statistics; the packed word is read once, so the baselines agree.
    const std::uint64_t packed = packed_.load(std::memory_order_relaxed);
    const std::uint64_t acquisitions = packed >> 22;
    block_.acquire_baseline.store(acquisitions, std::memory_order_relaxed);
    block_.release_baseline.store(acquisitions - (packed & kInUseMask), std::memory_order_relaxed);
    for (std::atomic<std::uint64_t>* c : {&stats_.blocks, &stats_.acquire_failures,
                                          &stats_.release_errors, &stats_.unbalanced_blocks})
        c->store(0, std::memory_order_relaxed);
    for (std::atomic<std::uint32_t>* c : {&stats_.peak, &stats_.last_peak})
        c->store(0, std::memory_order_relaxed);
}

ArenaUsage BufferArena::usage() const noexcept {
    // Relaxed: a snapshot for reports.
    const std::uint64_t packed = packed_.load(std::memory_order_relaxed);
    const std::uint64_t in_use = packed & kInUseMask;
    const std::uint64_t acquisitions = packed >> 22;
    const std::uint64_t releases = acquisitions - in_use;
    const std::uint64_t acquire_base = block_.acquire_baseline.load(std::memory_order_relaxed);
    const std::uint64_t release_base = block_.release_baseline.load(std::memory_order_relaxed);
    ArenaUsage u;
    u.acquisitions = acquisitions > acquire_base ? acquisitions - acquire_base : 0;
    u.releases = releases > release_base ? releases - release_base : 0;
    u.in_use = static_cast<std::uint32_t>(in_use);
    return u;
}

bool BufferArena::is_aligned() const noexcept {
    if (count_ == 0)
        return true;
    return base_ && reinterpret_cast<std::uintptr_t>(base_.get()) % kCacheLine == 0 &&
           stride_ % 16 == 0;
}

} // namespace sorvel
