#pragma once
// Maps positions inside an audio clip, in clip beats (beats from the clip's start on the
// timeline), to positions in the clip's source file, in seconds, through anchors joined by
// straight lines and extended linearly beyond both ends. A map with fewer than two usable
// anchors is invalid and means "no warp": the clip plays at its natural rate.
//
// Not synchronised. set_anchors allocates and belongs on a control thread; every query is
// allocation-free (one binary search). A map that the audio thread reads is never changed in
// place: the engine installs a new one at a block boundary.
#include "engine/dsp/stretch_ratio.h"

#include <cstdint>
#include <span>
#include <vector>

namespace sorvel {

class TempoMap;

struct WarpAnchor {
    double clip_beat = 0.0;
    double source_sec = 0.0;
};

enum class StretchClamp : std::uint8_t { Off = 0, On = 1 };

class WarpMap {
public:
    // [control] An invalid map.
    WarpMap() = default;

    // [control] Drops anchors with a non-finite member, sorts the rest stably by beat, keeps
    // the later of anchors with equal beats and then only anchors whose source time rises
    // strictly. With at least two left the map takes them and the result is true; otherwise
    // the map is emptied (invalid) and the result is false. Allocates.
    bool set_anchors(std::span<const WarpAnchor> anchors);
    // [control] The normalised anchors; empty when invalid. Allocates.
    std::vector<WarpAnchor> anchors() const;

    // Queries: [any], allocation-free. Positions beyond either end use the nearest segment.
    // Each returns its neutral value (0, or 1.0 for the stretch ratio) on an invalid map.
    bool is_valid() const noexcept { return beats_.size() >= 2; }
    std::size_t anchor_count() const noexcept { return beats_.size(); }
    double start_beat() const noexcept { return is_valid() ? beats_.front() : 0.0; }
    double end_beat() const noexcept { return is_valid() ? beats_.back() : 0.0; }
    double duration_beats() const noexcept { return end_beat() - start_beat(); }
    double source_start_sec() const noexcept { return is_valid() ? sources_.front() : 0.0; }
    double source_end_sec() const noexcept { return is_valid() ? sources_.back() : 0.0; }
    double source_at_beat(double clip_beat) const noexcept;
    double beat_at_source(double source_sec) const noexcept;
    // Source seconds per clip beat.
    double rate_at_beat(double clip_beat) const noexcept;
    // The source frame a clip reads: the source second times the file rate, truncated toward
    // zero (saturating; NaN gives 0).
    std::int64_t source_frame_at_beat(double clip_beat, double file_sample_rate) const noexcept;
    // Source seconds per clip beat divided by the seconds per timeline beat at the clip's
    // place on the timeline (the tempo at clip_beat + clip_start_beat); clamped on request.
    double stretch_ratio_at(double clip_beat, const TempoMap& tempo_map,
                            double clip_start_beat = 0.0,
                            StretchClamp clamp = StretchClamp::On) const noexcept;

private:
    std::size_t segment_at_beat(double clip_beat) const noexcept;
    std::size_t segment_at_source(double source_sec) const noexcept;

    std::vector<double> beats_;   // strictly increasing clip beats
    std::vector<double> sources_; // strictly increasing source seconds
    std::vector<double> rates_;   // per segment: source seconds per clip beat
};

} // namespace sorvel
