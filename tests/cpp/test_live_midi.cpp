// Live MIDI in the engine: the per-block intake from the input rings, placement of events in
// the block, routing to armed tracks by monitor mode, capture with its count-in gate, panics,
// and the single-consumer rule on ring A.
#include "engine/core/audio_engine.h"
#include "engine/core/midi_handles.h"
#include "engine/midi/windows_midi_backend.h"
#include "engine/platform/clock.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/scripted_backend.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/midi_sim_world.h"
#include "tests/cpp/support/race_hidden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace sorvel {
namespace {

// With `time` left at 0 the event carries no time stamp, which is what the capture test relies on
// to have its notes land at a block's start.
MidiInEvent midi(std::uint8_t status, std::uint8_t d1, std::uint8_t d2, std::uint64_t time = 0) {
    MidiInEvent e;
    e.host_time = time;
    e.status = status;
    e.data1 = d1;
    e.data2 = d2;
    return e;
}

// An engine with two tracks over the in-process stand-in backend; track 0 hosts a scripted
// instrument that records what it is handed.
class LiveMidi : public ::testing::Test {
protected:
    // The factory has to be in place before the engine is built: the cast below then finds the
    // in-process backend, and an engine that took another one fails the setup at once instead of
    // crashing in a test.
    void SetUp() override {
        install_midi_backend_factory([] { return std::make_shared<InProcessMidiBackend>(); });
        engine = std::make_unique<AudioEngine>();
        backend = dynamic_cast<InProcessMidiBackend*>(engine->midi_input()->backend());
        ASSERT_NE(backend, nullptr);
        auto owned = std::make_unique<test::ScriptedBackend>();
        // Taken before the move, after which `owned` is empty. The instrument owns the back end
        // from then on, and `scripted` just borrows it to read what arrived.
        scripted = owned.get();
        instrument.set_backend_for_test(std::move(owned));
        ASSERT_TRUE(instrument.prepare(48000, 512));
        // Track 0 gets the instrument; track 1 stays without one, and the full-buffer test
        // captures on it.
        engine->_install_track_nodes_for_test(2);
        engine->_set_track_instrument_for_test(0, &instrument);
    }
    // The instrument is detached and the engine destroyed here, not left to the destructors:
    // members die in reverse order of declaration, so `instrument` would go while `engine` still
    // pointed at it.
    void TearDown() override {
        engine->_set_track_instrument_for_test(0, nullptr);
        engine.reset();
        install_midi_backend_factory(nullptr);
    }
    // Monitor modes as the cases below use them: 0 is off, 1 is auto, 2 is on. The block rendered
    // here lets the engine take up both commands before the test sends its first event.
    void arm(std::uint32_t track, std::uint8_t monitor) {
        engine->cmd_set_track_armed(track, true);
        engine->cmd_set_track_monitor(track, monitor);
        engine->render_test_block(64);
    }
    // Runs the instrument over one block so that its queued events reach the back end.
    void play_instrument(std::uint64_t frames) {
        // Two channels need two floats a frame: 64 frames take 128 samples.
        std::vector<float> samples(2 * frames, 0.0f);
        AudioBlock block{samples.data(), frames, 2};
        instrument.process(block, frames);
    }

