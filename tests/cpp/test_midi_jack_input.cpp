// MIDI from another JACK client into the backend through the JACK bridge, on a private server
// (dummy driver, 48000 Hz, 256-frame periods): time stamps that keep the events' JACK frames,
// bursts delivered whole or counted as lost, SysEx of any length, bytes cut into events in
// ways JACK's rules do not allow, and the bridge's own ring running full behind a stalled
// reader.
#include "engine/platform/clock.h"
#include "engine/platform/sim/midi_jack.h"
#include "engine/platform/sim/midi_winmm.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/midi_jack_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace sorvel {
namespace {

using test::eventually;
using test::JackMidiPeer;
using Score = JackMidiPeer::Score;

class MidiJackInputConcurrency : public test::MidiJackRig {};

// The score's events in the order the bridge hands them on, each with the server's time of
// its frame.
struct Sent {
    std::size_t cycle;
    double time_s;   // on JACK's estimate of its cycles
    double steady_s; // the steady clock when the peer wrote the cycle
    std::vector<std::uint8_t> bytes;
};
std::vector<Sent> timed(const Score& score, const std::vector<JackMidiPeer::CycleTime>& times) {
    std::vector<Sent> out;
    for (std::size_t c = 0; c < score.size(); ++c) {
        std::vector<JackMidiPeer::Event> cycle = score[c];
        std::stable_sort(cycle.begin(), cycle.end(),
                         [](const auto& a, const auto& b) { return a.frame < b.frame; });
        for (const auto& e : cycle) {
            const double us = static_cast<double>(times[c].start_us) +
                              static_cast<double>(e.frame) *
                                  static_cast<double>(times[c].length_us) / test::kJackPeriod;
            out.push_back({c, us * 1e-6, static_cast<double>(times[c].steady_ns) * 1e-9, e.bytes});
        }
    }
    return out;
}

// Notes spread evenly over a cycle. Event k of the stream (first + k) is note k % 128 with
// velocity 1 + k / 128, so that each one can be told apart.
std::vector<JackMidiPeer::Event> spread(int notes, int first = 0) {
    std::vector<JackMidiPeer::Event> events;
    for (int k = 0; k < notes; ++k) {
        const int id = first + k;
        events.push_back(
            {static_cast<std::uint32_t>(notes > 1 ? k * (test::kJackPeriod - 1) / (notes - 1) : 0),
             {0x90, static_cast<std::uint8_t>(id % 128),
              static_cast<std::uint8_t>(1 + (id / 128) % 127)}});
    }
    return events;
}

int identity(std::uint8_t note, std::uint8_t velocity) {
    return (velocity - 1) * 128 + note;
}

// ---- time stamps ---------------------------------------------------------------------------

struct SpacingCase : test::NamedCase {
    Score score;
    bool checks_each_cycle; // false: only that the stream keeps up
};

class MidiJackStamps : public MidiJackInputConcurrency,
                       public ::testing::WithParamInterface<SpacingCase> {};

// Catches stamps taken when a delivery thread got round to each message (a chord spread over
// 10 ms, one cycle over 400 ms, a steady stream falling behind by a second) instead of the
// events' own frames.
TEST_P(MidiJackStamps, KeepTheirJackSpacing) {
    // A few empty cycles first: the port's stamps count from its start, which must lie a
    // period before the first note (a cycle's events are stamped one period early).
    Score score(4);
    for (const auto& cycle : GetParam().score)
        score.push_back(cycle);
    listen_to_the_peer();
    ASSERT_GE(peer_.play(score, 30000), 0);
    std::map<int, Sent> sent;
    for (const Sent& e : timed(score, peer_.cycle_times()))
        sent[identity(e.bytes[1], e.bytes[2])] = e;
    // A loaded machine's server may leave out a late client's cycle, and with it the events
    // the peer wrote in it: most must come.
    const std::vector<MidiInEvent> got = take_events(sent.size());
    ASSERT_GE(got.size() * 10, sent.size() * 9) << got.size() << " of " << sent.size();
    // Within a cycle, millisecond stamps differ from the times' distance by less than 1 ms (and
    // a tenth for the clock conversions). Across cycles a loaded machine's dummy server wakes
    // late and catches up, which moves its estimate of the cycles' times against the clock
    // (by more than a second over a long stream): there the stream must only not fall behind
    // the steady clock of the peer's cycles. (A long stream on a loaded machine also meets
    // late cycles inside it, so its cycles are not checked one by one.)
    constexpr double kToleranceS = 0.0011;
    constexpr double kDriftLimitS = 0.1;
    const double seconds_per_tick = 1.0 / static_cast<double>(qpc_frequency());
    const auto stamp = [&](const MidiInEvent& e) {
        return static_cast<double>(e.host_time) * seconds_per_tick;
    };
    const auto of = [&](const MidiInEvent& e) -> const Sent& {
        return sent.at(identity(e.data1, e.data2));
    };
    double worst = 0.0;
    for (std::size_t i = 0, first = 0; i < got.size(); ++i) {
        if (of(got[i]).cycle != of(got[first]).cycle)
            first = i;
        const double jack = of(got[i]).time_s - of(got[first]).time_s;
        worst = std::max(worst, std::fabs(stamp(got[i]) - stamp(got[first]) - jack));
    }
    if (GetParam().checks_each_cycle) {
        EXPECT_LE(worst, kToleranceS)
            << "worst distance from the JACK spacing in a cycle: " << worst * 1e3 << " ms";
    }
    // Each event's stamp less the steady time of its cycle: a stream that falls behind makes
    // it grow. Medians of the first and the last tenth, so that one late callback of either
    // client does not decide.
    std::vector<double> lag;
    for (const MidiInEvent& e : got)
        lag.push_back(stamp(e) - of(e).steady_s);
    const auto median_of = [](std::vector<double> part) {
        std::nth_element(part.begin(), part.begin() + part.size() / 2, part.end());
        return part[part.size() / 2];
    };
    const std::size_t tenth = std::max<std::size_t>(lag.size() / 10, 1);
    const double early = median_of({lag.begin(), lag.begin() + tenth});
    const double late = median_of({lag.end() - tenth, lag.end()});
    EXPECT_NEAR(late, early, kDriftLimitS) << "the stamps fell behind the stream";
    const auto stats = backend_->queue_stats();
    EXPECT_EQ(stats.timestamp_regressions, 0u);
    EXPECT_EQ(stats.timestamp_future_clamps, 0u);
}

Score steady_stream() {
    // 5 notes a cycle at 48000 / 256 cycles a second: 937.5 a second, for 2 s.
    Score score(375);
    for (std::size_t c = 0; c < score.size(); ++c)
        score[c] = spread(5, static_cast<int>(c * 5));
    return score;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MidiJackStamps,
    ::testing::Values(SpacingCase{{"ChordAtOneFrame"}, {test::chord(100, 40, 10)}, true},
                      SpacingCase{{"ThreeHundredNotesInOneCycle"}, {spread(300)}, true},
                      SpacingCase{{"SteadyStreamOf940PerSecond"}, steady_stream(), false}),
    test::CaseName{});

// ---- bursts ----------------------------------------------------------------------------------

struct BurstCase : test::NamedCase {
    int cycles;
    int notes_per_cycle;
};

class MidiJackBursts : public MidiJackInputConcurrency,
                       public ::testing::WithParamInterface<BurstCase> {};

// Catches events lost without a count (a full bridge ring dropped thousands silently): every
// note is delivered or counted as dropped, and a loss raises a panic request.
TEST_P(MidiJackBursts, AreDeliveredWholeOrCountedWithAPanic) {
    const BurstCase& c = GetParam();
    listen_to_the_peer();
    Score score(static_cast<std::size_t>(c.cycles));
    for (auto& cycle : score)
        cycle = spread(c.notes_per_cycle);
    const std::uint64_t xruns = peer_.xruns();
    const std::uint64_t missed_before = sim::jack_midi_missed_cycles();
    ASSERT_GE(peer_.play(score), 0);
    const auto sent = static_cast<std::uint64_t>(c.cycles * c.notes_per_cycle);
    std::uint64_t delivered = 0;
    WindowsMidiQueueStats stats;
    // Every note is delivered or counted as lost, unless JACK dropped a cycle for the bridge's
    // client because it ran late (an xrun).
    const bool whole = eventually(
        [&] {
            MidiInEvent e;
            while (backend_->pop_winmm_event(e))
                ++delivered;
            stats = backend_->queue_stats();
            return delivered + stats.callback_drops + stats.downstream_drops >= sent;
        },
        std::chrono::seconds(20));
    const std::uint64_t lost = stats.callback_drops + stats.downstream_drops;
    if (!whole) {
        EXPECT_GT(peer_.xruns(), xruns) << delivered + lost << " of " << sent << ", no xrun";
    }
    // A cycle the bridge's client missed counts once, whatever it held (a loaded dummy server
    // also skips cycles no client got).
    EXPECT_LE(delivered + lost - std::min(lost, sim::jack_midi_missed_cycles() - missed_before),
              sent);
    if (lost > 0) {
        EXPECT_GE(stats.panic_requests, 1u);
        EXPECT_GE(backend_->take_pending_panics(), 1u);
    }
    std::printf("%s: %llu delivered, %llu counted as lost\n", c.name.c_str(),
                static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(lost));
}

INSTANTIATE_TEST_SUITE_P(Cases, MidiJackBursts,
                         ::testing::Values(BurstCase{{"FourThousandOverTwentyCycles"}, 20, 200},
                                           BurstCase{
                                               {"TwoThousandSevenHundredInOneCycle"}, 1, 2700}),
                         test::CaseName{});

// ---- SysEx and bytes cut into events ---------------------------------------------------------

// The data bytes of the SysEx7 packets in the words (start, continue and end joined).
std::vector<std::uint8_t> sysex_data(const std::vector<std::uint32_t>& words) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
        const std::uint32_t w0 = words[i], w1 = words[i + 1];
        const std::uint32_t n = (w0 >> 16) & 0xF;
        const std::uint8_t all[6] = {
            static_cast<std::uint8_t>(w0 >> 8),  static_cast<std::uint8_t>(w0),
            static_cast<std::uint8_t>(w1 >> 24), static_cast<std::uint8_t>(w1 >> 16),
            static_cast<std::uint8_t>(w1 >> 8),  static_cast<std::uint8_t>(w1)};
        bytes.insert(bytes.end(), all, all + std::min<std::uint32_t>(n, 6));
    }
    return bytes;
}

