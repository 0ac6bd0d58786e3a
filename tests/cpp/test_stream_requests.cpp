// Stream request validation and probing on the simulated WASAPI world: one row per refusal
// code, and the resolutions of accepted requests.
#include "engine/core/audio_engine.h"
#include "engine/devices/audio_library.h"
#include "engine/platform/sim/audio_system.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/sim_stream_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace sorvel {
namespace {

// Positions of the simulated endpoints in the library's device list, looked up by name after
// initialisation. -1 marks a device that is not listed, which is also the index a request uses to
// ask for the default output.
struct SimDevices {
    int speakers = -1;
    int quad = -1;
    int mic = -1;
    // An input whose mix rate differs from the speakers' 48000.
    int line44 = -1;
    // A device of another host API than the simulated endpoints, used to provoke mismatches
    // between the two.
    int alsa_input = -1;
};

// The surroundings a row needs before its request is made: the usual endpoints, an engine that was
// not initialised, no simulated endpoints, or speakers whose next mix format query fails.
enum class World : std::uint8_t { Normal, NotInitialised, NoDevices, MixFormatFails };

struct RefusalCase {
    const char* name;
    World world;
    // Changes a request that is otherwise valid, so the row's refusal comes from this change or
    // from its world. The devices are passed in because their indices are not known when the table
    // is built.
    std::function<void(StreamRequestArgs&, const SimDevices&)> edit;
    const char* code;
    // The library's error number reported with the refusal; 0 where the engine refuses for a
    // reason that has no library error.
    int error;
    // The engine's own part of the text, compared as a whole.
    const char* message;
    // The library's text for the error follows the message.
    bool library_text_follows = false;
};

// Prints the row's name, as a std::function has no readable form of its own.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class SimStreamRefusalTest : public ::testing::TestWithParam<RefusalCase> {
protected:
    void SetUp() override {
        const RefusalCase& c = GetParam();
        // The endpoints have to exist before the engine is initialised below, because the library
        // reads its device tables then.
        ASSERT_TRUE(test::build_sim_stream_world(c.world != World::NoDevices));
        if (c.world == World::NoDevices) {
            // No ALSA output either: the one ALSA device can only capture.
            test::install_alsa_config(::testing::TempDir(), "sorvel_capture_only_alsa",
                                      "pcm.!default { type asym capture.pcm { type null } }\n");
        }
        engine_ = std::make_unique<AudioEngine>();
        // Leaves the indices at -1, which does no harm: the missing initialisation is reported
        // before the device matters.
        if (c.world == World::NotInitialised)
            return;
        engine_->initialize();
        devices_.speakers = test::device_index_named("Sim Speakers");
        devices_.quad = test::device_index_named("Sim Quad");
        devices_.mic = test::device_index_named("Sim Mic");
        devices_.line44 = test::device_index_named("Sim Line 44k");
        devices_.alsa_input = test::first_input_device_of("alsa");
        // Without the speakers or the microphone the rows would fail for the wrong reason, so
        // their absence stops the test here. In the world without devices -1 is the expected
        // result.
        if (c.world != World::NoDevices) {
            ASSERT_GE(devices_.speakers, 0);
            ASSERT_GE(devices_.mic, 0);
        }
        // Injected last, so that neither the initialisation nor the lookups can use up the single
        // failure meant for the request.
        if (c.world == World::MixFormatFails)
            sim::AudioSystem::instance().inject_failure(
                test::kSimSpeakersId, sim::EndpointCall::GetMixFormat, sim::kEFail, 1);
    }
    void TearDown() override {
        // The engine goes first, while the simulated system it works on is still in place.
        engine_.reset();
        sim::AudioSystem::instance().reset();
    }

    std::unique_ptr<AudioEngine> engine_;
    SimDevices devices_;
};

