#pragma once
// The execution plan: the sorted nodes as a flat list of steps, each with its input edges
// stored contiguously, the number of readers of each output, the leaves and the outputs the
// final mix takes. Node outputs live in a BufferArena and are reference-counted by their
// readers, so a buffer returns to the pool as soon as its last reader is done and the same
// plan serves several threads at once. Building allocates; running a block does not.
#include "engine/graph/buffer_arena.h"
#include "engine/graph/graph_plan_report.h"
#include "engine/graph/graph_types.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sorvel {

class AudioNode;

// One step: a sorted node and its output in the current block.
struct PlanEntry {
    AudioNode* node = nullptr;
    std::int32_t first_edge = 0;
    std::int32_t edge_count = 0;
    std::int32_t consumers = 0; // edges reading the main output (source_output 0, planned dest)
    std::int32_t holds = 0;     // 1 when the final mix reads this output
    std::atomic<std::int32_t> refcount{0}; // readers still to come in this block
    std::atomic<std::int32_t> buffer{-1};  // arena index of the output, -1 when none

    PlanEntry() = default;
    explicit PlanEntry(AudioNode* n) noexcept : node(n) {}
    // [control, no block running] Copies for vector growth during a build.
    PlanEntry(const PlanEntry& other) noexcept;
    PlanEntry& operator=(const PlanEntry& other) noexcept;
};

// One connection as the plan runs it. The gain ramp and silent run are written only by the
// step that reads the edge; the edge setters patch the rest between blocks.
struct PlanEdge {
    std::int32_t source_index = -1; // plan index of the source, -1 when not planned
    std::int32_t dest_index = -1;   // plan index of the destination, -1 when not planned
    AudioNode* source = nullptr;    // any node with the source id, planned or not
    std::int32_t source_id = 0;
    std::int32_t dest_id = 0;
    float current_gain = 1.0f;
    float target_gain = 1.0f;
    std::uint32_t ramp_frames = 0; // frames left in the running gain ramp
    std::int32_t comp_delay = 0;   // compensation delay in frames (the silence rule reads it)
    std::int32_t delay_line = -1;  // index into the graph's edge delay lines, -1 for none
    std::uint32_t silent_run = 0;  // frames the source has been silent, saturating
    std::uint8_t dest_input = 0;
    std::uint8_t source_output = 0;
};

// The input edges of one destination id.
struct PlanInputRange {
    std::int32_t dest_id = 0;
    std::int32_t first_edge = 0;
    std::int32_t edge_count = 0;
    std::int32_t plan_index = -1; // -1 when the id is not a planned node
};

struct PlanLeaf {
    AudioNode* node = nullptr;
    std::uint32_t index = 0;
};

class GraphPlan;

// A reader's counted reference to a producer's output. It adds no reference (the producer
// presets the count); releasing it removes one. Movable, not copyable; real-time safe.
class PlanBufferLease {
public:
    PlanBufferLease() = default;
    PlanBufferLease(GraphPlan* plan, PlanEntry* entry, const float* data) noexcept
        : plan_(plan), entry_(entry), data_(data) {}
    PlanBufferLease(PlanBufferLease&& other) noexcept;
    PlanBufferLease& operator=(PlanBufferLease&& other) noexcept;
    PlanBufferLease(const PlanBufferLease&) = delete;
    PlanBufferLease& operator=(const PlanBufferLease&) = delete;
    ~PlanBufferLease() { release(); }

    // [audio, worker] Drops the reference; the last reader returns the buffer to the arena.
    void release() noexcept;
    const float* data() const noexcept { return data_; }
    bool empty() const noexcept { return entry_ == nullptr; }

private:
    GraphPlan* plan_ = nullptr;
    PlanEntry* entry_ = nullptr;
    const float* data_ = nullptr;
};

class GraphPlan {
public:
    // --- building: [control, or audio at a safe point; never while a block runs] ---------

    // Rebuilds the plan from the sorted order, the whole node list and the connections.
    // Resets the arena for one buffer per entry at the current block size and holds every
    // leaf for the final mix. Allocates; throws what BufferArena::reset throws, leaving the
    // plan not built.
    void build(const std::vector<AudioNode*>& sorted, const std::vector<AudioNode*>& nodes,
               const Connection* connections, std::size_t connection_count, PlanRebuildSite site);
    // Grows the arena's buffers to floats (never shrinks). Throws what BufferArena::reset
    // throws; sizes and arena stay as they were then.
    void ensure_buffers(std::uint64_t floats, PlanRebuildSite site);
    // Chooses the outputs of the final mix: every leaf, or with solo ids the planned nodes
    // they name (repeats tapped again, held once). Once built, allocates nothing: the taps
    // hold at most kMaxSoloIds entries (ids beyond that are not tapped).
    void select_active_nodes(const std::vector<std::int32_t>& solo_ids);
    static constexpr std::size_t kMaxSoloIds = 1024;
    // Marks the plan not built; blocks are refused until the next build.
    void invalidate() noexcept { built_ = false; }

    // --- per block: [audio, worker] unless noted; real-time safe --------------------------

