#pragma once
// The node graph: nodes (not owned), directed connections between them, the topological
// order and the execution plan that blocks run through.
//
// Edits, sorts, prepares and compensation changes never overlap a block: they run on a
// control thread while the engine keeps the audio thread out of the graph (its graph lock,
// or no stream running), or on the audio thread between blocks (the command drain).
#include "engine/graph/audio_block.h"
#include "engine/graph/edge_delay_line.h"
#include "engine/graph/graph_block_context.h"
#include "engine/graph/graph_chain.h"
#include "engine/graph/graph_plan.h"
#include "engine/graph/graph_types.h"
#include "engine/graph/staged_compensation.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace sorvel {

class AudioNode;
class CriticalPathProfiler;
class ThreadBuffers;

class alignas(64) AudioGraph {
public:
    static constexpr std::uint32_t kRampFrames = 64;

    AudioGraph();
    ~AudioGraph();
    AudioGraph(const AudioGraph&) = delete;
    AudioGraph& operator=(const AudioGraph&) = delete;

    // --- structure: [control, graph lock held] or [audio, between blocks] ------------------
    // None throws except by running out of memory.

    // Appends the node unless it is null or a node with its id is present.
    void add_node(AudioNode* node);
    // Every node with the id leaves the list, with every connection to or from the id; the
    // plan must be rebuilt before the next block. The caller frees the node afterwards.
    void remove_node(std::int32_t id);
    // The connection of the pair: the existing one unchanged, else a new one {gain 1.0,
    // comp_delay 0, both ports 0}. Ids are not checked against the nodes. The reference is
    // valid until the next structural edit.
    Connection& connect(std::int32_t source_id, std::int32_t dest_id);
    // Removes every connection of the pair; marks the graph dirty even when none matched.
    void disconnect(std::int32_t source_id, std::int32_t dest_id);
    // Removes every connection to or from the id; the node stays.
    void disconnect_node(std::int32_t id);

    // --- connection values: [control, graph lock held] or [audio, between blocks] ---------
    // Each changes the first connection of the pair; no match: nothing.
    // Unless a plan rebuild is pending, the live plan edge takes the value at once.

    // Jumps to the gain (no ramp). A non-finite gain is ignored.
    void set_edge_gain(std::int32_t source_id, std::int32_t dest_id, float gain);
    // Glides to the gain over 64 frames on main edges. A non-finite gain is ignored.
    void ramp_edge_gain(std::int32_t source_id, std::int32_t dest_id, float gain);
    // The connection's compensation delay only; it reaches the plan through compensation.
    void set_edge_comp_delay(std::int32_t source_id, std::int32_t dest_id, std::int32_t delay);
    void set_edge_dest_input(std::int32_t source_id, std::int32_t dest_id, std::uint8_t port);
    void set_edge_source_output(std::int32_t source_id, std::int32_t dest_id, std::uint8_t port);
    // Replaces (or empties) the solo list; unless a rebuild is pending, the final mix's set
    // is chosen again at once. Allocates nothing (the list has a fixed capacity, so the
    // command drain may call it): a list longer than kMaxSoloIds is refused (false, nothing
    // changes).
    static constexpr std::size_t kMaxSoloIds = GraphPlan::kMaxSoloIds;
    bool set_solo_node_ids(const std::int32_t* ids, std::size_t count) noexcept;
    bool set_solo_node_ids(const std::vector<std::int32_t>& ids) noexcept {
        return set_solo_node_ids(ids.data(), ids.size());
    }
    void clear_solo_node_ids() noexcept;

    // --- order and plan: [control, graph lock held] or [audio, between blocks] ----------