// Sends each refused request through both entry points: the probe returns the refusal as a result,
// the open throws it. The uninitialised world skips the open, whose text there has no code in
// front.
TEST_P(SimStreamRefusalTest, IsAResultWithTheCodeMessageAndError) {
    const RefusalCase& c = GetParam();
    // This base request is acceptable as it stands: an existing output at its own mix rate with a
    // size inside the range.
    StreamRequestArgs args;
    args.device_index = devices_.speakers;
    args.sample_rate = 48000.0;
    args.frames_per_buffer = 256;
    c.edit(args, devices_);
    // An index of -1 asks for the default output. If the machine lists one in spite of the empty
    // world, the refusal cannot occur and the row is skipped.
    if (c.world == World::NoDevices && args.device_index < 0 &&
        AudioLibrary::instance().default_output_device() >= 0)
        GTEST_SKIP() << "the audio library still lists a default output device";

    const StreamProbeResult probe = engine_->probe_stream(args);
    EXPECT_FALSE(probe.supported);
    EXPECT_EQ(probe.error_code, c.code);
    EXPECT_EQ(probe.portaudio_error, c.error);
    // The library's text is looked up at run time, so the table need not repeat its wording.
    const std::string message =
        std::string(c.message) +
        (c.library_text_follows ? AudioLibrary::instance().error_text(c.error) : "");
    EXPECT_EQ(probe.error_message, message);
    // The request is echoed even when refused, nonsense such as index 99999 included.
    EXPECT_EQ(probe.requested_output_device, args.device_index);
    // NaN is not equal to itself, so the echoed rate needs its own check; EXPECT_EQ would fail on
    // a correct result.
    if (std::isnan(args.sample_rate)) {
        EXPECT_TRUE(std::isnan(probe.requested_sample_rate));
    } else {
        EXPECT_EQ(probe.requested_sample_rate, args.sample_rate);
    }
    EXPECT_FALSE(engine_->has_stream());

    // open_stream throws the same refusal as "<code>: <message>" and opens nothing.
    if (c.world != World::NotInitialised) {
        // The probe has used up the first injected failure, so without a second one this open
        // would succeed.
        if (c.world == World::MixFormatFails)
            sim::AudioSystem::instance().inject_failure(
                test::kSimSpeakersId, sim::EndpointCall::GetMixFormat, sim::kEFail, 1);
        try {
            engine_->open_stream(args);
            // Only records the failure; the checks after the handler then also report the stream
            // that should not exist.
            ADD_FAILURE() << "open_stream accepted a refused request";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string(c.code) + ": " + message);
        }
        EXPECT_FALSE(engine_->has_stream());
        // The engine having no stream is not enough: the library must not hold one that was opened
        // and then forgotten.
        EXPECT_EQ(AudioLibrary::instance().open_stream_count(), 0);
    }
}

