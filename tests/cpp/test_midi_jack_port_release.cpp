// The JACK MIDI bridge's ports as links close beside a busy server. libjack walks a client's
// own list of its ports on its notification thread each time the server recomputes latencies
// (on every connection, disconnection and client that comes or goes), and unregistering a port
// takes it out of that list from the calling thread with nothing between the two: a port
// unregistered during such a walk frees the list entry the walk stands on. So a port of a
// closed link stays registered, disconnected, until the next link of its direction takes it or
// the client closes (once no link is open); the client's close ends its notification thread
// before the server lets go of its ports.
#include "engine/platform/sim/midi_jack.h"
#include "tests/cpp/support/jack_gate_users.h"
#include "tests/cpp/support/jack_midi_peer.h"
#include "tests/cpp/support/jack_server.h"

#include <gtest/gtest.h>

#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

constexpr int kHeldLinks = 60; // a long port list for each walk
constexpr int kRounds = 200;

// A client of the process's libjack that makes the server recompute latencies again and again:
// each time every client's notification thread walks its port list.
class LatencyStorm {
public:
    bool start(const std::string& name) {
        jack_status_t status{};
        client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (!client_ || test::activate_jack_client(client_) != 0)
            return false;
        thread_ = std::thread([this] {
            while (!stop_.load(std::memory_order_relaxed)) // a flag only
                jack_recompute_total_latencies(client_);
        });
        return true;
    }
    ~LatencyStorm() {
        stop_.store(true, std::memory_order_relaxed);
        if (thread_.joinable())
            thread_.join();
        if (client_)
            jack_client_close(client_);
    }

private:
    jack_client_t* client_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<std::string> bridge_ports() {
    return test::listed_ports("^sorvel-midi:", "sorvel-test-looker");
}

// Catches a link's close that unregistered its port while the bridge's notification thread
// walked the port list: the walk read the freed entry, a crash in libjack (seen at an exit with a
// link open as its source's client closed; rare, since the walk must stand on that very entry,
// and not seen here in fifty runs before the mend). Pinned by what the mend does instead: ports of
// closed links are taken again rather than piled up or unregistered, none of them stays
// connected to the peer, and every one goes with the client once the last link closes.
TEST(MidiJackBridgeConcurrency, LinksClosedWhileTheServerRecomputesLatenciesLeaveNoPortBehind) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    test::JackMidiPeer peer;
    ASSERT_TRUE(peer.open("sorvel-release-peer")) << peer.error();
    sim::jack_midi_attach();
    std::vector<std::unique_ptr<sim::JackMidiOutputLink>> held;
    for (int i = 0; i < kHeldLinks; ++i) {
        held.push_back(sim::jack_midi_open_output(peer.in_name()));
        ASSERT_NE(held.back(), nullptr) << "held link " << i;
    }
    {
        LatencyStorm storm, second_storm;
        ASSERT_TRUE(storm.start("sorvel-latency-storm"));
        ASSERT_TRUE(second_storm.start("sorvel-latency-storm-2"));
        for (int round = 0; round < kRounds; ++round) {
            std::unique_ptr<sim::JackMidiInputLink> input =
                sim::jack_midi_open_input(peer.out_name());
            ASSERT_NE(input, nullptr) << "round " << round;
        }
    }
    // The held outputs and the one input port the rounds took in turn.
    EXPECT_EQ(bridge_ports().size(), static_cast<std::size_t>(kHeldLinks) + 1);
    EXPECT_FALSE(peer.out_connected()) << "a closed input link's port stayed connected";
    held.clear();
    sim::jack_midi_detach();
    EXPECT_EQ(test::listed_ports_once_gone("^sorvel-midi:", "sorvel-test-looker", 5s),
              std::vector<std::string>{})
        << "a port stayed registered after the last link closed";
    peer.close();
    EXPECT_TRUE(server.stop()) << server.error();
}

// Catches an idle output port whose buffer kept the last cycle's events: while anything stays
// connected to it (here its own disconnection, which the libjack gate keeps out for now), that
// reader would get them again every cycle.
TEST(MidiJackBridge, AClosedOutputsPortStillConnectedCarriesNothing) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    test::JackMidiPeer peer;
    ASSERT_TRUE(peer.open("sorvel-idle-peer")) << peer.error();
    sim::jack_midi_attach();
    std::unique_ptr<sim::JackMidiOutputLink> held = sim::jack_midi_open_output(peer.in_name());
    std::unique_ptr<sim::JackMidiOutputLink> output = sim::jack_midi_open_output(peer.in_name());
    ASSERT_TRUE(held && output);
    ASSERT_EQ(output->send(0x7F3C90, 3, 0), sim::JackMidiOutputLink::SendResult::Queued);
    std::size_t received = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received == 0 && std::chrono::steady_clock::now() < deadline) {
        received += peer.received().size();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(received, 1u) << "the note never came";
    {
        test::GateHolder holder(test::GateEntry::Alone);
        ASSERT_TRUE(holder.held());
        output.reset(); // written out, then its port kept, its disconnection owed
        std::this_thread::sleep_for(200ms); // dozens of cycles
        EXPECT_EQ(peer.received().size(), 0u) << "the idle port played its last events again";
    }
    held.reset();
    sim::jack_midi_detach();
    peer.close();
    EXPECT_TRUE(server.stop()) << server.error();
}

} // namespace
} // namespace sorvel
