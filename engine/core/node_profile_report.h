#pragma once
// Records of the node profiler and the idle-gating readout, and the row summary that turns one
// NodeTiming into microsecond figures. Plain values: the engine fills them on a control thread
// and hands out copies.
#include "engine/graph/node_timing.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sorvel {

struct NodeProfileRow {
    std::int32_t node_id = 0;
    std::string kind;
    std::string label;
    std::int32_t kind_index = -1;
    std::uint64_t blocks = 0;
    double total_us = 0.0;
    double mean_us = 0.0;
    double min_us = 0.0;
    double max_us = 0.0;
    double sd_us = 0.0;
    double ema_us = 0.0;
    bool sd_valid = false;
};

struct NodeProfileReport {
    bool enabled = false;
    double window_seconds = 0.0;
    double sample_rate = 0.0;
    std::int64_t frames_per_buffer = 0;
    double block_budget_us = 0.0;
    double clock_resolution_us = 0.0;
    NodeProfileRow callback{0, "callback", "", -1};
    NodeProfileRow graph{0, "graph", "", -1};
    NodeProfileRow graph_output_mix{0, "graph_output_mix", "", -1};
    std::vector<NodeProfileRow> nodes;
    std::vector<NodeProfileRow> plugins;
};

struct SleepReport {
    bool enabled = false;
    std::uint64_t blocks = 0;
    std::uint64_t nodes_visited = 0;
    std::uint64_t nodes_slept = 0;
    std::uint64_t clears_skipped = 0;
    std::uint64_t edge_sums_skipped = 0;
    std::uint64_t leaf_sums_skipped = 0;
    std::uint64_t silent_outputs = 0;
    std::uint64_t sampler_blocks = 0;
    std::uint64_t sampler_blocks_slept = 0;
    std::uint64_t sampler_render_skipped = 0;
    std::uint64_t plugin_blocks = 0;
    std::uint64_t plugin_blocks_slept = 0;
    std::uint64_t strip_meter_fast_blocks = 0;
};

// [any] One row from one timing record, with us_per_tick microseconds per counter tick. The
// record's fields are read one at a time, so a row taken while its node runs may mix blocks.
// Allocates (the two texts).
NodeProfileRow summarize_node_profile(std::int32_t node_id, const std::string& kind,
                                      const std::string& label, const NodeTiming& timing,
                                      std::int32_t kind_index, double us_per_tick);

// [any] The kind name and index of a graph node's row, by its id. Never allocates.
struct NodeKind {
    const char* kind;
    std::int32_t index;
};
NodeKind node_profile_kind(std::int32_t node_id) noexcept;

} // namespace sorvel
