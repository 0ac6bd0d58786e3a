// The engine's MIDI handles over the in-process backend: rings, panics, release and sharing.
#include "engine/core/audio_engine.h"
#include "engine/core/midi_handles.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/scoped_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace sorvel {
namespace {

// Builds a note-on for the first channel (status 0x90) at velocity 100. The tests use key and time
// as markers, to tell which event came out and in what order.
MidiInEvent note(std::uint8_t key, std::uint64_t time) {
    MidiInEvent e;
    e.host_time = time;
    e.status = 0x90;
    e.data1 = key;
    e.data2 = 100;
    return e;
}

// The ring and panic tests run over the in-process stand-in, installed for each test.
class StandInBackend : public ::testing::Test {
protected:
    void SetUp() override {
        // Must run before a test creates its first handle, because creating a handle is what
        // obtains the backend from the factory.
        install_midi_backend_factory([] { return std::make_shared<InProcessMidiBackend>(); });
    }
    void TearDown() override { install_midi_backend_factory(nullptr); }
};
class MidiHandles : public StandInBackend {};
class MidiHandlesConcurrency : public StandInBackend {};

// Injection exists on the concrete class only, so the handle's interface pointer is cast down. The
// reference owns nothing: it is valid only while some handle still holds the backend.
InProcessMidiBackend& stand_in(MidiInputHandle& handle) {
    auto* backend = dynamic_cast<InProcessMidiBackend*>(handle.backend());
    EXPECT_NE(backend, nullptr);
    return *backend;
}

TEST_F(MidiHandles, HandlesShareTheProcessBackend) {
    auto input = MidiInputHandle::create();
    auto second = MidiInputHandle::create();
    EXPECT_EQ(input->backend(), second->backend());
}

TEST_F(MidiHandles, RingsPanicsAndRelease) {
    auto input = MidiInputHandle::create();
    InProcessMidiBackend& backend = stand_in(*input);
    // One event goes into each ring, with different keys and times, so a mix-up between the two
    // would show.
    ASSERT_TRUE(backend.inject_winmm_event(note(60, 10)));
    ASSERT_TRUE(backend.inject_ump_event(note(61, 20)));
    backend.request_panic();
    backend.request_panic();

    MidiInEvent e;
    ASSERT_TRUE(input->poll_winmm_event(e));
    EXPECT_EQ(e.data1, 60);
    // The other ring still holds its event here; this poll must not reach into it.
    EXPECT_FALSE(input->poll_winmm_event(e));
    ASSERT_TRUE(input->poll_ump_event(e));
    EXPECT_EQ(e.host_time, 20u);
    // Taking returns the number of requests since the last take and resets it, so two requests
    // give 2 and then 0.
    EXPECT_EQ(input->take_pending_panics(), 2u);
    EXPECT_EQ(input->take_pending_panics(), 0u);
    EXPECT_EQ(backend.panics_delivered(), 2u);

    // Leaves an event queued on purpose: after the release it must be out of reach, although it
    // was never polled.
    backend.inject_winmm_event(note(62, 30));
    input->release_backend();
    EXPECT_FALSE(input->has_backend());
    // A handle without a backend stays usable, and each way of reading it reports nothing.
    EXPECT_FALSE(input->poll_winmm_event(e));
    EXPECT_FALSE(input->poll_ump_event(e));
    EXPECT_EQ(input->take_pending_panics(), 0u);
    EXPECT_TRUE(input->drain_events(16).empty());
}

TEST_F(MidiHandles, DrainTakesAtMostMaxInOrder) {
    auto input = MidiInputHandle::create();
    InProcessMidiBackend& backend = stand_in(*input);
    // Key and time both equal the position, so data1 shows the order: the first drain returns 0,
    // 1, 2 and the second 3, 4.
    for (std::uint8_t k = 0; k < 5; ++k)
        ASSERT_TRUE(backend.inject_winmm_event(note(k, k)));
    const auto first = input->drain_events(3);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[2].data1, 2);
    // A huge maximum neither reserves beyond a ring nor fails.
    const auto rest = input->drain_events(~std::uint64_t{0});
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[1].data1, 4);
}

