// Live MIDI reaching the samplers that track set-up builds: armed tracks sound an input note
// exactly as a scheduled note to the same track sounds, at the event's offset in the block,
// and a later set-up redirects the routing to the samplers it installs.
#include "engine/core/audio_engine.h"
#include "engine/core/midi_handles.h"
#include "engine/nodes/channel_strip.h"
#include "engine/platform/thread.h"
#include "tests/cpp/fixtures/sampler_node_bank.h"
#include "tests/cpp/fixtures/track_banks.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace sorvel {
namespace {

constexpr std::uint64_t kBlock = 256;
constexpr int kRate = 44100; // the engine's rate until a stream or reconfiguration sets one

MidiInEvent note(std::uint8_t velocity, std::uint64_t time = 0) {
    MidiInEvent e;
    e.host_time = time;
    e.status = 0x90;
    e.data1 = 60;
    e.data2 = velocity;
    return e;
}

// Two tracks set up from generated banks (track k's sample holds TrackBanks::value(k)), strip k
// on MIDI channel k, over the in-process stand-in MIDI backend. reference[k] is what a
// scheduled note to track k sounds like at the output.
class LiveMidiTrackSampler : public ::testing::Test {
protected:
    void SetUp() override {
        install_midi_backend_factory([] { return std::make_shared<InProcessMidiBackend>(); });
        engine = std::make_unique<AudioEngine>();
        ASSERT_EQ(engine->sample_rate(), kRate);
        backend = dynamic_cast<InProcessMidiBackend*>(engine->midi_input()->backend());
        ASSERT_NE(backend, nullptr);
        engine->set_channel_strip_count(2);
        for (std::uint64_t k = 0; k < 2; ++k)
            engine->channel_strip(k)->set_midi_channel(static_cast<std::int32_t>(k));
        engine->setup_track_nodes(2, {}, banks.paths());
        for (int k = 0; k < 2; ++k) {
            engine->dispatch_scheduled_event(test::midi_event(EventType::NoteOn, 60, 127, k), 0);
            reference[k] = level();
            engine->dispatch_scheduled_event(test::midi_event(EventType::NoteOff, 60, 0, k), 0);
            ASSERT_EQ(level(), 0.0f) << "track " << k << " keeps sounding";
            ASSERT_GT(reference[k], 0.0f) << "track " << k;
        }
    }
    void TearDown() override {
        engine.reset();
        install_midi_backend_factory(nullptr);
    }
    // The left output of the last frame of the second of two blocks: a note is in steady state
    // by then, and a released one has faded out.
    float level() {
        engine->render_test_block(kBlock);
        const std::vector<float> out = engine->render_test_block(kBlock);
        return out[out.size() - 2];
    }
    void arm(std::uint32_t track, std::uint8_t monitor_mode) {
        engine->cmd_set_track_armed(track, true);
        engine->cmd_set_track_monitor(track, monitor_mode);
        engine->render_test_block(64); // the block applies the queued commands
    }

