// MIDI from the backend to another JACK client through the JACK bridge, on a private server
// (dummy driver, 48000 Hz, 256-frame periods): a burst arrives whole and is counted as sent
// only as JACK takes it, and a destination that goes away and comes back receives again.
#include "engine/platform/sim/midi_jack.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/jack_midi_client_process.h"
#include "tests/cpp/support/midi_jack_rig.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using test::eventually;
using test::JackMidiPeer;

// MIDI 1.0 note-on words (message type 2, group 0) for notes 0 .. count-1.
std::vector<std::uint32_t> note_words(int count, int first_note = 0) {
    std::vector<std::uint32_t> words;
    for (int k = 0; k < count; ++k)
        words.push_back(0x20900064u | static_cast<std::uint32_t>((first_note + k) & 0x7F) << 8);
    return words;
}

class MidiJackOutputConcurrency : public test::MidiJackRig {
protected:
    // Selects the peer's input as the output and returns its id.
    std::uint64_t send_to_the_peer() {
        const std::uint64_t destination = endpoint(peer_.in_name(), false);
        backend_->set_output(destination);
        return destination;
    }
    // Everything the peer receives until `count` events came or 10 s passed.
    std::vector<JackMidiPeer::Received> receive(std::size_t count) {
        std::vector<JackMidiPeer::Received> all;
        eventually([&] {
            for (auto& r : peer_.received())
                all.push_back(std::move(r));
            return all.size() >= count;
        });
        return all;
    }
    // Sends a note every 20 ms until the peer receives one (the backend opens its output on
    // the first packet, and JACK applies a new connection within a few cycles); true when one
    // arrived within 10 s.
    bool send_until_received(int note) {
        return eventually(
            [&] {
                backend_->send_ump(note_words(1, note));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return !peer_.received().empty();
            },
            std::chrono::seconds(10));
    }
};

// Catches a burst written at one frame whose tail JACK refused unseen while every message was
// counted as sent.
TEST_F(MidiJackOutputConcurrency, TwoHundredNotesInOneCallArriveWhole) {
    ASSERT_NE(send_to_the_peer(), 0u);
    ASSERT_TRUE(send_until_received(127));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the last warm-up note lands
    peer_.received();
    const std::uint64_t sent_before = backend_->output_stats().sent_packets;
    // JACK drops what the bridge wrote in a cycle for the peer's client when that client ran
    // late (an xrun, on a loaded machine): a burst that met one is sent again, a few times.
    constexpr int kMaxBursts = 3;
    int bursts = 0;
    std::vector<JackMidiPeer::Received> got;
    for (bool again = true; again;) {
        const std::uint64_t xruns = peer_.xruns();
        ASSERT_TRUE(backend_->send_ump(note_words(200)));
        ++bursts;
        got = receive(200);
        again = got.size() < 200 && peer_.xruns() > xruns && bursts < kMaxBursts;
    }
    ASSERT_EQ(got.size(), 200u);
    for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got[k].bytes,
                  (std::vector<std::uint8_t>{0x90, static_cast<std::uint8_t>(k & 0x7F), 0x64}))
            << "note " << k;
        if (k > 0) {
            EXPECT_GE(got[k].frame, got[k - 1].frame);
        }
    }
    EXPECT_TRUE(eventually(
        [&] { return backend_->output_stats().sent_packets - sent_before == 200u * bursts; }));
    EXPECT_EQ(backend_->output_stats().native_send_failures, 0u);
}

struct RefusalCase : test::NamedCase {
    std::vector<std::uint8_t> refused; // keys JACK refuses, of notes 0 .. 19 sent one by one
};

class MidiJackRefusals : public MidiJackOutputConcurrency,
                         public ::testing::WithParamInterface<RefusalCase> {};