    // Kahn topological sort into sorted_nodes: independent nodes run in reverse order of
    // adding, successors are visited in reverse connection order; nodes on a cycle, nodes
    // fed by them and nodes fed by an id that is no node are left out (last_sort_had_cycle).
    void sort();
    // Sorts when dirty, rebuilds the plan when a rebuild is pending, grows the buffers to the
    // largest block_floats seen and chooses the final mix's set. Allocates; throws
    // std::overflow_error or std::bad_alloc when the buffers cannot be made (sizes stay).
    void prepare(std::uint64_t block_floats, PlanRebuildSite site);
    // [any, graph lock held or between blocks] True when not dirty, no rebuild is pending, the plan
    // is built and its buffers hold at least block_floats floats.
    bool plan_ready(std::uint64_t block_floats) const noexcept;
    // [any, graph lock held or between blocks] A snapshot of the plan.
    GraphPlanReport plan_report() const noexcept { return plan_.report(); }
    // [any, graph lock held or between blocks] A copy of the dependency chain. Allocates.
    GraphChainReport chain_report() const { return chain_.report(); }

    // --- delay compensation ----------------------------------------------------------
    // Every node's accumulated latency is the longest main-input path ending at it, its own
    // latency included; every edge into a node is delayed by the node's arrival time minus
    // its source's accumulated latency, so that all inputs of the node line up. Edge lines
    // hold at most 16384 frames; a connection keeps the larger delay it asked for.

    // [control, graph lock held] Prepares the plan, then solves into the nodes' accumulated
    // latencies and the connections' comp_delay. False on a cycle (everything stays 0).
    // Allocates; throws what prepare throws.
    bool solve_pdc();
    // [control, graph lock held] Prepares the plan, then attaches a cleared delay line to
    // every plan edge whose connection asks for a delay (a running signal through such an
    // edge restarts from silence). Allocates; throws what prepare throws.
    void apply_edge_compensation();
    // [control, while no publication is applied] Solves into the staged tables with the
    // overrides replacing those nodes' own latencies (a later pair for an id wins); reads
    // the live graph only. False, staging nothing, while the graph is dirty or its plan
    // must be rebuilt. With a cycle it stages zero delays and returns true. Allocates.
    bool solve_pdc_with_overrides(const std::vector<LatencyOverride>& overrides);
    // [audio, between blocks] or [control, graph lock held] Swaps the staged tables in:
    // edges whose delay stays the same keep their line (contents and position), the rest
    // start from silence. Refuses, dropping the tables, when nothing is staged or the graph
    // or its plan changed since staging. Real-time safe.
    bool apply_staged_compensation() noexcept;
    // [control, while no publication is applied] The staged tables, for inspection.
    const StagedCompensation& staged_compensation() const noexcept { return staged_; }

    // Marks the order stale (re-sort needed, chain invalid) after a node's skip flag changed
    // outside the graph. The generation stays.
    void mark_order_stale() noexcept;

    // Test hook: sets the node's skip flag and marks the graph dirty; false when no node
    // has the id.
    bool _set_skip_graph_process_for_test(std::int32_t id, bool skip);

    // --- queries: [any, graph lock held or between blocks] ------------------------------

    // Linear search; null when absent.
    AudioNode* find_node(std::int32_t id) const noexcept;
    std::uint64_t node_count() const noexcept { return nodes_.size(); }
    const std::vector<AudioNode*>& nodes() const noexcept { return nodes_; }
    const std::vector<Connection>& connections() const noexcept { return connections_; }
    const std::vector<AudioNode*>& sorted_nodes() const noexcept { return sorted_nodes_; }
    const std::vector<std::int32_t>& solo_node_ids() const noexcept { return solo_node_ids_; }
    bool is_dirty() const noexcept { return dirty_.load(std::memory_order_relaxed); }
    bool rebuild_pending() const noexcept {
        return rebuild_pending_.load(std::memory_order_relaxed);
    }
    bool last_sort_had_cycle() const noexcept {
        return last_sort_had_cycle_.load(std::memory_order_relaxed);
    }
    std::uint64_t sort_count() const noexcept {
        return sort_count_.load(std::memory_order_relaxed);
    }
    // Raised by every add, remove, connect and disconnect; never reset.
    std::uint64_t generation() const noexcept {
        return generation_.load(std::memory_order_relaxed);
    }
    std::uint64_t max_block_floats() const noexcept { return max_block_floats_; }
    GraphPlan& plan() noexcept { return plan_; }
    const GraphPlan& plan() const noexcept { return plan_; }
    // The dependency chain of the last sort; valid() falls with every edit.
    const GraphChain& chain() const noexcept { return chain_; }
    // [control, graph lock held] or [audio, between blocks] The live edge compensation
    // lines; plan edges refer to them by index.
    std::vector<EdgeDelayLine>& edge_delays() noexcept { return edge_delays_; }

