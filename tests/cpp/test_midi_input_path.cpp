// The MIDI input path: time-stamp mapping, UMP decoding, callback rings, and the backend's
// test input from injection to ring A and the SysEx7 ring.
#include "engine/midi/midi_input_records.h"
#include "engine/midi/windows_midi_backend.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/midi_sim_world.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvel {
namespace {

using test::eventually;

// ---- time-stamp mapping ----------------------------------------------------------------

struct MappingCase : test::NamedCase {
    // Device stamps in ticks of native_frequency, paired by index with arrival, which is in 10 MHz
    // counter ticks.
    std::vector<std::uint64_t> native;
    std::vector<std::uint64_t> arrival;
    std::uint64_t native_frequency;
    bool wraps;
    // Holds accepted stamps only, so it is shorter than native whenever a stamp is rejected.
    std::vector<std::uint64_t> mapped;
    std::uint64_t regressions;
    std::uint64_t future_clamps;
};

// Each case is one whole stream, because the result for a stamp depends on the stamps before it.
class MidiTimestampMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MidiTimestampMapping, MapsOntoTheCounter) {
    const MappingCase& c = GetParam();
    // The counter runs at 10,000,000 ticks per second here, so one tick of a 1000 Hz device clock
    // is worth 10,000 counter ticks.
    const auto r =
        timestamp_sequence_for_test(c.native, c.arrival, c.native_frequency, 10'000'000, c.wraps);
    EXPECT_EQ(r.mapped_qpc, c.mapped);
    EXPECT_EQ(r.regressions, c.regressions);
    EXPECT_EQ(r.future_clamps, c.future_clamps);
}

// The first stamp is anchored to its own arrival and later ones add their scaled distance from it.
// In NonWrappingClock, 500,000 ticks at 1 MHz are half a second, so 5,000,000 becomes 10,000,000,
// although the packet arrived at 10,100,000. A step backwards, or an arrival of zero, yields no
// mapped value and counts as a regression.
INSTANTIATE_TEST_SUITE_P(
    Cases, MidiTimestampMapping,
    ::testing::Values(MappingCase{{"RegressionRejected"},
                                  {1000, 1001, 999},
                                  {5'000'000, 5'010'000, 5'020'000},
                                  1000,
                                  true,
                                  {5'000'000, 5'010'000},
                                  1,
                                  0},
                      // 0xFFFFFFF0 then 0x10 is a wrap: 0x20 ms later.
                      MappingCase{{"WrapAccepted"},
                                  {0xFFFFFFF0u, 0x10u},
                                  {5'000'000, 6'000'000},
                                  1000,
                                  true,
                                  {5'000'000, 5'320'000},
                                  0,
                                  0},
                      MappingCase{{"ReverseWrapIsRegression"},
                                  {0x10u, 0xFFFFFFF0u},
                                  {5'000'000, 6'000'000},
                                  1000,
                                  true,
                                  {5'000'000},
                                  1,
                                  0},
                      // 5 ms ahead of an arrival only 1 ms later: pulled back to arrival + 1 ms.
                      MappingCase{{"FutureClamped"},
                                  {0, 5},
                                  {5'000'000, 5'010'000},
                                  1000,
                                  true,
                                  {5'000'000, 5'020'000},
                                  0,
                                  1},
                      MappingCase{{"ZeroArrivalRejected"}, {0}, {0}, 1000, true, {}, 1, 0},
                      MappingCase{{"NonWrappingClock"},
                                  {1'000'000, 1'500'000, 1'400'000},
                                  {5'000'000, 10'100'000, 10'200'000},
                                  1'000'000,
                                  false,
                                  {5'000'000, 10'000'000},
                                  1,
                                  0},
                      MappingCase{{"Empty"}, {}, {}, 1000, true, {}, 0, 0}),
    test::CaseName{});

// ---- UMP decoding -----------------------------------------------------------------------

