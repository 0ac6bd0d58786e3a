// The JACK MIDI bridge's client closed while libjack's process thread is inside the bridge's
// process callback, where a loaded machine may stop that thread for as long as it likes. libjack
// ends a client's process thread with pthread_cancel as the client closes, and that thread is
// cancellable at any instruction; a cancellation that acts inside the callback unwinds its C++
// frames from an instruction no exception may leave, and the runtime ends the whole process
// ("terminate called without an active exception").
#include "engine/platform/sim/midi_jack.h"
#include "tests/cpp/support/hold_wait.h"
#include "tests/cpp/support/jack_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

// Catches a process thread cancelled inside the bridge's callback: the last detach (as the
// engine's MIDI owner ends) closed the client while a cycle was held there, and the process
// ended. The cycle is let finish; the close then ends the thread.
TEST(MidiJackBridgeConcurrency, AClientClosedInTheMiddleOfACycleLetsTheCycleFinish) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    sim::jack_midi_attach();
    std::vector<sim::JackMidiPort> sources, destinations;
    sim::jack_midi_ports(sources, destinations); // opens the bridge's client

    TestHold& hold = sim::jack_midi_cycle_hold_for_test();
    hold.arm();
    const bool held = test::wait_until_held(hold);
    std::atomic<bool> closed{false};
    std::thread owner([&closed] {
        sim::jack_midi_detach(); // the last detach closes the client
        closed.store(true, std::memory_order_relaxed);
    });
    // Long enough for the close to reach the process thread's end on a loaded machine.
    if (held)
        std::this_thread::sleep_for(500ms);
    const bool closed_under_the_cycle = closed.load(std::memory_order_relaxed);
    hold.release();
    owner.join();
    ASSERT_TRUE(held) << "no cycle of the bridge's client reached its callback";
    EXPECT_FALSE(closed_under_the_cycle) << "the close ended the thread inside its callback";

    // The bridge opens a fresh client afterwards, as the next engine's MIDI owner has it.
    sim::jack_midi_attach();
    sim::jack_midi_ports(sources, destinations);
    sim::jack_midi_detach();
    EXPECT_TRUE(server.stop()) << server.error();
}

} // namespace
} // namespace sorvel
