/*
 * Keeps the play head as a sample count and derives everything else from it through the tempo map.
 * Seeks turn a beat into a sample, while advance adds a block's frames and may wrap to the loop
 * start; both then store the position and call refresh_position_cache, which rebuilds beats,
 * measures and tempo. Storing must come first, because the refresh reads the position back from
 * its field.
 */
#include "engine/timeline/transport.h"

#include "engine/common/saturating_cast.h"

#include <cmath>

namespace sorvel {

namespace {

double clamp_to_timeline_start(double beat) {
    return beat < 0.0 ? 0.0 : beat;
}

} // namespace

Transport::Transport(const TempoMap& tempo_map, double sample_rate)
    : map_(&tempo_map), sample_rate_(std::isfinite(sample_rate) ? sample_rate : kDefaultSampleRate),
      tempo_(tempo_map.default_bpm()) {}

void Transport::play() noexcept {
    relaxed_store(is_paused_, false);
    relaxed_store(is_playing_, true);
}

void Transport::pause() noexcept {
    if (!relaxed_load(is_playing_))
        return;
    relaxed_store(is_playing_, false);
    relaxed_store(is_paused_, true);
}

// Position 0 is beat 0 and measure 0 by definition, so these caches are written directly and only
// the tempo asks the map.
void Transport::stop() noexcept {
    relaxed_store(is_playing_, false);
    relaxed_store(is_paused_, false);
    relaxed_store(position_samples_, std::int64_t{0});
    relaxed_store(position_beats_, 0.0);
    relaxed_store(position_measures_, 0.0);
    relaxed_store(tempo_, map_->bpm_at_beat(0.0));
}

void Transport::seek_to_beat(double beat) noexcept {
    if (!std::isfinite(beat))
        return;
    move_to_beat(beat);
}

void Transport::seek_to_measure(double measures, std::int32_t numerator) noexcept {
    if (!std::isfinite(measures))
        return;
    move_to_beat(map_->measure_to_beat(measures, numerator));
}

bool Transport::position_of_beat(double beat, std::int64_t& position) const noexcept {
    // At a constant 120 bpm and 44100 Hz, beat 4 is 2 s and gives sample 88200; beat -2 gives
    // sample 0.
    const double samples = map_->beats_to_seconds(clamp_to_timeline_start(beat)) * sample_rate();
    // Checked before the cast, since converting an out-of-range double to an integer is undefined
    // behaviour.
    if (!truncates_into_i64(samples))
        return false;
    position = static_cast<std::int64_t>(samples);
    return true;
}

void Transport::move_to_beat(double beat) noexcept {
    // A position past the sample range would leave the play head stuck at its end.
    std::int64_t position = 0;
    if (!position_of_beat(beat, position))
        return;
    relaxed_store(position_samples_, position);
    refresh_position_cache();
}

bool Transport::advance(std::uint64_t frames) noexcept {
    if (!relaxed_load(is_playing_))
        return false;
    std::int64_t p = saturating_add_i64(relaxed_load(position_samples_), frames);
    // A loop start beyond the sample range is no place to wrap to, as a seek there is none.
    std::int64_t loop_start = 0;
    // The whole block is added before the loop test, so a call wraps at most once. With a loop
    // over beats 0 to 4 ending at sample 88200, 88100 + 256 frames gives 88356, which becomes 0.
    // If the start has no valid sample, p keeps its advanced value.
    if (relaxed_load(loop_enabled_) &&
        map_->samples_to_beats(p, sample_rate()) >= relaxed_load(loop_end_beat_) &&
        position_of_beat(relaxed_load(loop_start_beat_), loop_start))
        p = loop_start;
    relaxed_store(position_samples_, p);
    refresh_position_cache();
    return true;
}

void Transport::set_loop(double start_beat, double end_beat, LoopState state) noexcept {
    // Each bound is filtered separately, so a NaN start with end 8 changes only the end; the loop
    // state is stored either way.
    if (std::isfinite(start_beat))
        relaxed_store(loop_start_beat_, start_beat);
    if (std::isfinite(end_beat))
        relaxed_store(loop_end_beat_, end_beat);
    relaxed_store(loop_enabled_, state == LoopState::Enabled);
}

void Transport::set_time_signature(std::int32_t numerator, std::int32_t denominator) noexcept {
    relaxed_store(time_sig_numerator_, numerator);
    relaxed_store(time_sig_denominator_, denominator);
}

void Transport::refresh_position_cache() noexcept {
    const double beats = map_->samples_to_beats(relaxed_load(position_samples_), sample_rate());
    relaxed_store(position_beats_, beats);
    relaxed_store(position_measures_,
                  map_->beat_to_measure(beats, relaxed_load(time_sig_numerator_)));
    relaxed_store(tempo_, map_->bpm_at_beat(beats));
}

// The sample position is kept, so its beat shifts at the next refresh: at 120 bpm, sample 88200 is
// beat 4 at 44100 Hz but beat 3.675 at 48000 Hz.
void Transport::set_sample_rate(double rate) noexcept {
    if (std::isfinite(rate) && rate > 0.0)
        relaxed_store(sample_rate_, rate);
}

} // namespace sorvel
