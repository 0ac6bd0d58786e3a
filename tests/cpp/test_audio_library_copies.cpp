// The audio library's copies beside one another over a real JACK server (our own, on its dummy
// driver) and the system's libasound: a copy's termination leaves libasound's configuration to
// the others, a call left running in an older copy outlives the next copy's client open (each
// copy has a libjack of its own), a refresh that leaves a listening server unlisted says so, and
// a stream stopped while another call keeps the library stays healthy.
#include "engine/devices/audio_library.h"
#include "engine/devices/device_lists.h"
#include "engine/platform/test_hold.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/jack_library_test.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/joining_thread.h"
#include "tests/cpp/support/server_socket.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using test::StreamProbe;

class AudioLibraryCopies : public test::JackLibraryTest {
protected:
    // Starts `stream` and waits for ten more blocks; false when they do not come.
    bool plays(AudioStream* stream) {
        const std::uint64_t before = probe_.callbacks();
        return AudioLibrary::instance().start_stream(stream) == audio_error::kNoError &&
               StreamProbe::wait_until([&] { return probe_.callbacks() >= before + 10; }, 10000);
    }

    // Starts the server and the library and opens the probed JACK output, started and checked
    // to play. Null, with the failure recorded, when a step fails.
    AudioStream* open_playing_output() {
        if (!server_.start()) {
            ADD_FAILURE() << server_.error();
            return nullptr;
        }
        init();
        AudioStream* stream = open_probed_jack_output(probe_);
        if (!stream || !plays(stream)) {
            ADD_FAILURE() << "the probed JACK output does not play";
            return nullptr;
        }
        return stream;
    }
};

// libasound's configuration as the process holds it (null when nothing read it, or after it was
// freed).
void* alsa_configuration() {
    void* asound = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD);
    if (!asound)
        return nullptr;
    auto** configuration = static_cast<void**>(::dlsym(asound, "snd_config"));
    ::dlclose(asound); // drops only this lookup's reference
    return configuration ? *configuration : nullptr;
}

// Catches a copy's termination freeing libasound's configuration (PortAudio's ALSA side calls
// snd_config_update_free_global as it terminates): every other copy, and a call left running in
// one, then read a freed tree (SIGSEGV in snd_config_update_free_global as a renewal terminated
// one copy while another copy's abandoned call listed ALSA devices).
TEST_F(AudioLibraryCopies, ACopysTerminationLeavesLibasoundsConfigurationInPlace) {
    ::setenv("JACK_DEFAULT_SERVER", "sorvel-test-no-such-server", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    init();
    void* const read = alsa_configuration();
    ASSERT_NE(read, nullptr) << "the copy read no ALSA configuration";
    ASSERT_EQ(AudioLibrary::instance().terminate(holder_), audio_error::kNoError);
    EXPECT_EQ(alsa_configuration(), read) << "the copy's termination freed it";
    init(); // a fresh use reads the same configuration
    EXPECT_EQ(alsa_configuration(), read);
}

// Catches copies of the library sharing one libjack: the renewal after a restart opened the fresh
// copy's clients, and libjack's open closed and freed every client of the dead server, the older
// copy's among them, while a close of that copy was still running (left running past its wait, as
// on a server that stops answering in the middle); the close then released its ports through
// freed memory (SIGSEGV in jack_port_disconnect or jack_port_unregister; heap-use-after-free
// under ASan).
TEST_F(AudioLibraryCopies, ACallLeftRunningInAnOlderCopyOutlivesTheNextCopysClientOpen) {
    auto& library = AudioLibrary::instance();
    AudioStream* stream = open_playing_output();
    ASSERT_NE(stream, nullptr);

    ASSERT_EQ(library.stop_stream(stream), audio_error::kNoError);

    TestHold& hold = AudioLibrary::copy_call_hold_for_test();
    hold.arm();
    struct Released { // on every way out: a call held for good would hold the test's end
        TestHold& hold;
        ~Released() { hold.release(); }
    } released{hold};
    // The close's call into the copy stops on its thread; the close gives up on it and sets the
    // stream aside.
    EXPECT_EQ(library.close_stream(stream), audio_error::kNoError);
    ASSERT_TRUE(hold.held()) << "the close's call never went into the copy";

    ASSERT_TRUE(server_.end_with_signal(SIGKILL));
    ASSERT_TRUE(server_.start_named(server_.name())) << server_.error();
    EXPECT_TRUE(library.renew_after_server_loss()); // the fresh copy opens its clients
    hold.release(); // the older copy's close goes on through its client (its ports' release)

    // The fresh copy serves the restarted server.
    AudioStream* again = open_probed_jack_output(probe_);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(plays(again));
    EXPECT_EQ(library.stop_stream(again), audio_error::kNoError);
    EXPECT_EQ(library.close_stream(again), audio_error::kNoError);
}

// Catches a refresh reported done although a JACK server listened and the renewed copy listed
// none (its client open on the server failed): the refresh returned True and JACK stayed
// unlisted, where a caller that sees False refreshes again.
TEST_F(AudioLibraryCopies, ARefreshThatLeavesAListeningServerUnlistedReturnsFalse) {
    const std::string name = "sorvel-test-mute-" + std::to_string(::getpid());
    ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    init();
    test::ListeningSocket mute(test::jack_server_socket_path(name)); // serves no client
    ASSERT_TRUE(mute.listening());
    EXPECT_FALSE(AudioLibrary::instance().refresh_devices());
    EXPECT_EQ(test::jack_output_device(), -1);
}

// The base address of the loaded object whose code or data holds `address` (null when none).
const void* object_of(const void* address) {
    Dl_info info{};
    return ::dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

std::string object_name(const void* address) {
    Dl_info info{};
    return ::dladdr(address, &info) != 0 && info.dli_fname ? info.dli_fname : "no object";
}

// The copies of libraries loaded now (objects loaded from a descriptor) that define `symbol`
// themselves, each with that symbol's address.
struct LoadedCopy {
    std::string path;
    void* symbol = nullptr;
};

std::vector<LoadedCopy> copies_defining(const char* symbol) {
    std::vector<std::string> copies;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            if (info->dlpi_name && std::string_view(info->dlpi_name).starts_with("/proc/"))
                static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &copies);
    std::vector<LoadedCopy> defining;
    for (const std::string& path : copies) {
        void* copy = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!copy)
            continue;
        void* found = ::dlsym(copy, symbol);
        Dl_info defined{};
        if (found && ::dladdr(found, &defined) != 0 && defined.dli_fname == path)
            defining.push_back({path, found});
        ::dlclose(copy); // drops only this lookup's reference
    }
    return defining;
}

