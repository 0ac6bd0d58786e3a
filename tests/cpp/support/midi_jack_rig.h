#pragma once
// A MIDI backend on a private JACK server with one peer client (support/jack_midi_peer.h):
// the peer's "out" is an input endpoint of the backend, its "in" an output endpoint.
#include "engine/midi/windows_midi_backend.h"
#include "tests/cpp/support/jack_midi_peer.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/midi_sim_world.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace sorvel::test {

inline constexpr double kJackRate = 48000.0; // the test server's rate (support/jack_server.h)
inline constexpr std::uint32_t kJackPeriod = 256;
inline constexpr const char* kPeerName = "sorvel-midi-peer";

class MidiJackRig : public MidiSimWorld {
protected:
    void SetUp() override {
        MidiSimWorld::SetUp();
        ASSERT_TRUE(server_.start()) << server_.error();
        ASSERT_TRUE(peer_.open(kPeerName)) << peer_.error();
        backend_ = WindowsMidiBackend::instance();
    }
    void TearDown() override {
        backend_.reset(); // the backend's JACK client closes with it
        peer_.close();
        if (server_.running())
            server_.stop();
        MidiSimWorld::TearDown();
    }

    // The unique id of the endpoint listed under that JACK name, once the backend lists it;
    // 0 when it never does.
    std::uint64_t endpoint(const std::string& name, bool input) {
        std::uint64_t id = 0;
        eventually([&] {
            for (const auto& r : backend_->endpoints())
                if (r.input == input && r.output == !input && r.available && r.name == name)
                    id = r.unique_id;
            return id != 0;
        });
        return id;
    }
    // Selects the peer's output as the one input and waits until JACK connected it.
    void listen_to_the_peer() {
        const std::uint64_t source = endpoint(peer_.out_name(), true);
        ASSERT_NE(source, 0u) << "the backend never listed " << peer_.out_name();
        backend_->set_input(source);
        ASSERT_TRUE(eventually([&] { return peer_.out_connected(); }));
    }
    // Pops ring A until `count` events came, 20 s passed, or none came for 2 s after the first.
    std::vector<MidiInEvent> take_events(std::size_t count) {
        std::vector<MidiInEvent> events;
        auto last = std::chrono::steady_clock::now();
        eventually(
            [&] {
                MidiInEvent e;
                while (backend_->pop_winmm_event(e)) {
                    events.push_back(e);
                    last = std::chrono::steady_clock::now();
                }
                return events.size() >= count ||
                       (!events.empty() &&
                        std::chrono::steady_clock::now() - last > std::chrono::seconds(2));
            },
            std::chrono::seconds(20));
        return events;
    }

    JackServer server_;
    JackMidiPeer peer_;
    std::shared_ptr<WindowsMidiBackend> backend_;
};

} // namespace sorvel::test
