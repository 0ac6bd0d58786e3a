// The audio-library facade over a real JACK server (our own, on its dummy driver): listing, a
// stream at the server's pace, a missing server, and the guard for a server that stops
// answering under an open stream.
#include "engine/devices/audio_library.h"
#include "engine/devices/device_lists.h"
#include "engine/platform/jack_library_gate.h"
#include "engine/platform/test_hold.h"
#include "tests/cpp/support/jack_library_test.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/joining_thread.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

namespace sorvel {
namespace {

using test::StreamProbe;

class JackAudioTest : public test::JackLibraryTest {
protected:
    // Starts the server, initialises the library and opens an output stream on the server.
    void open_on_new_server() {
        start_server();
        init();
        stream_ = open_probed_jack_output(probe_);
        ASSERT_NE(stream_, nullptr);
    }

    // Opens a probed JACK output on the library as it stands, plays it and closes it.
    static void open_play_and_close() {
        auto& library = AudioLibrary::instance();
        StreamProbe probe;
        AudioStream* stream = open_probed_jack_output(probe);
        ASSERT_NE(stream, nullptr) << library.server_loss_text();
        ASSERT_EQ(library.start_stream(stream), audio_error::kNoError);
        EXPECT_TRUE(StreamProbe::wait_until([&] { return probe.callbacks() >= 10; }, 20000));
        EXPECT_EQ(library.stop_stream(stream), audio_error::kNoError);
        EXPECT_EQ(library.close_stream(stream), audio_error::kNoError);
    }