// The message handlers of the copies of libjack loaded now.
std::vector<const void*> libjack_copies_message_handlers() {
    std::vector<const void*> handlers;
    for (const LoadedCopy& copy : copies_defining("jack_error_callback"))
        handlers.push_back(*static_cast<void**>(copy.symbol));
    return handlers;
}

// Catches a copy's libjack handing its error messages to the PortAudio copy's code: PortAudio
// keeps the last one in memory only its globals point to, so a message met outside its calls
// (the close of a set-down copy's client, on a thread that happened to get the id of the one the
// copy was initialised on) was left behind by the copy's code once given back: a leak under
// LeakSanitizer at the test's end. The copy's messages go through the engine's handler.
TEST_F(AudioLibraryCopies, ACopysLibjackHandsItsMessagesToTheEngine) {
    ASSERT_TRUE(server_.start()) << server_.error();
    init();
    const std::vector<const void*> handlers = libjack_copies_message_handlers();
    ASSERT_FALSE(handlers.empty()) << "no copy of libjack is loaded";
    const void* engine = object_of(reinterpret_cast<const void*>(&object_of));
    for (const void* handler : handlers)
        EXPECT_EQ(object_of(handler), engine) << "a handler in " << object_name(handler);
}

enum class Halt { Stop, Abort, Close };

struct HaltCase : test::NamedCase {
    Halt halt;
};

class AudioLibraryHealthyHalt : public AudioLibraryCopies,
                                public ::testing::WithParamInterface<HaltCase> {};