    std::unique_ptr<AudioEngine> engine;
    InProcessMidiBackend* backend = nullptr;
    PluginNode instrument;
    test::ScriptedBackend* scripted = nullptr;
};

// The first block takes 64 of the 100 events in one ring and 64 of the 70 in the other, 128 in
// all. The second takes the 36 and 6 left over, which brings the total to 170. The limit holds for
// each ring by itself, so a full one does not starve the other.
TEST_F(LiveMidi, BlockTakesAtMost64EventsPerRing) {
    for (std::uint8_t i = 0; i < 100; ++i)
        ASSERT_TRUE(backend->inject_winmm_event(midi(0x90, i, 100)));
    for (std::uint8_t i = 0; i < 70; ++i)
        ASSERT_TRUE(backend->inject_ump_event(midi(0xB0, 7, i)));
    const std::uint64_t seen = engine->midi_events_seen();
    engine->render_test_block(64);
    EXPECT_EQ(engine->midi_events_seen() - seen, 128u);
    engine->render_test_block(64);
    EXPECT_EQ(engine->midi_events_seen() - seen, 170u);
}

// Both requests come before one block. Each is counted, yet the instrument is silenced once: 2
// messages on 16 channels make 32, where a pass for each request would make 64.
TEST_F(LiveMidi, PanicsAreCountedAndSilenceArmedInstruments) {
    arm(0, 2);
    // Drops whatever the instrument recorded while the track was being armed, so that the count
    // below is the panic's alone.
    scripted->received_count = 0;
    backend->request_panic();
    backend->request_panic();
    engine->render_test_block(64);
    EXPECT_EQ(engine->midi_panics_applied(), 2u);
    play_instrument(64);
    // One silencing pass: all sound off and all notes off on 16 channels.
    EXPECT_EQ(scripted->received_count, 32);
}

// A negative `expected_offset` tells the test to work the frame out from the engine's sample rate;
// zero or more is the exact frame expected, used where the offset is clamped.
struct OffsetCase : test::NamedCase {
    std::int64_t ticks_after_start; // event time relative to the block start, in ticks
    std::int32_t expected_offset;
};

class LiveMidiOffsets : public LiveMidi, public ::testing::WithParamInterface<OffsetCase> {};

// Routes one event straight into a block of 256 frames, past the rings, so that its time and the
// block's start are both chosen by the test.
TEST_P(LiveMidiOffsets, EventLandsAtItsTimeInTheBlock) {
    const OffsetCase& c = GetParam();
    arm(0, 2);
    scripted->received_count = 0;
    const double rate = engine->sample_rate();
    // Far enough from zero that the case 50'000 ticks before the start still gives a positive time
    // once it is cast back to unsigned.
    const std::uint64_t start = 1'000'000'000;
    const auto time =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + c.ticks_after_start);
    {
        // The test thread stands in for the audio thread for this one call; the role ends with the
        // scope, before the instrument is played.
        const ScopedThreadRole role(ThreadRole::Audio);
        engine->route_live_midi_event(midi(0x90, 60, 100, time), start, 256, 0);
    }
    play_instrument(256);
    ASSERT_EQ(scripted->received_count, 1) << "rate " << rate;
    EXPECT_EQ(scripted->received[0].type, EventType::NoteOn);
    // Ticks are 100 ns long, 10'000'000 to the second. At 48000 Hz, 2'500 ticks come to frame 12
    // and 20'000 ticks to frame 96.
    const double frames_per_tick = rate / 10'000'000.0;
    const std::int32_t expected =
        c.expected_offset >= 0 ? c.expected_offset
                               : static_cast<std::int32_t>(std::lround(
                                     static_cast<double>(c.ticks_after_start) * frames_per_tick));
    EXPECT_EQ(scripted->received[0].offset, expected);
}