struct DecodeCase : test::NamedCase {
    std::vector<std::uint32_t> words;
    // When false, the decoder must return no event and the remaining fields are not compared.
    bool decoded;
    // Kind is 0 for MIDI 1.0 channel voice, 1 for MIDI 2.0 channel voice, 2 for per-note pitch
    // bend and 3 for a per-note controller. For kinds 2 and 3, status holds the bare channel
    // instead of a status byte, and index2 carries the controller number.
    std::uint8_t kind, status, data1, data2, index2;
    // Keeps the full MIDI 2.0 resolution that data1 and data2 cannot hold; it stays 0 for a MIDI
    // 1.0 message.
    std::uint32_t value32;
};

class MidiUmpDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(MidiUmpDecode, DecodesChannelVoice) {
    const DecodeCase& c = GetParam();
    // The 5 is an arbitrary host time that has to come back unchanged in the event.
    const auto events = windows_midi_decode_ump_for_test(c.words, 5);
    // Must be an ASSERT, since events[0] is read below.
    ASSERT_EQ(events.size(), c.decoded ? 1u : 0u);
    if (!c.decoded)
        return;
    const MidiInEvent& e = events[0];
    EXPECT_EQ(e.host_time, 5u);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.data1, c.data1);
    EXPECT_EQ(e.data2, c.data2);
    EXPECT_EQ(e.index2, c.index2);
    EXPECT_EQ(e.value32, c.value32);
}

// A 16-bit velocity is cut to its top 7 bits, so 0xFFFF gives 127. 0x01FF would give 0, which MIDI
// 1.0 reads as a note off, so a note on is raised to 1; a note off may keep 0. Centre bend
// 0x80000000 becomes the 14-bit value 8192, split into data1 0 and data2 64. A type 4 message
// takes two words, so a single one at the end gives no event.
INSTANTIATE_TEST_SUITE_P(
    Cases, MidiUmpDecode,
    ::testing::Values(
        DecodeCase{
            {"Midi2NoteOnFull"}, {0x40903C00u, 0xFFFF0000u}, true, 1, 0x90, 60, 127, 0, 0xFFFF},
        DecodeCase{{"Midi2NoteOnTinyVelocity"},
                   {0x40903C00u, 0x01FF0000u},
                   true,
                   1,
                   0x90,
                   60,
                   1,
                   0,
                   0x01FF},
        DecodeCase{{"Midi2NoteOffZero"}, {0x40853C00u, 0x00000000u}, true, 1, 0x85, 60, 0, 0, 0},
        DecodeCase{{"Midi2PitchBendCentre"},
                   {0x40E20000u, 0x80000000u},
                   true,
                   1,
                   0xE2,
                   0,
                   64,
                   0,
                   0x80000000u},
        DecodeCase{
            {"Midi2Program"}, {0x40C10000u, 0x05000000u}, true, 1, 0xC1, 5, 0, 0, 0x05000000u},
        DecodeCase{
            {"PerNotePitchBend"}, {0x40633C00u, 0x12345678u}, true, 2, 3, 60, 0, 0, 0x12345678u},
        DecodeCase{{"PerNoteController"},
                   {0x40113C4Au, 0x40000000u},
                   true,
                   3,
                   1,
                   60,
                   0,
                   0x4A,
                   0x40000000u},
        DecodeCase{{"Midi1NoteOn"}, {0x20913C64u}, true, 0, 0x91, 60, 100, 0, 0},
        DecodeCase{{"Midi1SystemRefused"}, {0x20F80000u}, false, 0, 0, 0, 0, 0, 0},
        DecodeCase{{"ControllerByNumberNotDecoded"}, {0x40203C00u, 0x1u}, false, 0, 0, 0, 0, 0, 0},
        DecodeCase{{"IncompleteTailLeftOut"}, {0x40903C00u}, false, 0, 0, 0, 0, 0, 0}),
    test::CaseName{});

// ---- callback rings -------------------------------------------------------------------

