#pragma once
// The engine's control-to-audio command ring: 256 slots of EngineCommand (at most 255
// pending), the drop and depth counters, the drain epoch, and the structure-access handshake
// that keeps the audio thread's drain out while a control thread reads what commands change.
//
// Threads: one producer at a time (control threads, serialised by their caller); one
// consumer at a time (the audio thread, or a control thread while no block can run). push
// is wait-free and allocation-free; nothing here allocates, locks or throws.
#include "engine/common/spsc_ring.h"
#include "engine/core/engine_command.h"
#include "engine/platform/thread_annotations.h"

#include <atomic>
#include <cstdint>

namespace sorvel {

// The structure access of one engine as the thread-safety analysis sees it; no state of its own
// (the count and the drain flag below are the real handshake). A structure-access hold holds it
// shared; the drain, and a control thread that changes the structures while no drain can run
// (under the graph lock, or with no stream running), hold it exclusively.
struct CAPABILITY("structure access") StructureAccess {};

class CommandRing {
public:
    static constexpr std::uint64_t kSlots = 256;
    static constexpr std::uint32_t kMaxPerBlock = 8;

    // [control, one producer at a time] Queues a copy of the record; a full ring drops it,
    // counts it in commands_dropped and returns false. Raises the depth watermark.
    bool push(const EngineCommand& cmd) noexcept;
    // [audio] or [control, no block running] Takes the oldest record; its slot is free again
    // before the caller applies it. False when empty.
    bool pop(EngineCommand& out) noexcept { return ring_.try_pop(out); }
    // [any]
    bool empty() const noexcept { return ring_.empty(); }
    std::uint64_t pending() const noexcept { return ring_.size(); }
    std::uint64_t read_index() const noexcept { return ring_.read_index(); }
    std::uint64_t write_index() const noexcept { return ring_.write_index(); }

    // [any] Counters; relaxed: statistics that pair with nothing.
    std::uint64_t commands_dropped() const noexcept {
        return dropped_.load(std::memory_order_relaxed);
    }
    std::uint64_t depth_watermark() const noexcept {
        return watermark_.load(std::memory_order_relaxed);
    }
    std::uint64_t drain_epoch() const noexcept {
        return drain_epoch_.load(std::memory_order_relaxed);
    }
    // [any] Counts a record that was taken but could not be applied.
    void count_dropped() noexcept { dropped_.fetch_add(1, std::memory_order_relaxed); }
    // [audio] or [control, no block running]: one drain finished.
    void count_drain() noexcept { drain_epoch_.fetch_add(1, std::memory_order_relaxed); }
    // [control]
    void reset_depth_watermark() noexcept { watermark_.store(0, std::memory_order_relaxed); }

    // Structure access. A hold raises the count and then waits for a drain in progress to
    // end; the audio thread's drain raises its flag and then looks at the count. Both sides
    // use sequentially consistent operations, so at least one of them sees the other's write
    // and a hold never overlaps a drain.

    // [control] Takes a hold; yields while a drain is in progress.
    void begin_structure_access() noexcept;
    // [control] Releases a hold taken by begin_structure_access.
    void end_structure_access() noexcept;
    // [audio] True when the drain may run (the caller must call end_drain); false, with the
    // flag cleared again, while a hold is active.
    bool try_begin_drain() noexcept;
    // [audio] Ends a drain that try_begin_drain admitted.
    void end_drain() noexcept;
    // [any]
    std::uint32_t structure_access_count() const noexcept {
        return access_count_.load(std::memory_order_seq_cst);
    }
    bool drain_in_progress() const noexcept {
        return drain_in_progress_.load(std::memory_order_seq_cst);
    }

private:
    SpscRing<EngineCommand, kSlots> ring_;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> watermark_{0};
    std::atomic<std::uint64_t> drain_epoch_{0};
    std::atomic<std::uint32_t> access_count_{0};
    std::atomic<bool> drain_in_progress_{false};
};

// [control] Scope guard that releases a structure-access hold taken by the caller.
class release_structure_access {
public:
    explicit release_structure_access(CommandRing& ring) noexcept : ring_(&ring) {}
    ~release_structure_access() { ring_->end_structure_access(); }
    release_structure_access(const release_structure_access&) = delete;
    release_structure_access& operator=(const release_structure_access&) = delete;

private:
    CommandRing* ring_;
};

} // namespace sorvel