// Each row gives the name, the world, the edit, and the expected code, error and message. The rows
// for ranges sit just outside them, such as 0 and 65537 for a size of 1..65536, so a limit that is
// off by one is noticed.
const RefusalCase kRefusals[] = {
    {"NotInitialized", World::NotInitialised, [](auto&, auto&) {}, "not_initialized", -10000,
     "Engine not initialized"},
    {"ZeroRate", World::Normal, [](auto& a, auto&) { a.sample_rate = 0.0; }, "invalid_sample_rate",
     -9997, "Sample rate must be positive and finite"},
    {"NanRate", World::Normal,
     [](auto& a, auto&) { a.sample_rate = std::numeric_limits<double>::quiet_NaN(); },
     "invalid_sample_rate", -9997, "Sample rate must be positive and finite"},
    {"ZeroFrames", World::Normal, [](auto& a, auto&) { a.frames_per_buffer = 0; },
     "invalid_buffer_size", 0, "Buffer size must be in 1..65536 frames"},
    {"TooManyFrames", World::Normal, [](auto& a, auto&) { a.frames_per_buffer = 65537; },
     "invalid_buffer_size", 0, "Buffer size must be in 1..65536 frames"},
    {"ZeroOutputs", World::Normal, [](auto& a, auto&) { a.requested_output_channels = 0; },
     "invalid_output_channel_count", -9998, "Requested output channel count must be in 1..64"},
    {"TooManyOutputs", World::Normal, [](auto& a, auto&) { a.requested_output_channels = 65; },
     "invalid_output_channel_count", -9998, "Requested output channel count must be in 1..64"},
    {"NegativeInputs", World::Normal, [](auto& a, auto&) { a.requested_input_channels = -1; },
     "invalid_input_channel_count", -9998, "Requested input channel count must be in 0..64"},
    {"TooManyInputs", World::Normal, [](auto& a, auto&) { a.requested_input_channels = 65; },
     "invalid_input_channel_count", -9998, "Requested input channel count must be in 0..64"},
    // Refused before any device is looked at: the device index is nonsense too.
    {"InputMapWithoutInput", World::Normal,
     [](auto& a, auto&) {
         a.input_channel_map = {0};
         a.device_index = 99999;
     },
     "input_map_without_input", -9998, "An input channel map requires input to be enabled"},
    {"NoOutputDevice", World::NoDevices, [](auto& a, auto&) { a.device_index = -1; },
     "no_output_device", -9996, "No output device available"},
    {"DeviceBeyondTheList", World::Normal, [](auto& a, auto&) { a.device_index = 99999; },
     "invalid_device", -9996, "Output device index is invalid"},
    {"AsioModeOnWasapi", World::Normal, [](auto& a, auto&) { a.mode = "asio"; },
     "backend_mode_mismatch", 0, "A WASAPI endpoint requires Shared or Exclusive mode"},
    {"WasapiModeOnAlsa", World::Normal,
     [](auto& a, auto& d) {
         // The mode name itself is valid; only its combination with an ALSA device is refused.
         a.device_index = d.alsa_input;
         a.mode = "wasapi-shared";
     },
     "backend_mode_mismatch", 0, "An ALSA device requires Auto or ALSA mode"},
    {"DuplicateMapEntry", World::Normal,
     [](auto& a, auto&) {
         // Both entries exist on the device and the length is 2, so the repeated channel is the
         // only thing wrong.
         a.output_channel_map = {0, 0};
     },
     "invalid_channel_map", -9998, "output channel map is out of range or contains duplicates"},
    {"MapEntryBeyondTheDevice", World::Normal,
     [](auto& a, auto& d) {
         // Channels count from 0, so entry 4 asks for a fifth channel. The count is set to 1 to
         // match the map's length, which keeps the length check from causing the refusal.
         a.device_index = d.quad;
         a.requested_output_channels = 1;
         a.output_channel_map = {4};
     },
     "invalid_channel_map", -9998, "output channel map is out of range or contains duplicates"},
    {"MapLongerThanTheCount", World::Normal,
     [](auto& a, auto& d) {
         // The three channels are distinct, but the requested count keeps its default. With that
         // default a map of two entries is accepted on the same device.
         a.device_index = d.quad;
         a.output_channel_map = {0, 1, 2};
     },
     "channel_map_count_mismatch", -9998,
     "output channel map length differs from the requested channel count"},
    {"InputMapOutOfRange", World::Normal,
     [](auto& a, auto&) {
         // The default input is the mono microphone, whose only channel is 0.
         a.enable_input = true;
         a.input_channel_map = {1};
     },
     "invalid_channel_map", -9998, "input channel map is out of range or contains duplicates"},
    {"InputDeviceWithoutInputs", World::Normal,
     [](auto& a, auto& d) {
         // The quad endpoint exists but can only play, so it is refused as an input and not as an
         // unknown device.
         a.enable_input = true;
         a.input_device_index = d.quad;
     },
     "no_input_device", -9996, "No compatible input endpoint is available"},
    {"InputOnAnotherHostApi", World::Normal,
     [](auto& a, auto& d) {
         // The output stays on the WASAPI speakers, and one stream cannot span two host APIs.
         a.enable_input = true;
         a.input_device_index = d.alsa_input;
     },
     "incompatible_host_apis", -9993, "Input and output endpoints belong to different host APIs"},
    {"MixFormatUnreadable", World::MixFormatFails, [](auto&, auto&) {}, "wasapi_mix_format_failed",
     -9999, "Could not query the output WASAPI mix format: ", true},
    {"SharedMixRatesDiffer", World::Normal,
     [](auto& a, auto& d) {
         // In shared mode each endpoint runs at its own mix rate, so two different rates cannot
         // serve one stream.
         a.enable_input = true;
         a.input_device_index = d.line44;
     },
     "wasapi_shared_mix_rate_mismatch", -9993,
     "Separate Shared input/output endpoints have different mix rates; automatic system "
     "conversion is disabled"},
    {"ExclusiveRateTheDeviceLacks", World::Normal,
     [](auto& a, auto&) {
         // Shared mode would move this request to the mix rate. Exclusive mode takes the rate as
         // given, so the device itself must support 22050. The expected message is the library's
         // text alone.
         a.mode = "exclusive";
         a.sample_rate = 22050.0;
     },
     "unsupported_sample_rate", -9997, "", true},
};