    AudioStream* stream_ = nullptr;
};

TEST_F(JackAudioTest, ListsJackAlsaNullAndWasapiTogether) {
    start_server();
    init();
    bool alsa = false, jack = false, wasapi = false;
    for (const auto& api : enumerate_host_apis()) {
        alsa |= api.type == "alsa" && api.device_count >= 1;
        jack |= api.type == "jack" && api.device_count >= 1 && api.default_output_device >= 0;
        wasapi |= api.type == "wasapi" && api.type_id == 13;
    }
    EXPECT_TRUE(alsa);
    EXPECT_TRUE(jack);
    EXPECT_TRUE(wasapi);
    const int device = test::jack_output_device();
    ASSERT_GE(device, 0);
    const AudioDeviceInfo info = enumerate_devices()[static_cast<std::size_t>(device)];
    EXPECT_EQ(info.max_input_channels, 2);
    EXPECT_EQ(info.max_output_channels, 2);
    EXPECT_EQ(info.default_sample_rate, 48000.0);
    EXPECT_EQ(info.host_api_type_id, 12);
    EXPECT_GE(info.backend_device_index, 0);
    bool null_pcm = false;
    for (const auto& d : enumerate_devices())
        null_pcm |= d.host_api_type == "alsa" && d.name == "sorvel_null";
    EXPECT_TRUE(null_pcm);
}

// Without a server the JACK list is empty, initialisation still succeeds, and the JACK
// library's connection failures are not printed.
TEST_F(JackAudioTest, NoServerMeansAnEmptyJackListAndNoNoise) {
    ::setenv("JACK_DEFAULT_SERVER", "sorvel-test-no-such-server", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    ::testing::internal::CaptureStderr();
    const int err = AudioLibrary::instance().initialize(holder_);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(err, audio_error::kNoError);
    EXPECT_EQ(printed.find("jack server"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Cannot connect"), std::string::npos) << printed;
    for (const auto& api : enumerate_host_apis())
        EXPECT_NE(api.type, "jack");
    EXPECT_EQ(test::jack_output_device(), -1);
}

// Two holders initialise the library while no JACK server runs; a server started afterwards is
// listed at the next renewal (an open's) although the other holder keeps the library, and the
// copy that found it serves on. Catches a copy made without JACK that was renewed only when it
// had lost a server before: the server started later was never listed.
TEST_F(JackAudioTest, AServerStartedAfterTwoHoldersInitialisedIsListedAtTheNextRenewal) {
    ::setenv("JACK_DEFAULT_SERVER", "sorvel-test-no-such-server", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    init();
    auto& library = AudioLibrary::instance();
    AudioLibraryHolder other;
    ASSERT_EQ(library.initialize(other), audio_error::kNoError);
    EXPECT_EQ(test::jack_output_device(), -1);
    start_server();
    EXPECT_TRUE(library.renew_after_server_loss());
    EXPECT_GE(test::jack_output_device(), 0);
    EXPECT_FALSE(library.renew_after_server_loss());
    EXPECT_EQ(library.terminate(other), audio_error::kNoError);
}

// Open, start, stop and close through the facade: 256-frame blocks at the server's pace
// (48000 / 256 = 187.5 a second; never faster, generously bounded above for a loaded machine).
TEST_F(JackAudioTest, StreamRunsAtTheServersPace) {
    ASSERT_NO_FATAL_FAILURE(open_on_new_server());
    auto& library = AudioLibrary::instance();
    AudioStream* stream = stream_;
    StreamProbe& probe = probe_;
    EXPECT_EQ(library.stream_host_api_type(stream), kHostApiTypeJack);
    const auto info = library.stream_info(stream);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sample_rate, 48000.0);

    ASSERT_EQ(library.start_stream(stream), audio_error::kNoError);
    ASSERT_TRUE(StreamProbe::wait_until([&] { return probe.callbacks() >= 8; }, 10000));
    const std::uint64_t first = probe.callbacks();
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(StreamProbe::wait_until([&] { return probe.callbacks() >= first + 94; }, 20000));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double rate = static_cast<double>(probe.callbacks() - first) / seconds;
    std::printf("JACK callbacks: %.1f per second (expected 187.5)\n", rate);
    EXPECT_LT(rate, 187.5 * 1.25); // the server paces them
    EXPECT_GT(rate, 187.5 * 0.2);
    EXPECT_EQ(library.is_stream_active(stream), 1);

    ASSERT_EQ(library.stop_stream(stream), audio_error::kNoError);
    EXPECT_EQ(library.is_stream_active(stream), 0);
    EXPECT_EQ(probe.finished_count(), 1u);
    for (const auto& block : probe.records())
        EXPECT_EQ(block.frames, 256u);
    EXPECT_EQ(library.stop_stream(stream), audio_error::kStreamIsStopped);
    EXPECT_EQ(library.close_stream(stream), audio_error::kNoError);
    EXPECT_EQ(library.open_stream_count(), 0);
}

// A start on a server that stopped answering fails; when the server then ends (a terminated
// server can take seconds to close its socket), the error names the lost server. Catches an
// error text taken the moment the wait for an answer ran out. The kill lands after that wait
// (2 s) and well inside the wait for the loss; on a machine so loaded that the start begins
// later, it lands inside the first wait, where the loss is named as well.
TEST_F(JackAudioTest, AStartOnAServerThatStoppedAnsweringAndThenEndedNamesTheLostServer) {
    ASSERT_NO_FATAL_FAILURE(open_on_new_server());
    auto& library = AudioLibrary::instance();
    ASSERT_TRUE(server_.pause());
    // The text is read as the engine reads it: right after the call failed.
    auto start = std::async(std::launch::async, [&] {
        const int result = library.start_stream(stream_);
        return std::make_pair(result, library.server_loss_text());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    ASSERT_TRUE(server_.end_with_signal(SIGKILL)) << server_.error();
    ASSERT_EQ(start.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [result, text] = start.get();
    EXPECT_EQ(result, audio_error::kDeviceUnavailable);
    EXPECT_NE(text.find("JACK server was lost"), std::string::npos) << text;
    library.close_stream(stream_);
    EXPECT_EQ(library.open_stream_count(), 0);
}

// Catches a stop whose library call was never made, for want of the libjack gate (a JACK call
// stuck on its server keeps it closed), read as a stop that failed: the library would run the
// stream on, calling the engine's callback after the stop returned. The stream is set aside
// instead (reported finished, its callbacks cut off) and closed through the library once the
// gate opens.
TEST_F(JackAudioTest, AStreamStoppedWhileTheLibjackGateStaysClosedIsSetAside) {
    ASSERT_NO_FATAL_FAILURE(open_on_new_server());
    auto& library = AudioLibrary::instance();
    ASSERT_EQ(library.start_stream(stream_), audio_error::kNoError);
    ASSERT_TRUE(StreamProbe::wait_until([&] { return probe_.callbacks() >= 10; }, 10000));
    std::promise<void> release;
    const std::optional<BoundedResult> stuck =
        JackLibraryGate::run_alone(std::chrono::seconds(5), std::chrono::milliseconds(10),
                                   "a test call", [released = release.get_future().share()] {
                                       released.wait();
                                       return 0;
                                   });
    ASSERT_TRUE(stuck.has_value());
    const auto begin = std::chrono::steady_clock::now();
    library.stop_stream(stream_);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    const std::uint64_t after_stop = probe_.callbacks();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // 28 blocks' time
    EXPECT_EQ(probe_.callbacks(), after_stop);
    EXPECT_EQ(probe_.finished_count(), 1u);
    EXPECT_EQ(library.close_stream(stream_), audio_error::kNoError);
    EXPECT_EQ(library.open_stream_count(), 0);
    release.set_value();
    // The gate opens as the call returns; the last holder's terminate (at the test's end) then
    // closes the set-aside stream through the library before the server stops.
    const JackLibraryGate::SharedUse gate(std::chrono::seconds(10),
                                          JackLibraryGate::Use::ClientCalls);
    EXPECT_TRUE(gate.held());
}

// The server is paused under a running stream while another call keeps the facade (held at its
// open, as a call into a server that stopped answering holds it): the stream is still reported
// lost within a second, and a stop meanwhile returns at once. Catches the watchdog waiting for the
// facade mutex, which reported the loss only once the other call let it go (here the safety
// release, 4 s after the pause).
TEST_F(JackAudioTest, ALossIsReportedWhileAnotherCallKeepsTheFacade) {
    ASSERT_NO_FATAL_FAILURE(open_on_new_server());
    auto& library = AudioLibrary::instance();
    ASSERT_EQ(library.start_stream(stream_), audio_error::kNoError);
    ASSERT_TRUE(StreamProbe::wait_until([&] { return probe_.callbacks() >= 10; }, 10000));

    TestHold& hold = library.open_hold_for_test();
    hold.arm();
    test::JoiningThread held_open(
        [&hold] { hold.release(); },
        [&library] {
            AudioStream* none = nullptr;
            static_cast<void>(library.open_stream(nullptr, nullptr, nullptr, 48000.0, 256, 0,
                                                  &StreamProbe::callback, &none));
        });
    ASSERT_TRUE(StreamProbe::wait_until([&] { return hold.held(); }, 10000));
    ASSERT_TRUE(server_.pause());
    const auto paused = std::chrono::steady_clock::now();
    std::promise<void> ended;
    test::JoiningThread safety([&hold, until = ended.get_future()] {
        until.wait_for(std::chrono::seconds(4));
        hold.release();
    });
    const bool reported =
        StreamProbe::wait_until([&] { return probe_.finished_count() == 1; }, 10000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - paused).count();
    const bool still_held = hold.held();
    const auto stop_began = std::chrono::steady_clock::now();
    EXPECT_EQ(library.stop_stream(stream_), audio_error::kNoError);
    EXPECT_LT(std::chrono::steady_clock::now() - stop_began, std::chrono::milliseconds(500));
    hold.release();
    ended.set_value();
    ASSERT_TRUE(server_.resume());
    EXPECT_TRUE(reported);
    EXPECT_LT(seconds, 1.0);
    EXPECT_TRUE(still_held) << "the held call ended before the loss was reported";
    held_open.join();
    EXPECT_EQ(library.close_stream(stream_), audio_error::kNoError);
    EXPECT_EQ(library.open_stream_count(), 0);
    EXPECT_EQ(probe_.finished_count(), 1u);
}

// An open on a server paused just before it and continued 2-4 s later, past the wait for an
// answer: it plays, or it fails and the error text, read right after the call as the engine
// reads it, names the cause. Catches an open that fails at the server's resumption with a bare
// "Device unavailable". Afterwards the server, which lived on, opens and plays a stream.
class JackPausedOpenTest : public JackAudioTest, public ::testing::WithParamInterface<int> {};

TEST_P(JackPausedOpenTest, AnOpenAcrossAPauseNamesItsCause) {
    start_server();
    init();
    auto& library = AudioLibrary::instance();
    const int device = test::jack_output_device();
    ASSERT_GE(device, 0);
    const AudioStreamParameters out{device, 2, kSampleFormatFloat32, 0.0, nullptr};
    ASSERT_TRUE(server_.pause());
    auto open = std::async(std::launch::async, [&] {
        AudioStream* stream = nullptr;
        const int result = library.open_stream(&stream, nullptr, &out, 48000.0, 256,
                                               kStreamFlagClipOff, &StreamProbe::callback, &probe_);
        return std::make_tuple(result, stream, library.server_loss_text());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    ASSERT_TRUE(server_.resume());
    ASSERT_EQ(open.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto [result, stream, text] = open.get();
    std::printf("pause of %d ms: open returned %d, cause \"%s\"\n", GetParam(), result,
                text.c_str());
    if (result == audio_error::kNoError) {
        EXPECT_EQ(library.close_stream(stream), audio_error::kNoError);
    } else {
        EXPECT_EQ(result, audio_error::kDeviceUnavailable);
        EXPECT_FALSE(text.empty()) << "the failed open names no cause";
    }
    library.renew_after_server_loss(); // as the engine's next open does
    stream_ = open_probed_jack_output(probe_);
    ASSERT_NE(stream_, nullptr) << library.server_loss_text();
    const std::uint64_t before = probe_.callbacks();
    ASSERT_EQ(library.start_stream(stream_), audio_error::kNoError);
    EXPECT_TRUE(StreamProbe::wait_until([&] { return probe_.callbacks() >= before + 10; }, 20000));
    EXPECT_EQ(library.stop_stream(stream_), audio_error::kNoError);
    EXPECT_EQ(library.close_stream(stream_), audio_error::kNoError);
}

INSTANTIATE_TEST_SUITE_P(PauseLengths, JackPausedOpenTest, ::testing::Values(2300, 3600),
                         [](const auto& length) { return std::to_string(length.param) + "ms"; });

// The server shuts the library's JACK client down while living on (its notification runs as
// libjack runs it), after a clean cycle of open, start, stop and close. Catches an open that
// still goes through that copy: PortAudio's check of its client fails there and the open fails
// with "the audio library lost its JACK connection". The copy is retired at the next open
// (the engine's renewal) and a fresh one plays.
TEST_F(JackAudioTest, AnOpenAfterTheServerDroppedTheLibrarysClientPlaysOnAFreshCopy) {
    ASSERT_NO_FATAL_FAILURE(open_on_new_server());
    auto& library = AudioLibrary::instance();
    ASSERT_EQ(library.start_stream(stream_), audio_error::kNoError);
    ASSERT_TRUE(StreamProbe::wait_until([&] { return probe_.callbacks() >= 10; }, 10000));
    ASSERT_EQ(library.stop_stream(stream_), audio_error::kNoError);
    ASSERT_EQ(library.close_stream(stream_), audio_error::kNoError);

    ASSERT_TRUE(library.drop_jack_client_for_test());
    EXPECT_NE(library.server_loss_text().find("JACK server was lost"), std::string::npos);
    EXPECT_TRUE(library.renew_after_server_loss()); // as the engine's next open does
    ASSERT_NO_FATAL_FAILURE(open_play_and_close());
    EXPECT_TRUE(library.server_loss_text().empty()) << library.server_loss_text();
}

// The copy in use loses its JACK server's client (as a restart under it makes it lose it) while
// the server lives on; the renewal that follows (an open's, as the engine makes it before each
// open, or a refresh) meets a server that misses the fresh copy's first initialisation: it fails,
// or it leaves JACK out, as PortAudio's fail when the server, just started or loaded, refuses the
// library's client or its activation for a moment. Catches the renewal that kept that copy: no
// JACK device listed beside a server that runs ("the JACK server was lost; its devices are
// listed again once it runs"), and the open that followed failing with an invalid device.
using MissedInitialisation = AudioLibrary::MissedInitialisation;
enum class Renewal { Open, Refresh };

class JackMissedInitialisationTest
    : public JackAudioTest,
      public ::testing::WithParamInterface<std::tuple<MissedInitialisation, Renewal>> {};

TEST_P(JackMissedInitialisationTest, TheRenewalMeetsTheServerAndTheOpenPlays) {
    const auto [missed, renewal] = GetParam();
    start_server();
    init();
    auto& library = AudioLibrary::instance();
    ASSERT_GE(test::jack_output_device(), 0);
    ASSERT_TRUE(library.drop_jack_client_for_test());

    library.fail_initialisations_for_test(1, missed);
    EXPECT_TRUE(renewal == Renewal::Open ? library.renew_after_server_loss()
                                         : library.refresh_devices());
    EXPECT_GE(test::jack_output_device(), 0) << library.server_loss_text();
    EXPECT_TRUE(library.server_loss_text().empty()) << library.server_loss_text();
    ASSERT_NO_FATAL_FAILURE(open_play_and_close());
}

std::string missed_initialisation_name(
    const ::testing::TestParamInfo<std::tuple<MissedInitialisation, Renewal>>& case_info) {
    const bool fails = std::get<0>(case_info.param) == MissedInitialisation::Fails;
    const bool open = std::get<1>(case_info.param) == Renewal::Open;
    return std::string(fails ? "fails" : "finds_no_jack") + (open ? "_open" : "_refresh");
}

INSTANTIATE_TEST_SUITE_P(Misses, JackMissedInitialisationTest,
                         ::testing::Combine(::testing::Values(MissedInitialisation::Fails,
                                                              MissedInitialisation::FindsNoJack),
                                            ::testing::Values(Renewal::Open, Renewal::Refresh)),
                         missed_initialisation_name);

// The handler of the library's own client's shutdown fails one of its checks (as it may when its
// server dies in the middle of its work) on a thread that libjack then cancels, as libjack
// cancels the thread of a client it closes. Catches the failed check parking that thread where
// it ran, inside the relay: the cancellation ended the process ("terminate called without an
// active exception").
TEST_F(JackAudioTest, AFailedCheckInTheShutdownHandlerLeavesLibjacksThreadToIt) {
    start_server();
    init();
    std::atomic<bool> relayed{false};
    struct Relay {
        std::atomic<bool>* relayed;
        bool dropped = false;
    } relay{&relayed};
    pthread_t thread{};
    ASSERT_EQ(::pthread_create(
                  &thread, nullptr,
                  [](void* arg) -> void* {
                      auto* r = static_cast<Relay*>(arg);
                      r->dropped = AudioLibrary::instance().drop_jack_client_for_test(
                          AudioLibrary::LibraryCheck::Fails);
                      r->relayed->store(true, std::memory_order_release); // pairs below
                      return nullptr;
                  },
                  &relay),
              0);
    // Acquire pairs with the thread's release store.
    EXPECT_TRUE(
        StreamProbe::wait_until([&] { return relayed.load(std::memory_order_acquire); }, 3000))
        << "the relay did not return to libjack's thread";
    ::pthread_cancel(thread);
    ASSERT_EQ(::pthread_join(thread, nullptr), 0);
    EXPECT_TRUE(relay.dropped);
    EXPECT_NE(AudioLibrary::instance().server_loss_text().find("JACK server was lost"),
              std::string::npos);
    // The server lives on: a refresh lists it again, and the library reports no loss to the
    // tests this process runs next (a refusal there would name this loss).
    EXPECT_TRUE(AudioLibrary::instance().refresh_devices());
    EXPECT_EQ(AudioLibrary::instance().server_loss_text(), "");
}

// The dead-server guard. The server is paused (SIGSTOP) under a running stream, so every
// library call that waits for it would hang; the stream is then made to read as inactive, as
// it does once a server died. Stop, abort and close, or the last holder's terminate, must
// return without calling the library, report the stream finished once, and never reach the
// engine's callback again, also after the server continues.
enum class Ending { StopAbortClose, TerminateLibrary };

class JackDeadServerTest : public JackAudioTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(JackDeadServerTest, PausedServerStreamIsSetAsideWithoutHanging) {
    ASSERT_NO_FATAL_FAILURE(open_on_new_server());
    auto& library = AudioLibrary::instance();
    AudioStream* stream = stream_;
    StreamProbe& probe = probe_;
    ASSERT_EQ(library.start_stream(stream), audio_error::kNoError);
    ASSERT_TRUE(StreamProbe::wait_until([&] { return probe.callbacks() >= 10; }, 10000));

    ASSERT_TRUE(server_.pause());
    // Callbacks stop while the stream still reads as running and is not reported finished.
    bool quiet = false;
    for (int attempt = 0; attempt < 50 && !quiet; ++attempt) {
        const std::uint64_t before = probe.callbacks();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        quiet = probe.callbacks() == before;
    }
    ASSERT_TRUE(quiet) << "callbacks went on under the paused server";
    EXPECT_EQ(library.is_stream_active(stream), 1);
    EXPECT_EQ(probe.finished_count(), 0u);

    library.inject_backend_inactive_for_test(stream);
    auto calls = std::async(std::launch::async, [&] {
        if (GetParam() == Ending::TerminateLibrary)
            return std::array<int, 3>{library.terminate(holder_), 0, 0};
        const int stop = library.stop_stream(stream);
        const int abort = library.abort_stream(stream);
        const int close = library.close_stream(stream);
        return std::array<int, 3>{stop, abort, close};
    });
    const bool returned = calls.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned)
        server_.resume(); // lets the hung call finish so the test can end
    ASSERT_TRUE(returned) << "a library call waited on the paused server";
    EXPECT_EQ(calls.get(), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(probe.finished_count(), 1u);
    EXPECT_EQ(library.open_stream_count(), 0);
    EXPECT_EQ(library.is_stream_active(stream), 0); // set aside, still answered

    const std::uint64_t at_resume = probe.callbacks();
    ASSERT_TRUE(server_.resume());
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // room for stray callbacks
    EXPECT_EQ(probe.callbacks(), at_resume);
    EXPECT_EQ(probe.finished_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Endings, JackDeadServerTest,
                         ::testing::Values(Ending::StopAbortClose, Ending::TerminateLibrary),
                         [](const auto& ending) {
                             return ending.param == Ending::StopAbortClose ? "close" : "terminate";
                         });

} // namespace
} // namespace sorvel