// Catches a stop, abort or close made while another call kept the library (on a server that stops
// answering, for seconds) that took a healthy stream for a lost one: it was set aside, its start
// then failed with a bare "Device unavailable", and every refresh was refused until it was
// closed. The halt cuts the stream's callbacks off at once without the library; the library's
// own stop follows once it is free, after which the stream starts and plays again.
TEST_P(AudioLibraryHealthyHalt, AStreamHaltedBesideAnotherCallStaysHealthy) {
    const HaltCase& c = GetParam();
    auto& library = AudioLibrary::instance();
    AudioStream* stream = open_playing_output();
    ASSERT_NE(stream, nullptr);

    TestHold& hold = library.open_hold_for_test();
    hold.arm();
    test::JoiningThread held_open([&hold] { hold.release(); },
                                  [&library] {
                                      AudioStream* none = nullptr;
                                      static_cast<void>(
                                          library.open_stream(&none, nullptr, nullptr, 48000.0, 256,
                                                              0, &StreamProbe::callback, nullptr));
                                  });
    ASSERT_TRUE(StreamProbe::wait_until([&] { return hold.held(); }, 10000));
    const auto begin = std::chrono::steady_clock::now();
    const int halted = c.halt == Halt::Stop    ? library.stop_stream(stream)
                       : c.halt == Halt::Abort ? library.abort_stream(stream)
                                               : library.close_stream(stream);
    EXPECT_EQ(halted, audio_error::kNoError) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s) << c.name;
    const std::uint64_t after_halt = probe_.callbacks();
    std::this_thread::sleep_for(100ms); // nine blocks' time
    EXPECT_EQ(probe_.callbacks(), after_halt) << c.name << ": callbacks still reached the engine";
    EXPECT_EQ(probe_.finished_count(), 1u) << c.name;
    hold.release();
    held_open.join();

    if (c.halt == Halt::Close) {
        EXPECT_EQ(library.open_stream_count(), 0) << c.name;
        EXPECT_TRUE(library.refresh_devices()) << c.name << ": the library was left unusable";
        stream = open_probed_jack_output(probe_);
        ASSERT_NE(stream, nullptr) << c.name;
    } else {
        EXPECT_EQ(library.is_stream_active(stream), 0) << c.name;
    }
    EXPECT_TRUE(plays(stream)) << c.name << ": the stream did not play again";
    EXPECT_EQ(library.stop_stream(stream), audio_error::kNoError) << c.name;
    EXPECT_EQ(library.close_stream(stream), audio_error::kNoError) << c.name;
    EXPECT_TRUE(library.refresh_devices()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Halts, AudioLibraryHealthyHalt,
                         ::testing::Values(HaltCase{{"Stop"}, Halt::Stop},
                                           HaltCase{{"Abort"}, Halt::Abort},
                                           HaltCase{{"Close"}, Halt::Close}),
                         test::CaseName());

// The first ALSA output device, the null PCM the fixture installs (unpaced: for a healthy stream,
// never for timing), or -1.
int alsa_null_output_device() {
    for (const auto& d : enumerate_devices())
        if (d.host_api_type == "alsa" && d.name == "sorvel_null" && d.max_output_channels >= 2)
            return d.index;
    return -1;
}

class AudioLibraryHaltBesidePausedOpen : public AudioLibraryCopies,
                                         public ::testing::WithParamInterface<HaltCase> {};

// Catches a healthy ALSA stream taken for one of the JACK side of its copy: halted while another
// engine's JACK open waited on a server paused in the middle of that open, its owed stop and its
// start met a copy the open, given up on, had left running and broken, so the stream was set aside
// and its start failed "Device unavailable" naming the JACK server, after the server's resume too,
// until it was closed. The ALSA stream starts and plays once the library is free, while the open
// still waits, and again once the server continues; its close keeps its bound.
TEST_P(AudioLibraryHaltBesidePausedOpen, AHealthyAlsaStreamStartsAgainOnceTheLibraryIsFree) {
    const HaltCase& c = GetParam();
    auto& library = AudioLibrary::instance();
    start_server();
    init();
    const int null_device = alsa_null_output_device();
    ASSERT_GE(null_device, 0);
    AudioStreamParameters out{null_device, 2, kSampleFormatFloat32, 0.0, nullptr};
    AudioStream* stream = nullptr;
    ASSERT_EQ(library.open_stream(&stream, nullptr, &out, 48000.0, 256, kStreamFlagClipOff,
                                  &StreamProbe::callback, &probe_),
              audio_error::kNoError);
    ASSERT_TRUE(plays(stream));

    // The other engine's JACK open goes into the copy; the server stops answering there.
    TestHold& hold = AudioLibrary::copy_call_hold_for_test();
    hold.arm();
    StreamProbe other;
    const AudioStreamParameters jack_out{test::jack_output_device(), 2, kSampleFormatFloat32, 0.0,
                                         nullptr};
    ASSERT_GE(jack_out.device, 0);
    int opened = 1;
    test::JoiningThread opening([&hold] { hold.release(); },
                                [&opened, &other, &jack_out] {
                                    AudioStream* made = nullptr;
                                    opened = AudioLibrary::instance().open_stream(
                                        &made, nullptr, &jack_out, 48000.0, 256, kStreamFlagClipOff,
                                        &StreamProbe::callback, &other);
                                });
    ASSERT_TRUE(StreamProbe::wait_until([&] { return hold.held(); }, 10000));
    ASSERT_TRUE(server_.pause());
    hold.release();

    const auto begin = std::chrono::steady_clock::now();
    const int halted =
        c.halt == Halt::Stop ? library.stop_stream(stream) : library.abort_stream(stream);
    EXPECT_EQ(halted, audio_error::kNoError) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s) << c.name;

    // Started while the open waits: it goes through once the open gives up.
    const std::uint64_t before = probe_.callbacks();
    const int started = library.start_stream(stream);
    EXPECT_EQ(started, audio_error::kNoError) << c.name << ": " << library.server_loss_text();
    EXPECT_TRUE(StreamProbe::wait_until([&] { return probe_.callbacks() >= before + 10; }, 10000))
        << c.name << ": no callbacks once the library was free";
    opening.join();
    EXPECT_NE(opened, audio_error::kNoError) << c.name;

    ASSERT_TRUE(server_.resume());
    EXPECT_EQ(library.stop_stream(stream), audio_error::kNoError) << c.name;
    EXPECT_TRUE(plays(stream)) << c.name << ": no callbacks after the server's resume";
    EXPECT_EQ(library.stop_stream(stream), audio_error::kNoError) << c.name;
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_EQ(library.close_stream(stream), audio_error::kNoError) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 1s) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Halts, AudioLibraryHaltBesidePausedOpen,
                         ::testing::Values(HaltCase{{"Stop"}, Halt::Stop},
                                           HaltCase{{"Abort"}, Halt::Abort}),
                         test::CaseName());

