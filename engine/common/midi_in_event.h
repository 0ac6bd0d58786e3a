#pragma once
// One incoming MIDI event as the MIDI backend hands it to the engine through its input rings.
#include <cstdint>
#include <type_traits>

namespace sorvel {

struct MidiInEvent {
    std::uint64_t host_time = 0; // performance-counter ticks; 0 = unknown
    std::uint32_t value32 = 0;   // MIDI 2.0 data word
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::uint8_t kind = 0; // 0 MIDI 1.0, 1 MIDI 2.0 channel voice, 2 per-note pitch bend,
                           // 3 per-note controller
    std::uint8_t index2 = 0;
};
static_assert(std::is_trivially_copyable_v<MidiInEvent>);

} // namespace sorvel
