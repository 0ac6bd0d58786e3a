#pragma once
// How many output packets are accepted and not yet sent or dropped, counted per output
// selection. Selecting an output starts a new selection with nothing counted: the packets
// queued for the previous one no longer take room (the owner drops them on its next pass),
// so an output that a caller filled with packets due far ahead is usable at once.
//
// One 64-bit word holds the selection's number (high half) and its count (low half), so a
// reservation made for a selection that has ended fails, and a release for one changes
// nothing: a packet of an earlier selection never frees room of the current one.
//
// Threads: [any], lock-free, allocation-free. Every access is relaxed: the word is a count and
// a number that guard no data (the packets travel under the output lock and carry their
// selection); a thread that must see a new selection takes the lock that start_selection's
// caller held.
#include <atomic>
#include <cstdint>

namespace sorvel {

class MidiOutputBudget {
public:
    enum class Reservation : std::uint8_t {
        Taken, // counted for the selection
        Full,  // the selection's count would pass the limit; nothing counted
        Ended, // the selection is no longer the current one; nothing counted
    };

    // [any] Counts n packets for `selection` when its count stays within `limit`.
    Reservation reserve(std::uint32_t selection, std::uint32_t n, std::uint32_t limit) noexcept {
        std::uint64_t word = word_.load(std::memory_order_relaxed);
        for (;;) {
            if (selection_of(word) != selection)
                return Reservation::Ended;
            const std::uint32_t held = count_of(word);
            if (held > limit || n > limit - held)
                return Reservation::Full;
            // Relaxed on both outcomes: see the header; a failed exchange reloads `word`.
            if (word_.compare_exchange_weak(word, pack(selection, held + n),
                                            std::memory_order_relaxed))
                return Reservation::Taken;
        }
    }

    // [any] Gives back n packets counted for `selection`; nothing once it has ended.
    void release(std::uint32_t selection, std::uint32_t n) noexcept {
        std::uint64_t word = word_.load(std::memory_order_relaxed);
        // A release never passes the count: every packet is released once, after its reserve.
        while (selection_of(word) == selection && count_of(word) >= n &&
               !word_.compare_exchange_weak(word, pack(selection, count_of(word) - n),
                                            std::memory_order_relaxed))
            ;
    }

    // [any, under the lock that orders selections] Starts the next selection with nothing
    // counted; returns its number.
    std::uint32_t start_selection() noexcept {
        const std::uint32_t next = selection() + 1;
        word_.store(pack(next, 0), std::memory_order_relaxed);
        return next;
    }

    // [any]
    std::uint32_t selection() const noexcept {
        return selection_of(word_.load(std::memory_order_relaxed));
    }
    std::uint32_t count() const noexcept { return count_of(word_.load(std::memory_order_relaxed)); }

private:
    static constexpr std::uint64_t pack(std::uint32_t selection, std::uint32_t count) noexcept {
        return std::uint64_t{selection} << 32 | count;
    }
    static constexpr std::uint32_t selection_of(std::uint64_t word) noexcept {
        return static_cast<std::uint32_t>(word >> 32);
    }
    static constexpr std::uint32_t count_of(std::uint64_t word) noexcept {
        return static_cast<std::uint32_t>(word);
    }

    std::atomic<std::uint64_t> word_{0};
};

} // namespace sorvel
