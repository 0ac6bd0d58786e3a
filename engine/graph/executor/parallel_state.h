#pragma once
// The scheduler state of parallel blocks, made on a control thread for P participants (the
// block thread and P - 1 workers) and shared by the executor and its running pool: one
// work-stealing deque per participant, the stack of nodes that must run on the block thread,
// per-slot dependency counts, per-participant statistics and the block's flags. Everything
// is sized for 4096 slots up front, so a block never allocates.
#include "engine/graph/graph_types.h"
#include "engine/platform/memory.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace sorvel {

class AudioGraph;
class GraphChain;
class ThreadBuffers;
struct GraphBlockContext;

inline constexpr std::uint32_t kSchedulerCapacity = 4096;

// A fixed array of atomics on a 64-byte boundary, value-initialised to zero.
template <class T>
class AtomicArray {
public:
    AtomicArray() = default;
    // [control] Throws std::bad_alloc.
    explicit AtomicArray(std::size_t count);
    std::atomic<T>& operator[](std::size_t i) noexcept { return data_[i]; }
    const std::atomic<T>& operator[](std::size_t i) const noexcept { return data_[i]; }
    std::size_t size() const noexcept { return count_; }

private:
    struct Free {
        void operator()(std::atomic<T>* p) const noexcept { aligned_free_64(p); }
    };
    std::unique_ptr<std::atomic<T>[], Free> data_;
    std::size_t count_ = 0;
};

// A work-stealing deque of slots: its owner pushes and pops at the bottom, other participants
// steal from the top. An entry lives at index (position mod capacity).
//
// Memory order: every store to bottom is a release (the owner's push publishes the entry and
// the work that made it ready; a thief's acquire load of bottom pairs with it). The owner's
// reservation (bottom - 1) and its read of top, and a thief's reads of top and bottom, are
// sequentially consistent, so the owner and a thief can never both take the last entry
// without one of them going through the compare-and-swap on top.
//
// Edge cases:
//   empty .............. pop and steal fail; pop restores bottom = top
//   full ............... push fails once bottom - top reaches the capacity
//   one entry .......... owner and thief race through the compare-and-swap on top; one wins
//   wrap ............... positions grow without bound; entries reuse ring indices mod capacity
//   capacity 1 ......... one entry at a time; the second push fails until it is taken
class WorkDeque {
public:
    // [control] Gives the deque its ring (capacity entries, owned by the state).
    void attach(std::atomic<std::int32_t>* ring, std::uint32_t capacity) noexcept {
        ring_ = ring;
        capacity_ = capacity;
    }
    // [audio, no participant inside the block] Empties the deque.
    void reset() noexcept;
    // [audio, worker, the deque's owner] False when the deque holds capacity entries.
    bool push(std::int32_t slot) noexcept;
    // [audio, worker, the deque's owner] The most recently pushed entry; false when empty or a
    // thief took the last one.
    bool pop(std::int32_t& slot) noexcept;
    // [audio, worker, any participant but the owner] The oldest entry; false when empty or another
    // taker won it.
    bool steal(std::int32_t& slot) noexcept;
    std::uint32_t capacity() const noexcept { return capacity_; }
    // [any] Whether the deque looked non-empty: a hint for an idle worker, which claims only
    // through pop or steal. Safe at any time (it reads the two positions and nothing else).
    bool looks_non_empty() const noexcept;

private:
    alignas(kCacheLine) std::atomic<std::int32_t>* ring_ = nullptr;
    std::uint32_t capacity_ = 0;
    alignas(kCacheLine) std::atomic<std::int64_t> top_{0};
    alignas(kCacheLine) std::atomic<std::int64_t> bottom_{0};
};