struct BurstCase : test::NamedCase {
    // Selects which of the two callback paths gets the burst; both must report the same capacity.
    bool winmm;
    std::uint64_t packets;
    std::uint64_t drops;
    std::uint32_t depth;
};

// Covers a burst below the ring's capacity, one just above it, one far above it and an empty one.
class MidiCallbackBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(MidiCallbackBurst, CountsStoredAndDropped) {
    const BurstCase& c = GetParam();
    const WindowsMidiQueueStats s = c.winmm ? winmm_callback_burst_for_test(c.packets)
                                            : midi_services_callback_burst_for_test(c.packets);
    EXPECT_EQ(s.callback_packets, c.packets);
    EXPECT_EQ(s.callback_drops, c.drops);
    // Each dropped packet also asks for a panic, because the lost message could have been a note
    // off.
    EXPECT_EQ(s.panic_requests, c.drops);
    EXPECT_EQ(s.maximum_callback_depth, c.depth);
    EXPECT_EQ(s.invalid_packets, 0u);
    EXPECT_EQ(s.callback_capacity, 1023u);
}

// Nothing drains the ring during a burst, so the depth stops at 1023 and the rest is dropped: 2000
// - 1023 = 977. A burst of 1024 is one packet too many and loses exactly one.
INSTANTIATE_TEST_SUITE_P(Cases, MidiCallbackBurst,
                         ::testing::Values(BurstCase{{"WinmmOverflow"}, true, 2000, 977, 1023},
                                           BurstCase{{"WinmmExactlyFull"}, true, 1024, 1, 1023},
                                           BurstCase{{"UmpSmall"}, false, 10, 0, 10},
                                           BurstCase{{"WinmmNone"}, true, 0, 0, 0}),
                         test::CaseName{});

// ---- the backend's test input ------------------------------------------------------------

class MidiInputPath : public test::MidiSimWorld {
protected:
    void SetUp() override {
        // The simulated MIDI system has to be in place before the backend is created on top of it.
        test::MidiSimWorld::SetUp();
        backend = WindowsMidiBackend::instance();
    }
    void TearDown() override {
        // The fixture gives up its reference before the simulated system under the backend is
        // taken down.
        backend.reset();
        test::MidiSimWorld::TearDown();
    }
    // Pops until the ring reports empty, so the tests also call it just to throw away earlier
    // events.
    std::vector<MidiInEvent> take_ring_a() {
        std::vector<MidiInEvent> events;
        MidiInEvent e;
        while (backend->pop_winmm_event(e))
            events.push_back(e);
        return events;
    }
    // The argument is far above the six words that the longest SysEx case produces.
    std::vector<std::uint32_t> take_sysex() { return backend->drain_ump_input_sysex(1u << 20); }

    std::shared_ptr<WindowsMidiBackend> backend;
};

struct InjectCase : test::NamedCase {
    std::vector<std::uint8_t> bytes;
    std::vector<std::vector<std::uint8_t>> events; // status, data1, data2
    std::vector<std::uint32_t> sysex_words;
    // This and invalid are expected increases, not totals, as the backend's counters keep running.
    std::uint64_t realtime;
    std::uint64_t invalid;
};

// Uses WithParamInterface because MidiInputPath already brings in the test base class;
// TestWithParam would add a second one.
class MidiInjection : public MidiInputPath, public ::testing::WithParamInterface<InjectCase> {};