TEST_F(MidiHandles, FullRingRefusesInjection) {
    auto input = MidiInputHandle::create();
    InProcessMidiBackend& backend = stand_in(*input);
    std::uint64_t accepted = 0;
    for (std::uint64_t i = 0; i < InProcessMidiBackend::kRingSlots; ++i)
        accepted += backend.inject_ump_event(note(1, i)) ? 1 : 0;
    // The ring holds one event fewer than it has slots, and nothing polls during the loop, so
    // exactly one injection is refused.
    EXPECT_EQ(accepted, InProcessMidiBackend::kRingSlots - 1);
    MidiInEvent e;
    while (input->poll_ump_event(e)) {
    }
}

TEST_F(MidiHandles, InstalledFactoryMakesTheBackend) {
    struct CountingBackend : EngineMidiBackend {
        // A count of 7 with no panic requested can only come from this backend, which proves that
        // the installed factory was used.
        std::uint64_t take_pending_panics() noexcept override { return 7; }
        bool pop_winmm_event(MidiInEvent&) noexcept override { return false; }
        bool pop_ump_event(MidiInEvent&) noexcept override { return false; }
    };
    install_midi_backend_factory([] { return std::make_shared<CountingBackend>(); });
    {
        // The inner scope ends this handle's hold on the backend. Were it still alive, the handle
        // created further down would share the counting backend and not use the new factory.
        auto input = MidiInputHandle::create();
        EXPECT_EQ(input->take_pending_panics(), 7u);
    }
    install_midi_backend_factory([] { return std::make_shared<InProcessMidiBackend>(); });
    auto input = MidiInputHandle::create();
    EXPECT_EQ(input->take_pending_panics(), 0u);
}

// An injector thread feeds ring A while the audio side polls it; every event arrives once and
// in order. Catches an injectable ring that is not a proper single-producer ring.
TEST_F(MidiHandlesConcurrency, InjectorAndAudioPoll) {
    auto input = MidiInputHandle::create();
    InProcessMidiBackend& backend = stand_in(*input);
    constexpr std::uint64_t kEvents = 50000;
    std::thread injector([&] {
        // The header has no increment: i advances only once an event is accepted, so a full ring
        // causes a retry of the same event and never a gap.
        for (std::uint64_t i = 1; i <= kEvents;) {
            if (backend.inject_winmm_event(note(static_cast<std::uint8_t>(i & 0x7F), i)))
                ++i;
            else
                std::this_thread::yield();
            // Fires when i reaches a multiple of 1024, at least 48 times in 50000 events. While
            // the ring is full at such an i, the request repeats, so the total varies and the test
            // only asks for more than zero.
            if ((i & 1023) == 0)
                backend.request_panic();
        }
    });
    std::uint64_t expected = 1;
    bool ordered = true;
    std::uint64_t panics = 0;
    // Bounds the polling loop, which would otherwise spin forever if an event were lost.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (expected <= kEvents && std::chrono::steady_clock::now() < deadline) {
        MidiInEvent e;
        panics += input->take_pending_panics();
        if (!input->poll_winmm_event(e)) {
            std::this_thread::yield();
            continue;
        }
        // One mismatch keeps the flag false for good, while expected goes on counting arrivals.
        ordered = ordered && e.host_time == expected;
        ++expected;
    }
    injector.join();
    // Collects requests made after the last take inside the loop; the join guarantees that no more
    // will follow.
    panics += input->take_pending_panics();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(expected, kEvents + 1);
    EXPECT_GT(panics, 0u);
}

// Walks one engine through shutdown, initialize and shutdown. The engine's input handle stays
// reachable throughout; only its hold on the backend comes and goes.
TEST_F(MidiHandles, EngineReleasesInputBackendAtShutdownAndTakesItAgain) {
    // Only null ALSA devices, and no JACK server is started when the engine initialises the real
    // library.
    test::ScopedEnv no_start("JACK_NO_START_SERVER", "1");
    test::ScopedEnv no_server("JACK_DEFAULT_SERVER", "sorvel-test-no-such-server");
    test::install_alsa_null_config(::testing::TempDir());
    AudioEngine engine;
    engine.shutdown();
    EXPECT_FALSE(engine.midi_input()->has_backend());
    engine.initialize();
    EXPECT_TRUE(engine.midi_input()->has_backend());
    engine.shutdown();
    EXPECT_FALSE(engine.midi_input()->has_backend());
}

} // namespace
} // namespace sorvel
