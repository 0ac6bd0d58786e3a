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
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace sorvel {
namespace {

constexpr double kServerRate = 48000.0;
constexpr float kSilence = 1e-6f;

// A JACK client with a MIDI output (the keys) and an audio input (the ears). On request its
// process callback writes a note-on or a velocity-0 note-on at the start of the period and
// notes the period's frame time; the ears note the first sounding frame after a note-on and
// the last sample and the peak of every period. Everything it shares is a single atomic value
// read on its own, so sequentially consistent operations are plenty for a test.
class KeysAndEars {
public:
    enum Request : int { None = 0, NoteOn = 1, NoteOff = 2 };

    bool open(std::string& error) {
        jack_status_t status{};
        client_ = jack_client_open(kName, JackNoStartServer, &status);
        if (!client_) {
            error = "jack_client_open failed";
            return false;
        }
        keys_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        ears_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (!keys_ || !ears_ || jack_set_process_callback(client_, &KeysAndEars::process, this) ||
            jack_activate(client_)) {
            error = "cannot register or activate the test client's ports";
            return false;
        }
        return true;
    }
    ~KeysAndEars() {
        if (client_)
            jack_client_close(client_);
    }

    // Connects the first audio output that belongs to another client (the engine's stream:
    // the server's own ports are capture ports) to the ears.
    bool listen_to_the_engine() {
        const char** ports =
            jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        bool connected = false;
        for (std::size_t i = 0; ports && ports[i] && !connected; ++i) {
            if (std::strncmp(ports[i], "system:", 7) == 0)
                continue;
            connected = jack_connect(client_, ports[i], jack_port_name(ears_)) == 0;
        }
        jack_free(ports);
        return connected;
    }

    void request(Request r) {
        if (r == NoteOn)
            heard_frame_.store(-1);
        request_.store(r);
    }
    bool keys_connected() const { return jack_port_connected(keys_) >= 1; }
    std::int64_t sent_frame() const { return sent_frame_.load(); }
    std::int64_t heard_frame() const { return heard_frame_.load(); }
    float last_sample() const { return last_sample_.load(); }
    float period_peak() const { return period_peak_.load(); }

    static constexpr const char* kName = "sorvel-live-keys-ears";
    static constexpr const char* kSourceName = "sorvel-live-keys-ears:out"; // as MIDI lists it

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<KeysAndEars*>(arg);
        const auto period_start = static_cast<std::int64_t>(jack_last_frame_time(self->client_));
        void* midi = jack_port_get_buffer(self->keys_, frames);
        jack_midi_clear_buffer(midi);
        if (const int r = self->request_.exchange(None); r != None) {
            const jack_midi_data_t note[3] = {0x90, 60,
                                              static_cast<jack_midi_data_t>(r == NoteOn ? 127 : 0)};
            jack_midi_event_write(midi, 0, note, 3);
            self->sent_frame_.store(period_start);
            self->listening_.store(r == NoteOn);
        }
        const auto* in = static_cast<const float*>(jack_port_get_buffer(self->ears_, frames));
        float peak = 0.0f;
        for (jack_nframes_t i = 0; i < frames; ++i) {
            const float a = std::fabs(in[i]);
            peak = a > peak ? a : peak;
            if (a > kSilence && self->listening_.load()) {
                self->listening_.store(false);
                self->heard_frame_.store(period_start + static_cast<std::int64_t>(i));
            }
        }
        self->period_peak_.store(peak);
        self->last_sample_.store(frames ? in[frames - 1] : 0.0f);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* keys_ = nullptr;
    jack_port_t* ears_ = nullptr;
    std::atomic<int> request_{None};
    std::atomic<bool> listening_{false};
    std::atomic<std::int64_t> sent_frame_{-1};
    std::atomic<std::int64_t> heard_frame_{-1};
    std::atomic<float> last_sample_{0.0f};
    std::atomic<float> period_peak_{0.0f};
};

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

    KeysAndEars client;
    std::string error;
    ASSERT_TRUE(client.open(error)) << error;
    ASSERT_TRUE(client.listen_to_the_engine());
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_callbacks());
    ASSERT_TRUE(e.track_armed_at(1));

    auto backend = WindowsMidiBackend::instance();
    std::uint64_t source = 0;
    ASSERT_TRUE(within(std::chrono::seconds(10),
                       [&] {
                           for (const auto& r : backend->endpoints())
                               if (r.input && r.available && r.name == KeysAndEars::kSourceName)
                                   source = r.unique_id;
                           return source != 0;
                       }))
        << "the MIDI bridge never listed " << KeysAndEars::kSourceName;
    e.midi_input()->set_input(source);
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return client.keys_connected(); }));
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return client.period_peak() == 0.0f; }));

    const std::uint64_t seen = e.midi_events_seen();
    std::int64_t note_on_sent = -1;
    {
        test::AllocationTrap trap;
        client.request(KeysAndEars::NoteOn);
        ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return client.heard_frame() >= 0; }))
            << "the note never sounded at the output; events seen by the intake: "
            << e.midi_events_seen() - seen << ", callbacks: " << e.callback_epoch();
        note_on_sent = client.sent_frame();
        // Steady state: the looped constant sample at the strip's and master's gains.
        EXPECT_TRUE(within(std::chrono::seconds(10),
                           [&] { return std::fabs(client.last_sample() - reference) < 1e-5f; }))
            << "output " << client.last_sample() << ", track 1's sampler gives " << reference;
        client.request(KeysAndEars::NoteOff);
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
