// The block operations of AudioGraph: opening a block, running one plan step, the final
// mix and the serial block loop. Nothing here allocates, locks, throws or prints.
#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "engine/graph/critical_path_profiler.h"
#include "engine/graph/thread_buffers.h"
#include "engine/platform/clock.h"
#include "engine/platform/fp_mode.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sorvel {

namespace {

// One idle-gating count, kept per participant in parallel blocks and in the graph's
// counters otherwise.
struct StepCounter {
    // Pointers to members let one constant name the same count in both records, and count_step
    // picks the side at run time.
    std::uint64_t ParticipantSleepCounters::*participant;
    std::atomic<std::uint64_t> GraphSleepCounters::*graph;
};
constexpr StepCounter kNodesSlept{&ParticipantSleepCounters::nodes_slept,
                                  &GraphSleepCounters::nodes_slept};
constexpr StepCounter kClearsSkipped{&ParticipantSleepCounters::clears_skipped,
                                     &GraphSleepCounters::clears_skipped};
constexpr StepCounter kEdgeSumsSkipped{&ParticipantSleepCounters::edge_sums_skipped,
                                       &GraphSleepCounters::edge_sums_skipped};
constexpr StepCounter kSilentOutputs{&ParticipantSleepCounters::silent_outputs,
                                     &GraphSleepCounters::silent_outputs};

// Without graph counters nothing is counted, not even into a participant record. The participant's
// increment is a plain one, so its record must belong to one thread during the block.
// merge_sleep_counters adds those sums to the graph's counters later.
void count_step(const GraphBlockContext& ctx, ParticipantSleepCounters* participant,
                StepCounter counter) noexcept {
    if (!ctx.sleep)
        return;
    if (participant)
        ++(participant->*counter.participant);
    else
        bump_counter(ctx.sleep->*counter.graph);
}

// The scratch set must hold the block, and the graph runs stereo only.
bool accepts_graph_block(ThreadBuffers& set, std::uint64_t frames, std::int32_t channels) noexcept {
    if (channels != kGraphChannels) {
        set.count_refused_geometry();
        return false;
    }
    return set.accepts(frames, channels);
}

// Adds to what out already holds, so the caller must have cleared it or want the earlier sum kept.
// Unity gain takes its own loop to save the multiplication.
void add_into(float* out, const float* in, std::uint64_t floats, float gain) noexcept {
    if (gain == 1.0f) {
        for (std::uint64_t i = 0; i < floats; ++i)
            out[i] += in[i];
    } else {
        for (std::uint64_t i = 0; i < floats; ++i)
            out[i] += in[i] * gain;
    }
}

// Advances the edge's gain ramp over the block, frame by frame, and adds the signal at each
// frame's gain into out (when out is null the ramp only advances: a silent edge). The last
// ramp frame lands exactly on the target.
void ramp_into(float* out, const float* in, std::uint64_t frames, std::int32_t channels,
               PlanEdge& edge) noexcept {
    float gain = edge.current_gain;
    std::uint32_t left = edge.ramp_frames;
    const float target = edge.target_gain;
    std::uint64_t f = 0;
    for (; f < frames && left > 0; ++f) {
        // Dividing the remaining distance by the remaining frames gives equal steps. From 0 to 1
        // with 4 frames left the gains are 0.25, 0.5, 0.75 and 1. The gain moves before it is
        // used, so the first frame is already one step along.
        gain += (target - gain) / static_cast<float>(left);
        if (--left == 0)
            gain = target;
        if (out) {
            for (std::int32_t c = 0; c < channels; ++c)
                out[f * channels + c] += gain * in[f * channels + c];
        }
    }
    // A ramp that ends inside the block leaves the rest at a constant gain. With 256 stereo frames
    // and 64 ramp frames, this adds the 384 floats from float 128 on. A longer ramp leaves f equal
    // to frames and carries on in the next block from the stored gain and count.
    if (out && f < frames)
        add_into(out + f * channels, in + f * channels, (frames - f) * channels, gain);
    edge.current_gain = gain;
    edge.ramp_frames = left;
}

// Stops at the largest 32-bit value instead of wrapping, because a wrapped run would make a
// long-silent delay line look freshly fed. For example, 4294967290 plus 256 gives 4294967295.
std::uint32_t saturating_add(std::uint32_t run, std::uint64_t frames) noexcept {
    const std::uint64_t sum = std::uint64_t{run} + frames;
    return sum > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(sum);
}

} // namespace