// The ports of the library's JACK clients the server lists now.
std::vector<std::string> portaudio_ports() {
    return test::listed_ports("^PortAudio", "sorvel-test-port-looker");
}

// Catches the ports of a stream closed while it was set aside (its server paused past the
// silence that marks a loss) left on the server once it continued: they went only at a later
// call into the library (an open, a refresh), and stayed for good where none came. The close
// keeps its bound; the ports leave within a few seconds of the server's answer.
TEST_F(AudioLibraryCopies, AStreamClosedWhileSetAsideLeavesTheServerOnceItAnswers) {
    auto& library = AudioLibrary::instance();
    AudioStream* stream = open_playing_output();
    ASSERT_NE(stream, nullptr);
    ASSERT_FALSE(portaudio_ports().empty()) << "the stream's ports are not listed";
    ASSERT_TRUE(server_.pause());
    // The watchdog takes the silent stream for lost.
    EXPECT_TRUE(StreamProbe::wait_until([&] { return probe_.finished_count() >= 1; }, 10000));
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_EQ(library.close_stream(stream), audio_error::kNoError);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 1s);
    ASSERT_TRUE(server_.resume());
    const std::vector<std::string> left =
        test::listed_ports_once_gone("^PortAudio", "sorvel-test-port-looker", 10s);
    EXPECT_EQ(left, std::vector<std::string>{}) << "the closed stream's ports stayed on the server";
}

// Catches a stop made without the library while a start of the same stream was under way: the
// stream read as not yet started, so no stop was owed, and once the start went through the
// library ran it muted for good (the next start failed "stream is not stopped" until a close).
TEST_F(AudioLibraryCopies, AStopMadeDuringAStartIsOwedToTheStream) {
    auto& library = AudioLibrary::instance();
    AudioStream* stream = open_playing_output();
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(library.stop_stream(stream), audio_error::kNoError);

    TestHold& hold = AudioLibrary::copy_call_hold_for_test();
    hold.arm();
    int started = -1;
    test::JoiningThread starting(
        [&hold] { hold.release(); },
        [&library, &started, stream] { started = library.start_stream(stream); });
    ASSERT_TRUE(StreamProbe::wait_until([&] { return hold.held(); }, 10000));
    // The start keeps the library: the stop does without it.
    EXPECT_EQ(library.stop_stream(stream), audio_error::kNoError);
    hold.release();
    starting.join();
    EXPECT_EQ(started, audio_error::kNoError);

    EXPECT_TRUE(plays(stream)) << "the stop was never made: the stream stayed running, muted";
    EXPECT_EQ(library.stop_stream(stream), audio_error::kNoError);
    EXPECT_EQ(library.close_stream(stream), audio_error::kNoError);
}

// The names of this process's threads now. A thread started inside a call into a copy of the
// library (libjack's threads of the copy's clients) bears the name of the call's thread.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code ignored; // a thread that ends while it is read is not counted
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream comm(task.path() / "comm");
        std::string read;
        if (std::getline(comm, read))
            names.push_back(read);
    }
    return names;
}

enum class CheckMet { Open, Start, ShutdownHandler, Initialisation };

struct FailedCheckCase : test::NamedCase {
    CheckMet met;
};