    // --- engine attachments: [control, no stream running]; null in a graph of Python's ---
    void attach_timing_hooks(GraphTimingHooks* hooks) noexcept { timing_hooks_ = hooks; }
    void attach_sleep_counters(GraphSleepCounters* counters) noexcept {
        sleep_counters_ = counters;
    }
    void attach_critical_path(CriticalPathProfiler* profiler) noexcept {
        critical_path_ = profiler;
    }
    // [any] Idle gating wanted (on after construction); read at the start of every block.
    bool idle_gating() const noexcept { return idle_gating_.load(std::memory_order_relaxed); }
    void set_idle_gating(bool on) noexcept { idle_gating_.store(on, std::memory_order_relaxed); }

    // --- blocks: real-time safe; never throw, lock or allocate --------------------------
    // Per block: begin_block; when it returns true with an active context, every step once,
    // sources before their readers (process_node or process_node_unchecked); then
    // finish_block, or abort_block after a failed step.

    // [audio] Checks the geometry against the scratch set (2 channels only) and the plan
    // (stale plans are counted and refused), then opens the block. True with an inactive
    // context for an empty plan: nothing else is to be called and the output stays as it was.
    bool begin_block(AudioBlock& output, std::uint64_t frames, std::int32_t channels,
                     ThreadBuffers& set, StepTimestamps timestamps, GraphBlockContext& ctx);
    // [audio, worker] Runs one step with the participant's scratch set: sums the inputs
    // through gains, ramps and delay lines, lets the node sleep or process, publishes its
    // output and times it. Geometry-checked; optionally in flush-to-zero mode. Idle-gating
    // counts go to counters when given (parallel blocks), else to the graph's.
    bool process_node(GraphBlockContext& ctx, std::uint32_t step, ThreadBuffers& set,
                      StepFloatMode float_mode, ParticipantSleepCounters* counters,
                      std::uint64_t* elapsed_out);
    // [audio, worker] The same step without checks, for a caller that made them.
    bool process_node_unchecked(GraphBlockContext& ctx, std::uint32_t step, ThreadBuffers& set,
                                ParticipantSleepCounters* counters, std::uint64_t* elapsed_out);
    // [audio, after every participant left the block] The final mix: adds the leaves (or the
    // solo taps) into the output block, then returns every buffer.
    void finish_block(GraphBlockContext& ctx);
    // [audio, worker, once every step finished] The final mix over the output floats from
    // begin up to end: each float gets the same sums in the same order as in finish_block, so
    // participants may mix disjoint ranges at once and the block stays bit-identical. Only
    // the range that starts at 0 counts skipped sums.
    void mix_output_range(GraphBlockContext& ctx, std::uint64_t begin, std::uint64_t end) noexcept;
    // [audio, after every participant left the block] finish_block for a block whose every
    // output float went through mix_output_range; mix_start is when that mix began (for the
    // output-mix time).
    void finish_mixed_block(GraphBlockContext& ctx, std::uint64_t mix_start);
    // [audio, after every participant left the block] Returns every buffer; nothing mixed.
    void abort_block(GraphBlockContext& ctx);
    // [audio] One serial block, all three phases; leaves the floating-point mode alone.
    void process_block(AudioBlock& output, std::uint64_t frames, std::int32_t channels,
                       ThreadBuffers& set);
    // [audio] Adds participants' idle-gating sums of a per-step-timestamped
    // block to the graph's counters.
    void merge_sleep_counters(GraphBlockContext& ctx, const ParticipantSleepCounters& sums);
    // [audio, control] Sum of the sorted nodes' moving-average block times in microseconds;
    // meaningful only while nodes are timed.
    double estimated_block_cost_us() const noexcept;

private:
    void structure_changed() noexcept;
    // The executor's dependency chain follows the sorted order; these are where it is
    // invalidated by edits and rebuilt after a sort.
    void invalidate_chain() noexcept { chain_.invalidate(); }
    void rebuild_chain() {
        build_chain_graph(chain_, sorted_nodes_, connections_.data(), connections_.size(),
                          last_sort_had_cycle());
    }
    // Compensation working state, kept from one solve to the next.
    // Own latencies per node-list position, overrides applied when given.
    void load_local_latencies(const std::unordered_map<std::int32_t, std::int32_t>* overrides);
    // Solves along the sorted order into pdc_total_ (per node-list position) and
    // pdc_edge_delay_ (per plan edge); false, leaving them 0, on a cycle.
    bool solve_latencies();
    // pdc_connection_of_edge_: the connection index of every plan edge, -1 for none.
    void index_connections();
    Connection* find_connection(std::int32_t source_id, std::int32_t dest_id) noexcept;
    // The plan edge that edge setters patch: null while a rebuild is pending.
    PlanEdge* live_edge(std::int32_t source_id, std::int32_t dest_id) noexcept;
    // Calls patch(connection, live edge or null) for the first connection of the pair.
    template <class Patch>
    void update_edge(std::int32_t source_id, std::int32_t dest_id, Patch patch);
    void close_block(GraphBlockContext& ctx, std::uint64_t mix_start);

