/*
 * Keeps inventory events in a fixed ring under one mutex: post copies the id before it locks, then
 * stores at the write index, and drain empties from the read index. The rescan flag is raised even
 * when the ring is full. Because drain lowers it under the same mutex, an event posted after a
 * drain raises it again.
 */
#include "engine/midi/midi_inventory_queue.h"

#include <algorithm>
#include <memory>

namespace sorvel {

bool MidiInventoryDeltaQueue::post(std::uint8_t kind, const char16_t* id, std::size_t id_units) {
    MidiInventoryDelta entry;
    entry.kind = kind;
    if (id) {
        // One unit is left for the terminator: a 600-unit id is cut to 511, and the zero-filled
        // array ends it.
        const std::size_t n = std::min<std::size_t>(id_units, entry.id.size() - 1);
        std::copy_n(id, n, entry.id.begin());
        entry.id_length = static_cast<std::uint16_t>(n);
    }
    std::lock_guard lock(mutex_);
    rescan_required_.store(true, std::memory_order_relaxed);
    if (count_ == kCapacity) {
        drops_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    ring_[write_index_] = entry;
    write_index_ = (write_index_ + 1) % kCapacity;
    ++count_;
    return true;
}

std::vector<MidiInventoryDelta> MidiInventoryDeltaQueue::drain() {
    std::lock_guard lock(mutex_);
    std::vector<MidiInventoryDelta> out;
    out.reserve(count_);
    for (; count_ > 0; --count_) {
        out.push_back(ring_[read_index_]);
        read_index_ = (read_index_ + 1) % kCapacity;
    }
    rescan_required_.store(false, std::memory_order_relaxed);
    return out;
}

InventoryDeltaBurstResult inventory_delta_burst_for_test(std::uint64_t count) {
    static constexpr char16_t kId[] = u"virtual-endpoint";
    auto queue = std::make_unique<MidiInventoryDeltaQueue>(); // about 130 KiB: not on the stack
    InventoryDeltaBurstResult result;
    result.published = count;
    // With a count of 200, 128 events stay and 72 are counted as drops.
    for (std::uint64_t i = 0; i < count; ++i)
        queue->post(3, kId, 16);
    result.rescan_required_before_drain = queue->rescan_required();
    result.retained = queue->drain().size();
    result.rescan_required_after_drain = queue->rescan_required();
    result.drops = queue->drops();
    return result;
}

} // namespace sorvel
