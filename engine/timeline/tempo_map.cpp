/*
 * Converts between beats, seconds, samples and bars through two tables derived from the stored
 * change lists. Each mutation updates a list or the default, then rebuilds the affected table from
 * cleaned copies, leaving the stored entries uncleaned. A query finds its segment by binary search
 * and interpolates linearly inside it. Both rebuilds leave at least one segment, starting at or
 * before beat 0, which lets queries index without an empty check.
 */
#include "engine/timeline/tempo_map.h"

#include "engine/common/saturating_cast.h"
#include "engine/timeline/sorted_points.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sorvel {

namespace {

constexpr double kDefaultBpm = 120.0;
constexpr double kChangeMatchBeats = 1e-9;
// Measured in bars, not beats: it is added to a quotient of beats by bar width.
constexpr double kBarTolerance = 1e-9;

// A tempo the table can play: finite, above 0, and with a beat of finite length (a bpm so small
// that 60 / bpm overflows would fill the table with infinities and NaN).
bool playable_bpm(double bpm) {
    return std::isfinite(bpm) && bpm > 0.0 && std::isfinite(60.0 / bpm);
}

double clean_default_bpm(double bpm) {
    return playable_bpm(bpm) ? bpm : kDefaultBpm;
}

// max(0, v) that lets NaN through, so a NaN position reads back as NaN.
double non_negative_or_nan(double v) {
    return v < 0.0 ? 0.0 : v;
}

} // namespace

TempoMap::TempoMap(double default_bpm) : default_bpm_(default_bpm) {
    rebuild_tempo_segments();
    rebuild_meter_segments();
}

void TempoMap::add_tempo_change(double beat, double bpm) {
    for (TempoChange& c : tempo_changes_) {
        // The first stored change within the tolerance is overwritten in place. Its beat stays as
        // it was, so the order holds and no sort is needed. A NaN beat matches nothing and is
        // appended.
        if (std::fabs(c.beat - beat) < kChangeMatchBeats) {
            c.bpm = bpm;
            rebuild_tempo_segments();
            return;
        }
    }
    tempo_changes_.push_back(TempoChange{beat, bpm, false});
    sort_tempo_changes();
    rebuild_tempo_segments();
}

void TempoMap::set_changes(const std::vector<TempoChange>& changes) {
    // The caller may hand back the list obtained from tempo_changes(); it then needs no copy, only
    // the sort and rebuild.
    if (&changes != &tempo_changes_)
        tempo_changes_ = changes;
    sort_tempo_changes();
    rebuild_tempo_segments();
}

void TempoMap::set_meter_changes(const std::vector<MeterChange>& changes) {
    if (&changes != &meter_changes_)
        meter_changes_ = changes;
    std::stable_sort(
        meter_changes_.begin(), meter_changes_.end(),
        [](const MeterChange& a, const MeterChange& b) { return beat_before(a.beat, b.beat); });
    rebuild_meter_segments();
}

void TempoMap::set_default_bpm(double bpm) {
    default_bpm_ = bpm;
    rebuild_tempo_segments();
}

void TempoMap::clear() {
    tempo_changes_.clear();
    rebuild_tempo_segments();
}

// The derived tables travel with their lists and the default, so neither side needs a rebuild. A
// field added to the class must be exchanged here too, or a map would answer from mismatched data.
void TempoMap::swap(TempoMap& other) noexcept {
    using std::swap;
    swap(default_bpm_, other.default_bpm_);
    tempo_changes_.swap(other.tempo_changes_);
    meter_changes_.swap(other.meter_changes_);
    swap(has_meter_map_, other.has_meter_map_);
    seg_beat_.swap(other.seg_beat_);
    seg_bpm_.swap(other.seg_bpm_);
    seg_seconds_per_beat_.swap(other.seg_seconds_per_beat_);
    seg_seconds_.swap(other.seg_seconds_);
    meter_beat_.swap(other.meter_beat_);
    meter_numerator_.swap(other.meter_numerator_);
    meter_denominator_.swap(other.meter_denominator_);
    meter_bar_width_.swap(other.meter_bar_width_);
    meter_bar_index_.swap(other.meter_bar_index_);
}

void TempoMap::sort_tempo_changes() {
    std::stable_sort(
        tempo_changes_.begin(), tempo_changes_.end(),
        [](const TempoChange& a, const TempoChange& b) { return beat_before(a.beat, b.beat); });
}

