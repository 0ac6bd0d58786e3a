// The JACK MIDI bridge as its server dies under a call through its client, or as libjack's gate
// stays closed to it: libjack's next client open anywhere in the process frees every client of
// the dead server, so the bridge must look at the server once it holds the libjack gate, not
// only before it waits for it, and must hear a loss from the moment its client opens; a gate
// kept closed by others' calls on a running server changes nothing the bridge lists.
#include "engine/platform/jack_library_gate.h"
#include "engine/platform/sim/midi_jack.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/hold_wait.h"
#include "tests/cpp/support/jack_gate_users.h"
#include "tests/cpp/support/jack_midi_peer.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/server_socket.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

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
    const bool held = test::wait_until_held(hold);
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

// Catches a client opened on a server that started while the open waited: the bridge looked
// for the server only before the open, found none, and so had nothing but libjack's shutdown
// notification to tell that client's server gone, a notification libjack never sends when its
// next client open frees the client first. The close as the engine ended then ran on freed
// memory (a crash in jack_client_close under a server restarting again and again).
TEST(MidiJackBridgeConcurrency, AServerStartedWhileTheOpenWaitsIsRecordedForItsClient) {
    test::JackServer server; // not running yet
    sim::jack_midi_attach();
    TestHold& hold = sim::jack_midi_call_hold_for_test();
    hold.arm();
    std::thread lister([] {
        std::vector<sim::JackMidiPort> sources, destinations;
        sim::jack_midi_ports(sources, destinations); // opens the bridge's client
    });
    const bool held = test::wait_until_held(hold);
    const bool started = held && server.start();
    hold.release();
    lister.join();
    ASSERT_TRUE(held) << "the open never reached its wait for the gate";
    ASSERT_TRUE(started) << server.error();
    EXPECT_TRUE(sim::jack_midi_server_recorded_for_test());
    sim::jack_midi_detach();
    EXPECT_TRUE(server.stop()) << server.error();
}

// Catches the client of an open the bridge gave up on (a server slow to answer, a loaded
// machine) left on the server and in the process for good: the call went on after the wait had
// ended, opened and activated its client, and nothing ever closed it (its threads, descriptors
// and name stayed; the next open took "sorvel-midi-01" beside it).
TEST(MidiJackBridgeConcurrency, AClientOpenedAfterItsOpenWasGivenUpOnIsClosed) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    sim::jack_midi_attach();
    TestHold& hold = sim::jack_midi_opened_hold_for_test();
    hold.arm();
    std::thread lister([] {
        std::vector<sim::JackMidiPort> sources, destinations;
        sim::jack_midi_ports(sources, destinations); // gives up on the open it holds
    });
    const bool held = test::wait_until_held(hold);
    lister.join(); // once the bridge's wait for the open has ended
    const bool opened = test::client_on_server("sorvel-midi");
    hold.release();
    ASSERT_TRUE(held) << "the client open never came";
    ASSERT_TRUE(opened) << "the held open left no client on the server";
    bool left = true;
    for (int i = 0; i < 100 && left; ++i) {
        std::this_thread::sleep_for(100ms);
        left = test::client_on_server("sorvel-midi");
    }
    EXPECT_FALSE(left) << "the client of the open given up on stayed on the server";
    sim::jack_midi_detach();
    EXPECT_TRUE(server.stop()) << server.error();
}

// Whether the bridge's listing now holds the peer's two ports.
bool lists_the_peer(const test::JackMidiPeer& peer);

// Catches the server recorded after the client's open replacing the one found before it: a
// server started anew under its name while the client opened (here the running server's socket
// file replaced, the server left running) then read as the client's own server, and the bridge
// went on calling through a client whose server was gone. The record found before the open
// stands; the listing through the client finds that server gone.
TEST(MidiJackBridgeConcurrency, AServerReplacedWhileTheClientOpensReadsAsGone) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    test::JackMidiPeer peer;
    ASSERT_TRUE(peer.open("sorvel-replaced-peer")) << peer.error();
    sim::jack_midi_attach();
    TestHold& hold = sim::jack_midi_opened_hold_for_test();
    hold.arm();
    std::atomic<bool> listed{true};
    std::thread lister([&peer, &listed] { listed.store(lists_the_peer(peer)); });
    const bool held = test::wait_until_held(hold);
    {
        test::ListeningSocket replaced(test::jack_server_socket_path(server.name()));
        hold.release();
        lister.join();
        ASSERT_TRUE(held) << "the client open never came";
        ASSERT_TRUE(replaced.listening());
    }
    EXPECT_FALSE(listed.load()) << "the listing went through a client of a replaced server";
    sim::jack_midi_detach();
    peer.close();
    EXPECT_TRUE(server.stop()) << server.error();
}

// Whether the bridge's listing now holds the peer's two ports.
bool lists_the_peer(const test::JackMidiPeer& peer) {
    std::vector<sim::JackMidiPort> sources, destinations;
    sim::jack_midi_ports(sources, destinations);
    const auto holds = [](const std::vector<sim::JackMidiPort>& ports, const std::string& name) {
        return std::any_of(ports.begin(), ports.end(),
                           [&](const sim::JackMidiPort& p) { return p.full_name == name; });
    };
    return holds(sources, peer.out_name()) && holds(destinations, peer.in_name());
}

// Who keeps the libjack gate closed to the bridge on a running server: the audio library's
// calls (Calls), or a call run alone that still waits inside libjack (Alone).
class MidiJackBridgeClosedGate : public ::testing::TestWithParam<test::GateHolderCase> {};