// There are three outcomes. False means the block was refused; true with ctx.active unset means
// the plan is empty and there is nothing to run; true with ctx.active set means plan buffers are
// held, and the block must end through finish_block, finish_mixed_block or abort_block.
bool AudioGraph::begin_block(AudioBlock& output, std::uint64_t frames, std::int32_t channels,
                             ThreadBuffers& set, StepTimestamps timestamps,
                             GraphBlockContext& ctx) {
    ctx = GraphBlockContext{};
    ctx.output = &output;
    ctx.frames = frames;
    ctx.channels = channels;
    if (!accepts_graph_block(set, frames, channels))
        return false;
    ctx.floats = frames * static_cast<std::uint64_t>(channels);
    // A plan that is out of date or built for smaller blocks is not run. A plan for 512 floats
    // refuses a block of 512 stereo frames, which needs 1024.
    if (is_dirty() || rebuild_pending() || !plan_.built() || plan_.block_floats() < ctx.floats) {
        plan_.count_stale_block();
        return false;
    }
    ctx.steps = plan_.entries().size();
    if (ctx.steps == 0)
        return true;
    if (!plan_.begin_block()) {
        plan_.release_all_buffers();
        return false;
    }
    plan_.prepare_zeroed_flags(ctx.floats);
    // Set only once the plan has opened. After any earlier return the flag is still false, which
    // makes process_node, finish_block and abort_block return at once.
    ctx.active = true;

    GraphTimingHooks* hooks = timing_hooks_;
    // Relaxed: switches flipped by control threads; a block runs with whichever it sees.
    const bool profiler = hooks && hooks->node_profiler.load(std::memory_order_relaxed);
    // Either switch turns timing on, but only the profiler switch selects the full node statistics
    // and the timing of the output mix.
    if (hooks && (profiler || hooks->parallel_costs.load(std::memory_order_relaxed)))
        ctx.timing = hooks;
    ctx.node_stats = ctx.timing && profiler;
    // An edge trusts its source's output_silent, which describes this block only after the source
    // has run. A cycle cannot give every edge that order, so gating stays off.
    ctx.gating = idle_gating() && !last_sort_had_cycle();
    ctx.sleep = sleep_counters_;
    ctx.timestamps = timestamps;
    if (ctx.sleep) {
        bump_counter(ctx.sleep->blocks);
        bump_counter(ctx.sleep->nodes_visited, ctx.steps);
    }
    if (ctx.timing) {
        // The profiler may decline the measurement. ctx.critical_path then stays null and the
        // later steps skip it.
        if (critical_path_ && critical_path_->begin_block(ctx.steps, chain_.generation(),
                                                          timestamps == StepTimestamps::PerStep)) {
            ctx.critical_path = critical_path_;
            ctx.measurement_start = qpc_now();
        }
        // Seeds the chain of timestamps: the first step starts here, and every later one where its
        // predecessor ended.
        if (timestamps == StepTimestamps::Chained)
            ctx.stamp = qpc_now();
    }
    ctx.entries = plan_.entries().data();
    ctx.edges = plan_.edges().data();
    return true;
}

