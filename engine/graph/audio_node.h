#pragma once
// The interface every graph node implements. The graph holds plain pointers to nodes and
// never deletes them; their owner (the engine, or a Python object) deletes them through the
// virtual destructor once they have left every graph.
#include "engine/graph/audio_block.h"
#include "engine/graph/node_timing.h"

#include <atomic>
#include <cstdint>

namespace sorvel {

class ThreadBuffers;

// Idle-gating class of a node: which nodes the graph asks to sleep while their inputs are
// silent.
enum class SleepKind : std::uint8_t {
    Never = 0,           // always processed
    MixerStage = 1,      // strip, bus or insert host
    PluginOrSampler = 2, // plug-in or sampler
};

class AudioNode {
public:
    AudioNode() = default;
    virtual ~AudioNode();
    AudioNode(const AudioNode&) = delete;
    AudioNode& operator=(const AudioNode&) = delete;

    // [audio, worker] Renders into or transforms the block in place; frames equals
    // block.frames. Must not allocate, lock, throw or call into Python.
    virtual void process(AudioBlock& block, std::uint64_t frames) = 0;

    // [audio, worker] This block's sum of the node's sidechain inputs (interleaved), handed
    // over before process. The pointer is valid only until process returns. Default: ignored.
    virtual void set_sidechain_input(const float* interleaved, std::uint64_t frames,
                                     std::int32_t channels);

    // [audio, worker] The interleaved extra output number index produced in this block, or
    // null when there is none. Read by the steps of edges whose source_output is index + 1,
    // after this node ran. Default: null.
    virtual const float* aux_output(std::int32_t index) const;

    // [any] True when the node must run on the audio callback thread, never on a graph
    // worker. Default: false.
    virtual bool requires_callback_thread() const;

    // [any] The node's idle-gating class. Default: never sleeps.
    virtual SleepKind sleep_kind() const;

    // [audio, worker] Called instead of process while idle gating is active and every main
    // input is silent; true means the node skips this block (the graph then marks its output
    // silent). Default: false.
    virtual bool try_sleep(std::uint64_t frames);

    // Identity and shape, set by each concrete constructor. Ids are unique within a graph.
    std::int32_t id = 0;
    std::int32_t num_inputs = 0; // informative; the graph does not use them
    std::int32_t num_outputs = 0;
    // [control] Leaves the node out of the sorted order: it stays in the node list (id
    // lookups, latency) but the graph never runs it. Set on inserts that a host runs inline.
    bool skip_graph_process = false;

    // Block state, written only by the thread that runs the node in the current block (and
    // by hosts on the inserts they run inline); the executor orders successors after it.
    bool input_silent = false;  // gating active and no main input carried sound
    bool gating_active = true;  // idle gating is active for this block
    bool output_silent = false; // set by the node when its output is silent, or by the graph
                                // when it slept; trusted only while gating is active
    ThreadBuffers* thread_buffers = nullptr; // the running participant's scratch set

    // Latencies in frames, published from control threads or by the node itself on the
    // audio thread; relaxed because readers only want the latest value.
    std::atomic<std::int32_t> local_latency{0};
    std::atomic<std::int32_t> accumulated_latency{0}; // longest main-input path, own included

    // Written only by the thread that runs the node.
    NodeTiming timing;

    // Link of an owner's retire list: set by the thread that retires the node once no graph
    // refers to it, read by the thread that later frees it.
    AudioNode* retired_next = nullptr;
};

} // namespace sorvel
