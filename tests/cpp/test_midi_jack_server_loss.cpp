// The JACK MIDI bridge as its server dies under a call through its client: libjack's next
// client open anywhere in the process frees every client of the dead server, so the bridge must
// look at the server once it holds the libjack gate, not only before it waits for it.
#include "engine/platform/jack_library_gate.h"
#include "engine/platform/sim/midi_jack.h"
#include "tests/cpp/support/jack_server.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

bool wait_until_held(const TestHold& hold) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!hold.held()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Catches a close (the last detach, as an engine's MIDI owner ends) that looked at the server
// only before it waited for the libjack gate: the server died meanwhile and the audio library
// opened a client first, which freed the bridge's client; the close then ran on freed memory (a
// crash in jack_client_close, under ASan or not).
TEST(MidiJackBridgeConcurrency, ACloseLooksAtItsServerOnceInsideTheLibjackGate) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    sim::jack_midi_attach();
    std::vector<sim::JackMidiPort> sources, destinations;
    sim::jack_midi_ports(sources, destinations); // opens the bridge's client

    TestHold& hold = sim::jack_midi_call_hold_for_test();
    hold.arm();
    std::thread owner([] { sim::jack_midi_detach(); });
    const bool held = wait_until_held(hold);
    if (held) {
        ASSERT_TRUE(server.end_with_signal(SIGKILL));
        // The audio library's next open, made as the engine makes it.
        const JackLibraryGate::SharedUse gate(5s, JackLibraryGate::Use::ClientOpens);
        ASSERT_TRUE(gate.held());
        std::string error;
        EXPECT_EQ(test::open_jack_client("sorvel-test-library", error), nullptr);
    }
    hold.release();
    owner.join();
    ASSERT_TRUE(held) << "the close never reached its wait for the gate: no client was open";

    // The bridge opens a client on the server started again.
    ASSERT_TRUE(server.start_named(server.name())) << server.error();
    sim::jack_midi_attach();
    sim::jack_midi_ports(sources, destinations);
    sim::jack_midi_detach();
    EXPECT_TRUE(server.stop()) << server.error();
}

} // namespace
} // namespace sorvel
