#pragma once
// Test hooks of the simulated MIDI hardware: ports that appear, vanish, get renamed or are
// re-plugged while the system runs, input delivered through an open port, output sent to it,
// and injectable failures of the WinMM and SetupAPI calls (midi_winmm.h, midi_setupapi.h).
// Every hook is thread-safe; none may be called from a port callback.
#include "engine/platform/sim/midi_winmm.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sorvel::sim {

enum class MidiPortDirection : std::uint8_t { Input, Output };

struct SimMidiPortSpec {
    MidiPortDirection direction = MidiPortDirection::Input;
    std::u16string name; // capability name; cut to 31 units as WinMM does
    std::uint16_t manufacturer_id = 0;
    std::uint16_t product_id = 0;
    std::uint32_t driver_version = 0;
    // Device interface path that the driver reports; empty for a driver that reports none.
    std::u16string interface_path;
    // The Plug and Play record behind the interface path (read through midi_setupapi.h).
    enum class PnpRecord : std::uint8_t { Present, Missing } pnp = PnpRecord::Present;
    std::u16string instance_id;
    std::vector<std::u16string> hardware_ids;
    std::u16string friendly_name;
    std::u16string manufacturer;
    enum class Uniqueness : std::uint8_t {
        LocationBound,
        Unique
    } uniqueness = Uniqueness::LocationBound;
};

using SimPortToken = std::uint64_t;

// [any] Adds a port at the end of its direction's list; returns its token (never 0).
SimPortToken sim_midi_add_port(const SimMidiPortSpec& spec);
// [any] Removes a port. Handles open on it stay valid but deliver and accept nothing.
bool sim_midi_remove_port(SimPortToken token);
// [any] Renames a port: its capability name and its friendly name.
bool sim_midi_rename_port(SimPortToken token, const std::u16string& name);
// [any] Unplugs the port and plugs it in again: it moves to the end of its list (a new device
// id) with the same identity; handles open on it are detached as on removal.
bool sim_midi_replug_port(SimPortToken token);
// [any] Removes every simulated port and clears every injected failure.
void sim_midi_reset_world();

// [any] Queues bytes for the port's open input handle; false when the port is gone or not
// open. Short messages (up to 3 bytes, not starting with 0xF0) arrive as kMimData, anything
// else fills the next queued buffer (kMimLongData) or is reported as kMimError without one.
bool sim_midi_deliver(SimPortToken token, const std::vector<std::uint8_t>& bytes);
// [any] Takes the short messages sent to the output port so far.
std::vector<std::uint32_t> sim_midi_take_sent(SimPortToken token);
// [any] Whether a handle is open on the port.
bool sim_midi_port_open(SimPortToken token);

enum class MidiFailPoint : std::uint8_t {
    InCaps,
    OutCaps,
    InOpen,
    OutOpen,
    InPrepareHeader,
    InAddBuffer,
    InStart,
    OutShortMsg,
    InterfaceQuery,
    SetupApiOpen,
    Count
};

// [any] The next `count` calls at the point fail with `result` (kMmError when 0 is given).
void sim_midi_fail(MidiFailPoint point, std::uint32_t count, MmResult result = kMmError);

// [any] Number of input handles open now (any port, JACK included).
std::uint32_t sim_midi_open_input_count();

} // namespace sorvel::sim
