#pragma once
// Bridge from a running JACK server's MIDI ports to the WinMM-shaped port lists. Output ports
// of other JACK clients are MIDI sources (WinMM inputs), their input ports destinations (WinMM
// outputs). One JACK client per process is open while the MIDI system is attached; it never
// starts a server. Internal to the simulated platform.
//
// Time: the process callback keeps one map from JACK's frames to the steady clock. A cycle's
// frames are the period that ended as its callback began, so no input stamp lies ahead of the
// clock when the cycle is read; the map follows the least late of recent callbacks, so that a
// late callback moves no stamp off its frame. Input is stamped with its frame's time; output
// due at a time is written in the cycle that holds that time, at the frame that matches it.
#include "engine/platform/test_hold.h"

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
// While the audio library's calls stay inside libjack for long (a paused server), the last
// listing again.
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
    // event larger than the ring, and cycles this client missed (JACK gave it none of their
    // events), one each; resets the count.
    virtual std::uint64_t take_lost() = 0;
};

// What JACK did with an output link's messages since the last report.
struct JackMidiOutputReport {
    std::uint64_t written = 0; // taken by JACK
    std::uint64_t refused = 0; // refused outright, dropped
    std::uint64_t late = 0;    // of those written, due before their cycle began (at its start)
};

// One connection from this process to a JACK destination.
class JackMidiOutputLink {
public:
    enum class SendResult { Queued, Failed };

    virtual ~JackMidiOutputLink() = default;
    // [any, one sender at a time] Queues a packed short message (status in the low byte), due at
    // `due_ns` on the steady clock, or at once for 0. A message is written in the cycle that
    // holds its time, at the matching frame; one already late goes at the start of the next
    // cycle and is reported late. Failed: nothing queued (ring full, server gone, or the
    // destination is no longer connected and cannot be reconnected). What JACK then does with
    // a queued message comes in report(). Closing the link first writes what is queued
    // (waiting at most 200 ms).
    virtual SendResult send(std::uint32_t packed, int length, std::uint64_t due_ns) = 0;
    // [any, the sender] How long before its time a message may be queued and still be written
    // at its frame (a few periods).
    virtual std::uint64_t lead_ns() const = 0;
    // [any, the sender] Waits until JACK handled every queued message (at most 200 ms, or
    // until the server stops running cycles).
    virtual void flush() = 0;
    // [any, the sender] What JACK did since the last call; resets the counts.
    virtual JackMidiOutputReport report() = 0;
};

// [any] Connects a source or destination by its full name; null when it cannot.
std::unique_ptr<JackMidiInputLink> jack_midi_open_input(const std::string& source);
std::unique_ptr<JackMidiOutputLink> jack_midi_open_output(const std::string& destination);

// [any] Cycles this process's JACK client missed since it opened (each also counted as lost by
// every input link open then); for tests that tell them from lost events.
std::uint64_t jack_midi_missed_cycles();

// [any] Test hook: JACK is taken to refuse, once each, the next note-on or note-off message for
// each key in `keys` that an output link writes, as it refuses an event it has no room for.
void jack_midi_refuse_keys_for_test(const std::vector<std::uint8_t>& keys);
// Test hook: where a call of the bridge (its client's open, a port registration, a listing, the
// close) passes after its look at the server, before it waits for the libjack gate.
TestHold& jack_midi_call_hold_for_test();
// Test hook: where the bridge's client open passes right after libjack opened the client, before
// the bridge looks at the server the client is on.
TestHold& jack_midi_opened_hold_for_test();
// Test hook: where the process callback of the live client passes at the start of its cycle, on
// libjack's process thread, as a loaded machine may stop that thread inside the callback.
TestHold& jack_midi_cycle_hold_for_test();
// [any] Test hook: whether the bridge has a client open and knows its server, so that it tells
// that server's loss without libjack's shutdown notification.
bool jack_midi_server_recorded_for_test();
// [any] Test hook: the next client the bridge opens hears, once active and before the bridge takes
// it as live, that its server shut it down (libjack's notification, as from a server that ends or
// drops the client while it activates).
void jack_midi_shut_down_next_activation_for_test();

} // namespace sorvel::sim