// A last-in first-out stack of slots that any participant pushes and only the block thread
// pops. Each slot is pushed at most once per block and never again after its pop, so the
// compare-and-swap on the head needs no tag.
//
// Memory order: a push publishes its link (and the work that made the slot ready) with a
// release compare-and-swap on head; the pop's acquire load and compare-and-swap pair with it.
//
// Edge cases: empty (head -1, pop fails); a slot at or beyond the capacity (push fails);
// capacity 1 (slot 0 only); concurrent pushes (each retries on a moved head).
class CallbackOnlyStack {
public:
    explicit CallbackOnlyStack(std::uint32_t capacity);
    void reset() noexcept { head_.store(-1, std::memory_order_relaxed); }
    bool push(std::int32_t slot) noexcept;
    bool pop(std::int32_t& slot) noexcept;
    std::uint32_t capacity() const noexcept { return capacity_; }

private:
    AtomicArray<std::int32_t> links_;
    std::uint32_t capacity_ = 0;
    alignas(kCacheLine) std::atomic<std::int32_t> head_{-1};
};

// What one participant did in the current block. Written only by that participant while the
// block is active; zeroed before activation and read after every worker left, both by the
// block thread (ordered by the active flag and the workers-in-graph count).
struct alignas(kCacheLine) ParticipantStats {
    std::uint64_t nodes_run = 0;
    std::uint64_t work_ticks = 0;
    std::uint64_t callback_affinity_nodes = 0;
    std::uint64_t local_pops = 0;
    std::uint64_t steals = 0;
    std::uint64_t fp_resets = 0;
    std::uint64_t first_start = 0;
    std::uint64_t last_end = 0;
    std::uint64_t traced_work = 0;
    std::uint64_t entry_delay = 0;
    ParticipantSleepCounters sleep;
    bool entered = false; // the entry delay was taken in this block
};

enum class Claim : std::uint8_t { None, LocalPop, Steal };

class ParallelState {
public:
    // [control] For participants (2..33) with or without the per-slot time array. Throws
    // std::bad_alloc.
    ParallelState(std::int32_t participants, bool trace);
    ParallelState(const ParallelState&) = delete;
    ParallelState& operator=(const ParallelState&) = delete;

    std::int32_t participants() const noexcept { return participants_; }
    bool trace() const noexcept { return trace_; }
    // The reported size: the fixed part, the time array, the links, the rings and the
    // per-participant lines.
    std::uint64_t size_figure() const noexcept;

    // [audio, no participant inside the block] Clears the queues, statistics, running bytes,
    // slot times and the block flags for a block of node_count slots; the caller sets the
    // pending counts.
    void reset_for_block(std::uint32_t node_count, std::int32_t terminals) noexcept;

    // [audio, worker, as participant p] Claims a ready slot: the block thread first pops the
    // callback-only stack, then every participant its own deque, then it steals from the others in
    // turn.
    Claim claim(std::int32_t p, std::int32_t& slot) noexcept;
    // [audio, worker, as participant p] Queues a ready slot: callback-only slots on the stack,
    // others on the deque of owner.
    bool queue(std::int32_t owner, std::int32_t slot, bool callback_only) noexcept;
    // [any] Whether the block is active and some deque looks non-empty, final-mix slices are
    // left or the designated node of a test fault waits: a hint telling an idle worker to
    // enter the block.
    bool work_visible() const noexcept;

    // The final mix in slices: once every terminal finished, any participant inside the
    // block takes slices of the output's floats and mixes them (each float's sum keeps its
    // order, so the result does not depend on who mixes what).
    // [audio, before activation] Splits floats output floats into at most one slice per
    // participant, each a whole number of 64-byte lines.
    void plan_mix_slices(std::uint64_t floats) noexcept;
    // [any] Whether every terminal finished, the block did not abort and slices are left.
    bool mix_slices_left() const noexcept;
    // [audio, worker, inside the block, after mix_slices_left] Takes the next slice's range of
    // floats; false when none is left.
    bool take_mix_slice(std::uint64_t& begin, std::uint64_t& end) noexcept;
    // [audio, worker] Marks a taken slice mixed.
    void mix_slice_done() noexcept;
    // [audio] Whether every slice is mixed; the output holds the whole mix once this is true.
    bool mix_complete() const noexcept;

    // [audio, worker] Records code as the block's first error (compare-and-swap from 0)
    // and sets abort; returns true when this call set abort.
    bool fail(std::int32_t code) noexcept;
    bool aborted() const noexcept { return abort.load(std::memory_order_acquire) != 0; }
    bool is_active() const noexcept { return active.load(std::memory_order_seq_cst) != 0; }

