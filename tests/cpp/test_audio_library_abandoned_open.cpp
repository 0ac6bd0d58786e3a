// An open of a JACK stream that its caller gave up on (its server stopped answering in the middle
// of it) and that completes once the server answers again: nobody will use the stream it made.
#include "engine/devices/audio_library.h"
#include "engine/platform/test_hold.h"
#include "tests/cpp/support/jack_library_test.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/joining_thread.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using test::StreamProbe;

// The ports of the library's JACK clients the server lists now.
std::vector<std::string> library_ports() {
    return test::listed_ports("^PortAudio", "sorvel-test-abandoned-looker");
}

class AudioLibraryAbandonedOpen : public test::JackLibraryTest {};

// Catches the stream of an open given up on and completed later left open in its copy: its JACK
// ports stayed on the living server until the copy was given back (at a later renewal, or never
// in an application that makes no further call). They leave within a few seconds of the server's
// resume, with no further call into the library. Also catches the failed open renewing the
// library against the paused server (a fresh copy's initialisation waited there twice for its
// whole budget: the open failed after 38 s).
TEST_F(AudioLibraryAbandonedOpen, ItsStreamLeavesTheServerOnceTheServerAnswers) {
    start_server();
    init();
    const AudioStreamParameters out{test::jack_output_device(), 2, kSampleFormatFloat32, 0.0,
                                    nullptr};
    ASSERT_GE(out.device, 0);
    ASSERT_EQ(library_ports(), std::vector<std::string>{});

    // The open goes into the copy; the server stops answering there, and the open gives up.
    TestHold& hold = AudioLibrary::copy_call_hold_for_test();
    hold.arm();
    int opened = audio_error::kNoError;
    AudioStream* made = nullptr;
    test::JoiningThread opening([&hold] { hold.release(); },
                                [&opened, &made, &out, this] {
                                    opened = AudioLibrary::instance().open_stream(
                                        &made, nullptr, &out, 48000.0, 256, kStreamFlagClipOff,
                                        &StreamProbe::callback, &probe_);
                                });
    ASSERT_TRUE(StreamProbe::wait_until([&] { return hold.held(); }, 10000));
    ASSERT_TRUE(server_.pause());
    const auto paused = std::chrono::steady_clock::now();
    hold.release();
    opening.join();
    EXPECT_EQ(opened, audio_error::kDeviceUnavailable);
    // Its bound, a wait for the server's loss and one for its answer; no fresh copy of the
    // library initialised against the paused server (twice its initialisation's budget).
    EXPECT_LT(std::chrono::steady_clock::now() - paused, 20s) << "the failed open held on";
    EXPECT_EQ(made, nullptr);

    // The open completes as the server answers again.
    ASSERT_TRUE(server_.resume());
    const std::vector<std::string> left =
        test::listed_ports_once_gone("^PortAudio", "sorvel-test-abandoned-looker", 10s);
    EXPECT_EQ(left, std::vector<std::string>{})
        << "the abandoned open's ports stayed on the server";
}

} // namespace
} // namespace sorvel
