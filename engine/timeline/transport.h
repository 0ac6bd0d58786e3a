#pragma once
// The play head: play, pause and stop state, the position in samples with cached beat,
// measure and tempo values, a loop range and a time signature, converted through a tempo map
// that the transport reads but does not own.
//
// One writer: the audio thread for the engine's live transport (commands are applied at the
// start of a block), or the owning control thread for a free-standing one. Other threads may
// read any field at any time; every field is a relaxed atomic, so a reader sees each value
// whole but may mix values from before and after a block's advance. No operation allocates,
// locks or throws.
#include "engine/platform/relaxed_atomic.h"
#include "engine/timeline/tempo_map.h"

#include <atomic>
#include <cstdint>

namespace sorvel {

enum class LoopState : std::uint8_t { Disabled = 0, Enabled = 1 };

class Transport {
public:
    static constexpr double kDefaultSampleRate = 44100.0;

    // [control] Stopped at sample 0 in 4/4, loop off; tempo reads the map's stored default
    // (uncleaned) until the first position change. `tempo_map` must outlive the transport.
    // A non-finite sample rate gives the default rate.
    Transport(const TempoMap& tempo_map, double sample_rate);
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Writer operations: [audio] on the engine's transport, [control] on a free-standing one.
    void play() noexcept;
    // Only while playing: becomes paused, position kept. Otherwise nothing.
    void pause() noexcept;
    // Stopped, position 0; tempo = the map's bpm at beat 0.
    void stop() noexcept;
    // Position = the sample of max(beat, 0); a non-finite beat is ignored, and so is one whose
    // sample lies beyond the signed 64-bit range (the position stays).
    void seek_to_beat(double beat) noexcept;
    // Beat = the map's measure_to_beat(measures, numerator), then as seek_to_beat; a
    // non-finite measure is ignored.
    void seek_to_measure(double measures, std::int32_t numerator = 4) noexcept;
    // False and no change unless playing. Otherwise moves by `frames`, saturating at the end of
    // the sample range; with the loop on, a position whose beat reaches the loop end lands
    // exactly on the loop start (a negative loop start counts as beat 0, one beyond the sample
    // range is no loop start), dropping the overshoot. Returns true.
    bool advance(std::uint64_t frames) noexcept;
    // Stores the range unchecked (a non-finite bound is ignored, keeping the previous one);
    // nothing is recomputed.
    void set_loop(double start_beat, double end_beat, LoopState state) noexcept;
    // Stores both unchecked; the measures change at the next position change.
    void set_time_signature(std::int32_t numerator, std::int32_t denominator) noexcept;
    // Recomputes beats, measures and tempo from the position through the map.
    void refresh_position_cache() noexcept;
    // [control, no block running] The rate positions convert with from now on; a rate that is
    // not finite and positive is ignored.
    void set_sample_rate(double rate) noexcept;

    // Readers: [any].
    double sample_rate() const noexcept { return relaxed_load(sample_rate_); }
    std::int64_t position_samples() const noexcept { return relaxed_load(position_samples_); }
    double position_beats() const noexcept { return relaxed_load(position_beats_); }
    double position_measures() const noexcept { return relaxed_load(position_measures_); }
    double tempo() const noexcept { return relaxed_load(tempo_); }
    bool is_playing() const noexcept { return relaxed_load(is_playing_); }
    bool is_paused() const noexcept { return relaxed_load(is_paused_); }
    bool loop_enabled() const noexcept { return relaxed_load(loop_enabled_); }
    double loop_start_beat() const noexcept { return relaxed_load(loop_start_beat_); }
    double loop_end_beat() const noexcept { return relaxed_load(loop_end_beat_); }
    std::int32_t time_sig_numerator() const noexcept { return relaxed_load(time_sig_numerator_); }
    std::int32_t time_sig_denominator() const noexcept {
        return relaxed_load(time_sig_denominator_);
    }

private:
    // Fields use relaxed_load/relaxed_store: each is an independent value for readers, and the
    // single writer orders its own accesses; no operation pairs with another thread's.
    void move_to_beat(double beat) noexcept;
    // The sample of max(beat, 0) into position; false (position unchanged) when it lies beyond
    // the signed 64-bit range.
    bool position_of_beat(double beat, std::int64_t& position) const noexcept;

    const TempoMap* map_;
    std::atomic<double> sample_rate_;
    std::atomic<std::int64_t> position_samples_{0};
    std::atomic<double> position_beats_{0.0};
    std::atomic<double> position_measures_{0.0};
    std::atomic<double> tempo_;
    std::atomic<bool> is_playing_{false};
    std::atomic<bool> is_paused_{false};
    std::atomic<bool> loop_enabled_{false};
    std::atomic<double> loop_start_beat_{0.0};
    std::atomic<double> loop_end_beat_{0.0};
    std::atomic<std::int32_t> time_sig_numerator_{4};
    std::atomic<std::int32_t> time_sig_denominator_{4};
};

} // namespace sorvel
