/*
 * Holds the tests that decide whether a region may sound for an event. Keyswitch and round-robin
 * calls leave their results in two flags, which conditions_hold reads before it looks at the MIDI
 * state, so the state must be advanced for an event before that test.
 */
#include "engine/sfz/layer.h"

namespace sorvel::sfz {

void MidiState::reset(const std::array<std::uint8_t, kNumControllers>& cc_defaults) noexcept {
    cc = cc_defaults;
    pitch_bend = 0;
    channel_aftertouch = 0;
    poly_aftertouch.fill(0);
    program = 0;
    note_velocity.fill(0);
    tempo_bpm = kDefaultTempo;
}

void Layer::reset_round_robin() noexcept {
    sequence_counter = 0;
    sequence_switched = !region.has_sequence();
}

void Layer::reset_keyswitch(int current_switch) noexcept {
    key_switched = !region.sw_last || *region.sw_last == current_switch;
}

void Layer::register_keyswitch(int note) noexcept {
    if (region.sw_last && region.sw_range.contains(note))
        key_switched = *region.sw_last == note;
}

void Layer::advance_sequence() noexcept {
    if (!region.has_sequence())
        return;
    const auto length = static_cast<std::uint32_t>(region.seq_length);
    // The counter is compared before it is incremented, so the first event after a reset is turn
    // 1. With length 3 and position 2, counters 0, 1, 2, 3, 4 give off, on, off, off, on.
    sequence_switched =
        sequence_counter % length == static_cast<std::uint32_t>(region.seq_position - 1);
    ++sequence_counter;
}

bool Layer::matches(int note, int velocity) const noexcept {
    return region.key.contains(note) && region.velocity.contains(velocity);
}

bool Layer::conditions_hold(const MidiState& midi, float random) const noexcept {
    if (!sequence_switched || !key_switched)
        return false;
    for (const auto& c : region.cc_conditions)
        if (!c.range.contains(midi.cc[static_cast<std::size_t>(c.cc)]))
            return false;
    if (!region.bend.contains(midi.pitch_bend) ||
        !region.channel_aftertouch.contains(midi.channel_aftertouch) ||
        !region.program.contains(midi.program))
        return false;
    const auto tempo = static_cast<float>(midi.tempo_bpm);
    if (tempo < region.lobpm || tempo >= region.hibpm)
        return false;
    // The range is half-open so that adjoining regions never both fire on their shared bound; a
    // hirand of 1 also admits a random value of exactly 1.
    return random >= region.lorand && (random < region.hirand || region.hirand >= 1.0f);
}

} // namespace sorvel::sfz
