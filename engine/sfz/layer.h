#pragma once
// The playing state around the regions: the synth's MIDI state, and each region's layer with
// its round-robin and keyswitch state. Thread: [audio] while an instrument plays, [control]
// while it is loaded or reset; no allocation after load.
#include "engine/sfz/region.h"

#include <array>
#include <cstdint>

namespace sorvel::sfz {

struct SampleFile;

struct MidiState {
    static constexpr double kDefaultTempo = 120.0;

    std::array<std::uint8_t, kNumControllers> cc{};
    int pitch_bend = 0; // -8192 to 8191
    int channel_aftertouch = 0;
    std::array<std::uint8_t, 128> poly_aftertouch{};
    int program = 0;
    std::array<std::uint8_t, 128> note_velocity{}; // of each held key's note-on; 0: key up
    double tempo_bpm = kDefaultTempo;

    // [audio] or [control, synth not rendering]: every value to its initial state,
    // controllers to the given defaults.
    void reset(const std::array<std::uint8_t, kNumControllers>& cc_defaults) noexcept;
};

// Every member: [audio], or [control] while the synth does not render.
struct Layer {
    Region region;
    SampleFile* file = nullptr; // null: a silent region (no sample, or one that failed)
    std::uint32_t sequence_counter = 0;
    bool sequence_switched = true;
    bool key_switched = true;

    // Round robin back to its start: counter 0, switched on exactly without sequence
    // conditions.
    void reset_round_robin() noexcept;
    // Keyswitch state as if `current_switch` (or none, -1) was the last keyswitch pressed.
    void reset_keyswitch(int current_switch) noexcept;
    // Follows a key that lies in this layer's keyswitch range.
    void register_keyswitch(int note) noexcept;
    // Advances the round robin for an event this layer could trigger on (key and velocity
    // in range); afterwards sequence_switched says whether it is this layer's turn.
    void advance_sequence() noexcept;
    // Key and velocity ranges.
    bool matches(int note, int velocity) const noexcept;
    // Every other activation condition against the MIDI state and the event's random value.
    bool conditions_hold(const MidiState& midi, float random) const noexcept;
};

} // namespace sorvel::sfz
