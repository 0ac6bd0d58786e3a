#pragma once
// Bridge from a running JACK server's MIDI ports to the WinMM-shaped port lists. Output ports
// of other JACK clients are MIDI sources (WinMM inputs), their input ports destinations (WinMM
// outputs). One JACK client per process is open while the MIDI system is attached; it never
// starts a server. Internal to the simulated platform.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvel::sim {

struct JackMidiPort {
    std::string full_name;    // "client:port", the identity
    std::u16string caps_name; // what the capability record shows
};

// [any] Opens (count 1) or keeps the process's JACK client; closes it at count 0.
void jack_midi_attach();
void jack_midi_detach();

// [any] Current JACK MIDI ports; both lists empty when no client is attached or no server runs.
void jack_midi_ports(std::vector<JackMidiPort>& sources, std::vector<JackMidiPort>& destinations);

// One connection from a JACK source to this process. read() is polled by the port's delivery
// thread; the JACK process thread only writes into a lock-free ring.
class JackMidiInputLink {
public:
    virtual ~JackMidiInputLink() = default;
    // [any] Next complete message (short or SysEx); false when none is waiting.
    virtual bool read(std::vector<std::uint8_t>& message) = 0;
};

// One connection from this process to a JACK destination.
class JackMidiOutputLink {
public:
    virtual ~JackMidiOutputLink() = default;
    // [any] Queues a packed short message (status in the low byte); false when the ring is full
    // or the server went away.
    virtual bool send(std::uint32_t packed, int length) = 0;
};

// [any] Connects a source or destination by its full name; null when it cannot.
std::unique_ptr<JackMidiInputLink> jack_midi_open_input(const std::string& source);
std::unique_ptr<JackMidiOutputLink> jack_midi_open_output(const std::string& destination);

} // namespace sorvel::sim
