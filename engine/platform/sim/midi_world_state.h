#pragma once
// Shared state of the simulated MIDI hardware, internal to engine/platform/sim: the WinMM
// functions and the SetupAPI functions read the same ports.
#include "engine/platform/sim/midi_world.h"

#include <optional>
#include <string>

namespace sorvel::sim {

// [any] The spec of a present port whose interface path equals `path` (ASCII letters compared
// without case, as Windows compares device paths); empty when none.
std::optional<SimMidiPortSpec> sim_midi_find_by_interface(const std::u16string& path);

// [any] The current WinMM device id and capability name of a present simulated port in its
// direction's list; empty when the port is gone or of the other direction.
struct SimPortPosition {
    std::uint32_t device_id = 0;
    std::u16string name;
};
std::optional<SimPortPosition> sim_midi_port_position(SimPortToken token,
                                                      MidiPortDirection direction);

// [any] Token of the simulated port at a WinMM device id; 0 for a JACK port or no port.
SimPortToken sim_midi_token_at(MidiPortDirection direction, std::uint32_t device_id);

// [any] Consumes one injected failure of the point; kMmNoError when none is armed.
MmResult sim_midi_take_failure(MidiFailPoint point);

} // namespace sorvel::sim
