#pragma once
// The bounded queue that carries endpoint-watcher events from SDK threads to the MIDI owner
// thread. A full queue drops the event but still asks for a rescan, so nothing is missed for
// long: the owner re-reads the whole inventory anyway.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sorvel {

struct MidiInventoryDelta {
    std::uint8_t kind = 0; // 1 added, 2 removed, 3 updated, 4 enumeration completed, 5 stopped
    std::uint16_t id_length = 0;    // UTF-16 units
    std::array<char16_t, 512> id{}; // zero-terminated, at most 511 used
};

class MidiInventoryDeltaQueue {
public:
    static constexpr std::uint32_t kCapacity = 128;

    // [any] Stores one event (the id cut to 511 units; null for none); false when full, which
    // counts a drop. Either way a rescan is requested.
    bool post(std::uint8_t kind, const char16_t* id, std::size_t id_units);
    // [midi] Takes every stored event, oldest first, and clears the rescan request.
    std::vector<MidiInventoryDelta> drain();

    // [any] Read without the queue mutex (the owner's wait predicate). Relaxed: the owner
    // re-reads the entries under the mutex in drain(), which orders them.
    bool rescan_required() const { return rescan_required_.load(std::memory_order_relaxed); }
    std::uint64_t drops() const { return drops_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::array<MidiInventoryDelta, kCapacity> ring_{};
    std::uint64_t read_index_ = 0;
    std::uint64_t write_index_ = 0;
    std::uint64_t count_ = 0;
    std::atomic<bool> rescan_required_{false};
    std::atomic<std::uint64_t> drops_{0};
};

struct InventoryDeltaBurstResult {
    std::uint64_t published = 0;
    std::uint64_t retained = 0;
    std::uint64_t drops = 0;
    std::uint32_t capacity = MidiInventoryDeltaQueue::kCapacity;
    bool rescan_required_before_drain = false;
    bool rescan_required_after_drain = false;
};

// [any] Posts `count` update events into a fresh queue and drains it.
InventoryDeltaBurstResult inventory_delta_burst_for_test(std::uint64_t count);

} // namespace sorvel
