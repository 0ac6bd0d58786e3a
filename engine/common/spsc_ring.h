#pragma once
// A fixed-capacity single-producer single-consumer ring of plain records. Capacity slots hold
// at most Capacity - 1 records: one slot always stays free, so equal indices mean empty and
// write + 1 == read (modulo Capacity) means full. Both indices stay within 0..Capacity-1.
//
// Threads: one producer and one consumer at a time (callers serialise producers among
// themselves and consumers among themselves). Neither side allocates, locks or throws, and
// each operation finishes in a bounded number of steps (wait-free).
#include <array>
#include <atomic>
#include <cstdint>
#include <type_traits>

namespace sorvel {

template <class T, std::uint64_t Capacity>
class SpscRing {
    static_assert(Capacity >= 2, "one slot always stays free");
    static_assert(std::is_trivially_copyable_v<T>, "records are copied as plain bytes");

public:
    static constexpr std::uint64_t kCapacity = Capacity;

    // [any, the one producer] Copies the record into the free slot and publishes it; false when
    // full.
    bool try_push(const T& record) noexcept {
        // Relaxed: only this side writes the write index.
        const std::uint64_t w = write_.load(std::memory_order_relaxed);
        const std::uint64_t next = advance(w);
        // Acquire pairs with the release store of read_ in try_pop: the consumer has finished
        // copying out of the slot that becomes ours.
        if (next == read_.load(std::memory_order_acquire))
            return false;
        slots_[w] = record;
        // Release pairs with the acquire load of write_ in try_pop: the slot's bytes are
        // visible before the index that hands them over.
        write_.store(next, std::memory_order_release);
        return true;
    }

    // [any, the one consumer] Copies the oldest record out and frees its slot; false when empty.
    bool try_pop(T& out) noexcept {
        // Relaxed: only this side writes the read index.
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        // Acquire pairs with the release store of write_ in try_push.
        if (r == write_.load(std::memory_order_acquire))
            return false;
        out = slots_[r];
        // Release pairs with the acquire load of read_ in try_push: the copy is complete
        // before the producer may overwrite the slot.
        read_.store(advance(r), std::memory_order_release);
        return true;
    }

    // [any, the one consumer] Drops every pending record at once (read index = write index).
    void discard_all() noexcept {
        // Acquire pairs with the release store of write_ in try_push; release pairs with the
        // acquire load of read_ there, as a pop does.
        read_.store(write_.load(std::memory_order_acquire), std::memory_order_release);
    }

    // [any] Records pending, from both indices read now (exact only on a quiet ring).
    std::uint64_t size() const noexcept {
        // Acquire pairs with the release stores of both sides; a snapshot for counters.
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        const std::uint64_t r = read_.load(std::memory_order_acquire);
        return (w + Capacity - r) % Capacity;
    }
    // [any]
    bool empty() const noexcept { return size() == 0; }
    // [any] The raw indices, for reports and tests.
    std::uint64_t read_index() const noexcept { return read_.load(std::memory_order_acquire); }
    std::uint64_t write_index() const noexcept { return write_.load(std::memory_order_acquire); }

private:
    static constexpr std::uint64_t advance(std::uint64_t i) noexcept {
        return i + 1 == Capacity ? 0 : i + 1;
    }

    // The indices sit on their own cache lines so that the two sides do not share one.
    alignas(64) std::atomic<std::uint64_t> read_{0};
    alignas(64) std::atomic<std::uint64_t> write_{0};
    alignas(64) std::array<T, Capacity> slots_{};
};

} // namespace sorvel
