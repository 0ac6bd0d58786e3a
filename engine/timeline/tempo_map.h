#pragma once
// The tempo and meter map: conversions between musical time (beats, bars, measures) and clock
// time (seconds, samples). A beat is a quarter note; a bar of n/d lasts n * 4 / d beats.
//
// Not synchronised. Mutations allocate and belong on a control thread; every query and swap
// is allocation-free, so the audio thread may read a map that no other thread changes, and
// the engine installs a prepared map at a block boundary with swap.
#include <cstdint>
#include <vector>

namespace sorvel {

struct TempoChange {
    double beat = 0.0;
    double bpm = 120.0;
    bool ramp = false; // stored and carried only; every segment has a constant tempo
};

struct MeterChange {
    double beat = 0.0;
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;
};

struct Meter {
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;
};

struct BarBeat {
    std::int64_t bar = 0; // from 0
    double beat_in_bar = 0.0;
};

class TempoMap {
public:
    // [control] Empty change lists; both tables built. The default is stored as given and
    // cleaned only in the table (a non-finite or non-positive default, or one whose beat lasts
    // longer than a double counts seconds, plays as 120).
    explicit TempoMap(double default_bpm = 120.0);

    // [control] Replaces the bpm of a stored change within 1e-9 beat of `beat` (its ramp flag
    // stays), else appends {beat, bpm, no ramp} and sorts stably by beat. Rebuilds the tempo
    // table. Bad values stay in the list and are cleaned in the table only: a bpm that is not
    // finite, not above 0 or so small that a beat's length in seconds overflows plays as the
    // default tempo.
    void add_tempo_change(double beat, double bpm);
    // [control] Replaces the tempo-change list, sorts it stably by beat, rebuilds the table.
    void set_changes(const std::vector<TempoChange>& changes);
    // [control] Replaces the meter-change list, sorts it stably by beat, rebuilds the table.
    void set_meter_changes(const std::vector<MeterChange>& changes);
    // [control] Stores the default unchecked and rebuilds the tempo table only.
    void set_default_bpm(double bpm);
    // [control] Empties the tempo-change list (meter changes stay); rebuilds the tempo table.
    void clear();
    // [any] Exchanges every field with `other`. Allocation-free and noexcept.
    void swap(TempoMap& other) noexcept;
    // [any] False when a single beat at `bpm` spans more samples at `sample_rate` than a
    // signed 64-bit position holds (a tempo whose sample positions leave the range at once);
    // true for every bpm the table cleans as bad, which it does not play.
    static bool beat_fits_sample_range(double bpm, double sample_rate) noexcept;

    // Queries: [any], allocation-free, at most two binary searches. Positions before the first
    // segment use the first one and positions after the last use the last one. Non-finite
    // arguments give non-finite results (sample counts: 0 for NaN, saturated for infinities).
    double bpm_at_beat(double beat) const noexcept;
    double beats_to_seconds(double beat) const noexcept;
    double seconds_to_beats(double seconds) const noexcept;
    // Seconds times rate, truncated toward zero; saturates at the int64 range.
    std::int64_t beats_to_samples(double beat, double sample_rate) const noexcept;
    double samples_to_beats(std::int64_t samples, double sample_rate) const noexcept;
    double samples_per_beat_at(double beat, double sample_rate) const noexcept;
    // Without a meter map: beat / numerator (4 when numerator <= 0). With one the numerator is
    // ignored: the bar index plus the fraction of the bar.
    double beat_to_measure(double beat, std::int32_t numerator = 4) const noexcept;
    double measure_to_beat(double measures, std::int32_t numerator = 4) const noexcept;
    Meter meter_at(double beat) const noexcept;
    double bar_width_at(double beat) const noexcept;
    BarBeat beat_to_bar_beat(double beat) const noexcept;
    double bar_beat_to_beat(std::int64_t bar, double beat_in_bar = 0.0) const noexcept;

    // [any] The stored default (uncleaned), the flag, and the rebuilt tempo table's size.
    double default_bpm() const noexcept { return default_bpm_; }
    bool has_meter_map() const noexcept { return has_meter_map_; }
    std::size_t tempo_segment_count() const noexcept { return seg_beat_.size(); }
    // [any] The stored lists, as given (sorted by beat), bad entries included.
    const std::vector<TempoChange>& tempo_changes() const noexcept { return tempo_changes_; }
    const std::vector<MeterChange>& meter_changes() const noexcept { return meter_changes_; }

private:
    void sort_tempo_changes();
    void rebuild_tempo_segments();
    void rebuild_meter_segments();
    std::size_t tempo_segment_at(double beat) const noexcept;
    std::size_t meter_segment_at(double beat) const noexcept;
    BarBeat bar_beat_in_segment(std::size_t m, double beat) const noexcept;

    double default_bpm_;
    std::vector<TempoChange> tempo_changes_;
    std::vector<MeterChange> meter_changes_;
    bool has_meter_map_ = false;

    // Tempo segments: start beat, bpm, seconds per beat, seconds at the start (0 at beat 0).
    std::vector<double> seg_beat_;
    std::vector<double> seg_bpm_;
    std::vector<double> seg_seconds_per_beat_;
    std::vector<double> seg_seconds_;

    // Meter segments: start beat, meter, bar width in beats, bar index at the start.
    std::vector<double> meter_beat_;
    std::vector<std::int32_t> meter_numerator_;
    std::vector<std::int32_t> meter_denominator_;
    std::vector<double> meter_bar_width_;
    std::vector<std::int64_t> meter_bar_index_;
};

} // namespace sorvel