INSTANTIATE_TEST_SUITE_P(Codes, SimStreamRefusalTest, ::testing::ValuesIn(kRefusals),
                         test::CaseName{});

// ---- accepted requests ---------------------------------------------------------------------

using SimStreamRequestTest = test::SimStreamEngineTest;

// A mode as a caller may write it, and the one name the engine reports for it.
struct ModeCase {
    const char* given;
    const char* normalised;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << '"' << c.given << '"';
}

// The parameter is added through the interface because the fixture is already a GoogleTest test
// class.
class SimStreamModeTest : public SimStreamRequestTest,
                          public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SimStreamModeTest, NormalisesOnAWasapiEndpoint) {
    StreamRequestArgs a = args(speakers_);
    a.mode = GetParam().given;
    const StreamProbeResult p = engine_->probe_stream(a);
    EXPECT_TRUE(p.supported) << p.error_code << ": " << p.error_message;
    EXPECT_EQ(p.mode, GetParam().normalised);
    EXPECT_EQ(p.exclusive, std::string(GetParam().normalised) == "wasapi-exclusive");
    // Exclusive adds 1 to the 16 that a shared event-driven stream has, which gives 17.
    EXPECT_EQ(p.wasapi_flags, p.exclusive ? 17u : 16u);
    EXPECT_TRUE(p.event_driven);
    EXPECT_EQ(p.host_api_type, "wasapi");
}

// The rows show that capitals are ignored, an underscore is read as a hyphen, and the short names
// are accepted. An empty mode, "Default" and plain "WASAPI" all lead to shared.
INSTANTIATE_TEST_SUITE_P(Modes, SimStreamModeTest,
                         ::testing::Values(ModeCase{"Shared", "wasapi-shared"},
                                           ModeCase{"WASAPI", "wasapi-shared"},
                                           ModeCase{"shared", "wasapi-shared"},
                                           ModeCase{"EXCLUSIVE", "wasapi-exclusive"},
                                           ModeCase{"wasapi_exclusive", "wasapi-exclusive"},
                                           ModeCase{"", "wasapi-shared"},
                                           ModeCase{"Default", "wasapi-shared"}));

// Fixes what success looks like: the code is the word "none" and not an empty string, while the
// message is empty.
TEST_F(SimStreamRequestTest, ASupportedRequestSaysNoneWithNoMessage) {
    const StreamProbeResult p = engine_->probe_stream(args(speakers_));
    EXPECT_TRUE(p.supported);
    EXPECT_EQ(p.error_code, "none");
    EXPECT_EQ(p.error_message, "");
    EXPECT_EQ(p.portaudio_error, 0);
    EXPECT_EQ(p.output_device, speakers_);
    // Without a map in the request the channels are taken in order from 0.
    EXPECT_EQ(p.output_channel_map, (std::vector<std::int32_t>{0, 1}));
    EXPECT_FALSE(p.asio_enabled);
}

TEST_F(SimStreamRequestTest, ASparseOutputMapOpensUpToItsHighestChannel) {
    StreamRequestArgs a = args(quad_);
    // Two channels are wanted, but a stream opens channels without gaps from 0, so reaching
    // channel 2 takes 2 + 1 = 3 stream channels.
    a.output_channel_map = {2, 0};
    const StreamProbeResult p = engine_->probe_stream(a);
    ASSERT_TRUE(p.supported) << p.error_message;
    EXPECT_EQ(p.output_channels, 2);
    EXPECT_EQ(p.output_stream_channels, 3);
    // The order of the request is kept: sorting it to {0, 2} would swap the two outputs.
    EXPECT_EQ(p.output_channel_map, (std::vector<std::int32_t>{2, 0}));
}

TEST_F(SimStreamRequestTest, AutomaticInputOnAMonoDeviceTakesItsOneChannel) {
    StreamRequestArgs a = args(speakers_);
    a.enable_input = true; // the default input endpoint: the mono microphone
    const StreamProbeResult p = engine_->probe_stream(a);
    ASSERT_TRUE(p.supported) << p.error_message;
    EXPECT_EQ(p.input_device, mic_);
    // The request names no input count, so it is fitted to the device; insisting on two channels
    // would refuse each mono microphone.
    EXPECT_EQ(p.input_channels, 1);
    EXPECT_EQ(p.input_stream_channels, 1);
    EXPECT_EQ(p.input_channel_map, (std::vector<std::int32_t>{0}));
}