// The checked way to run a single step. False means that the step did not complete, either because
// the context, step or scratch set was refused or because no output buffer was available.
bool AudioGraph::process_node(GraphBlockContext& ctx, std::uint32_t step, ThreadBuffers& set,
                              StepFloatMode float_mode, ParticipantSleepCounters* counters,
                              std::uint64_t* elapsed_out) {
    if (elapsed_out)
        *elapsed_out = 0;
    if (!ctx.active || step >= ctx.steps)
        return false;
    if (!accepts_graph_block(set, ctx.frames, ctx.channels))
        return false;
    if (float_mode == StepFloatMode::Inherit)
        return process_node_unchecked(ctx, step, set, counters, elapsed_out);
    // Flush-to-zero, denormals-are-zero and round-to-nearest for the step, restored after it.
    const restore_mxcsr fp_guard(enter_audio_fp_mode());
    return process_node_unchecked(ctx, step, set, counters, elapsed_out);
}

// Sums the step's edges into its output buffer, lets the node sleep or process that buffer in
// place, then publishes it for later readers. It relies on an active context, a step below
// ctx.steps and a scratch set that holds the block; process_node and process_block check these
// first.
bool AudioGraph::process_node_unchecked(GraphBlockContext& ctx, std::uint32_t step,
                                        ThreadBuffers& set, ParticipantSleepCounters* counters,
                                        std::uint64_t* elapsed_out) {
    if (elapsed_out)
        *elapsed_out = 0;
    const PlanEntry& entry = ctx.entries[step];
    AudioNode* const node = entry.node;
    const std::uint64_t frames = ctx.frames;
    const std::int32_t channels = ctx.channels;
    const std::uint64_t floats = ctx.floats;
    std::uint64_t start = 0;
    // Taken before the buffer is acquired, so a node's time includes clearing its output and
    // summing its inputs.
    if (ctx.timing)
        start = ctx.timestamps == StepTimestamps::PerStep ? qpc_now() : ctx.stamp;

    const ArenaBuffer out = plan_.acquire_output(step);
    if (out.index < 0)
        return false;
    // The edges add into this buffer, so it has to start at zero. The plan's zeroed flag can spare
    // the clear, but only while gating is on.
    if (ctx.gating && out.zeroed)
        count_step(ctx, counters, kClearsSkipped);
    else
        std::memset(out.data, 0, floats * sizeof(float));

    bool all_silent = true;
    bool sidechain = false;
    // One delayed buffer serves all edges of the step, since each edge adds its signal before the
    // next one overwrites it. The sidechain buffer instead collects the sum of several edges.
    float* const delayed = set.data(ThreadBuffers::kDelayedInputBuffer);
    float* const side = set.data(ThreadBuffers::kSidechainBuffer);
    for (std::int32_t e = entry.first_edge; e < entry.first_edge + entry.edge_count; ++e) {
        PlanEdge& edge = ctx.edges[e];
        PlanBufferLease lease; // released when this edge is done
        const float* signal = nullptr;
        bool silent = false;
        // Output 0 is the source's main output, read through a plan lease. Higher numbers are
        // auxiliary outputs counted from zero, so 2 reads aux_output(1). Auxiliary signals never
        // count as silent here, because output_silent is consulted for the main output only.
        if (edge.source_output > 0) {
            if (!edge.source)
                continue;
            signal = edge.source->aux_output(edge.source_output - 1);
            if (!signal)
                continue;
        } else {
            lease = plan_.input_lease(edge);
            signal = lease.data();
            if (!signal)
                continue;
            silent = ctx.gating && edge.source && edge.source->output_silent;
        }

        if (edge.delay_line >= 0 &&
            static_cast<std::size_t>(edge.delay_line) < edge_delays_.size()) {
            // Everything still inside the line must be silence before the edge counts as
            // silent again.
            const std::uint32_t run = edge.silent_run;
            edge.silent_run = silent ? saturating_add(run, frames) : 0;
            // The line runs on silent input too, so that the samples it still holds move out.
            edge_delays_[edge.delay_line].process(signal, delayed, frames);
            signal = delayed;
            // Tests the run from before this block, because the output still contains the last
            // comp_delay frames of earlier input. With a delay of 300 and blocks of 128 frames,
            // the run before each silent block is 0, 128, 256, 384, so the fourth is the first to
            // count as silent.
            silent = silent && static_cast<std::int64_t>(run) >= edge.comp_delay;
        }

        // Inputs other than 0 go to the sidechain sum, which is cleared when the first such edge
        // arrives. Even a silent one sets the flag, and that alone keeps the node from sleeping
        // below.
        if (edge.dest_input != 0) {
            if (!sidechain) {
                std::memset(side, 0, floats * sizeof(float));
                sidechain = true;
            }
            if (silent)
                count_step(ctx, counters, kEdgeSumsSkipped);
            else
                add_into(side, signal, floats, edge.current_gain);
            continue;
        }
        // A silent edge adds nothing but still advances its ramp, so the gain reaches its target
        // on time when sound returns.
        if (edge.ramp_frames > 0)
            ramp_into(silent ? nullptr : out.data, signal, frames, channels, edge);
        else if (!silent)
            add_into(out.data, signal, floats, edge.current_gain);
        if (silent)
            count_step(ctx, counters, kEdgeSumsSkipped);
        else
            all_silent = false;
    }

    // This is the thread's scratch memory, which the next step with a sidechain edge on the same
    // set clears and refills.
    if (sidechain)
        node->set_sidechain_input(side, frames, channels);
    node->gating_active = ctx.gating;
    node->input_silent = ctx.gating && all_silent;
    // Reset before the node runs, so a true value read afterwards was set during this step, either
    // by the sleep branch or by the node itself.
    node->output_silent = false;
    bool slept = false;
    // try_sleep comes last so that it is called only when all other conditions hold. A node
    // without edges also has silent input here, so its sleep kind and try_sleep decide. When it
    // sleeps, its buffer is already valid silence, since no edge added to it.
    if (node->input_silent && !sidechain && node->sleep_kind() != SleepKind::Never &&
        node->try_sleep(frames)) {
        node->output_silent = true;
        slept = true;
        count_step(ctx, counters, kNodesSlept);
    }
    if (!slept) {
        node->thread_buffers = &set;
        AudioBlock block{out.data, frames, channels};
        node->process(block, frames);
    }
    const bool silent_output = ctx.gating && node->output_silent;
    if (silent_output)
        count_step(ctx, counters, kSilentOutputs);
    plan_.publish_output(step, silent_output);

    if (ctx.timing) {
        const std::uint64_t now = qpc_now();
        // Yields 0 if the clock reads earlier than the start, where the unsigned subtraction would
        // give a huge time.
        const std::uint64_t elapsed = now > start ? now - start : 0;
        if (elapsed_out)
            *elapsed_out = elapsed;
        if (ctx.node_stats)
            node->timing.add_sample(elapsed);
        else
            node->timing.add_cost_sample(elapsed);
        if (ctx.critical_path)
            ctx.critical_path->node_finished(step, elapsed, chain_);
        // The next step starts at this reading, so the work between two steps is charged to the
        // later one.
        if (ctx.timestamps == StepTimestamps::Chained)
            ctx.stamp = now;
    }
    return true;
}