    test::TrackBanks banks{2, "", 0, kRate};
    std::unique_ptr<AudioEngine> engine;
    InProcessMidiBackend* backend = nullptr;
    float reference[2] = {0.0f, 0.0f};
};

struct ArmCase : test::NamedCase {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> armed; // track, monitor mode
    bool playing;
    std::vector<int> sounding; // tracks whose samplers must sound the note
};

class LiveMidiTrackSamplerArming : public LiveMidiTrackSampler,
                                   public ::testing::WithParamInterface<ArmCase> {};

// Catches a live note that misses the armed track's own sampler (another track's, the preview
// sampler, none), sounds on an unarmed or unmonitored track, or keeps sounding after a
// velocity-0 note-on.
TEST_P(LiveMidiTrackSamplerArming, ArmedTracksSoundTheNoteLikeAScheduledOne) {
    const ArmCase& c = GetParam();
    for (const auto& [track, mode] : c.armed)
        arm(track, mode);
    if (c.playing)
        engine->transport().play();
    float expected = 0.0f;
    for (const int k : c.sounding)
        expected += reference[k];

    ASSERT_TRUE(backend->inject_winmm_event(note(127)));
    EXPECT_NEAR(level(), expected, 1e-6f);
    ASSERT_TRUE(backend->inject_winmm_event(note(0)));
    EXPECT_EQ(level(), 0.0f);
    EXPECT_EQ(engine->midi_events_seen(), 2u);
    engine->transport().stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveMidiTrackSamplerArming,
    ::testing::Values(ArmCase{{"TrackZeroMonitorOn"}, {{0, 2}}, false, {0}},
                      ArmCase{{"TrackOneAutoWhileStopped"}, {{1, 1}}, false, {1}},
                      ArmCase{{"AutoWhilePlayingIsSilent"}, {{1, 1}}, true, {}},
                      ArmCase{{"BothArmedWhilePlaying"}, {{0, 2}, {1, 2}}, true, {0, 1}},
                      ArmCase{{"ArmedWithMonitorOff"}, {{0, 0}}, false, {}},
                      ArmCase{{"NothingArmed"}, {}, false, {}}),
    test::CaseName{});

struct SamplerOffsetCase : test::NamedCase {
    std::int64_t ticks_after_start; // the event's time relative to the block start
    std::int64_t expected_frame;    // first sounding frame; -1: ticks at the engine rate
};

class LiveMidiTrackSamplerOffsets : public LiveMidiTrackSampler,
                                    public ::testing::WithParamInterface<SamplerOffsetCase> {};

// Catches an offset lost between the intake and the sampler: the sampler must start the note
// at exactly the frame the event's time stamp gives.
TEST_P(LiveMidiTrackSamplerOffsets, NoteStartsAtItsFrameInTheNextBlock) {
    const SamplerOffsetCase& c = GetParam();
    arm(1, 2);
    const std::uint64_t start = 1'000'000'000;
    const auto time =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + c.ticks_after_start);
    {
        const ScopedThreadRole role(ThreadRole::Audio);
        engine->route_live_midi_event(note(127, time), start, kBlock, 0);
    }
    const std::vector<float> out = engine->render_test_block(kBlock);
    std::int64_t first = -1;
    for (std::uint64_t f = 0; f < kBlock && first < 0; ++f)
        if (out[2 * f] != 0.0f)
            first = static_cast<std::int64_t>(f);
    const std::int64_t expected =
        c.expected_frame >= 0
            ? c.expected_frame
            : std::llround(static_cast<double>(c.ticks_after_start) * kRate / 1e7);
    EXPECT_EQ(first, expected);
    EXPECT_NEAR(out[2 * (kBlock - 1)], reference[1], 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveMidiTrackSamplerOffsets,
                         ::testing::Values(SamplerOffsetCase{{"AtTheBlockStart"}, 0, 0},
                                           SamplerOffsetCase{{"BeforeTheBlockStart"}, -50'000, 0},
                                           SamplerOffsetCase{{"QuarterMillisecond"}, 2'500, -1},
                                           SamplerOffsetCase{{"FourMilliseconds"}, 40'000, -1},
                                           SamplerOffsetCase{{"PastTheBlock"}, 10'000'000, 255}),
                         test::CaseName{});

struct ResetupCase : test::NamedCase {
    std::uint64_t count;
    std::vector<std::uint8_t> mask;
    bool swap_banks;     // the second set-up gives track 0 bank 1 and track 1 bank 0
    std::uint32_t armed; // track armed after the second set-up
    int sounding_bank;   // the bank heard, -1 none
};

class LiveMidiTrackSamplerResetup : public LiveMidiTrackSampler,
                                    public ::testing::WithParamInterface<ResetupCase> {};

// Catches routing that keeps reaching the samplers of an earlier set-up, or a track beyond
// the current count, after a set-up replaced them.
TEST_P(LiveMidiTrackSamplerResetup, RoutingFollowsTheLatestSetUp) {
    const ResetupCase& c = GetParam();
    std::vector<std::string> paths = banks.paths();
    if (c.swap_banks)
        std::swap(paths[0], paths[1]);
    engine->setup_track_nodes(c.count, c.mask, paths);
    arm(c.armed, 2);
    ASSERT_TRUE(backend->inject_winmm_event(note(127)));
    EXPECT_NEAR(level(), c.sounding_bank < 0 ? 0.0f : reference[c.sounding_bank], 1e-6f);
    ASSERT_TRUE(backend->inject_winmm_event(note(0)));
    EXPECT_EQ(level(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveMidiTrackSamplerResetup,
    ::testing::Values(ResetupCase{{"SwappedBanksOnTrackZero"}, 2, {}, true, 0, 1},
                      ResetupCase{{"SwappedBanksOnTrackOne"}, 2, {}, true, 1, 0},
                      ResetupCase{{"TrackWithoutSampler"}, 2, {0, 1}, false, 0, -1},
                      ResetupCase{{"TrackRemoved"}, 1, {}, false, 1, -1}),
    test::CaseName{});

// Catches capture buffers that outlive their track: a set-up with fewer tracks drops the
// removed track's captured events, and the remaining track keeps capturing.
TEST_F(LiveMidiTrackSampler, SetUpWithFewerTracksDropsTheirCaptures) {
    arm(0, 2);
    arm(1, 2);
    engine->transport().play();
    engine->start_midi_capture(0);
    ASSERT_TRUE(backend->inject_winmm_event(note(127)));
    engine->render_test_block(kBlock);
    EXPECT_EQ(engine->captured_midi_count(0), 1u);
    EXPECT_EQ(engine->captured_midi_count(1), 1u);

    engine->setup_track_nodes(1, {}, banks.paths());
    EXPECT_EQ(engine->captured_midi_count(1), 0u);
    EXPECT_TRUE(engine->drain_captured_midi(1).empty());
    ASSERT_TRUE(backend->inject_winmm_event(note(0)));
    engine->render_test_block(kBlock);
    EXPECT_EQ(engine->drain_captured_midi(0).size(), 2u);
    engine->stop_midi_capture();
    engine->transport().stop();
}

} // namespace
} // namespace sorvel