struct RateCase {
    const char* mode;
    double requested;
    // The rate the stream would really run at.
    double device;
    // True when the device rate replaces a request that differs by more than the tolerance.
    bool negotiated;
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.mode << " " << c.requested;
}

class SimStreamRateTest : public SimStreamRequestTest,
                          public ::testing::WithParamInterface<RateCase> {};

TEST_P(SimStreamRateTest, SharedModeTakesTheMixRateExclusiveTheRequest) {
    StreamRequestArgs a = args(speakers_);
    a.mode = GetParam().mode;
    a.sample_rate = GetParam().requested;
    const StreamProbeResult p = engine_->probe_stream(a);
    ASSERT_TRUE(p.supported) << p.error_message;
    // The requested rate is reported as it was given, so 48000.3 is not rounded to the device's
    // 48000.
    EXPECT_EQ(p.requested_sample_rate, GetParam().requested);
    EXPECT_EQ(p.device_sample_rate, GetParam().device);
    EXPECT_EQ(p.rate_negotiated, GetParam().negotiated);
}

// In shared mode 44100 becomes 48000 and is marked as negotiated, while 48000.3 also runs at 48000
// but is close enough not to be. Exclusive mode runs at the requested 44100, so there is nothing
// to negotiate.
INSTANTIATE_TEST_SUITE_P(Rates, SimStreamRateTest,
                         ::testing::Values(RateCase{"shared", 44100.0, 48000.0, true},
                                           RateCase{"shared", 48000.3, 48000.0, false},
                                           RateCase{"exclusive", 44100.0, 44100.0, false}));

// The fixture's own engine is initialised at this point, so the refusal depends on the engine that
// is asked and not on the state of the shared library.
TEST_F(SimStreamRequestTest, AnUninitialisedEngineIsRefusedWithoutTouchingAnything) {
    AudioEngine idle;
    const StreamProbeResult p = idle.probe_stream(args(speakers_));
    EXPECT_EQ(p.error_code, "not_initialized");
    EXPECT_EQ(p.portaudio_error, -10000);
    EXPECT_FALSE(idle.has_stream());
}

struct ErrorNameCase {
    int error;
    const char* name;
};

void PrintTo(const ErrorNameCase& c, std::ostream* os) {
    *os << c.error;
}

class StreamErrorName : public ::testing::TestWithParam<ErrorNameCase> {};

TEST_P(StreamErrorName, NamesTheLibraryError) {
    // The names are C strings, so their characters are compared and not their addresses.
    EXPECT_STREQ(AudioEngine::stream_error_name(GetParam().error), GetParam().name);
}

// Errors without a name of their own share portaudio_error. The rows -9989, -9988 and -9986 lie
// beside the named -9987 and -9985, so a table shifted by one would fail; 12345 covers a number
// far outside.
INSTANTIATE_TEST_SUITE_P(
    Errors, StreamErrorName,
    ::testing::Values(ErrorNameCase{0, "none"}, ErrorNameCase{-10000, "not_initialized"},
                      ErrorNameCase{-9999, "host_error"},
                      ErrorNameCase{-9985, "device_unavailable"}, ErrorNameCase{-9987, "timed_out"},
                      ErrorNameCase{-9972, "bad_buffer"}, ErrorNameCase{-9989, "portaudio_error"},
                      ErrorNameCase{-9988, "portaudio_error"},
                      ErrorNameCase{-9986, "portaudio_error"},
                      ErrorNameCase{12345, "portaudio_error"}));

// Counts of 0 and below give an empty map, so a negative count must not be turned into a huge
// unsigned size.
TEST(StreamChannelMap, SequentialMapCountsFromZero) {
    EXPECT_EQ(AudioEngine::sequential_channel_map(3), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_TRUE(AudioEngine::sequential_channel_map(0).empty());
    EXPECT_TRUE(AudioEngine::sequential_channel_map(-2).empty());
}

} // namespace
} // namespace sorvel
