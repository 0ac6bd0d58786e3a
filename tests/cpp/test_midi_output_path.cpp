// The MIDI output path: whole-batch acceptance, due-time order, the test destination's capture
// with its MIDI 1.0 translation, WinMM sends, a queue filled far ahead freed by selecting an
// output, and the output clock.
#include "engine/midi/windows_midi_backend.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/midi_sim_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using test::eventually;

// ---- MIDI 1.0 translation ------------------------------------------------------------------

struct TranslationCase : test::NamedCase {
    std::vector<std::uint32_t> words;
    Midi1Translation result;
    std::vector<std::uint8_t> bytes;
};

class MidiUmpToMidi1 : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(MidiUmpToMidi1, ScalesWithRounding) {
    const TranslationCase& c = GetParam();
    std::array<std::uint8_t, 3> bytes{};
    std::uint8_t length = 0;
    EXPECT_EQ(
        ump_to_midi1(c.words.data(), static_cast<std::uint32_t>(c.words.size()), bytes, length),
        c.result);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + length), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MidiUmpToMidi1,
    ::testing::Values(
        TranslationCase{{"NoteOnVelocityOne"},
                        {0x40903C00u, 0x00010000u},
                        Midi1Translation::Translated,
                        {0x90, 60, 1}},
        TranslationCase{{"NoteOnVelocityFull"},
                        {0x40903C00u, 0xFFFF0000u},
                        Midi1Translation::Translated,
                        {0x90, 60, 127}},
        TranslationCase{{"NoteOnVelocityHalf"},
                        {0x40903C00u, 0x80000000u},
                        Midi1Translation::Translated,
                        {0x90, 60, 64}},
        TranslationCase{{"NoteOffVelocityZero"},
                        {0x40803C00u, 0x0u},
                        Midi1Translation::Translated,
                        {0x80, 60, 0}},
        TranslationCase{{"ControlHalf"},
                        {0x40B10700u, 0x80000000u},
                        Midi1Translation::Translated,
                        {0xB1, 7, 64}},
        TranslationCase{{"ControlFull"},
                        {0x40B10700u, 0xFFFFFFFFu},
                        Midi1Translation::Translated,
                        {0xB1, 7, 127}},
        TranslationCase{
            {"Program"}, {0x40C20000u, 0x05000000u}, Midi1Translation::Translated, {0xC2, 5}},
        TranslationCase{{"PitchBendCentre"},
                        {0x40E00000u, 0x80000000u},
                        Midi1Translation::Translated,
                        {0xE0, 0, 64}},
        TranslationCase{
            {"Midi1Short"}, {0x20903C64u}, Midi1Translation::Translated, {0x90, 60, 100}},
        TranslationCase{{"Midi1BadDataByte"}, {0x20903C80u}, Midi1Translation::Invalid, {}},
        TranslationCase{
            {"SysEx7"}, {0x30047E7Fu, 0x06010000u}, Midi1Translation::NotRepresentable, {}},
        TranslationCase{
            {"PerNoteManagement"}, {0x40F03C00u, 0x0u}, Midi1Translation::NotRepresentable, {}}),
    test::CaseName{});

// ---- the backend's output ----------------------------------------------------------------

class MidiOutputPath : public test::MidiSimWorld {
protected:
    void SetUp() override {
        test::MidiSimWorld::SetUp();
        backend = WindowsMidiBackend::instance();
    }
    void TearDown() override {
        backend->destroy_ump_test_destinations();
        backend->set_output(0);
        backend.reset();
        test::MidiSimWorld::TearDown();
    }
    void select_test_destination() {
        ASSERT_EQ(backend->create_ump_test_destination(""), kMidiTestOutputId);
        backend->set_output(kMidiTestOutputId);
        backend->drain_ump_test_capture();
    }
    std::vector<CapturedUmpPacket> capture(std::size_t count) {
        std::vector<CapturedUmpPacket> packets;
        eventually([&] {
            auto more = backend->drain_ump_test_capture();
            packets.insert(packets.end(), more.begin(), more.end());
            return packets.size() >= count;
        });
        return packets;
    }
    // Adds a simulated WinMM output named "Synth Out" and waits until the backend lists it;
    // its unique id goes to `id` (0 when it never appears).
    sim::SimPortToken add_synth_out(std::uint64_t& id) {
        const auto token =
            sim::sim_midi_add_port(test::midi_port(u"Synth Out", sim::MidiPortDirection::Output));
        id = 0;
        eventually([&] {
            for (const auto& r : backend->endpoints())
                if (r.output && r.name == "Synth Out" && r.available)
                    id = r.unique_id;
            return id != 0;
        });
        return token;
    }