// The range counts floats, not frames, and end is clamped to the block. A call writes only its own
// part of the output, so disjoint ranges can be mixed separately once the steps have run. The sum
// is added to what the output already holds.
void AudioGraph::mix_output_range(GraphBlockContext& ctx, std::uint64_t begin,
                                  std::uint64_t end) noexcept {
    end = std::min(end, ctx.floats);
    if (begin >= end)
        return;
    float* const out = ctx.output->samples + begin;
    const std::uint64_t floats = end - begin;
    if (solo_node_ids_.empty()) {
        for (const PlanLeaf& leaf : plan_.leaves()) {
            if (ctx.gating && leaf.node->output_silent) {
                // Only the range that starts at 0 counts, so a mix split into 0 to 512 and 512 to
                // 1024 counts each silent leaf once.
                if (ctx.sleep && begin == 0)
                    bump_counter(ctx.sleep->leaf_sums_skipped);
                continue;
            }
            if (const float* buffer = plan_.output_buffer(leaf.index))
                add_into(out, buffer + begin, floats, 1.0f);
        }
        return;
    }
    // With any solo node set, the taps replace the leaves entirely.
    for (std::uint32_t tap : plan_.solo_taps()) {
        if (const float* buffer = plan_.output_buffer(tap))
            add_into(out, buffer + begin, floats, 1.0f);
    }
}

