#pragma once
// An open WinMM-shaped input port and its delivery thread. Shared by the port operations
// (midi_winmm.cpp) and the delivery (midi_winmm_delivery.cpp); internal to the simulated
// platform.
#include "engine/platform/sim/midi_byte_stream.h"
#include "engine/platform/sim/midi_jack.h"
#include "engine/platform/sim/midi_winmm.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::sim {

struct SimPort; // a simulated port (midi_winmm.cpp)

struct MidiInPort : private MidiByteStream::Sink {
    std::shared_ptr<SimPort> sim;
    std::string jack_key;
    std::unique_ptr<JackMidiInputLink> link;
    MidiInCallback callback = nullptr;
    std::uintptr_t instance = 0;

    std::mutex mutex; // guards the fields below
    std::condition_variable wake;
    std::deque<std::vector<std::uint8_t>> pending; // simulated input, one message each
    std::deque<MidiHeader*> buffers;
    MidiHeader* filling = nullptr; // the buffer a JACK SysEx is being written into
    bool started = false;
    bool closing = false;
    bool detached = false;
    std::uint64_t start_ns = 0; // steady clock at midi_in_start

    std::mutex callback_mutex; // one callback at a time, whichever thread makes it
    std::thread delivery;

    // [any] Calls the client's callback (none for a port opened without one).
    void call(std::uint32_t message, std::uintptr_t p1, std::uintptr_t p2);
    // [any, the delivery thread] The thread's body: runs until closing is set.
    void run();
    // [any, under mutex] Hands the buffer being filled and every queued one back (done, empty).
    void take_all_buffers(std::deque<MidiHeader*>& out);

private:
    // Simulated input: one whole message, stamped when it is delivered.
    void deliver(const std::vector<std::uint8_t>& bytes, std::uint32_t ms);
    // JACK input: everything the link holds, stamped with each event's own time.
    void drain_link(std::uint64_t start);
    // [any, the delivery thread, mutex held by lock] Makes the next queued buffer the one being
    // filled, waiting a while for the client to queue one; false when none came or the port stops.
    bool take_buffer(std::unique_lock<std::mutex>& lock);
    void finish_long(std::uint32_t message);

    // MidiByteStream::Sink, on the delivery thread while a JACK event is read.
    void short_message(std::uint32_t packed) override;
    void sysex_byte(std::uint8_t byte) override;
    void sysex_end() override;
    void sysex_abort() override;
    void stray(std::uint8_t byte) override;

    // Delivery thread only.
    MidiByteStream stream_;
    std::vector<std::uint8_t> event_;
    std::uint32_t event_ms_ = 0; // stamp of the JACK event being read
    bool long_lost_ = false;     // the SysEx in progress found no buffer: skipped to its end
};

} // namespace sorvel::sim
