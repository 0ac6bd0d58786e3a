// Live MIDI end to end on a private JACK server (dummy driver, 48000 Hz, 256-frame periods):
// another JACK client plays notes into the engine's selected MIDI input while the engine's
// stream runs, and the armed track's sampler sounds them at the device output, which the same
// client records. The note-to-sound latency is printed.
#include "engine/core/audio_engine.h"
#include "engine/core/midi_handles.h"
#include "engine/midi/windows_midi_backend.h"
#include "engine/nodes/channel_strip.h"
#include "engine/platform/sim/midi_services.h"
#include "engine/platform/sim/midi_world.h"
#include "tests/cpp/fixtures/sampler_node_bank.h"
#include "tests/cpp/fixtures/track_banks.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/jack_engine_stream.h"
#include "tests/cpp/support/jack_keys.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>

namespace sorvel {
namespace {

using test::JackKeysAndEars;

constexpr double kServerRate = 48000.0;

// The JACK engine stream over a clean simulated MIDI world, whose JACK bridge lists the test
// client's MIDI output as an input endpoint.
class LiveMidiJackStreamConcurrency : public test::JackEngineStreamTest {
protected:
    void SetUp() override {
        reset_midi_world();
        test::JackEngineStreamTest::SetUp();
    }
    void TearDown() override {
        test::JackEngineStreamTest::TearDown();
        reset_midi_world();
    }
    static void reset_midi_world() {
        sim::sim_midi_reset_world();
        sim::sim_midi_services_reset();
    }
    static bool within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
        return test::StreamProbe::wait_until(condition, static_cast<int>(limit.count()));
    }
};

// Catches live MIDI that never reaches the armed track's sampler on a running stream (or
// reaches another track's), a note-off that leaves it sounding, and allocation on the audio
// thread while notes flow.
TEST_F(LiveMidiJackStreamConcurrency, NotesFromAJackClientSoundOnTheArmedTracksSampler) {
    AudioEngine& e = *engine_;
    test::TrackBanks banks(2);
    e.set_channel_strip_count(2);
    for (std::uint64_t k = 0; k < 2; ++k)
        e.channel_strip(k)->set_midi_channel(static_cast<std::int32_t>(k));
    e.setup_track_nodes(2, {}, banks.paths());
    // What track 1's sampler sounds like at the output (track 0's bank is half as loud).
    e.dispatch_scheduled_event(test::midi_event(EventType::NoteOn, 60, 127, 1), 0);
    e.render_test_block(256);
    const std::vector<float> out = e.render_test_block(256);
    const float reference = out[out.size() - 2];
    e.dispatch_scheduled_event(test::midi_event(EventType::NoteOff, 60, 0, 1), 0);
    e.render_test_block(256);
    ASSERT_EQ(e.render_test_block(256).back(), 0.0f);
    ASSERT_GT(reference, 0.0f);
    e.cmd_set_track_armed(1, true);
    e.cmd_set_track_monitor(1, 2);

    JackKeysAndEars client;
    ASSERT_TRUE(client.open()) << client.error();
    ASSERT_TRUE(client.listen_to_the_engine());
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_callbacks());
    ASSERT_TRUE(e.track_armed_at(1));

    auto backend = WindowsMidiBackend::instance();
    std::uint64_t source = 0;
    ASSERT_TRUE(within(std::chrono::seconds(10),
                       [&] {
                           for (const auto& r : backend->endpoints())
                               if (r.input && r.available && r.name == JackKeysAndEars::kSourceName)
                                   source = r.unique_id;
                           return source != 0;
                       }))
        << "the MIDI bridge never listed " << JackKeysAndEars::kSourceName;
    e.midi_input()->set_input(source);
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return client.keys_connected(); }));
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return client.period_peak() == 0.0f; }));

    const std::uint64_t seen = e.midi_events_seen();
    std::int64_t note_on_sent = -1;
    {
        test::AllocationTrap trap;
        client.request(JackKeysAndEars::Request::NoteOn);
        ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return client.heard_frame() >= 0; }))
            << "the note never sounded at the output; events seen by the intake: "
            << e.midi_events_seen() - seen << ", callbacks: " << e.callback_epoch();
        note_on_sent = client.sent_frame();
        // Steady state: the looped constant sample at the strip's and master's gains.
        EXPECT_TRUE(within(std::chrono::seconds(10),
                           [&] { return std::fabs(client.last_sample() - reference) < 1e-5f; }))
            << "output " << client.last_sample() << ", track 1's sampler gives " << reference;
        client.request(JackKeysAndEars::Request::NoteOff);
        EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return client.period_peak() == 0.0f; }))
            << "the note-off left the sampler sounding";
        EXPECT_EQ(trap.violations(), 0u) << "the audio thread allocated or freed";
    }
    EXPECT_GE(e.midi_events_seen() - seen, 2u);
    EXPECT_FALSE(e.stream_died());

    const std::int64_t latency = client.heard_frame() - note_on_sent;
    std::printf("JACK MIDI note to engine output: %lld frames (%.3f ms at %.0f Hz)\n",
                static_cast<long long>(latency),
                static_cast<double>(latency) * 1000.0 / kServerRate, kServerRate);
    EXPECT_GE(latency, 0);
    EXPECT_LT(latency, static_cast<std::int64_t>(kServerRate)); // generous: a loaded machine
    e.midi_input()->set_input(0);
    e.stop();
}

} // namespace
} // namespace sorvel