// The last case lies a whole second after the start, far past 256 frames, so it lands on the last
// frame, 255. The early one is 5 ms before the start and lands on 0.
INSTANTIATE_TEST_SUITE_P(Cases, LiveMidiOffsets,
                         ::testing::Values(OffsetCase{{"AtStart"}, 0, 0},
                                           OffsetCase{{"BeforeStartClampsToZero"}, -50'000, 0},
                                           OffsetCase{{"QuarterMillisecond"}, 2'500, -1},
                                           OffsetCase{{"TwoMilliseconds"}, 20'000, -1},
                                           OffsetCase{
                                               {"PastTheBlockClampsToLast"}, 10'000'000, 255}),
                         test::CaseName{});

// `heard` says whether the armed track's instrument gets the note under this mode and transport
// state.
struct MonitorCase : test::NamedCase {
    std::uint8_t monitor_mode;
    bool playing;
    bool capturing;
    bool heard;
};

class LiveMidiMonitoring : public LiveMidi, public ::testing::WithParamInterface<MonitorCase> {};

TEST_P(LiveMidiMonitoring, FollowsTheMonitorMode) {
    const MonitorCase& c = GetParam();
    arm(0, c.monitor_mode);
    if (c.capturing)
        engine->start_midi_capture(0);
    if (c.playing) {
        engine->transport().play();
    }
    // Cleared after the capture and transport are set up, so that the one note injected next is
    // all that can be counted.
    scripted->received_count = 0;
    ASSERT_TRUE(backend->inject_winmm_event(midi(0x90, 60, 0)));
    engine->render_test_block(64);
    play_instrument(64);
    ASSERT_EQ(scripted->received_count, c.heard ? 1 : 0);
    if (c.heard) { // velocity 0 arrives as a note-off
        EXPECT_EQ(scripted->received[0].type, EventType::NoteOff);
    }
    engine->transport().stop();
    engine->stop_midi_capture();
}

// Auto is the mode that depends on the transport: heard while stopped, silent while playing back,
// and heard again when the playing transport is also capturing.
INSTANTIATE_TEST_SUITE_P(Cases, LiveMidiMonitoring,
                         ::testing::Values(MonitorCase{{"OffNeverHears"}, 0, false, false, false},
                                           MonitorCase{{"AutoWhileStopped"}, 1, false, false, true},
                                           MonitorCase{{"AutoWhilePlaying"}, 1, true, false, false},
                                           MonitorCase{{"AutoWhileCapturing"}, 1, true, true, true},
                                           MonitorCase{{"OnWhilePlaying"}, 2, true, false, true}),
                         test::CaseName{});

// The transport's position between two blocks is the start of the next one. With a position of 64
// and a capture from 65, a note at the block's start falls one sample early and is left out; the
// second capture starts exactly at the block and keeps its note.
TEST_F(LiveMidi, CaptureKeepsExactPositionsBehindTheCountIn) {
    arm(0, 2);
    engine->transport().play();
    engine->render_test_block(64);
    const std::int64_t position = engine->transport().position_samples();
    ASSERT_GT(position, 0);
    // Events without a time stamp land at the block start: captured exactly there, unless the
    // block starts before the capture's first sample.
    engine->start_midi_capture(position + 1);
    ASSERT_TRUE(backend->inject_winmm_event(midi(0x90, 60, 100)));
    engine->render_test_block(64);
    EXPECT_EQ(engine->captured_midi_count(0), 0u);
    // Shows that the note did reach the engine, so the empty capture above comes from the gate and
    // not from a lost event.
    EXPECT_EQ(engine->midi_events_seen() > 0, true);

    const std::int64_t next = engine->transport().position_samples();
    engine->start_midi_capture(next);
    // Another status, pitch and velocity than the first note, so that the checks below can tell
    // which of the two was captured.
    ASSERT_TRUE(backend->inject_winmm_event(midi(0x91, 61, 90)));
    MidiInEvent clock;
    // A MIDI timing clock, a system message that belongs to no channel. It must not appear in the
    // capture or among the live events, which is why both sizes below are 1.
    clock.status = 0xF8;
    ASSERT_TRUE(backend->inject_winmm_event(clock));
    engine->render_test_block(64);
    engine->stop_midi_capture();
    const auto captured = engine->drain_captured_midi(0);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].sample_pos, next);
    EXPECT_EQ(captured[0].status, 0x91);
    EXPECT_EQ(captured[0].data1, 61);
    // Draining empties the buffer, so a second drain finds nothing. Track 7 does not exist here,
    // and asking for it yields an empty result too.
    EXPECT_TRUE(engine->drain_captured_midi(0).empty());
    EXPECT_TRUE(engine->drain_captured_midi(7).empty());
    // The live events pass the same gate: the note before the capture's start is missing here as
    // well.
    const auto visual = engine->drain_live_midi_events(1024);
    ASSERT_EQ(visual.size(), 1u);
    EXPECT_EQ(visual[0].track_index, 0);
    EXPECT_EQ(visual[0].sample_pos, next);
    engine->transport().stop();
}

// The track is armed with monitoring off and has no instrument: capture depends on neither. The
// buffer holds 4096 events, so of the 4097 sent the last is dropped and counted.
TEST_F(LiveMidi, FullCaptureBufferCountsTheDrop) {
    arm(1, 0);
    engine->transport().play();
    engine->start_midi_capture(0);
    std::uint64_t injected = 0;
    while (injected < 4097) {
        // At most 64 events go in before a block, as many as a block takes from one ring, so none
        // pile up there and the loss can come from the capture buffer alone.
        for (int i = 0; i < 64 && injected < 4097; ++i, ++injected)
            ASSERT_TRUE(backend->inject_winmm_event(midi(0x90, 60, 100)));
        engine->render_test_block(64);
    }
    engine->render_test_block(64);
    EXPECT_EQ(engine->captured_midi_count(1), 4096u);
    EXPECT_EQ(engine->capture_events_dropped(), 1u);
    engine->stop_midi_capture();
    engine->transport().stop();
}

// A Python-side drain of ring A runs beside the audio thread's blocks: every event is taken
// exactly once by one of them. Catches two consumers popping ring A at the same time.
TEST_F(LiveMidi, ConcurrencyDrainBesideBlocksTakesEveryEventOnce) {
    // Leaves the fixture's in-process backend behind: the old engine goes first, and the new one
    // is built with no factory installed, over the shared `WindowsMidiBackend`.
    install_midi_backend_factory(nullptr);
    engine.reset();
    auto real = WindowsMidiBackend::instance();
    engine = std::make_unique<AudioEngine>();
    constexpr std::uint64_t kEvents = 3000;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> drained{0};
    std::thread drainer([&] {
        while (!done.load(std::memory_order_acquire)) {
            drained.fetch_add(engine->drain_midi_events(16).size(), std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });
    std::thread injector([&] {
        for (std::uint64_t i = 0; i < kEvents; i += 100)
            real->inject_burst_for_test(100);
    });
    const std::uint64_t seen_before = engine->midi_events_seen();
    // A lost event would keep the total below 3000 for good; the deadline turns that into a failed
    // check instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::uint64_t total = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        engine->render_test_block(64);
        total = engine->midi_events_seen() - seen_before + drained.load(std::memory_order_relaxed);
        if (total >= kEvents)
            break;
    }
    // The order makes the final count exact: once the injector is joined nothing more comes in,
    // once the drainer is joined nothing else pops, and a last block takes what is left. An event
    // taken twice would push the total above 3000, a lost one would leave it below.
    injector.join();
    done.store(true, std::memory_order_release);
    drainer.join();
    engine->render_test_block(64);
    total = engine->midi_events_seen() - seen_before + drained.load();
    EXPECT_EQ(total, kEvents);
}

// A JACK client that plays one note through its MIDI output port when asked; the JACK process
// thread writes it at the start of its next period.
struct JackKeys {
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    // Set by the test and cleared by the process thread as it reads it, so one request gives one
    // note and not one in every period.
    std::atomic<bool> play{false};
    std::atomic<std::uint64_t> sent_at{0}; // counter time when the note was written

    // Static because JACK takes a plain function pointer; the object comes back through `arg` and
    // must outlive the active client.
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackKeys*>(arg);
        void* buffer = jack_port_get_buffer(self->port, frames);
        // JACK wants a MIDI output buffer cleared in every period before anything is written;
        // otherwise old events could be sent again.
        jack_midi_clear_buffer(buffer);
        if (self->play.exchange(false)) {
            const jack_midi_data_t note[3] = {0x90, 64, 99};
            {
                const test::HiddenFromRaceDetector hidden; // the engine's client reads it
                jack_midi_event_write(buffer, 0, note, 3);
            }
            // Stored before the callback returns, and so before the reading client gets this
            // period's buffer: the time is set by the time the note is heard.
            self->sent_at.store(qpc_now());
        }
        return 0;
    }
};

// Not built on `LiveMidi`, whose setup installs the in-process backend: this test needs the real
// path through `WindowsMidiBackend`.
class LiveMidiJackConcurrency : public test::MidiSimWorld {};

// A note played by another JACK client reaches the armed track's instrument through the
// WinMM-shaped input, the owner thread, ring A and the block intake; the latency is printed.
TEST_F(LiveMidiJackConcurrency, NotesFromAJackClientReachTheArmedInstrument) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    JackKeys keys;
    // `JackNoStartServer` keeps libjack from launching a server by itself, so the test's own must
    // be running already.
    jack_status_t status{};
    keys.client = jack_client_open("sorvel-live-keys", JackNoStartServer, &status);
    ASSERT_NE(keys.client, nullptr);
    keys.port = jack_port_register(keys.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    ASSERT_NE(keys.port, nullptr);
    // The port and the callback come before the activation: the process thread may run at once and
    // uses `keys.port` in its first period.
    ASSERT_EQ(jack_set_process_callback(keys.client, &JackKeys::process, &keys), 0);
    ASSERT_EQ(test::activate_jack_client(keys.client), 0);
    {
        // The scope ends the engine, then the instrument, before the JACK client is closed and the
        // server stopped.
        PluginNode instrument;
        auto owned = std::make_unique<test::ScriptedBackend>();
        test::ScriptedBackend* scripted = owned.get();
        instrument.set_backend_for_test(std::move(owned));
        ASSERT_TRUE(instrument.prepare(48000, 512));
        AudioEngine engine;
        engine._install_track_nodes_for_test(1);
        engine._set_track_instrument_for_test(0, &instrument);
        engine.cmd_set_track_armed(0, true);
        engine.cmd_set_track_monitor(0, 2);
        engine.render_test_block(64);

        auto backend = WindowsMidiBackend::instance();
        std::uint64_t source = 0;
        // The new port takes a while to be listed. It is an output for JACK but an input for the
        // engine, and 0 stands for not found yet.
        ASSERT_TRUE(test::eventually([&] {
            for (const auto& r : backend->endpoints())
                if (r.input && r.name == "sorvel-live-keys:out" && r.available)
                    source = r.unique_id;
            return source != 0;
        }));
        engine.midi_input()->set_input(source);
        // The note is sent once, so the connection must exist first; written to an unconnected
        // port it would reach nobody.
        ASSERT_TRUE(test::eventually([&] { return jack_port_connected(keys.port) == 1; }));
        keys.play.store(true);
        std::vector<float> samples(2 * 64, 0.0f);
        std::uint64_t heard_at = 0;
        ASSERT_TRUE(test::eventually([&] {
            engine.render_test_block(64);
            AudioBlock block{samples.data(), 64, 2};
            instrument.process(block, 64);
            // A cycle the bridge's client missed on a loaded machine raises a panic, whose
            // controller messages may come first.
            const auto first = scripted->received.begin();
            if (std::none_of(first, first + scripted->received_count,
                             [](const auto& r) { return r.type == EventType::NoteOn; }))
                return false;
            // Read in the pass that finds the note, so the printed latency includes the wait
            // between passes.
            heard_at = qpc_now();
            return true;
        }));
        const double latency_ms =
            static_cast<double>(heard_at - keys.sent_at.load()) * 1000.0 / kQpcFrequency;
        std::printf("JACK MIDI to instrument latency: %.3f ms\n", latency_ms);
        EXPECT_LT(latency_ms, 5000.0);
        // The input is deselected and the instrument detached while both objects still exist.
        engine.midi_input()->set_input(0);
        engine._set_track_instrument_for_test(0, nullptr);
    }
    // Closing the client ends the callbacks that use `keys`, and comes before the server goes.
    jack_client_close(keys.client);
    server.stop();
}

} // namespace
} // namespace sorvel