// Catches a listing emptied while the gate stays closed: every JACK MIDI port of a running
// server then vanished from the MIDI lists (and a selected one was closed as gone) whenever the
// audio library was inside libjack.
TEST_P(MidiJackBridgeClosedGate, ConcurrencyTheListingStaysAsItWas) {
    const test::GateHolderCase& c = GetParam();
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    test::JackMidiPeer peer;
    ASSERT_TRUE(peer.open("sorvel-listed-peer")) << peer.error();
    sim::jack_midi_attach();
    EXPECT_TRUE(lists_the_peer(peer)) << "before the gate closed";

    test::GateHolder holder(c.holder);
    ASSERT_TRUE(holder.held()) << c.name;
    EXPECT_TRUE(lists_the_peer(peer))
        << c.name << ": the listing emptied while the gate was closed";
    holder.release();

    EXPECT_TRUE(lists_the_peer(peer)) << c.name << ", once the gate opened";
    sim::jack_midi_detach();
    peer.close();
    EXPECT_TRUE(server.stop()) << server.error();
}

INSTANTIATE_TEST_SUITE_P(
    Holders, MidiJackBridgeClosedGate,
    ::testing::Values(test::GateHolderCase{{"TheAudioLibrarysCalls"}, test::GateEntry::Calls},
                      test::GateHolderCase{{"ACallRunAlone"}, test::GateEntry::Alone}),
    test::CaseName());

// Catches a bridge deaf to the shutdown notice of a client still activating (libjack's notice
// for a client that is not yet the bridge's live one): the bridge then took a client its server
// had shut down for a sound one and kept calling through it, which crashed once the audio
// library's next open freed it. The notice comes as the client activates; the listing made
// through that client must find its server gone, and the next one a fresh client.
TEST(MidiJackBridge, AShutdownHeardWhileTheClientActivatesCountsAsALoss) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    test::JackMidiPeer peer;
    ASSERT_TRUE(peer.open("sorvel-activation-peer")) << peer.error();
    sim::jack_midi_attach();
    sim::jack_midi_shut_down_next_activation_for_test();
    EXPECT_FALSE(lists_the_peer(peer)) << "listed through a client its server shut down";
    EXPECT_TRUE(lists_the_peer(peer)) << "no fresh client after the loss";
    sim::jack_midi_detach();
    peer.close();
    EXPECT_TRUE(server.stop()) << server.error();
}

// The bridge's output ports the server lists now.
std::vector<std::string> bridge_output_ports() {
    return test::listed_ports("^sorvel-midi:out_", "sorvel-test-looker");
}

// The bridge's next call once the libjack gate lets it in again, and whether another output
// link stays open beside the one closed while the gate kept the bridge out.
enum class NextCall { PortListing, PortListingBesideAnotherLink, LastLinksCloseWithTheClient };

struct OwedCase : test::NamedCase {
    NextCall next;
};

class MidiJackBridgeOwedRelease : public ::testing::TestWithParam<OwedCase> {};

// Catches a release that the libjack gate kept out (a call of the bridge's left waiting on a
// paused server keeps it closed) dropped for good: the output's port stayed registered on the
// living server, and a deleted engine's output with it. The last link's close takes the client
// with its ports; beside another link, the closed link's port is disconnected and kept for the
// next link. Either is owed and made once the gate lets the bridge in again, before that call:
// made after a call that closed the client, it used the freed client. A release the gate kept
// out was never made at all: it is owed as much as one that failed.
TEST_P(MidiJackBridgeOwedRelease, AReleaseTheGateKeptOutIsMadeOnceItOpens) {
    const OwedCase& c = GetParam();
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    test::JackMidiPeer peer;
    ASSERT_TRUE(peer.open("sorvel-release-peer")) << peer.error();
    sim::jack_midi_attach();
    std::unique_ptr<sim::JackMidiOutputLink> output = sim::jack_midi_open_output(peer.in_name());
    ASSERT_NE(output, nullptr);
    std::unique_ptr<sim::JackMidiOutputLink> second;
    if (c.next != NextCall::PortListing) {
        second = sim::jack_midi_open_output(peer.in_name());
        ASSERT_NE(second, nullptr);
    }
    ASSERT_EQ(bridge_output_ports().size(), second ? 2u : 1u);

    test::GateHolder holder(test::GateEntry::Alone);
    ASSERT_TRUE(holder.held());
    output.reset(); // its release cannot enter the gate
    holder.release();
    std::vector<sim::JackMidiPort> sources, destinations;
    switch (c.next) {
    case NextCall::PortListing:
        sim::jack_midi_ports(sources, destinations);
        EXPECT_EQ(bridge_output_ports(), std::vector<std::string>{})
            << "the port stayed registered on the client left open";
        break;
    case NextCall::PortListingBesideAnotherLink:
        sim::jack_midi_ports(sources, destinations);
        EXPECT_EQ(peer.in_connections(), 1) << "the closed link's port stayed connected";
        break;
    case NextCall::LastLinksCloseWithTheClient:
        break;
    }
    sim::jack_midi_detach();
    second.reset(); // the last link: closes the client
    EXPECT_EQ(bridge_output_ports(), std::vector<std::string>{}) << "a port stayed registered";
    peer.close();
    EXPECT_TRUE(server.stop()) << server.error();
}

INSTANTIATE_TEST_SUITE_P(NextCalls, MidiJackBridgeOwedRelease,
                         ::testing::Values(OwedCase{{"PortListing"}, NextCall::PortListing},
                                           OwedCase{{"PortListingBesideAnotherLink"},
                                                    NextCall::PortListingBesideAnotherLink},
                                           OwedCase{{"LastLinksCloseWithTheClient"},
                                                    NextCall::LastLinksCloseWithTheClient}),
                         test::CaseName());

} // namespace
} // namespace sorvel