void AudioGraph::close_block(GraphBlockContext& ctx, std::uint64_t mix_start) {
    // The holds keep the output buffers in place for the mix, so they may be released only after
    // every range has been mixed.
    plan_.release_output_holds();
    plan_.end_block();
    ctx.active = false;
    if (ctx.node_stats) {
        const std::uint64_t now = qpc_now();
        ctx.timing->output_mix.add_sample(now > mix_start ? now - mix_start : 0);
    }
}

void AudioGraph::finish_block(GraphBlockContext& ctx) {
    if (!ctx.active)
        return;
    std::uint64_t mix_start = 0;
    if (ctx.timing)
        mix_start = ctx.timestamps == StepTimestamps::PerStep ? qpc_now() : ctx.stamp;
    mix_output_range(ctx, 0, ctx.floats);
    finish_mixed_block(ctx, mix_start);
}

// Ends a block whose output has already been mixed, without mixing it again. The critical path
// measurement ends after the buffers are released, so its total covers the mix as well.
void AudioGraph::finish_mixed_block(GraphBlockContext& ctx, std::uint64_t mix_start) {
    if (!ctx.active)
        return;
    close_block(ctx, mix_start);
    if (ctx.critical_path) {
        const std::uint64_t now = qpc_now();
        ctx.critical_path->end_block(now > ctx.measurement_start ? now - ctx.measurement_start : 0);
        ctx.critical_path = nullptr;
    }
}

// Gives up the block without mixing, so the steps that did run add nothing to the output. The open
// measurement is dropped rather than ended.
void AudioGraph::abort_block(GraphBlockContext& ctx) {
    if (!ctx.active)
        return;
    plan_.release_all_buffers();
    if (ctx.critical_path) {
        ctx.critical_path->abort_block();
        ctx.critical_path = nullptr;
    }
    ctx.active = false;
}

void AudioGraph::process_block(AudioBlock& output, std::uint64_t frames, std::int32_t channels,
                               ThreadBuffers& set) {
    GraphBlockContext ctx;
    if (!begin_block(output, frames, channels, set, StepTimestamps::Chained, ctx) || !ctx.active)
        return;
    for (std::uint32_t step = 0; step < ctx.steps; ++step) {
        // One refused or failed step aborts the whole block. The null arguments send idle-gating
        // counts straight to the graph's counters, and the nodes run in the caller's
        // floating-point mode.
        if (!accepts_graph_block(set, frames, channels) ||
            !process_node_unchecked(ctx, step, set, nullptr, nullptr)) {
            abort_block(ctx);
            return;
        }
    }
    finish_block(ctx);
}

void AudioGraph::merge_sleep_counters(GraphBlockContext& ctx,
                                      const ParticipantSleepCounters& sums) {
    // Must run before the block is finished, since closing clears ctx.active. Chained blocks are
    // left out because process_block counts directly into the graph's counters.
    if (!ctx.active || ctx.timestamps != StepTimestamps::PerStep || !ctx.sleep)
        return;
    bump_counter(ctx.sleep->nodes_slept, sums.nodes_slept);
    bump_counter(ctx.sleep->clears_skipped, sums.clears_skipped);
    bump_counter(ctx.sleep->edge_sums_skipped, sums.edge_sums_skipped);
    bump_counter(ctx.sleep->silent_outputs, sums.silent_outputs);
}

double AudioGraph::estimated_block_cost_us() const noexcept {
    double ticks = 0.0;
    // Adds up the smoothed times of all sorted nodes, as if they ran one after another; the output
    // mix is not included.
    for (const AudioNode* node : sorted_nodes_)
        ticks += static_cast<double>(node->timing.ema());
    return ticks * qpc_microseconds_per_tick();
}

} // namespace sorvel