// Cleans the changes, merges repeats, then accumulates start times. With 120 bpm at beat 0 and 60
// at beat 4, a beat lasts 0.5 s and then 1 s, and the segments start at 0 s and 2 s.
void TempoMap::rebuild_tempo_segments() {
    const double fallback = clean_default_bpm(default_bpm_);
    std::vector<TempoChange> kept;
    kept.reserve(tempo_changes_.size() + 1);
    for (TempoChange c : tempo_changes_) {
        // A non-finite beat is dropped, since it would spread into the start times of later
        // segments.
        if (!std::isfinite(c.beat))
            continue;
        if (!playable_bpm(c.bpm))
            c.bpm = fallback;
        kept.push_back(c);
    }
    sort_keeping_last_of_equal_keys(kept, [](const TempoChange& c) { return c.beat; });
    // The default tempo covers the stretch before a first change that lies after beat 0: a lone
    // change at beat 8 leaves beats 0 to 8 at the default.
    if (kept.empty() || kept.front().beat > 0.0)
        kept.insert(kept.begin(), TempoChange{0.0, fallback, false});

    seg_beat_.clear();
    seg_bpm_.clear();
    for (const TempoChange& c : kept) {
        // A change that repeats the running tempo adds no segment, so the table can be shorter
        // than the stored list.
        if (!seg_bpm_.empty() && seg_bpm_.back() == c.bpm)
            continue;
        seg_beat_.push_back(c.beat);
        seg_bpm_.push_back(c.bpm);
    }

    const std::size_t n = seg_beat_.size();
    seg_seconds_per_beat_.assign(n, 0.0);
    seg_seconds_.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        seg_seconds_per_beat_[i] = 60.0 / seg_bpm_[i];
        if (i > 0)
            seg_seconds_[i] = seg_seconds_[i - 1] +
                              (seg_beat_[i] - seg_beat_[i - 1]) * seg_seconds_per_beat_[i - 1];
    }
    // Put beat 0 at second 0, also when the table starts at a negative beat.
    const std::size_t k = last_start_at_or_before(seg_beat_, 0.0);
    // Computes the time beat 0 has so far, to subtract from every start. For a table starting at
    // beat -4 with 120 bpm it is 4 * 0.5 = 2 s, so that segment moves to -2 s and beat 0 reads 0
    // s.
    const double origin = (0.0 - seg_beat_[k]) * seg_seconds_per_beat_[k] + seg_seconds_[k];
    for (double& s : seg_seconds_)
        s -= origin;
}

void TempoMap::rebuild_meter_segments() {
    // Taken from the stored list before cleaning: a list holding only dropped entries still counts
    // as a meter map and plays as 4/4.
    has_meter_map_ = !meter_changes_.empty();
    std::vector<MeterChange> kept;
    kept.reserve(meter_changes_.size() + 1);
    for (MeterChange c : meter_changes_) {
        if (!std::isfinite(c.beat))
            continue;
        if (c.numerator <= 0 || c.denominator <= 0) {
            c.numerator = 4;
            c.denominator = 4;
        }
        kept.push_back(c);
    }
    sort_keeping_last_of_equal_keys(kept, [](const MeterChange& c) { return c.beat; });
    if (kept.empty() || kept.front().beat > 0.0)
        kept.insert(kept.begin(), MeterChange{0.0, 4, 4});

    meter_beat_.clear();
    meter_numerator_.clear();
    meter_denominator_.clear();
    meter_bar_width_.clear();
    meter_bar_index_.clear();
    for (const MeterChange& c : kept) {
        // Repeating the running meter starts no segment, so such a change in mid-bar does not
        // restart the bar.
        if (!meter_numerator_.empty() && meter_numerator_.back() == c.numerator &&
            meter_denominator_.back() == c.denominator)
            continue;
        // In quarter notes: 6/8 gives 6 * 4 / 8 = 3 beats.
        const double width = c.numerator * 4.0 / c.denominator;
        std::int64_t bar = 0;
        if (!meter_beat_.empty()) {
            // A change off the previous meter's bar line starts the rounded bar.
            const double bars = std::round((c.beat - meter_beat_.back()) / meter_bar_width_.back());
            // With 4/4 from beat 0, a change at beat 10 is 2.5 bars on and rounds to bar 3, while
            // one at beat 9 is 2.25 bars on and starts bar 2.
            bar = saturating_add_i64(meter_bar_index_.back(), saturating_trunc_i64(bars));
        }
        meter_beat_.push_back(c.beat);
        meter_numerator_.push_back(c.numerator);
        meter_denominator_.push_back(c.denominator);
        meter_bar_width_.push_back(width);
        meter_bar_index_.push_back(bar);
    }
}

std::size_t TempoMap::tempo_segment_at(double beat) const noexcept {
    return last_start_at_or_before(seg_beat_, beat);
}

std::size_t TempoMap::meter_segment_at(double beat) const noexcept {
    return last_start_at_or_before(meter_beat_, beat);
}

double TempoMap::bpm_at_beat(double beat) const noexcept {
    return seg_bpm_[tempo_segment_at(beat)];
}