    std::vector<std::int32_t> solo_node_ids_;
    std::vector<AudioNode*> nodes_;
    std::vector<Connection> connections_;
    std::vector<AudioNode*> sorted_nodes_;
    GraphPlan plan_;
    GraphChain chain_;
    std::vector<EdgeDelayLine> edge_delays_;
    std::uint64_t max_block_floats_ = 0;

    // Sort scratch, kept from one sort to the next: ids are interned to dense indices.
    std::unordered_map<std::int32_t, std::int32_t> sort_index_of_id_;
    std::vector<AudioNode*> sort_node_;         // per index: the first node with the id
    std::vector<std::int32_t> sort_in_degree_;  // per index
    std::vector<std::int32_t> sort_succ_first_; // per index, into sort_successors_
    std::vector<std::int32_t> sort_successors_; // per index, in connection order
    std::vector<std::int32_t> sort_cursor_;
    std::vector<std::int32_t> sort_stack_;
    std::vector<std::int32_t> sort_order_;
    std::vector<std::uint8_t> sort_in_order_;

    // Compensation working state; [control] only, except the staged tables.
    std::unordered_map<std::int32_t, std::int32_t> pdc_position_of_id_; // first node with the id
    std::unordered_map<std::int32_t, std::int32_t> pdc_override_of_id_;
    std::vector<std::int32_t> pdc_local_;
    std::vector<std::int32_t> pdc_total_;
    std::vector<std::int32_t> pdc_edge_delay_;
    std::vector<std::int32_t> pdc_connection_of_edge_;
    StagedCompensation staged_;

    GraphTimingHooks* timing_hooks_ = nullptr;
    CriticalPathProfiler* critical_path_ = nullptr;
    GraphSleepCounters* sleep_counters_ = nullptr;

    // Flags and counters read by reports and, for the flags, by the block thread.
    std::atomic<bool> idle_gating_{true};
    std::atomic<bool> rebuild_pending_{true};
    std::atomic<bool> dirty_{true};
    std::atomic<bool> last_sort_had_cycle_{false};
    std::atomic<std::uint64_t> sort_count_{0};
    std::atomic<std::uint64_t> generation_{0};
};

} // namespace sorvel