    // Scratch sets of the participants (set p for participant p), owned by the executor.
    ThreadBuffers* sets = nullptr;

    // The bound block; null or 0 outside a parallel block. Written by the block thread before
    // activation, read by participants after they saw the active flag. The graph pointer is
    // atomic because a stopping pool also looks at it.
    std::atomic<AudioGraph*> graph{nullptr};
    const GraphChain* chain = nullptr;
    GraphBlockContext* context = nullptr;
    std::uint32_t node_count = 0;

    AtomicArray<std::int32_t> pending;                    // per slot: predecessors still running
    std::array<std::uint8_t, kSchedulerCapacity> owner{}; // per slot; seeding only
    AtomicArray<std::uint64_t> run_ticks;                 // per slot, with the trace only
    std::array<ParticipantStats, 33> stats{};

    struct alignas(kCacheLine) RunningFlag {
        std::atomic<std::uint8_t> value{0};
    };
    std::array<RunningFlag, 33> running{};

    // Block flags. active: set with the block bound and seeded, cleared before the block
    // thread waits for workers to leave (sequentially consistent, see workers_in_graph).
    alignas(kCacheLine) std::atomic<std::uint8_t> active{0};
    alignas(kCacheLine) std::atomic<std::uint8_t> abort{0};
    alignas(kCacheLine) std::atomic<std::int32_t> first_error{0};
    std::atomic<std::uint8_t> designated_pending{0};
    std::atomic<std::uint8_t> designated_claimed{0};
    alignas(kCacheLine) std::atomic<std::uint8_t> designated_done{0};
    std::atomic<std::int32_t> designated_slot{-1};
    alignas(kCacheLine) std::atomic<std::int32_t> remaining_terminals{0};
    alignas(kCacheLine) std::atomic<std::int32_t> parked{0};
    // Workers spinning for work (between blocks, or inside one while nothing is ready).
    // Changed and read only by acquire-release read-modify-writes, so all of them form one
    // order: a waker that queued work and still counts a spinner leaves the work to it, and
    // that spinner's later decrement acquires the queued work, so its last look finds it; a
    // waker whose read-modify-write comes after the decrement sees the spinner gone and posts
    // (see wake_graph_workers and spin_for_work).
    alignas(kCacheLine) std::atomic<std::int32_t> spinning{0};
    alignas(kCacheLine) std::atomic<std::int32_t> pending_wakes{0};
    // The final mix's slices. The plan (count, floats per slice, floats) is stored relaxed
    // before activation and published with the active flag; atomic only because an idle
    // worker's look at a block that just ended may overlap the next block's plan. Slice
    // numbers are handed out by a relaxed increment (a number only partitions the range; a
    // mixer's reads of the leaves are ordered by its acquire load of remaining_terminals at
    // 0, which reads from the release sequence of every terminal's decrement). Each mixed
    // slice is counted by a release increment, paired with the block thread's acquire load
    // in mix_complete before it reads the output.
    std::atomic<std::uint32_t> mix_slices{0};
    std::atomic<std::uint64_t> mix_slice_floats{0};
    std::atomic<std::uint64_t> mix_floats{0};
    alignas(kCacheLine) std::atomic<std::uint32_t> next_mix_slice{0};
    alignas(kCacheLine) std::atomic<std::uint32_t> mix_slices_done{0};
    // When the latest block was activated (performance-counter ticks): the scheduling
    // trace's start, and a hint for idle workers deciding how long to spin. Relaxed: written
    // before the active flag, which publishes it to participants; an idle worker's look may
    // be stale.
    alignas(kCacheLine) std::atomic<std::uint64_t> parallel_start_ticks{0};

private:
    std::int32_t participants_ = 0;
    bool trace_ = false;
    AtomicArray<std::int32_t> rings_;
    std::array<WorkDeque, 33> deques_{};
    CallbackOnlyStack callback_only_;
};

} // namespace sorvel
