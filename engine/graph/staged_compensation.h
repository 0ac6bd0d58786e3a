#pragma once
// Delay-compensation tables solved on a control thread and swapped into the running graph by
// the audio thread at a block boundary, so that a latency change (a plug-in's bypass) does
// not interrupt edges whose delay stays the same.
#include "engine/graph/edge_delay_line.h"
#include "engine/graph/graph_types.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace sorvel {

class AudioNode;
struct PlanEdge;

// Replaces one node's own latency in a staged solve.
struct LatencyOverride {
    std::int32_t node_id = 0;
    std::int32_t latency = 0; // frames
};

// A node's latencies as the staged solve found them.
struct StagedNodeLatency {
    AudioNode* node = nullptr;
    std::int32_t local_latency = 0;
    std::int32_t accumulated_latency = 0;
};

// An edge's delay as the staged solve found it, and the edge's state when it was staged.
struct StagedEdgeDelay {
    PlanEdge* edge = nullptr;
    Connection* connection = nullptr;
    std::int32_t delay = 0;     // frames requested; the line holds at most its capacity
    std::int32_t new_line = -1; // index into the staged lines, -1 for none
    std::int32_t old_line = -1; // the edge's live line when staged
    std::int32_t old_delay = 0; // the edge's compensation delay when staged
};

// Written by the staging control thread while the engine keeps the audio thread from
// applying publications; read and emptied by the thread that applies them. The pointers are
// valid only while both generations are unchanged, which the swap checks first.
struct StagedCompensation {
    std::vector<StagedNodeLatency> nodes; // one per node of the node list
    std::vector<StagedEdgeDelay> edges;   // one per plan edge, in edge order
    std::vector<EdgeDelayLine> lines;     // cleared, delays set; swapped in whole
    // Relaxed: the engine's publication of the tables orders them for the applying thread.
    std::atomic<std::uint64_t> generation{0};      // the graph's structure generation
    std::atomic<std::uint64_t> plan_generation{0}; // the plan's build generation
    std::atomic<bool> ready{false};
};

} // namespace sorvel