double TempoMap::beats_to_seconds(double beat) const noexcept {
    // Before the first segment the lookup gives 0 and beat - start is negative, so the first tempo
    // extends backwards.
    const std::size_t k = tempo_segment_at(beat);
    return (beat - seg_beat_[k]) * seg_seconds_per_beat_[k] + seg_seconds_[k];
}

double TempoMap::seconds_to_beats(double seconds) const noexcept {
    // Searching by time works because start times rise with the beats, each beat having a positive
    // length. With 120 bpm at beat 0 and 60 at beat 4, 3 s falls in the segment starting at 2 s
    // and gives (3 - 2) / 1 + 4 = beat 5.
    const std::size_t k = last_start_at_or_before(seg_seconds_, seconds);
    return (seconds - seg_seconds_[k]) / seg_seconds_per_beat_[k] + seg_beat_[k];
}

bool TempoMap::beat_fits_sample_range(double bpm, double sample_rate) noexcept {
    if (!playable_bpm(bpm))
        return true;
    return truncates_into_i64(60.0 / bpm * sample_rate);
}

std::int64_t TempoMap::beats_to_samples(double beat, double sample_rate) const noexcept {
    // Truncation drops the fraction of a sample, so converting back with samples_to_beats can give
    // a slightly different beat.
    return saturating_trunc_i64(beats_to_seconds(beat) * sample_rate);
}

double TempoMap::samples_to_beats(std::int64_t samples, double sample_rate) const noexcept {
    return seconds_to_beats(static_cast<double>(samples) / sample_rate);
}

double TempoMap::samples_per_beat_at(double beat, double sample_rate) const noexcept {
    return 60.0 / bpm_at_beat(beat) * sample_rate;
}

BarBeat TempoMap::beat_to_bar_beat(double beat) const noexcept {
    return bar_beat_in_segment(meter_segment_at(beat), beat);
}

BarBeat TempoMap::bar_beat_in_segment(std::size_t m, double beat) const noexcept {
    // Whole bars since the segment start, with a 1e-9 tolerance; never negative.
    const double d = beat - meter_beat_[m];
    // In 4/4 from beat 0, beat 9 gives floor(2.25) = 2 whole bars and 1 beat over. The tolerance
    // makes a beat a rounding error short of a bar line count as the next bar; the remainder is
    // then slightly negative and is raised to 0.
    std::int64_t n = saturating_trunc_i64(std::floor(d / meter_bar_width_[m] + kBarTolerance));
    if (n < 0)
        n = 0;
    return BarBeat{saturating_add_i64(meter_bar_index_[m], n),
                   non_negative_or_nan(d - static_cast<double>(n) * meter_bar_width_[m])};
}

double TempoMap::bar_beat_to_beat(std::int64_t bar, double beat_in_bar) const noexcept {
    // Bar indices start at 0 and never fall, so bar - index cannot overflow: either the
    // segment's index is <= bar, or the segment is the first (index 0).
    const std::size_t m = last_start_at_or_before(meter_bar_index_, bar);
    const double whole = static_cast<double>(bar - meter_bar_index_[m]);
    // Neither argument is limited to the segment: in 4/4 from beat 0, bar -1 gives beat -4, and a
    // beat_in_bar beyond the bar width runs on into later bars.
    return whole * meter_bar_width_[m] + meter_beat_[m] + beat_in_bar;
}

double TempoMap::beat_to_measure(double beat, std::int32_t numerator) const noexcept {
    // Without stored meter changes the caller's numerator is used directly as the bar length in
    // beats, with no denominator involved.
    if (!has_meter_map_)
        return beat / (numerator > 0 ? numerator : 4);
    const std::size_t m = meter_segment_at(beat);
    const BarBeat bb = bar_beat_in_segment(m, beat);
    const double width = meter_bar_width_[m];
    return static_cast<double>(bb.bar) + (width > 0.0 ? bb.beat_in_bar / width : 0.0);
}

double TempoMap::measure_to_beat(double measures, std::int32_t numerator) const noexcept {
    if (!has_meter_map_)
        return measures * (numerator > 0 ? numerator : 4);
    // Floor rather than truncation keeps the fraction non-negative: in 4/4, measure -0.25 is bar
    // -1 plus 0.75, which gives -4 + 3 = beat -1.
    const std::int64_t bar = saturating_trunc_i64(std::floor(measures));
    const double bar_start = bar_beat_to_beat(bar, 0.0);
    // The fraction is scaled by the width of the meter in force at the bar's start, even if
    // another meter begins before that bar would end.
    return bar_start + (measures - static_cast<double>(bar)) * bar_width_at(bar_start);
}

Meter TempoMap::meter_at(double beat) const noexcept {
    const std::size_t m = meter_segment_at(beat);
    return Meter{meter_numerator_[m], meter_denominator_[m]};
}

double TempoMap::bar_width_at(double beat) const noexcept {
    return meter_bar_width_[meter_segment_at(beat)];
}

} // namespace sorvel