TEST_P(MidiInjection, ReachesRingAOrTheSysExRing) {
    const InjectCase& c = GetParam();
    // Leftovers in either ring would be taken for output of this case.
    take_ring_a();
    take_sysex();
    const WindowsMidiQueueStats before = backend->queue_stats();
    ASSERT_TRUE(backend->inject_raw_for_test(c.bytes));
    const WindowsMidiQueueStats after = backend->queue_stats();
    // There is no wait here: injected bytes must already be in the ring when the injection call
    // returns.
    const auto events = take_ring_a();
    // Stops on a size mismatch, so that indexing c.events in the loop stays in range.
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, 0);
        EXPECT_EQ(events[i].status, c.events[i][0]);
        EXPECT_EQ(events[i].data1, c.events[i][1]);
        EXPECT_EQ(events[i].data2, c.events[i][2]);
    }
    EXPECT_EQ(take_sysex(), c.sysex_words);
    EXPECT_EQ(after.realtime_bytes_filtered - before.realtime_bytes_filtered, c.realtime);
    EXPECT_EQ(after.invalid_packets - before.invalid_packets, c.invalid);
}

// SysEx7 packets are two words with up to six data bytes, without F0 and F7. The third hex digit
// is 0 for a complete message, 1 for start, 2 for continue and 3 for end, and the fourth is the
// byte count. Thirteen bytes therefore split 6 + 6 + 1 as 0x3016, 0x3026 and 0x3031. A clock byte
// inside a message is counted and taken out, leaving 43 12. A second F0 abandons the open message
// as invalid and starts afresh.
INSTANTIATE_TEST_SUITE_P(
    Cases, MidiInjection,
    ::testing::Values(
        InjectCase{{"NoteOn"}, {0x90, 0x3C, 0x64}, {{0x90, 60, 100}}, {}, 0, 0},
        InjectCase{{"VelocityZeroStaysNoteOn"}, {0x93, 0x3C, 0x00}, {{0x93, 60, 0}}, {}, 0, 0},
        InjectCase{{"ProgramTwoBytes"}, {0xC5, 0x07}, {{0xC5, 7, 0}}, {}, 0, 0},
        InjectCase{{"ClockCountedOnly"}, {0xF8}, {}, {}, 1, 0},
        InjectCase{{"ShortMalformed"}, {0x90, 0x3C}, {}, {}, 0, 1},
        InjectCase{{"DataByteOutOfRange"}, {0x90, 0x80, 0x10}, {}, {}, 0, 1},
        InjectCase{{"SysExComplete"},
                   {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},
                   {},
                   {0x30047E7Fu, 0x06010000u},
                   0,
                   0},
        InjectCase{{"SysExThirteenBytes"},
                   {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xF7},
                   {},
                   {0x30160102u, 0x03040506u, 0x30260708u, 0x090A0B0Cu, 0x30310D00u, 0x00000000u},
                   0,
                   0},
        InjectCase{
            {"SysExWithClockInside"}, {0xF0, 0x43, 0xF8, 0x12, 0xF7}, {}, {0x30024312u, 0u}, 1, 0},
        InjectCase{{"SysExRestarted"}, {0xF0, 0xF0, 0x01, 0xF7}, {}, {0x30010100u, 0u}, 0, 1},
        InjectCase{{"EmptySysEx"}, {0xF0, 0xF7}, {}, {0x30000000u, 0u}, 0, 0}),
    test::CaseName{});