class AudioLibraryFailedCheck : public AudioLibraryCopies,
                                public ::testing::WithParamInterface<FailedCheckCase> {};

// A call into the copy in use fails one of PortAudio's own checks (as its check of a stream's
// clean-up fails when the server dies in the middle): an open's, a start's, that of its handler
// of its client's shutdown (each as it goes in), or an initialisation's, inside PortAudio's call.
// Catches the call's thread parked for good with the copy's code on its stack: the copy, its
// libjack and the thread stayed for the life of the process, once per failed check (a process
// meeting many server restarts kept more and more). The next open plays; once refreshes gave back
// what was set down, the process holds no more copies of the library than before and no call thread
// it did not have (earlier tests in the process may have left some of both).
TEST_P(AudioLibraryFailedCheck, TheCopyIsGivenBackAndItsCallThreadEnds) {
    const FailedCheckCase& c = GetParam();
    auto& library = AudioLibrary::instance();
    AudioStream* stream = open_playing_output();
    ASSERT_NE(stream, nullptr);
    const std::size_t copies_before = copies_defining("Pa_Initialize").size();
    const std::vector<std::string> threads_before = thread_names();
    ASSERT_EQ(library.stop_stream(stream), audio_error::kNoError);
    if (c.met != CheckMet::Start) {
        ASSERT_EQ(library.close_stream(stream), audio_error::kNoError);
    }
    switch (c.met) {
    case CheckMet::Open: {
        ASSERT_TRUE(library.fail_next_jack_call_check_for_test());
        // The open may be made again on a fresh copy at once (the library renews for it).
        StreamProbe other;
        AudioStream* met = open_probed_jack_output(other);
        if (met) {
            EXPECT_EQ(library.close_stream(met), audio_error::kNoError);
        }
        break;
    }
    case CheckMet::Start:
        ASSERT_TRUE(library.fail_next_jack_call_check_for_test());
        EXPECT_NE(library.start_stream(stream), audio_error::kNoError);
        EXPECT_EQ(library.close_stream(stream), audio_error::kNoError);
        break;
    case CheckMet::ShutdownHandler:
        ASSERT_TRUE(library.drop_jack_client_for_test(AudioLibrary::LibraryCheck::Fails));
        break;
    case CheckMet::Initialisation: // inside PortAudio's own call, its frames in between
        library.fail_initialisations_for_test(1, AudioLibrary::MissedInitialisation::FailsACheck);
        static_cast<void>(library.refresh_devices()); // a fresh copy may serve in its place
        break;
    }
    EXPECT_TRUE(library.library_check_failed_for_test()) << c.name;

    library.renew_after_server_loss(); // as the engine's next open does
    AudioStream* again = open_probed_jack_output(probe_);
    ASSERT_NE(again, nullptr) << c.name << ": " << library.server_loss_text();
    const std::uint64_t before = probe_.callbacks();
    EXPECT_EQ(library.start_stream(again), audio_error::kNoError)
        << c.name << ": " << library.server_loss_text();
    EXPECT_TRUE(StreamProbe::wait_until([&] { return probe_.callbacks() >= before + 10; }, 20000))
        << c.name << ": the next open does not play";
    EXPECT_EQ(library.stop_stream(again), audio_error::kNoError) << c.name;
    EXPECT_EQ(library.close_stream(again), audio_error::kNoError) << c.name;

    std::size_t copies = 0;
    std::vector<std::string> threads;
    for (int round = 0; round < 80; ++round) { // twenty seconds at most
        // Gives back the copies set down once nothing runs in them (and renews none that serves:
        // a refresh on a loaded machine may set down the copy in use for a while).
        library.renew_after_server_loss();
        copies = copies_defining("Pa_Initialize").size();
        threads = thread_names();
        if (copies <= copies_before && threads.size() <= threads_before.size())
            break;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_LE(copies, copies_before) << c.name << ": the copy that failed its check is kept";
    // The fresh copy's clients have as many threads as the first copy's had.
    EXPECT_LE(threads.size(), threads_before.size())
        << c.name << ": a thread is left; before: " << testing::PrintToString(threads_before)
        << ", after: " << testing::PrintToString(threads);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, AudioLibraryFailedCheck,
    ::testing::Values(FailedCheckCase{{"Open"}, CheckMet::Open},
                      FailedCheckCase{{"Start"}, CheckMet::Start},
                      FailedCheckCase{{"ShutdownHandler"}, CheckMet::ShutdownHandler},
                      FailedCheckCase{{"Initialisation"}, CheckMet::Initialisation}),
    test::CaseName());

} // namespace
} // namespace sorvel
