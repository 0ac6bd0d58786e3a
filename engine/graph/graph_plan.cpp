/*
 * Turns the sorted nodes and the connections into flat steps with contiguous input edges, and
 * tracks who still has to read each step's output. A build resolves ids to indices, counts the
 * consumers of each output and chooses the outputs held for the final mix. In a block,
 * acquire_output presets the reference count from consumers and holds, publish_output returns a
 * buffer that nobody will read, each reader's lease drops one reference and release_output_holds
 * drops those of the mix. Whoever takes the count to zero gives the buffer back to the arena.
 * Edges and counts must stay fixed during a block, or presets and drops stop matching.
 */
#include "engine/graph/graph_plan.h"

#include "engine/graph/audio_node.h"

#include <utility>

namespace sorvel {

PlanEntry::PlanEntry(const PlanEntry& other) noexcept {
    *this = other;
}

// Written by hand because std::atomic cannot be copied. A field added to PlanEntry has to be added
// here too, or it is lost when the vector grows.
PlanEntry& PlanEntry::operator=(const PlanEntry& other) noexcept {
    node = other.node;
    first_edge = other.first_edge;
    edge_count = other.edge_count;
    consumers = other.consumers;
    holds = other.holds;
    // Relaxed: copies happen only while the plan is built, when no block runs.
    refcount.store(other.refcount.load(std::memory_order_relaxed), std::memory_order_relaxed);
    buffer.store(other.buffer.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

// Nulling the source keeps one lease per reference: its destructor then finds no plan or entry and
// drops nothing.
PlanBufferLease::PlanBufferLease(PlanBufferLease&& other) noexcept
    : plan_(std::exchange(other.plan_, nullptr)), entry_(std::exchange(other.entry_, nullptr)),
      data_(std::exchange(other.data_, nullptr)) {}

// The reference already held is dropped before the new one is taken over. Without the self check,
// a self-move would release the lease and then keep only nulls.
PlanBufferLease& PlanBufferLease::operator=(PlanBufferLease&& other) noexcept {
    if (this != &other) {
        release();
        plan_ = std::exchange(other.plan_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
}

// May be called repeatedly: the pointers are cleared, so the destructor after an explicit release
// does not drop a second reference.
void PlanBufferLease::release() noexcept {
    if (plan_ && entry_)
        plan_->release_reference(*entry_);
    plan_ = nullptr;
    entry_ = nullptr;
    data_ = nullptr;
}

void GraphPlan::build(const std::vector<AudioNode*>& sorted, const std::vector<AudioNode*>& nodes,
                      const Connection* connections, std::size_t connection_count,
                      PlanRebuildSite site) {
    // Stays false until the last line, so an exception on the way leaves the plan not built. The
    // generation advances first, which makes anything stamped with the old number stale even if
    // the build fails.
    built_ = false;
    generation_.fetch_add(1, std::memory_order_relaxed);
    rebuilds_.fetch_add(1, std::memory_order_relaxed);
    if (site == PlanRebuildSite::CallbackSafePoint)
        rebuilds_at_safe_point_.fetch_add(1, std::memory_order_relaxed);
    unresolved_edges_.store(0, std::memory_order_relaxed);
    entries_.clear();
    edges_.clear();
    ranges_.clear();
    leaves_.clear();
    solo_taps_.clear();
    output_holds_.clear();
    index_of_id_.clear();
    range_of_id_.clear();
    edge_of_key_.clear();
    node_of_id_.clear();
    source_ids_.clear();
    range_cursors_.clear();

    entries_.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        entries_.emplace_back(sorted[i]);
        index_of_id_.try_emplace(sorted[i]->id, static_cast<std::int32_t>(i));
    }
    for (AudioNode* node : nodes)
        node_of_id_.try_emplace(node->id, node);

    // Input ranges: one per planned node, then one per further destination id.
    ranges_.reserve(sorted.size());
    // Ranges of planned nodes are created first and in step order, so the edges of successive
    // steps lie next to each other in edges_.
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (range_of_id_.try_emplace(sorted[i]->id, static_cast<std::int32_t>(ranges_.size()))
                .second)
            ranges_.push_back({sorted[i]->id, 0, 0, static_cast<std::int32_t>(i)});
    }
    for (std::size_t c = 0; c < connection_count; ++c) {
        const Connection& conn = connections[c];
        auto [it, added] =
            range_of_id_.try_emplace(conn.dest_id, static_cast<std::int32_t>(ranges_.size()));
        // A destination outside the plan gets a range too, with plan index -1, so every connection
        // has a slot in edges_.
        if (added)
            ranges_.push_back({conn.dest_id, 0, 0, -1});
        ++ranges_[it->second].edge_count;
        source_ids_.insert(conn.source_id);
    }
    // Turns the counts into start offsets, as in a counting sort. With planned ids 5 and 7 and
    // connections to 5, 7, 5, the counts 2 and 1 give starts 0 and 2, and the connections then
    // land in slots 0, 2 and 1.
    std::int32_t first = 0;
    for (PlanInputRange& range : ranges_) {
        range.first_edge = first;
        first += range.edge_count;
    }

    // Edges, grouped by destination; the edges of one destination keep connection order.
    edges_.resize(connection_count);
    range_cursors_.assign(ranges_.size(), 0);
    for (std::size_t c = 0; c < connection_count; ++c) {
        const Connection& conn = connections[c];
        const std::int32_t r = range_of_id_.at(conn.dest_id);
        const std::int32_t slot = ranges_[r].first_edge + range_cursors_[r]++;
        PlanEdge& edge = edges_[slot];
        const auto src = index_of_id_.find(conn.source_id);
        const auto node = node_of_id_.find(conn.source_id);
        // Puts ramp, silent run and delay line back to their defaults, so after a rebuild an edge
        // runs without compensation until the graph applies it again.
        edge = PlanEdge{};
        edge.source_index = src != index_of_id_.end() ? src->second : -1;
        edge.dest_index = ranges_[r].plan_index;
        edge.source = node != node_of_id_.end() ? node->second : nullptr;
        edge.source_id = conn.source_id;
        edge.dest_id = conn.dest_id;
        // Equal current and target gains mean that a rebuilt edge starts at its gain without a
        // ramp.
        edge.current_gain = conn.gain;
        edge.target_gain = conn.gain;
        edge.dest_input = conn.dest_input;
        edge.source_output = conn.source_output;
        edge_of_key_[edge_key(conn.source_id, conn.dest_id)] = slot;
        // Only port 0 counts as a reader of the main output. The destination must be planned as
        // well: otherwise no step would ever drop the reference, and the buffer would stay out of
        // the pool.
        if (conn.source_output == 0) {
            if (edge.source_index < 0)
                unresolved_edges_.fetch_add(1, std::memory_order_relaxed);
            else if (edge.dest_index >= 0)
                ++entries_[edge.source_index].consumers;
        }
    }
    // Copied into the entry so that a step reaches its edges without a lookup by id.
    for (const PlanInputRange& range : ranges_) {
        if (range.plan_index >= 0) {
            entries_[range.plan_index].first_edge = range.first_edge;
            entries_[range.plan_index].edge_count = range.edge_count;
        }
    }

    // Leaves: nodes whose id is the source of no connection (even one to a missing node).
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!source_ids_.contains(entries_[i].node->id))
            leaves_.push_back({entries_[i].node, static_cast<std::uint32_t>(i)});
    }

    // One buffer per entry is enough even if no buffer is reused within the block, since each step
    // takes one output.
    arena_.reset(entries_.size(), block_floats_);
    stride_floats_ = arena_.stride();
    zeroed_floats_ = block_floats_;
    // Reserved at their upper limits so that later calls of select_active_nodes do not allocate:
    // taps stop at kMaxSoloIds and each entry is held at most once.
    solo_taps_.reserve(kMaxSoloIds);
    output_holds_.reserve(entries_.size());
    select_active_nodes({});
    built_ = true;
}

// A stride of 0 means the arena has no storage yet and forces the reset even when the size is not
// larger. The sizes are stored only after the reset, so they stay as they were if it throws.
void GraphPlan::ensure_buffers(std::uint64_t floats, PlanRebuildSite site) {
    if (floats <= block_floats_ && stride_floats_ != 0)
        return;
    arena_.reset(entries_.size(), floats);
    arena_resizes_.fetch_add(1, std::memory_order_relaxed);
    if (site == PlanRebuildSite::CallbackSafePoint)
        rebuilds_at_safe_point_.fetch_add(1, std::memory_order_relaxed);
    block_floats_ = floats;
    stride_floats_ = arena_.stride();
    zeroed_floats_ = floats;
}

void GraphPlan::select_active_nodes(const std::vector<std::int32_t>& solo_ids) {
    solo_taps_.clear();
    output_holds_.clear();
    for (PlanEntry& entry : entries_)
        entry.holds = 0;
    // Keeps holds and output_holds_ in step: the count is preset with one hold, and the list drops
    // one per element. Solo ids 4, 4 give two taps but one hold; a second list element would drop
    // a reference that was never counted.
    const auto hold = [this](std::uint32_t index) {
        if (entries_[index].holds == 0) {
            entries_[index].holds = 1;
            output_holds_.push_back(index);
        }
    };
    if (solo_ids.empty()) {
        for (const PlanLeaf& leaf : leaves_) {
            if (leaf.index < entries_.size())
                hold(leaf.index);
        }
        return;
    }
    // Ids that name no planned node are skipped. If none of them is planned, nothing is held at
    // all; the leaves do not come back.
    for (std::int32_t id : solo_ids) {
        const auto it = index_of_id_.find(id);
        if (it == index_of_id_.end())
            continue;
        // Checked before the push, so solo_taps_ never grows past its reserved capacity.
        if (solo_taps_.size() >= kMaxSoloIds)
            break;
        const auto index = static_cast<std::uint32_t>(it->second);
        solo_taps_.push_back(index);
        hold(index);
    }
}

void GraphPlan::prepare_zeroed_flags(std::uint64_t block_floats) noexcept {
    if (block_floats > zeroed_floats_)
        arena_.forget_zeroed();
    // Follows the block size down as well as up. After blocks of 512 and then 256 floats, a flag
    // may cover only 256, so the next block of 512 has to forget the flags again.
    zeroed_floats_ = block_floats;
}

// On failure the entry is left untouched, with no count or index stored for the step.
ArenaBuffer GraphPlan::acquire_output(std::uint64_t step) noexcept {
    ArenaBuffer out = arena_.acquire();
    if (out.index < 0)
        return {};
    if (!out.data) {
        // The index has already been taken from the pool, so it must go back before the failure is
        // reported.
        arena_.release(static_cast<std::uint32_t>(out.index));
        return {};
    }
    // Two consumers and one hold preset the count to 3, before any reader can run.
    PlanEntry& entry = entries_[step];
    // Relaxed: readers run only after this step finished; the executor's release of
    // successors (or program order in a serial block) orders these stores before them.
    entry.refcount.store(entry.consumers + entry.holds, std::memory_order_relaxed);
    entry.buffer.store(out.index, std::memory_order_relaxed);
    return out;
}

// Take a lease only for an edge counted in consumers, since its release drops one reference
// whether or not the data was read. If the producer has no buffer, the lease is not empty but its
// data is null, so readers must check data().
PlanBufferLease GraphPlan::input_lease(const PlanEdge& edge) noexcept {
    if (edge.source_index < 0 || static_cast<std::size_t>(edge.source_index) >= entries_.size())
        return {};
    PlanEntry& entry = entries_[edge.source_index];
    // Relaxed: stored by the producer's step, which the executor ordered before this one.
    const std::int32_t index = entry.buffer.load(std::memory_order_relaxed);
    const float* data = index >= 0 ? arena_.buffer(static_cast<std::uint32_t>(index)) : nullptr;
    return PlanBufferLease(this, &entry, data);
}

// With a preset of 3 the drops see 3, 2 and 1, and the caller that sees 1 returns the buffer.
// Alone is valid only when no other thread can touch the entry, because its load and store are
// separate steps.
void GraphPlan::release_reference(PlanEntry& entry, EntryAccess access) noexcept {
    const bool alone = access == EntryAccess::Alone;
    // Shared, acq_rel: every reader releases its reads of the buffer; the reader that takes
    // the count from 1 to 0 acquires them all (pairs with the other readers' fetch_sub) before
    // it hands the buffer back to the arena, where another step may overwrite it.
    // Alone, relaxed: no other thread touches the entry; a read-modify-write on an entry
    // another core wrote last costs several times a plain access.
    std::int32_t before = 0;
    if (alone) {
        before = entry.refcount.load(std::memory_order_relaxed);
        entry.refcount.store(before - 1, std::memory_order_relaxed);
    } else {
        before = entry.refcount.fetch_sub(1, std::memory_order_acq_rel);
    }
    // More drops than references: the count goes back to 0 so that a negative value does not carry
    // on, and the buffer is not released again.
    if (before <= 0) {
        entry.refcount.store(0, std::memory_order_relaxed);
        count_reference_underflow();
        return;
    }
    if (before != 1)
        return;
    // Shared, acq_rel: pairs with the other exchanges of the entry's buffer (publish_output,
    // release_all_buffers), so exactly one of them sees the index and releases it.
    std::int32_t index = -1;
    if (alone) {
        index = entry.buffer.load(std::memory_order_relaxed);
        entry.buffer.store(-1, std::memory_order_relaxed);
    } else {
        index = entry.buffer.exchange(-1, std::memory_order_acq_rel);
    }
    // The count ran out but the entry has no buffer to return, which is recorded as a mismatch
    // too.
    if (index < 0)
        count_reference_underflow();
    else
        arena_.release(static_cast<std::uint32_t>(index));
}

// Call it after the step has written its output and before its readers start. With a non-zero
// count the buffer is left for the last reader to return.
void GraphPlan::publish_output(std::uint64_t step, bool silent) noexcept {
    PlanEntry& entry = entries_[step];
    // Relaxed loads: only this step's thread has touched the entry in this block so far.
    const std::int32_t index = entry.buffer.load(std::memory_order_relaxed);
    if (index < 0)
        return;
    // Written while the step still owns the buffer; after a release another step may have acquired
    // it.
    arena_.set_zeroed(static_cast<std::uint32_t>(index), silent);
    if (entry.refcount.load(std::memory_order_relaxed) != 0)
        return;
    // acq_rel: pairs with release_reference's exchange (see there).
    const std::int32_t unused = entry.buffer.exchange(-1, std::memory_order_acq_rel);
    if (unused >= 0)
        arena_.release(static_cast<std::uint32_t>(unused));
}

// An output without a hold may already be back in the pool once its readers are done, and then
// this gives null. Held outputs last until release_output_holds.
float* GraphPlan::output_buffer(std::uint32_t step) const noexcept {
    if (step >= entries_.size())
        return nullptr;
    // Relaxed: read by the block thread or a reader ordered after the producer.
    const std::int32_t index = entries_[step].buffer.load(std::memory_order_relaxed);
    return index >= 0 ? arena_.buffer(static_cast<std::uint32_t>(index)) : nullptr;
}

// Call it after the mix has read the held outputs, since the drop may hand their buffers back.
void GraphPlan::release_output_holds() noexcept {
    // Every participant has left the block and was synchronised with this thread.
    for (std::uint32_t index : output_holds_) {
        if (index < entries_.size())
            release_reference(entries_[index], EntryAccess::Alone);
    }
}

// Counts are zeroed along with the buffers, so no lease may outlive this call: releasing one
// afterwards would be counted as an underflow.
void GraphPlan::release_all_buffers() noexcept {
    for (PlanEntry& entry : entries_) {
        // acq_rel: pairs with release_reference's exchange; no participant runs any more.
        const std::int32_t index = entry.buffer.exchange(-1, std::memory_order_acq_rel);
        entry.refcount.store(0, std::memory_order_relaxed);
        if (index >= 0)
            arena_.release(static_cast<std::uint32_t>(index));
    }
    arena_.end_block();
}

// Also finds ids that are only destinations of connections and not planned. The pointer is valid
// until the next build.
PlanInputRange* GraphPlan::entry_for_node(std::int32_t id) noexcept {
    const auto it = range_of_id_.find(id);
    return it == range_of_id_.end() ? nullptr : &ranges_[it->second];
}

PlanEdge* GraphPlan::find_edge(std::int32_t source_id, std::int32_t dest_id) noexcept {
    // After invalidate the map still holds the old connections, so the flag is what keeps them
    // from being found.
    if (!built_)
        return nullptr;
    const auto it = edge_of_key_.find(edge_key(source_id, dest_id));
    return it == edge_of_key_.end() ? nullptr : &edges_[it->second];
}

// Applies the counting rule of build to a single edge: moving from port 0 to 1 takes a source with
// 2 consumers to 1, while a move between two non-zero ports changes no count. It must run between
// blocks, because acquire_output presets from consumers.
void GraphPlan::set_edge_source_output(PlanEdge& edge, std::uint8_t port) noexcept {
    if (port == edge.source_output)
        return;
    const bool was_main = edge.source_output == 0;
    const bool is_main = port == 0;
    if (edge.source_index < 0) {
        std::uint64_t unresolved = unresolved_edges_.load(std::memory_order_relaxed);
        if (was_main && unresolved > 0)
            --unresolved;
        if (is_main)
            ++unresolved;
        unresolved_edges_.store(unresolved, std::memory_order_relaxed);
    } else if (edge.dest_index >= 0) {
        PlanEntry& source = entries_[edge.source_index];
        if (was_main && source.consumers > 0)
            --source.consumers;
        if (is_main)
            ++source.consumers;
    }
    edge.source_output = port;
}

GraphPlanReport GraphPlan::report() const noexcept {
    GraphPlanReport r;
    const ArenaUsage usage = arena_.usage();
    // Byte figures use the arena's stride, the room each buffer takes, and not the block size:
    // with 4-byte floats, a stride of 1024 and 10 buffers make 40960 bytes.
    const std::uint64_t buffer_bytes = arena_.stride() * sizeof(float);
    r.valid = built_;
    r.generation = generation_.load(std::memory_order_relaxed);
    r.rebuilds = rebuilds_.load(std::memory_order_relaxed);
    r.rebuilds_at_safe_point = rebuilds_at_safe_point_.load(std::memory_order_relaxed);
    r.arena_resizes = arena_resizes_.load(std::memory_order_relaxed);
    r.stale_blocks = stale_blocks_.load(std::memory_order_relaxed);
    r.unresolved_edges = unresolved_edges_.load(std::memory_order_relaxed);
    r.nodes = entries_.size();
    r.edges = edges_.size();
    r.leaves = leaves_.size();
    r.solo_taps = solo_taps_.size();
    r.block_floats = block_floats_;
    r.stride_floats = stride_floats_;
    r.arena_bytes = arena_.count() * buffer_bytes;
    r.pool_buffers = arena_.count();
    r.peak_live_buffers = arena_.peak_in_use();
    r.peak_live_bytes = r.peak_live_buffers * buffer_bytes;
    r.last_block_peak_live_buffers = arena_.last_block_peak();
    r.last_block_peak_live_bytes = r.last_block_peak_live_buffers * buffer_bytes;
    r.buffer_blocks = arena_.blocks();
    r.buffer_acquires = usage.acquisitions;
    r.buffer_releases = usage.releases;
    r.buffer_acquire_failures = arena_.acquire_failures();
    r.buffer_release_errors = arena_.release_errors();
    r.buffer_unbalanced_blocks = arena_.unbalanced_blocks();
    r.buffer_reference_underflows = reference_underflows_.load(std::memory_order_relaxed);
    r.live_buffers = usage.in_use;
    r.output_holds = output_holds_.size();
    r.arena_aligned = arena_.is_aligned();
    return r;
}

// The generation is left alone because staged delay tables compare against it; starting again from
// 0 could make an old stamp match. The unresolved count describes the current plan, so it stays
// too.
void GraphPlan::reset_report() noexcept {
    for (std::atomic<std::uint64_t>* c : {&rebuilds_, &rebuilds_at_safe_point_, &arena_resizes_,
                                          &stale_blocks_, &reference_underflows_})
        c->store(0, std::memory_order_relaxed);
    arena_.reset_report();
}

} // namespace sorvel