    std::shared_ptr<WindowsMidiBackend> backend;
};

TEST_F(MidiOutputPath, RefusedBatchesLeaveNothingAndAreCounted) {
    select_test_destination();
    const WindowsMidiOutputStats before = backend->output_stats();
    // A full note on plus a lone word of a two-word type: invalid as a whole.
    EXPECT_FALSE(backend->send_ump({0x40903C00u, 0xFFFF0000u, 0x40903C00u}));
    EXPECT_FALSE(backend->send_ump({}));
    EXPECT_FALSE(backend->send_ump(std::vector<std::uint32_t>(2049, 0x20903C64u)));
    backend->set_output(0);
    EXPECT_FALSE(backend->send_ump({0x20903C64u, 0x20803C00u}));
    const WindowsMidiOutputStats after = backend->output_stats();
    EXPECT_EQ(after.enqueue_calls - before.enqueue_calls, 4u);
    EXPECT_EQ(after.invalid_packets - before.invalid_packets, 2u);
    EXPECT_EQ(after.queue_drops - before.queue_drops, 2049u);
    EXPECT_EQ(after.disconnected_drops - before.disconnected_drops, 2u);
    EXPECT_EQ(after.enqueued_packets, before.enqueued_packets);
    EXPECT_TRUE(after.bounded);
    EXPECT_EQ(after.queue_capacity, 4096u);
}

TEST_F(MidiOutputPath, TestDestinationCapturesInAcceptanceOrderWithTranslation) {
    select_test_destination();
    ASSERT_TRUE(backend->send_ump({0x40903C00u, 0x80000000u, 0x20803C00u}));
    const auto packets = capture(2);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_LT(packets[0].sequence, packets[1].sequence);
    EXPECT_EQ(packets[0].due_qpc, packets[1].due_qpc);
    EXPECT_EQ(packets[0].word_count, 2);
    EXPECT_EQ(packets[0].midi1_length, 3);
    EXPECT_EQ(packets[0].midi1_bytes, (std::array<std::uint8_t, 3>{0x90, 60, 64}));
    EXPECT_EQ(packets[1].midi1_bytes, (std::array<std::uint8_t, 3>{0x80, 60, 0}));
    EXPECT_GE(packets[0].sent_qpc, packets[0].due_qpc);
    EXPECT_EQ(packets[0].destination_unique_id, kMidiTestOutputId);
}

TEST_F(MidiOutputPath, ScheduledPacketWaitsForItsClockTime) {
    select_test_destination();
    const std::uint64_t frequency = query_qpc_frequency();
    ASSERT_EQ(frequency, 10'000'000u);
    const std::uint64_t due = query_qpc_counter() + frequency / 20; // 50 ms ahead
    const WindowsMidiOutputStats before = backend->output_stats();
    ASSERT_TRUE(backend->send_ump_at({0x20903C64u}, due));
    // A packet requested in the past goes at once and is never late.
    ASSERT_TRUE(backend->send_ump_at({0x20913C64u}, 1));
    const auto packets = capture(2);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].words[0], 0x20913C64u);
    EXPECT_EQ(packets[1].due_qpc, due);
    EXPECT_GE(packets[1].sent_qpc, due);
    const WindowsMidiOutputStats after = backend->output_stats();
    EXPECT_EQ(after.scheduled_packets - before.scheduled_packets, 1u);
    EXPECT_EQ(after.sent_packets - before.sent_packets, 2u);
    EXPECT_EQ(after.qpc_frequency, frequency);
}

