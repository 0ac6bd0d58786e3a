#pragma once
// The tuple lists Python hands over for tempo and meter changes, and the engine records built
// from them: list order kept, nothing sorted, merged or checked (the tempo map does that).
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/warp_map.h"

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

namespace sorvel::bindings {

using BeatPair = std::pair<double, double>;                         // (beat, bpm) and the like
using MeterTriple = std::tuple<double, std::int32_t, std::int32_t>; // (beat, num, denom)

// [control] Allocates.
inline std::vector<TempoChange> to_tempo_changes(const std::vector<BeatPair>& pairs) {
    std::vector<TempoChange> changes;
    changes.reserve(pairs.size());
    for (const auto& [beat, bpm] : pairs)
        changes.push_back(TempoChange{beat, bpm, false});
    return changes;
}

// [control] Allocates.
inline std::vector<MeterChange> to_meter_changes(const std::vector<MeterTriple>& triples) {
    std::vector<MeterChange> changes;
    changes.reserve(triples.size());
    for (const auto& [beat, numerator, denominator] : triples)
        changes.push_back(MeterChange{beat, numerator, denominator});
    return changes;
}

// [control] (clip beat, source seconds) pairs as warp anchors. Allocates.
inline std::vector<WarpAnchor> to_warp_anchors(const std::vector<BeatPair>& pairs) {
    std::vector<WarpAnchor> anchors;
    anchors.reserve(pairs.size());
    for (const auto& [beat, seconds] : pairs)
        anchors.push_back(WarpAnchor{beat, seconds});
    return anchors;
}

} // namespace sorvel::bindings