// Catches a refusal counted against the next message, which JACK took (and which sent_packets
// then missed), and a refusal after the last send that was never reported. A counter in a
// process of its own tells what JACK took.
TEST_P(MidiJackRefusals, CountTheRefusedMessagesOnly) {
    test::JackMidiClientProcess counter("count", "sorvel-counter");
    ASSERT_TRUE(counter.ready());
    const std::uint64_t destination = endpoint(counter.port(), false);
    ASSERT_NE(destination, 0u);
    backend_->set_output(destination);
    ASSERT_TRUE(eventually([&] {
        backend_->send_ump(note_words(1, 127));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !counter.events().empty();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the last warm-up note lands
    const std::size_t warm = counter.events().size();
    const auto before = backend_->output_stats();

    const std::vector<std::uint8_t>& refused = GetParam().refused;
    sim::jack_midi_refuse_keys_for_test(refused);
    constexpr int kNotes = 20;
    for (int k = 0; k < kNotes; ++k) {
        ASSERT_TRUE(backend_->send_ump(note_words(1, k)));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // A loaded machine may briefly lose the counter from the port list, which drops what is
    // queued for it as disconnected; nothing else may go missing.
    const auto taken = static_cast<std::uint64_t>(kNotes - refused.size());
    const auto outcome = [&] {
        const auto now = backend_->output_stats();
        return std::array<std::uint64_t, 3>{now.sent_packets - before.sent_packets,
                                            now.native_send_failures - before.native_send_failures,
                                            now.disconnected_drops - before.disconnected_drops};
    };
    EXPECT_TRUE(eventually([&] {
        const auto [sent, failures, disconnected] = outcome();
        return sent + disconnected == taken && failures == refused.size();
    })) << "sent "
        << outcome()[0] << ", failures " << outcome()[1] << ", disconnected " << outcome()[2];
    // The counter gets what JACK took (but for cycles its own client missed), never a refused
    // message.
    eventually([&] { return counter.events().size() - warm >= outcome()[0]; },
               std::chrono::seconds(2));
    const auto events = counter.events();
    std::set<int> keys;
    for (std::size_t i = warm; i < events.size(); ++i)
        keys.insert(events[i].bytes.at(1));
    for (const std::uint8_t key : refused)
        EXPECT_EQ(keys.count(key), 0u) << "JACK refused key " << int{key};
    EXPECT_LE(keys.size(), outcome()[0]);
}

INSTANTIATE_TEST_SUITE_P(Cases, MidiJackRefusals,
                         ::testing::Values(RefusalCase{{"InTheMiddle"}, {7}},
                                           RefusalCase{{"TheLast"}, {19}},
                                           RefusalCase{{"TwoInARowAndTheLast"}, {3, 4, 19}}),
                         test::CaseName{});

struct ReturnCase : test::NamedCase {
    bool wait_until_unlisted; // false: back before the backend's next rescan may notice
};

class MidiJackReturningDestination : public MidiJackOutputConcurrency,
                                     public ::testing::WithParamInterface<ReturnCase> {};

// Catches an output left open on a port JACK disconnected when its destination went away:
// it never received again while the sends counted as sent.
TEST_P(MidiJackReturningDestination, ReceivesTheNextNotes) {
    const std::uint64_t destination = send_to_the_peer();
    ASSERT_NE(destination, 0u);
    ASSERT_TRUE(send_until_received(1));

    peer_.close();
    if (GetParam().wait_until_unlisted) {
        ASSERT_TRUE(eventually([&] {
            for (const auto& r : backend_->endpoints())
                if (r.unique_id == destination && r.available)
                    return false;
            return true;
        }));
    }
    ASSERT_TRUE(peer_.open(test::kPeerName)) << peer_.error();
    ASSERT_EQ(endpoint(peer_.in_name(), false), destination) << "the destination's identity";

    // The backend may need a rescan to find the destination again.
    EXPECT_TRUE(send_until_received(5))
        << "output stats: sent " << backend_->output_stats().sent_packets << ", failures "
        << backend_->output_stats().native_send_failures << ", disconnected "
        << backend_->output_stats().disconnected_drops;
}

INSTANTIATE_TEST_SUITE_P(Cases, MidiJackReturningDestination,
                         ::testing::Values(ReturnCase{{"AfterTheBackendLostIt"}, true},
                                           ReturnCase{{"AtOnce"}, false}),
                         test::CaseName{});

} // namespace
} // namespace sorvel
