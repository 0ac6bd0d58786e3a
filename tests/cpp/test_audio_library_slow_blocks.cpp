// A healthy stream of another host interface than JACK (ALSA's null PCM) whose blocks pause for a
// while, as a loaded machine pauses them: no JACK server stands behind that silence.
#include "engine/devices/audio_library.h"
#include "engine/devices/device_lists.h"
#include "engine/platform/test_hold.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/jack_library_test.h"
#include "tests/cpp/support/joining_thread.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using test::StreamProbe;

// A StreamProbe whose next block, once asked, stalls for `stall` before it plays.
struct StallingProbe {
    StreamProbe probe;
    std::chrono::milliseconds stall{0};
    // Set by the test, taken by the callback (acq_rel exchange: the stall's length is read after).
    std::atomic<bool> stall_next{false};
    // Set by the callback as its stall begins (release), read by the test (acquire).
    std::atomic<bool> stalling{false};

    static int callback(const void* input, void* output, unsigned long frames,
                        const StreamTimeInfo* time, StreamCallbackFlags flags, void* user) {
        auto* self = static_cast<StallingProbe*>(user);
        if (self->stall_next.exchange(false, std::memory_order_acq_rel)) {
            self->stalling.store(true, std::memory_order_release);
            std::this_thread::sleep_for(self->stall);
        }
        return StreamProbe::callback(input, output, frames, time, flags, &self->probe);
    }
};

// The first ALSA output device, the null PCM the fixture installs, or -1.
int alsa_null_output_device() {
    for (const auto& d : enumerate_devices())
        if (d.host_api_type == "alsa" && d.name == "sorvel_null" && d.max_output_channels >= 2)
            return d.index;
    return -1;
}

struct HaltCase : test::NamedCase {
    bool abort;
    // The halt is made while another call keeps the library (it does without the library, which
    // owes the stream its stop), or with the library free (its stop waits for the stalled block,
    // past the stop's bound).
    bool beside_another_call;
};

class AudioLibrarySlowAlsaBlocks : public test::JackLibraryTest,
                                   public ::testing::WithParamInterface<HaltCase> {};

// Catches a healthy ALSA stream set aside for good because its blocks paused (a loaded machine's
// scheduling): stopped while another call kept the library, it was taken for one whose JACK server
// is paused (no block for 250 ms); stopped with the library free, the library's stop, which waits
// for the block in progress, did not return within the stop's bound. Every later start then failed
// "Device unavailable", also once the machine was idle again, until it was closed. The halt stops
// it as any stream its device still serves, and the next start plays.
TEST_P(AudioLibrarySlowAlsaBlocks, AStreamHaltedDuringAPauseOfItsBlocksStartsAgain) {
    const HaltCase& c = GetParam();
    ::setenv("JACK_DEFAULT_SERVER", "sorvel-test-no-such-server", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    init();
    auto& library = AudioLibrary::instance();
    const int null_device = alsa_null_output_device();
    ASSERT_GE(null_device, 0);
    StallingProbe stalling;
    stalling.stall = 1000ms;
    const AudioStreamParameters out{null_device, 2, kSampleFormatFloat32, 0.0, nullptr};
    AudioStream* stream = nullptr;
    ASSERT_EQ(library.open_stream(&stream, nullptr, &out, 48000.0, 256, kStreamFlagClipOff,
                                  &StallingProbe::callback, &stalling),
              audio_error::kNoError);
    ASSERT_EQ(library.start_stream(stream), audio_error::kNoError);
    ASSERT_TRUE(StreamProbe::wait_until([&] { return stalling.probe.callbacks() >= 10; }, 10000));

    // Another call keeps the library, as an open on a server that stopped answering does.
    TestHold& hold = library.open_hold_for_test();
    if (c.beside_another_call)
        hold.arm();
    test::JoiningThread held_open([&hold] { hold.release(); },
                                  [&library, &c] {
                                      if (!c.beside_another_call)
                                          return;
                                      AudioStream* none = nullptr;
                                      static_cast<void>(
                                          library.open_stream(&none, nullptr, nullptr, 48000.0, 256,
                                                              0, &StreamProbe::callback, nullptr));
                                  });
    if (c.beside_another_call) {
        ASSERT_TRUE(StreamProbe::wait_until([&] { return hold.held(); }, 10000));
    }

    // The stream's blocks pause past the quiet time; it is halted meanwhile.
    stalling.stall_next.store(true, std::memory_order_release);
    ASSERT_TRUE(StreamProbe::wait_until(
        [&] { return stalling.stalling.load(std::memory_order_acquire); }, 10000));
    std::this_thread::sleep_for(300ms);
    const int halted = c.abort ? library.abort_stream(stream) : library.stop_stream(stream);
    EXPECT_EQ(halted, audio_error::kNoError) << c.name;
    hold.release();
    held_open.join();

    const std::uint64_t before = stalling.probe.callbacks();
    EXPECT_EQ(library.start_stream(stream), audio_error::kNoError)
        << c.name << ": the healthy stream was set aside";
    EXPECT_TRUE(
        StreamProbe::wait_until([&] { return stalling.probe.callbacks() >= before + 10; }, 10000))
        << c.name << ": no callbacks after the start";
    EXPECT_EQ(library.stop_stream(stream), audio_error::kNoError) << c.name;
    EXPECT_EQ(library.close_stream(stream), audio_error::kNoError) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Halts, AudioLibrarySlowAlsaBlocks,
                         ::testing::Values(HaltCase{{"StopBesideACall"}, false, true},
                                           HaltCase{{"AbortBesideACall"}, true, true},
                                           HaltCase{{"Stop"}, false, false},
                                           HaltCase{{"Abort"}, true, false}),
                         test::CaseName());

} // namespace
} // namespace sorvel
