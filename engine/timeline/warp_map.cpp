/*
 * Turns warp anchors into parallel arrays of beats, source seconds and per-segment rates, then
 * answers queries by finding a segment and interpolating along its line. Both arrays rise
 * strictly, which keeps the rates positive and lets the same segments be searched from either
 * side. The segment lookups need a valid map, so the public queries test is_valid first.
 */
#include "engine/timeline/warp_map.h"

#include "engine/common/saturating_cast.h"
#include "engine/timeline/sorted_points.h"
#include "engine/timeline/tempo_map.h"

#include <algorithm>
#include <cmath>

namespace sorvel {

bool WarpMap::set_anchors(std::span<const WarpAnchor> anchors) {
    std::vector<WarpAnchor> kept;
    kept.reserve(anchors.size());
    for (const WarpAnchor& a : anchors) {
        if (std::isfinite(a.clip_beat) && std::isfinite(a.source_sec))
            kept.push_back(a);
    }
    sort_keeping_last_of_equal_keys(kept, [](const WarpAnchor& a) { return a.clip_beat; });
    // Compacts in place: rising counts the anchors kept so far and never passes the one being
    // read. Beats 0, 1, 2, 3 with sources 1, 3, 2, 4 keep beats 0, 1 and 3.
    std::size_t rising = 0;
    for (const WarpAnchor& a : kept) {
        if (rising == 0 || a.source_sec > kept[rising - 1].source_sec)
            kept[rising++] = a;
    }
    kept.resize(rising);

    // Cleared before the size test, so a rejected set leaves an invalid map, not the previous one.
    beats_.clear();
    sources_.clear();
    rates_.clear();
    if (kept.size() < 2)
        return false;
    for (const WarpAnchor& a : kept) {
        beats_.push_back(a.clip_beat);
        sources_.push_back(a.source_sec);
    }
    // Equal beats are already gone, so the divisor is not zero. The example above gives rates 2
    // and 0.5, one fewer than the anchors.
    for (std::size_t j = 0; j + 1 < kept.size(); ++j)
        rates_.push_back((sources_[j + 1] - sources_[j]) / (beats_[j + 1] - beats_[j]));
    return true;
}

std::vector<WarpAnchor> WarpMap::anchors() const {
    std::vector<WarpAnchor> out;
    out.reserve(beats_.size());
    for (std::size_t i = 0; i < beats_.size(); ++i)
        out.push_back(WarpAnchor{beats_[i], sources_[i]});
    return out;
}

// The last anchor starts no segment, so the cap makes beats at or after it extend the final one.
// On an empty map rates_.size() - 1 would wrap around.
std::size_t WarpMap::segment_at_beat(double clip_beat) const noexcept {
    return std::min(last_start_at_or_before(beats_, clip_beat), rates_.size() - 1);
}

std::size_t WarpMap::segment_at_source(double source_sec) const noexcept {
    return std::min(last_start_at_or_before(sources_, source_sec), rates_.size() - 1);
}

double WarpMap::source_at_beat(double clip_beat) const noexcept {
    if (!is_valid())
        return 0.0;
    const std::size_t i = segment_at_beat(clip_beat);
    // With those anchors, beat 2 gives (2 - 1) * 0.5 + 3 = 3.5 s, and beat 5, past the end, gives
    // 5 s.
    return (clip_beat - beats_[i]) * rates_[i] + sources_[i];
}

double WarpMap::beat_at_source(double source_sec) const noexcept {
    if (!is_valid())
        return 0.0;
    const std::size_t i = segment_at_source(source_sec);
    return (source_sec - sources_[i]) / rates_[i] + beats_[i];
}

double WarpMap::rate_at_beat(double clip_beat) const noexcept {
    return is_valid() ? rates_[segment_at_beat(clip_beat)] : 0.0;
}

std::int64_t WarpMap::source_frame_at_beat(double clip_beat,
                                           double file_sample_rate) const noexcept {
    if (!is_valid())
        return 0;
    // A beat before the first anchor can give a negative frame.
    return saturating_trunc_i64(source_at_beat(clip_beat) * file_sample_rate);
}

double WarpMap::stretch_ratio_at(double clip_beat, const TempoMap& tempo_map,
                                 double clip_start_beat, StretchClamp clamp) const noexcept {
    if (!is_valid())
        return 1.0;
    // The tempo is looked up at the timeline beat, the rate at the clip beat. At 120 bpm a beat
    // lasts 0.5 s, so a rate of 0.5 gives ratio 1 and a rate of 2 gives 4 before clamping.
    const double seconds_per_timeline_beat =
        60.0 / tempo_map.bpm_at_beat(clip_beat + clip_start_beat);
    const double ratio = rate_at_beat(clip_beat) / seconds_per_timeline_beat;
    return clamp == StretchClamp::On ? clamp_stretch_ratio(ratio) : ratio;
}

} // namespace sorvel