// Checks the stamp from both sides, against counter readings taken before the injection and after
// it.
TEST_F(MidiInputPath, InjectedNoteIsStampedNearTheInjection) {
    take_ring_a();
    const std::uint64_t before = query_qpc_counter();
    ASSERT_TRUE(backend->inject_raw_for_test({0x90, 0x3C, 0x64}));
    const auto events = take_ring_a();
    ASSERT_EQ(events.size(), 1u);
    // Millisecond stamps: within a millisecond of the injection (plus a generous margin).
    EXPECT_GE(events[0].host_time + 10'000, before);
    EXPECT_LE(events[0].host_time, query_qpc_counter() + 10'000);
}

// Both sizes are turned away before the packet counter moves.
TEST_F(MidiInputPath, OversizedOrEmptyInjectionRefusedWithoutCounting) {
    const WindowsMidiQueueStats before = backend->queue_stats();
    EXPECT_FALSE(backend->inject_raw_for_test(std::vector<std::uint8_t>(257, 0x01)));
    EXPECT_FALSE(backend->inject_raw_for_test({}));
    EXPECT_EQ(backend->queue_stats().callback_packets, before.callback_packets);
}

TEST_F(MidiInputPath, FullRingADropsAndRequestsAPanic) {
    take_ring_a();
    // Clears requests left from earlier, so that the count below belongs to the one dropped note.
    backend->take_pending_panics();
    // 4095 events fill ring A: bursts of up to 1023, then single injections.
    std::uint64_t stored = 0;
    // Four bursts bring stored to 4092; a fifth would pass 4095, so the loop ends and three single
    // notes fill the rest. Progress is read from delivered_packets, which counts what got through
    // and not what was sent.
    while (stored + 1023 <= 4095) {
        const auto before = backend->queue_stats().delivered_packets;
        backend->inject_burst_for_test(1023);
        stored += backend->queue_stats().delivered_packets - before;
    }
    while (stored < 4095) {
        ASSERT_TRUE(backend->inject_raw_for_test({0x90, 0x3C, 0x64}));
        ++stored;
    }
    const WindowsMidiQueueStats full = backend->queue_stats();
    // The injection still succeeds, because the loss happens later, at the full ring; it shows
    // only in downstream_drops and the panic request.
    ASSERT_TRUE(backend->inject_raw_for_test({0x90, 0x3D, 0x64}));
    const WindowsMidiQueueStats after = backend->queue_stats();
    EXPECT_EQ(after.downstream_drops, full.downstream_drops + 1);
    // Exactly one also proves that filling the ring to the brim raised no request of its own.
    EXPECT_EQ(backend->take_pending_panics(), 1u);
    EXPECT_EQ(take_ring_a().size(), 4095u);
}

TEST_F(MidiInputPath, InputSelectionOfAnotherPortDiscardsTheTestInput) {
    // No port has this id; selecting it is enough to take the selection away from the test input.
    backend->set_input(12345);
    take_ring_a();
    // The bytes are accepted as usual and then discarded, so the return value alone does not show
    // that an event arrived.
    ASSERT_TRUE(backend->inject_raw_for_test({0x90, 0x3C, 0x64}));
    EXPECT_TRUE(take_ring_a().empty());
    backend->set_input(0);
}

TEST_F(MidiInputPath, PortNotesReachRingAAndClosingRequestsOnePanic) {
    const auto token =
        sim::sim_midi_add_port(test::midi_port(u"Keys In", sim::MidiPortDirection::Input));
    // Zero means not found yet; the poll stores the id once an available input record shows up.
    std::uint64_t id = 0;
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : backend->endpoints())
            if (r.input && r.name == "Keys In" && r.available)
                id = r.unique_id;
        return id != 0;
    }));
    backend->set_input(id);
    // Delivery needs an open port, and the backend opens it some time after the selection.
    ASSERT_TRUE(eventually([&] { return sim::sim_midi_port_open(token); }));
    take_ring_a();
    backend->take_pending_panics();
    ASSERT_TRUE(sim::sim_midi_deliver(token, {0x91, 0x40, 0x50}));
    // Each poll empties the ring, so the events are gathered here or they would be lost between
    // polls.
    std::vector<MidiInEvent> events;
    ASSERT_TRUE(eventually([&] {
        const auto more = take_ring_a();
        events.insert(events.end(), more.begin(), more.end());
        return !events.empty();
    }));
    EXPECT_EQ(events[0].status, 0x91);
    EXPECT_EQ(events[0].data1, 0x40);
    EXPECT_NE(events[0].host_time, 0u);
    // A held note: closing the port raises exactly one panic request.
    backend->set_input(kMidiTestInputId);
    // Read without waiting, so the switch to another input must have raised the request before
    // set_input returned.
    EXPECT_EQ(backend->take_pending_panics(), 1u);
    backend->set_input(0);
}

} // namespace
} // namespace sorvel