struct ShortEvent {
    std::uint8_t status, data1, data2;
    bool operator==(const ShortEvent&) const = default;
};

struct BytesCase : test::NamedCase {
    Score score;
    std::vector<ShortEvent> events;
    std::vector<std::uint8_t> sysex; // data bytes, without 0xF0 and 0xF7
    std::uint64_t realtime_bytes;
    std::uint64_t invalid_packets;
};

void PrintTo(const ShortEvent& e, std::ostream* os) {
    *os << std::hex << int(e.status) << ' ' << int(e.data1) << ' ' << int(e.data2);
}

class MidiJackBytes : public MidiJackInputConcurrency,
                      public ::testing::WithParamInterface<BytesCase> {};

// Catches SysEx cut at 1,024 bytes or dropped beyond 4,096, and messages lost without a count
// when a sender cuts its bytes into events its own way (running status, a real-time byte
// inside a message, a message or SysEx split across events).
TEST_P(MidiJackBytes, AreReadAsADriverReadsThem) {
    const BytesCase& c = GetParam();
    listen_to_the_peer();
    ASSERT_GE(peer_.play(c.score), 0);
    std::vector<ShortEvent> events;
    std::vector<std::uint32_t> words;
    const std::size_t sysex_words = (c.sysex.size() + 5) / 6 * 2;
    eventually([&] {
        MidiInEvent e;
        while (backend_->pop_winmm_event(e))
            events.push_back({e.status, e.data1, e.data2});
        const auto more = backend_->drain_ump_input_sysex(4096);
        words.insert(words.end(), more.begin(), more.end());
        return events.size() >= c.events.size() && words.size() >= sysex_words;
    });
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(sysex_data(words), c.sysex);
    const auto stats = backend_->queue_stats();
    EXPECT_EQ(stats.realtime_bytes_filtered, c.realtime_bytes);
    EXPECT_EQ(stats.invalid_packets, c.invalid_packets);
}

