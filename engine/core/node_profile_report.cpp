/*
 * Turns one node's raw timing counters into a row of microsecond figures, and maps a graph node id
 * to a kind name and index. The two functions share no state and do not call each other.
 * Statistics are worked out in counter ticks and scaled by us_per_tick as each field is filled.
 */
#include "engine/core/node_profile_report.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvel {

NodeProfileRow summarize_node_profile(std::int32_t node_id, const std::string& kind,
                                      const std::string& label, const NodeTiming& timing,
                                      std::int32_t kind_index, double us_per_tick) {
    NodeProfileRow row;
    row.node_id = node_id;
    row.kind = kind;
    row.label = label;
    row.kind_index = kind_index;
    const std::uint64_t n = timing.count();
    const std::uint64_t total = timing.total();
    row.blocks = n;
    row.total_us = static_cast<double>(total) * us_per_tick;
    row.ema_us = static_cast<double>(timing.ema()) * us_per_tick;
    // Nothing measured: leaving here avoids dividing by zero, and the remaining figures keep their
    // zero defaults with sd_valid false.
    if (n == 0)
        return row;
    const double mean = static_cast<double>(total) / static_cast<double>(n);
    row.mean_us = mean * us_per_tick;
    const std::uint64_t min = timing.min();
    row.min_us = min == NodeTiming::kNoMinimum ? 0.0 : static_cast<double>(min) * us_per_tick;
    row.max_us = static_cast<double>(timing.max()) * us_per_tick;
    const std::uint64_t squares = timing.sum_squares();
    if (squares != std::numeric_limits<std::uint64_t>::max()) { // saturated: no deviation
        // Mean of the squares minus the square of the mean. Two blocks of 2 and 4 ticks give 20 /
        // 2 - 9 = 1, a deviation of one tick. The clamp keeps rounding from passing a negative
        // value to sqrt.
        const double variance =
            std::max(0.0, static_cast<double>(squares) / static_cast<double>(n) - mean * mean);
        row.sd_us = std::sqrt(variance) * us_per_tick;
        row.sd_valid = true;
    }
    return row;
}

NodeKind node_profile_kind(std::int32_t id) noexcept {
    switch (id) {
    case 1:
        return {"metronome", -1};
    case 3:
        return {"master_strip", -1};
    case 4:
        return {"global_sfizz", -1};
    case 5:
        return {"input", -1};
    default:
        break;
    }
    // The bases are tested from highest to lowest, so each range ends where the next begins: 2600
    // gives channel_fx with index 100. Reordering the tests would let a lower base claim higher
    // ids.
    if (id >= 3000)
        return {"track_effect_sfizz", id - 3000};
    if (id >= 2500)
        return {"channel_fx", id - 2500};
    if (id >= 2000)
        return {"track_sfizz", id - 2000};
    if (id >= 1500)
        return {"channel_strip", id - 1500};
    if (id >= 1000)
        return {"audio_file", id - 1000};
    if (id >= 200)
        return {"plugin", -1};
    if (id >= 100)
        return {"bus", id - 100};
    return {"other", -1};
}

} // namespace sorvel
