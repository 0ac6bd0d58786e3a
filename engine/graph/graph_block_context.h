#pragma once
// The state of one running block, filled by AudioGraph::begin_block and passed to every
// step of that block. It lives on the stack of the thread that runs the block.
#include "engine/graph/audio_block.h"
#include "engine/graph/graph_types.h"

#include <cstdint>

namespace sorvel {

class CriticalPathProfiler;
struct PlanEdge;
struct PlanEntry;

// How the steps of a block take their start times.
enum class StepTimestamps : std::uint8_t {
    Chained, // serial: each step starts where the previous one ended (one clock read a step)
    PerStep, // parallel: each step reads the clock itself; idle-gating counts go to
             // per-participant records
};

// Whether a step sets flush-to-zero, denormals-are-zero and round-to-nearest for its node.
enum class StepFloatMode : std::uint8_t {
    Inherit,
    FlushToZero,
};

struct GraphBlockContext {
    AudioBlock* output = nullptr; // the block the final mix adds into
    std::uint64_t frames = 0;
    std::int32_t channels = 0;
    std::uint64_t floats = 0; // frames x channels
    std::uint64_t steps = 0;  // plan entries
    PlanEntry* entries = nullptr;
    PlanEdge* edges = nullptr;
    GraphTimingHooks* timing = nullptr;            // set when nodes are timed in this block
    GraphSleepCounters* sleep = nullptr;           // the graph's idle-gating counters, if attached
    CriticalPathProfiler* critical_path = nullptr; // the open measurement, if any
    std::uint64_t measurement_start = 0;
    std::uint64_t stamp = 0; // running timestamp of a chained block
    bool node_stats = false; // full per-node statistics
    bool gating = false;     // idle gating is active for this block
    bool active = false;     // holds plan buffers; must be finished or aborted
    StepTimestamps timestamps = StepTimestamps::Chained;
};

} // namespace sorvel