// Catches a sent packet that never gives its place in the queue back: the output took 4,096
// packets, its capacity, and refused every later one for good. Sends more than twice that many,
// each batch retried while the queue is full, and sees every packet sent.
TEST_F(MidiOutputPath, SendsFarMorePacketsThanTheQueueHoldsInTurn) {
    select_test_destination();
    constexpr std::uint32_t kPackets = 10'000;
    constexpr std::uint32_t kBatch = 100;
    const WindowsMidiOutputStats before = backend->output_stats();
    std::uint64_t captured = 0;
    const auto drain = [&] { captured += backend->drain_ump_test_capture().size(); };
    for (std::uint32_t done = 0; done < kPackets; done += kBatch) {
        const std::vector<std::uint32_t> batch(kBatch, 0x20903C64u);
        // A full queue refuses a batch until the owner has sent enough; it never stays full.
        auto refused_since = std::chrono::steady_clock::now();
        while (!backend->send_ump(batch)) {
            drain();
            ASSERT_LT(std::chrono::steady_clock::now() - refused_since, std::chrono::seconds(5))
                << "refused for 5 s after " << done << " packets";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        drain();
    }
    // A test thread held off the processor long enough lets the capture fill; the packets it
    // drops then are counted there instead of as sent, and each one still gave its place back.
    const auto handled = [&](const WindowsMidiOutputStats& s) {
        return (s.sent_packets - before.sent_packets) + (s.capture_drops - before.capture_drops);
    };
    EXPECT_TRUE(eventually([&] {
        drain();
        return handled(backend->output_stats()) >= kPackets;
    }));
    drain(); // the last packets may have reached the capture after the drain above
    const WindowsMidiOutputStats after = backend->output_stats();
    EXPECT_EQ(after.enqueued_packets - before.enqueued_packets, kPackets);
    EXPECT_EQ(handled(after), kPackets);
    EXPECT_EQ(after.sent_packets - before.sent_packets, captured);
}

class MidiOutputPathConcurrency : public MidiOutputPath {};

// A packet to send now wakes the owner thread for its pass at once instead of waiting for the
// next periodic pass (up to 2 ms, about 1 ms on average). The median over many sends, each made
// while the owner waits, stays far below that period; catches an enqueue whose wake the owner's
// wait ignores.
TEST_F(MidiOutputPathConcurrency, ImmediatePacketWakesTheOwnerAtOnce) {
    select_test_destination();
    constexpr std::size_t kSends = 41;
    std::vector<std::uint64_t> waits;
    for (std::size_t i = 0; i < kSends; ++i) {
        ASSERT_TRUE(backend->send_ump({0x20903C64u}));
        const auto packets = capture(1);
        ASSERT_EQ(packets.size(), 1u);
        waits.push_back(packets[0].sent_qpc - packets[0].due_qpc);
    }
    std::sort(waits.begin(), waits.end());
    const double median_ms = static_cast<double>(waits[kSends / 2]) / 10'000.0;
    std::printf("enqueue to send, median of %zu: %.3f ms\n", kSends, median_ms);
    EXPECT_LT(median_ms, 0.5);
}

TEST_F(MidiOutputPath, DestroyedDestinationDropsQueuedPacketsForGood) {
    select_test_destination();
    const WindowsMidiOutputStats before = backend->output_stats();
    ASSERT_TRUE(backend->send_ump_at({0x20903C64u}, query_qpc_counter() + 10'000'000));
    backend->destroy_ump_test_destinations();
    EXPECT_EQ(backend->selected_output(), 0u);
    backend->create_ump_test_destination("Again");
    ASSERT_TRUE(eventually([&] {
        return backend->output_stats().disconnected_drops == before.disconnected_drops + 1;
    }));
    EXPECT_TRUE(backend->drain_ump_test_capture().empty());
    bool listed = false;
    for (const auto& r : backend->endpoints())
        listed = listed || (r.unique_id == kMidiTestOutputId && r.name == "Again");
    EXPECT_TRUE(listed);
}

TEST_F(MidiOutputPath, WinmmDestinationGetsShortMessagesOnly) {
    std::uint64_t id = 0;
    const auto token = add_synth_out(id);
    ASSERT_NE(id, 0u);
    backend->set_output(id);
    const WindowsMidiOutputStats before = backend->output_stats();
    ASSERT_TRUE(backend->send_ump({0x30047E7Fu, 0x06010000u, 0x40923C00u, 0x80000000u}));
    std::vector<std::uint32_t> sent;
    ASSERT_TRUE(eventually([&] {
        const auto more = sim::sim_midi_take_sent(token);
        sent.insert(sent.end(), more.begin(), more.end());
        return !sent.empty();
    }));
    EXPECT_EQ(sent, (std::vector<std::uint32_t>{0x403C92u}));
    const WindowsMidiOutputStats after = backend->output_stats();
    EXPECT_EQ(after.protocol_rejections - before.protocol_rejections, 1u);
}

// ---- selecting an output frees the queue ----------------------------------------------------

// What the test selects after filling the queue for the test destination.
enum class Reselect { TheSameOutput, AnotherOutput, NoneThenTheSame };

struct ReselectCase : test::NamedCase {
    Reselect reselect;
};

class MidiOutputReselect : public MidiOutputPath,
                           public ::testing::WithParamInterface<ReselectCase> {
protected:
    // Sends packets due at the end of time until the whole queue (4096) holds them: a refusal
    // may come from the inbox (2048) before the owner moved it to the heap, so the filling
    // goes on after each until the queue itself is full.
    void fill_far_ahead() {
        std::uint32_t accepted = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (accepted < 4096 && std::chrono::steady_clock::now() < deadline) {
            if (backend->send_ump_at({0x20903C64u}, std::numeric_limits<std::uint64_t>::max()))
                ++accepted;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(accepted, 4096u);
        ASSERT_FALSE(backend->send_ump({0x20903C64u})) << "the queue is full";
    }
};

// Catches a queue that selecting an output leaves full of packets due far ahead for the
// previous selection: every later send was refused, for good. Several rounds, since the
// queue's state after a fill depended on how far the owner thread had moved it.
TEST_P(MidiOutputReselect, AFilledOutputIsUsableRightAfterASelection) {
    select_test_destination();
    std::uint64_t other = 0;
    const auto token = add_synth_out(other);
    ASSERT_NE(other, 0u);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        backend->set_output(kMidiTestOutputId);
        const WindowsMidiOutputStats before = backend->output_stats();
        fill_far_ahead();
        const std::uint8_t key = static_cast<std::uint8_t>(60 + round);
        const std::uint32_t note = 0x20900064u | std::uint32_t{key} << 8;
        switch (GetParam().reselect) {
        case Reselect::TheSameOutput:
            backend->set_output(kMidiTestOutputId);
            break;
        case Reselect::AnotherOutput:
            backend->set_output(other);
            break;
        case Reselect::NoneThenTheSame:
            backend->set_output(0);
            EXPECT_FALSE(backend->send_ump({note}));
            backend->set_output(kMidiTestOutputId);
            break;
        }
        ASSERT_TRUE(backend->send_ump({note})) << "refused right after the selection";
        if (GetParam().reselect == Reselect::AnotherOutput) {
            std::vector<std::uint32_t> sent;
            ASSERT_TRUE(eventually([&] {
                const auto more = sim::sim_midi_take_sent(token);
                sent.insert(sent.end(), more.begin(), more.end());
                return !sent.empty();
            }));
            EXPECT_EQ(sent.front(), 0x640090u | std::uint32_t{key} << 8);
        } else {
            const auto packets = capture(1);
            ASSERT_FALSE(packets.empty());
            EXPECT_EQ(packets.front().words[0], note);
        }
        // The packets of the filled selection are dropped, each counted once.
        EXPECT_TRUE(eventually([&] {
            return backend->output_stats().disconnected_drops - before.disconnected_drops >= 4096u;
        }));
        EXPECT_LE(backend->output_stats().disconnected_drops - before.disconnected_drops,
                  GetParam().reselect == Reselect::NoneThenTheSame ? 4097u : 4096u);
    }
}

INSTANTIATE_TEST_SUITE_P(Selections, MidiOutputReselect,
                         ::testing::Values(ReselectCase{{"TheSameOutput"}, Reselect::TheSameOutput},
                                           ReselectCase{{"AnotherOutput"}, Reselect::AnotherOutput},
                                           ReselectCase{{"NoneThenTheSame"},
                                                        Reselect::NoneThenTheSame}),
                         test::CaseName{});

} // namespace
} // namespace sorvel