    // [audio] The arena's block bracket.
    bool begin_block() noexcept { return arena_.begin_block(); }
    bool end_block() noexcept { return arena_.end_block(); }
    // [audio, before the first step] Forgets the arena's zeroed flags when this
    // block is larger than the previous one: a flag set in a shorter block vouches only for
    // that block's floats.
    void prepare_zeroed_flags(std::uint64_t block_floats) noexcept;
    // A fresh output buffer for the step, its refcount preset to consumers + holds. Fails
    // (index -1, null data) when no buffer is free or the arena has no storage.
    ArenaBuffer acquire_output(std::uint64_t step) noexcept;
    // A reader's lease of the edge's source output; empty when the source is not planned.
    PlanBufferLease input_lease(const PlanEdge& edge) noexcept;
    // Records whether the output is silent and returns the buffer at once when nobody will
    // read it.
    void publish_output(std::uint64_t step, bool silent) noexcept;
    // The step's output buffer in this block, null when it holds none.
    float* output_buffer(std::uint32_t step) const noexcept;
    // [audio, no participant inside the block] Drops the final mix's holds.
    void release_output_holds() noexcept;
    // [audio, no participant running] Returns every buffer and ends the
    // arena's block (failed start, aborted block).
    void release_all_buffers() noexcept;
    // Who may touch an entry while a reference is dropped: any participant (read-modify-
    // writes), or only the caller (plain relaxed accesses).
    enum class EntryAccess : std::uint8_t { Shared, Alone };
    // Drops one reference of the entry; the last one returns its buffer to the arena.
    void release_reference(PlanEntry& entry, EntryAccess access = EntryAccess::Shared) noexcept;
    // [audio] Counts a block refused for a stale plan.
    void count_stale_block() noexcept { stale_blocks_.fetch_add(1, std::memory_order_relaxed); }

    // --- lookups and live patches: [control, graph lock held] or [audio, between blocks] ---

    // The input range of the node id, null when absent.
    PlanInputRange* entry_for_node(std::int32_t id) noexcept;
    // The edge of the pair, null when absent or when the plan is not built.
    PlanEdge* find_edge(std::int32_t source_id, std::int32_t dest_id) noexcept;
    // Changes the edge's source port and keeps the consumer and unresolved counts right.
    void set_edge_source_output(PlanEdge& edge, std::uint8_t port) noexcept;

    // [any, values read while a block runs may mix neighbouring moments]
    GraphPlanReport report() const noexcept;
    // [control] Zeroes the window counters (rebuilds, safe-point rebuilds, arena resizes,
    // stale blocks, reference underflows) and the arena's report window; the plan's size and
    // generation stay.
    void reset_report() noexcept;

    bool built() const noexcept { return built_; }
    std::uint64_t block_floats() const noexcept { return block_floats_; }
    std::uint64_t stride_floats() const noexcept { return stride_floats_; }
    std::vector<PlanEntry>& entries() noexcept { return entries_; }
    const std::vector<PlanEntry>& entries() const noexcept { return entries_; }
    std::vector<PlanEdge>& edges() noexcept { return edges_; }
    const std::vector<PlanEdge>& edges() const noexcept { return edges_; }
    const std::vector<PlanInputRange>& ranges() const noexcept { return ranges_; }
    const std::vector<PlanLeaf>& leaves() const noexcept { return leaves_; }
    const std::vector<std::uint32_t>& solo_taps() const noexcept { return solo_taps_; }
    const std::vector<std::uint32_t>& output_holds() const noexcept { return output_holds_; }
    const BufferArena& arena() const noexcept { return arena_; }
    BufferArena& arena() noexcept { return arena_; }
    std::uint64_t generation() const noexcept {
        return generation_.load(std::memory_order_relaxed);
    }
    std::uint64_t unresolved_edges() const noexcept {
        return unresolved_edges_.load(std::memory_order_relaxed);
    }
    std::uint64_t buffer_reference_underflows() const noexcept {
        return reference_underflows_.load(std::memory_order_relaxed);
    }

private:
    static std::uint64_t edge_key(std::int32_t source_id, std::int32_t dest_id) noexcept {
        return (std::uint64_t{static_cast<std::uint32_t>(source_id)} << 32) |
               static_cast<std::uint32_t>(dest_id);
    }
    void count_reference_underflow() noexcept {
        reference_underflows_.fetch_add(1, std::memory_order_relaxed);
    }

    std::vector<PlanEntry> entries_;
    std::vector<PlanEdge> edges_;
    std::vector<PlanInputRange> ranges_;
    std::vector<PlanLeaf> leaves_;
    std::vector<std::uint32_t> solo_taps_;
    std::vector<std::uint32_t> output_holds_;
    BufferArena arena_;
    std::uint64_t block_floats_ = 0;
    std::uint64_t stride_floats_ = 0;
    std::uint64_t zeroed_floats_ = 0; // floats the zeroed flags vouch for

    // Build maps; the first planned occurrence of an id wins.
    std::unordered_map<std::int32_t, std::int32_t> index_of_id_;
    std::unordered_map<std::int32_t, std::int32_t> range_of_id_;
    std::unordered_map<std::uint64_t, std::int32_t> edge_of_key_;
    std::unordered_map<std::int32_t, AudioNode*> node_of_id_;
    std::unordered_set<std::int32_t> source_ids_;
    std::vector<std::int32_t> range_cursors_;

    bool built_ = false;
    // Counters: written by the thread that builds or runs blocks, read by reports (relaxed).
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> rebuilds_{0};
    std::atomic<std::uint64_t> rebuilds_at_safe_point_{0};
    std::atomic<std::uint64_t> arena_resizes_{0};
    std::atomic<std::uint64_t> stale_blocks_{0};
    std::atomic<std::uint64_t> unresolved_edges_{0};
    std::atomic<std::uint64_t> reference_underflows_{0};
};

} // namespace sorvel