std::vector<std::uint8_t> sysex_body(std::size_t data_bytes) {
    std::vector<std::uint8_t> body(data_bytes);
    for (std::size_t i = 0; i < data_bytes; ++i)
        body[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0x7F);
    return body;
}

std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> bytes{0xF0};
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.push_back(0xF7);
    return bytes;
}

// A 5,000-byte SysEx in three events: two in one cycle, the last in the next.
Score split_sysex(const std::vector<std::uint8_t>& bytes) {
    const auto third = static_cast<std::ptrdiff_t>(bytes.size() / 3);
    return {{{10, {bytes.begin(), bytes.begin() + third}},
             {20, {bytes.begin() + third, bytes.begin() + 2 * third}}},
            {{5, {bytes.begin() + 2 * third, bytes.end()}}}};
}

const std::vector<std::uint8_t> kLongBody = sysex_body(4998);

INSTANTIATE_TEST_SUITE_P(
    Cases, MidiJackBytes,
    ::testing::Values(
        BytesCase{{"SysExOf5000BytesInOneEvent"}, {{{0, framed(kLongBody)}}}, {}, kLongBody, 0, 0},
        BytesCase{
            {"SysExOf5000BytesInThreeEvents"}, split_sysex(framed(kLongBody)), {}, kLongBody, 0, 0},
        BytesCase{{"RunningStatus"},
                  {{{0, {0x90, 0x3C, 0x64, 0x3E, 0x65}}}},
                  {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x65}},
                  {},
                  0,
                  0},
        BytesCase{{"RealTimeByteInsideANote"},
                  {{{0, {0x90, 0xF8, 0x3C, 0x64}}}},
                  {{0x90, 0x3C, 0x64}},
                  {},
                  1,
                  0},
        BytesCase{{"NoteSplitAcrossEvents"},
                  {{{0, {0x90, 0x3C}}, {3, {0x64}}}},
                  {{0x90, 0x3C, 0x64}},
                  {},
                  0,
                  0},
        BytesCase{{"SysExSplitAcrossCycles"},
                  {{{0, {0xF0, 0x01, 0x02}}}, {{0, {0x03, 0xF7}}, {1, {0x80, 0x3C, 0x00}}}},
                  {{0x80, 0x3C, 0x00}},
                  {0x01, 0x02, 0x03},
                  0,
                  0},
        // Two data bytes that no status byte owns, then a note off to know they were read.
        BytesCase{{"DataBytesWithoutStatus"},
                  {{{0, {0x3C, 0x64}}, {1, {0x80, 0x3C, 0x00}}}},
                  {{0x80, 0x3C, 0x00}},
                  {},
                  0,
                  2}),
    test::CaseName{});

