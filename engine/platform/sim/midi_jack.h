#pragma once
// Bridge from a running JACK server's MIDI ports to the WinMM-shaped port lists. Output ports
// of other JACK clients are MIDI sources (WinMM inputs), their input ports destinations (WinMM
// outputs). One JACK client per process is open while the MIDI system is attached; it never
// starts a server. Internal to the simulated platform.
//
// Time: an input event keeps its JACK frame. The process callback stamps it on the steady
// clock one period early: a cycle's events describe the period that just ended, so no stamp
// lies ahead of the clock when the cycle is read. Output is written one period after it was
// queued, at the frame that keeps its spacing.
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

// One connection from a JACK source to this process. The JACK process thread only copies each
// event into the link's lock-free ring; one reader thread at a time polls it.
class JackMidiInputLink {
public:
    // What one link holds between two reads: kRingBytes - 1 bytes, an event taking
    // kRecordHeaderBytes more than its own bytes.
    static constexpr std::size_t kRingBytes = 65536;
    static constexpr std::size_t kRecordHeaderBytes = 12;

    virtual ~JackMidiInputLink() = default;
    // [any, the one reader] The next whole event as JACK delivered it (any length, any bytes)
    // and its time on the steady clock (steady_now_ns); the times of one link never go back.
    // False when no whole event is waiting.
    virtual bool read(std::vector<std::uint8_t>& event, std::uint64_t& steady_ns) = 0;
    // [any, the one reader] Events lost since the last call because the ring was full or the
    // event larger than the ring; resets the count.
    virtual std::uint64_t take_lost() = 0;
};

// One connection from this process to a JACK destination.
class JackMidiOutputLink {
public:
    enum class SendResult { Queued, Failed, QueuedAfterRefusal };

    virtual ~JackMidiOutputLink() = default;
    // [any, one sender at a time] Queues a packed short message (status in the low byte) for
    // the next cycle. Failed: nothing queued (ring full, server gone, or the destination is no
    // longer connected and cannot be reconnected). QueuedAfterRefusal: queued, and JACK refused
    // one earlier message outright (counted once per refusal, so that the callers' totals of
    // sent and failed messages match what JACK took). Closing the link first writes what is
    // queued (waiting at most 200 ms).
    virtual SendResult send(std::uint32_t packed, int length) = 0;
};

// [any] Connects a source or destination by its full name; null when it cannot.
std::unique_ptr<JackMidiInputLink> jack_midi_open_input(const std::string& source);
std::unique_ptr<JackMidiOutputLink> jack_midi_open_output(const std::string& destination);

} // namespace sorvel::sim
