#pragma once
// The bounded ring that carries endpoint notifications from the system's notification threads
// to the owner of the audio control backend: 256 fixed-size records, any number of producers and
// consumers, no allocation and no lock. A full ring refuses the record; the caller counts it.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sorvel {

// One endpoint notification as it sits in the ring (the layout the offering thread fills).
struct EndpointNotificationRecord {
    std::uint64_t sequence = 0;           // 1 for the first record offered
    std::int32_t kind = 0;                // 1 state, 2 added, 3 removed, 4 default, 5 property
    std::int32_t flow = 0;                // 0 render, 1 capture, 2 all flows
    std::int32_t role = 0;                // 0 console, 1 multimedia, 2 communications
    std::uint32_t state = 0;              // new state bits (kind 1)
    std::uint32_t property_id = 0;        // the property key's id (kind 5)
    std::uint32_t callback_thread_id = 0; // the thread that offered the record
    char16_t id[512] = {};                // endpoint id, zero-terminated, at most 511 units
};

static_assert(sizeof(EndpointNotificationRecord) == 1056);

class EndpointNotificationRing {
public:
    static constexpr std::uint64_t kCells = 256;

    EndpointNotificationRing() noexcept {
        for (std::uint64_t i = 0; i < kCells; ++i)
            cells_[i].sequence.store(i, std::memory_order_relaxed);
    }
    EndpointNotificationRing(const EndpointNotificationRing&) = delete;
    EndpointNotificationRing& operator=(const EndpointNotificationRing&) = delete;

    // [any] Copies the record into the next free cell; false (nothing stored) when full.
    // Real-time safe: no allocation, no lock, a bounded number of retries per competing push.
    bool push(const EndpointNotificationRecord& record) noexcept {
        // Relaxed: the position only names a cell; the cell sequence orders the data.
        std::uint64_t p = enqueue_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[p % kCells];
            // Acquire pairs with the release store of pop(), so the consumer's read of this cell
            // is done before we overwrite it.
            const std::uint64_t s = cell.sequence.load(std::memory_order_acquire);
            const auto diff = static_cast<std::int64_t>(s - p);
            if (diff == 0) {
                // Relaxed CAS: winning it only reserves the cell; publication is the store below.
                if (enqueue_.compare_exchange_weak(p, p + 1, std::memory_order_relaxed,
                                                   std::memory_order_relaxed)) {
                    cell.record = record;
                    // Release pairs with the acquire load in pop(): the record is complete.
                    cell.sequence.store(p + 1, std::memory_order_release);
                    return true;
                }
                // p now holds the position the CAS found; retry with it.
            } else if (diff < 0) {
                return false; // the cell still holds a record of the previous lap
            } else {
                p = enqueue_.load(std::memory_order_relaxed); // another producer moved on
            }
        }
    }

    // [any] Moves the oldest record out; false when the ring is empty.
    bool pop(EndpointNotificationRecord* out) noexcept {
        std::uint64_t q = dequeue_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[q % kCells];
            // Acquire pairs with the release store of push(): the record is complete.
            const std::uint64_t s = cell.sequence.load(std::memory_order_acquire);
            const auto diff = static_cast<std::int64_t>(s - (q + 1));
            if (diff == 0) {
                if (dequeue_.compare_exchange_weak(q, q + 1, std::memory_order_relaxed,
                                                   std::memory_order_relaxed)) {
                    *out = cell.record;
                    // Release pairs with the acquire load in push(): the cell is free for the
                    // producer of the next lap only after the copy above.
                    cell.sequence.store(q + kCells, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                q = dequeue_.load(std::memory_order_relaxed);
            }
        }
    }

    // [any] Records pushed and not yet popped (0 while a push races ahead of its pop).
    std::uint64_t queued() const noexcept {
        // Relaxed: a statistic; the two reads are not a consistent pair.
        const std::uint64_t e = enqueue_.load(std::memory_order_relaxed);
        const std::uint64_t d = dequeue_.load(std::memory_order_relaxed);
        return e >= d ? e - d : 0;
    }

private:
    struct Cell {
        std::atomic<std::uint64_t> sequence{0};
        EndpointNotificationRecord record;
    };
    static_assert(sizeof(Cell) == 1064);

    std::array<Cell, kCells> cells_;
    alignas(64) std::atomic<std::uint64_t> enqueue_{0};
    alignas(64) std::atomic<std::uint64_t> dequeue_{0};
};

} // namespace sorvel