// Catches running status forgotten after a real-time byte that falls between two messages
// sent under it: the second note's bytes would be taken as data without a status.
INSTANTIATE_TEST_SUITE_P(
    RealTimeBetweenRunningStatus, MidiJackBytes,
    ::testing::Values(BytesCase{{"InOneEvent"},
                                {{{0, {0x90, 0x3C, 0x64, 0xF8, 0x3E, 0x65}}}},
                                {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x65}},
                                {},
                                1,
                                0},
                      BytesCase{{"InEventsOfTheirOwn"},
                                {{{0, {0x90, 0x3C, 0x64}}, {1, {0xF8}}, {2, {0x3E, 0x65}}}},
                                {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x65}},
                                {},
                                1,
                                0}),
    test::CaseName{});

// ---- the bridge's own ring behind a stalled reader ---------------------------------------

// A WinMM-shaped port's callback that holds up its delivery thread until it is released.
struct StalledReader {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::atomic<std::uint64_t> data{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> lost_reports{0};

    static void callback(sim::MidiInHandle, std::uint32_t message, std::uintptr_t instance,
                         std::uintptr_t param1, std::uintptr_t) {
        auto* self = reinterpret_cast<StalledReader*>(instance);
        if (message == sim::kMimDataLost) {
            self->lost += param1;
            ++self->lost_reports;
        }
        if (message != sim::kMimData)
            return;
        ++self->data;
        std::unique_lock lock(self->mutex);
        self->cv.wait(lock, [&] { return self->released; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
    }
};

// Catches a full bridge ring losing events without telling the port's client.
TEST_F(MidiJackInputConcurrency, AFullBridgeRingReportsWhatItLost) {
    sim::midi_system_attach();
    std::uint32_t device = ~0u;
    ASSERT_TRUE(eventually([&] {
        const std::uint32_t count = sim::midi_in_get_num_devs();
        for (std::uint32_t id = 0; id < count; ++id) {
            sim::MidiCaps caps;
            if (sim::midi_in_get_dev_caps(id, &caps) == sim::kMmNoError &&
                std::u16string(caps.name) == u"sorvel-midi-peer:out")
                device = id;
        }
        return device != ~0u;
    }));
    StalledReader reader;
    sim::MidiInHandle handle = nullptr;
    ASSERT_EQ(sim::midi_in_open(&handle, device, &StalledReader::callback,
                                reinterpret_cast<std::uintptr_t>(&reader), sim::kCallbackFunction),
              sim::kMmNoError);
    ASSERT_EQ(sim::midi_in_start(handle), sim::kMmNoError);
    ASSERT_TRUE(eventually([&] { return peer_.out_connected(); }));

    // Thirty cycles of 200 notes, then two empty ones: once the peer wrote those, the bridge
    // has taken the last full cycle. (Many small cycles rather than a few large ones: a client
    // that needs longer than a period for a cycle, as an instrumented one may for thousands of
    // events on a loaded machine, misses the next one.)
    Score score(32);
    for (std::size_t c = 0; c < 30; ++c)
        score[c] = spread(200);
    const std::uint64_t xruns = peer_.xruns();
    const std::uint64_t missed_before = sim::jack_midi_missed_cycles();
    ASSERT_GE(peer_.play(score), 0);
    reader.release();
    // Every note is delivered or counted as lost, unless JACK dropped a cycle for the bridge's
    // client because it ran late (an xrun).
    if (!eventually([&] { return reader.data + reader.lost >= 6000; })) {
        EXPECT_GT(peer_.xruns(), xruns) << reader.data + reader.lost << " of 6000, no xrun";
    }
    // The bridge counts a missed cycle before the reader hears of it, so the reader's counts are
    // read first: every missed cycle they hold is then in the bridge's count too.
    const std::uint64_t lost = reader.lost;
    const std::uint64_t heard = reader.data + lost;
    const std::uint64_t missed = sim::jack_midi_missed_cycles() - missed_before;
    EXPECT_LE(heard - std::min(lost, missed), 6000u)
        << "besides the cycles the bridge's client missed";
    // The reader got what the ring holds and the note it stalled on; the rest was counted.
    constexpr std::uint64_t kRingHolds =
        (sim::JackMidiInputLink::kRingBytes - 1) / (sim::JackMidiInputLink::kRecordHeaderBytes + 3);
    EXPECT_LE(reader.data, kRingHolds + 1);
    EXPECT_GE(reader.lost, 1u);
    EXPECT_GE(reader.lost_reports, 1u);

    sim::midi_in_stop(handle);
    EXPECT_EQ(sim::midi_in_close(handle), sim::kMmNoError);
    sim::midi_system_detach();
}

} // namespace
} // namespace sorvel
