// The audio-library facade over the simulated WASAPI host interface: lists, requests, stepped
// and paced streams, device loss, initialisation per holder, and concurrent use.
#include "engine/devices/audio_library.h"
#include "engine/devices/device_lists.h"
#include "engine/platform/sim/audio_system.h"
#include "engine/platform/test_hold.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/joining_thread.h"
#include "tests/cpp/support/sim_render_stream.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using test::BlockRecord;
using test::StreamProbe;

// Sets the identity and direction; the other fields keep the simulation's defaults, which the
// tests below count on: two mix channels, 32 bits, 48000 Hz and the periods checked in the details
// test.
sim::EndpointSpec render_endpoint(const std::string& id, const std::string& name) {
    sim::EndpointSpec spec;
    spec.id = id;
    spec.name = name;
    spec.flow = sim::DataFlow::Render;
    return spec;
}

sim::EndpointSpec capture_endpoint(const std::string& id, const std::string& name) {
    // Starts from a render endpoint and then overrides what differs, so the order matters: the
    // flow set by the helper has to be replaced here.
    sim::EndpointSpec spec = render_endpoint(id, name);
    spec.flow = sim::DataFlow::Capture;
    spec.form_factor = sim::FormFactor::Microphone;
    spec.mix_channels = 1;
    return spec;
}

// Fills the WASAPI settings that a stream request can carry. The priority flag is set in every
// case and the caller's flags are added to it. A request holds just a pointer to the result, so
// the caller keeps the returned value alive until the open or format check has returned.
sim::WasapiStreamInfo wasapi_info(std::uint32_t flags) {
    sim::WasapiStreamInfo info{};
    info.size = sizeof(info);
    info.host_api_type = sim::kWasapiHostApiType;
    info.version = 1;
    info.flags = sim::kWasapiThreadPriority | flags;
    info.thread_priority = sim::kWasapiThreadPriorityProAudio;
    info.stream_category = sim::kWasapiStreamCategoryMedia;
    return info;
}

// A world of two render endpoints and one capture endpoint, the library initialised for the
// fixture's holder. PortAudio sees only null ALSA devices here.
class SimAudioTest : public ::testing::Test {
protected:
    // Leaves the library uninitialised. Tests that need it call init() themselves once their world
    // is complete, because the device table is taken at that moment.
    void SetUp() override {
        test::isolate_audio_library();
        auto& world = sim::AudioSystem::instance();
        world.reset();
        // The order of adding fixes the index within the WASAPI interface: {render-a} is 0,
        // {render-b} 1 and {capture-a} 2.
        ASSERT_EQ(world.add_endpoint(render_endpoint("{render-a}", "Speakers (Sim)")), sim::kSOk);
        ASSERT_EQ(world.add_endpoint(render_endpoint("{render-b}", "Headphones (Sim)")), sim::kSOk);
        ASSERT_EQ(world.add_endpoint(capture_endpoint("{capture-a}", "Microphone (Sim)")),
                  sim::kSOk);
        ASSERT_TRUE(
            world.set_default_endpoint(sim::DataFlow::Render, sim::Role::Console, "{render-b}"));
        ASSERT_TRUE(
            world.set_default_endpoint(sim::DataFlow::Capture, sim::Role::Console, "{capture-a}"));
    }
    void TearDown() override {
        // A test may have initialised the holder more than once or not at all; each terminate()
        // gives back one initialisation, so this leaves none behind for the next test.
        while (holder_.initialisations() > 0)
            library().terminate(holder_);
    }

    static AudioLibrary& library() { return AudioLibrary::instance(); }
    void init() { ASSERT_EQ(library().initialize(holder_), audio_error::kNoError); }

    // Global index of the WASAPI device with this name.
    static int device_named(const std::string& name) {
        // The host interface is compared as well as the name, since the ALSA devices are in the
        // same list. The library must be initialised, because enumerate_devices() throws
        // otherwise.
        for (const auto& d : enumerate_devices())
            if (d.name == name && d.host_api_type == "wasapi")
                return d.index;
        return -1;
    }

    // Opens a two-channel float output with WASAPI settings, without starting it. A failed open is
    // recorded as a non-fatal failure and gives null.
    AudioStream* open_output(StreamProbe& probe, int device, unsigned long frames,
                             double rate = 48000.0, std::uint32_t flags = 0) {
        const sim::WasapiStreamInfo info = wasapi_info(flags);
        AudioStreamParameters out{device, 2, kSampleFormatFloat32, 0.01, &info};
        AudioStream* stream = nullptr;
        EXPECT_EQ(library().open_stream(&stream, nullptr, &out, rate, frames, kStreamFlagClipOff,
                                        &StreamProbe::callback, &probe),
                  audio_error::kNoError);
        if (stream) {
            EXPECT_EQ(library().set_stream_finished_callback(stream, &StreamProbe::finished),
                      audio_error::kNoError);
        }
        return stream;
    }

    AudioLibraryHolder holder_;
};

TEST_F(SimAudioTest, WasapiHostInterfaceListsEndpointsAndDefaults) {
    init();
    const auto apis = enumerate_host_apis();
    ASSERT_FALSE(apis.empty());
    // WASAPI is last among the host interfaces, however many PortAudio reports before it; the
    // index check below confirms the position.
    const AudioHostApiInfo& wasapi = apis.back();
    EXPECT_EQ(wasapi.type_id, 13);
    EXPECT_EQ(wasapi.type, "wasapi");
    EXPECT_EQ(wasapi.name, "Windows WASAPI");
    EXPECT_EQ(wasapi.device_count, 3);
    EXPECT_EQ(wasapi.index, static_cast<std::int32_t>(apis.size()) - 1);

    const auto devices = enumerate_devices();
    const int speakers = device_named("Speakers (Sim)");
    const int headphones = device_named("Headphones (Sim)");
    const int microphone = device_named("Microphone (Sim)");
    ASSERT_GE(speakers, 0);
    EXPECT_EQ(wasapi.default_output_device, headphones);
    EXPECT_EQ(wasapi.default_input_device, microphone);
    const AudioDeviceInfo& h = devices[static_cast<std::size_t>(headphones)];
    EXPECT_EQ(h.max_output_channels, 2);
    EXPECT_EQ(h.max_input_channels, 0);
    EXPECT_EQ(h.default_sample_rate, 48000.0);
    EXPECT_EQ(h.host_api_index, wasapi.index);
    // This index counts within the WASAPI interface, unlike the global one: {render-b} was added
    // second, hence 1.
    EXPECT_EQ(h.backend_device_index, 1);
    EXPECT_DOUBLE_EQ(h.default_low_output_latency, 0.01);
    // The module-level list reads no endpoint facts.
    EXPECT_EQ(h.stable_id, "");
    EXPECT_EQ(h.endpoint_form_factor, -1);
    EXPECT_EQ(h.mix_channels, 0);
    const AudioDeviceInfo& m = devices[static_cast<std::size_t>(microphone)];
    EXPECT_EQ(m.max_input_channels, 1);
    EXPECT_EQ(m.backend_device_index, 2);
}

TEST_F(SimAudioTest, EndpointDetailsFillAndReportFirstFailure) {
    auto& world = sim::AudioSystem::instance();
    init();
    const int speakers = device_named("Speakers (Sim)");
    const int headphones = device_named("Headphones (Sim)");
    // The failures hit different steps of reading an endpoint's facts. The microphone gets two, of
    // which the earlier, GetMixFormat, has to be the one reported.
    world.inject_failure("{render-b}", sim::EndpointCall::Activate, sim::kAudclntEDeviceInUse);
    world.inject_failure("{capture-a}", sim::EndpointCall::GetMixFormat, sim::kEFail);
    world.inject_failure("{capture-a}", sim::EndpointCall::GetDevicePeriod, sim::kEAccessDenied);
    // Passing true asks for the endpoint facts that the plain list leaves empty.
    const auto devices = enumerate_portaudio_devices(true);

    const AudioDeviceInfo& s = devices[static_cast<std::size_t>(speakers)];
    EXPECT_EQ(s.stable_id, "{render-a}");
    EXPECT_EQ(s.endpoint_state, sim::kDeviceStateActive);
    EXPECT_EQ(s.endpoint_flow, "render");
    EXPECT_EQ(s.endpoint_form_factor, 1);
    EXPECT_EQ(s.mix_channels, 2);
    EXPECT_EQ(s.mix_bits_per_sample, 32);
    EXPECT_EQ(s.mix_sample_rate, 48000);
    // Periods are in units of 100 ns: 100000 is 10 ms and 30000 is 3 ms.
    EXPECT_EQ(s.default_period_100ns, 100000);
    EXPECT_EQ(s.minimum_period_100ns, 30000);
    EXPECT_EQ(s.native_error, "");

    const AudioDeviceInfo& h = devices[static_cast<std::size_t>(headphones)];
    // A failed activation does not cost the endpoint its id and flow, which stay filled while the
    // mix fields keep their zero.
    EXPECT_EQ(h.native_error, "IMMDevice::Activate(IAudioClient) failed (HRESULT 0x8889000a)");
    EXPECT_EQ(h.stable_id, "{render-b}");
    EXPECT_EQ(h.endpoint_flow, "render");
    EXPECT_EQ(h.mix_channels, 0);

    const AudioDeviceInfo& m = devices.back();
    EXPECT_EQ(m.native_error, "IAudioClient::GetMixFormat failed (HRESULT 0x80004005)");
    EXPECT_EQ(m.default_period_100ns, 0);
    EXPECT_EQ(m.endpoint_form_factor, 4);
}

// Runs without init(). The two lists throw with the PortAudio code and text, default_host_api()
// reports -1 instead, and device_info() comes back empty.
TEST_F(SimAudioTest, ListsFailWhileNotInitialised) {
    try {
        enumerate_host_apis();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "PortAudio error enumerating host APIs (-10000): PortAudio not initialized");
    }
    try {
        enumerate_devices();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "PortAudio error enumerating devices (-10000): PortAudio not initialized");
    }
    EXPECT_EQ(default_host_api(), -1);
    EXPECT_THROW(default_output_device(), std::runtime_error);
    EXPECT_THROW(default_input_device(), std::runtime_error);
    EXPECT_FALSE(library().device_info(0));
}

TEST_F(SimAudioTest, OutOfRangeIndicesGiveErrorsNotCrashes) {
    init();
    const int count = library().device_count();
    const int apis = library().host_api_count();
    for (int bad : {-1, -100, count, count + 5}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(library().device_info(bad));
        std::uint8_t buffer[44] = {};
        EXPECT_EQ(library().wasapi_device_mix_format(buffer, sizeof buffer, bad),
                  audio_error::kInvalidDevice);
        EXPECT_LT(library().wasapi_device_role(bad), 0);
    }
    for (int bad : {-1, apis, apis + 3}) {
        EXPECT_FALSE(library().host_api_info(bad));
        EXPECT_EQ(library().host_api_device_index_to_device_index(bad, 0),
                  audio_error::kInvalidHostApi);
    }
    // The last interface is WASAPI with its three devices, numbered 0 to 2 within it, so 3 and -1
    // lie just outside. The interface is valid here, hence a device error and not a host interface
    // error.
    EXPECT_EQ(library().host_api_device_index_to_device_index(apis - 1, 3),
              audio_error::kInvalidDevice);
    EXPECT_EQ(library().host_api_device_index_to_device_index(apis - 1, -1),
              audio_error::kInvalidDevice);
    // A device of the other host interface.
    if (library().device_count() > 3) {
        // With more than the three simulated devices listed, global index 0 belongs to another
        // interface, which has no WASAPI mix format to give.
        std::uint8_t buffer[44] = {};
        EXPECT_EQ(library().wasapi_device_mix_format(buffer, sizeof buffer, 0),
                  audio_error::kIncompatibleStreamHostApi);
    }
}

TEST_F(SimAudioTest, MixFormatCopiesAtMostFortyBytes) {
    init();
    const int speakers = device_named("Speakers (Sim)");
    // Four bytes longer than the 40-byte extensible format, so that byte 40 can show whether the
    // copy ran past it.
    std::uint8_t buffer[44] = {};
    ASSERT_EQ(library().wasapi_device_mix_format(buffer, sizeof buffer, speakers), 40);
    sim::WaveFormatExtensible format{};
    // Copied rather than cast, since a byte array need not be aligned for the structure.
    std::memcpy(&format, buffer, sizeof format);
    EXPECT_EQ(format.format.format_tag, sim::kWaveFormatExtensible);
    EXPECT_EQ(format.format.channels, 2);
    EXPECT_EQ(format.format.samples_per_sec, 48000u);
    EXPECT_EQ(format.format.bits_per_sample, 32);
    EXPECT_EQ(buffer[40], 0);
    // A shorter buffer limits the copy: 18 bytes, the size of the plain WAVEFORMATEX header, are
    // written and that number is returned.
    EXPECT_EQ(library().wasapi_device_mix_format(buffer, 18, speakers), 18);
}

struct RequestCase : test::NamedCase {
    int channels;
    double rate;
    std::uint32_t flags;
    std::uint32_t info_size; // 0: no WASAPI settings
    int expected;
};

class SimRequestTest : public SimAudioTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(SimRequestTest, FormatCheckAndOpenAgree) {
    const RequestCase& c = GetParam();
    init();
    const int speakers = device_named("Speakers (Sim)");
    sim::WasapiStreamInfo info = wasapi_info(c.flags);
    // Replaces the true structure size: the table uses 56 for a proper one, 40 for a wrong one,
    // and 0 to drop the settings pointer altogether.
    info.size = c.info_size;
    AudioStreamParameters out{speakers, c.channels, kSampleFormatFloat32, 0.01,
                              c.info_size ? &info : nullptr};
    EXPECT_EQ(library().is_format_supported(nullptr, &out, c.rate), c.expected);
    StreamProbe probe;
    AudioStream* stream = nullptr;
    EXPECT_EQ(library().open_stream(&stream, nullptr, &out, c.rate, 256, kStreamFlagClipOff,
                                    &StreamProbe::callback, &probe),
              c.expected);
    // A refused open must leave the pointer null, and a granted one must set it; this checks both
    // ways at once.
    EXPECT_EQ(stream != nullptr, c.expected == audio_error::kNoError);
    if (stream) {
        EXPECT_EQ(library().close_stream(stream), audio_error::kNoError);
    }
}

// Shared mode takes the 48000 Hz mix rate and refuses 44100 unless auto-convert is asked for.
// Exclusive mode goes by the endpoint's own list of rates, so 96000 passes and 22050 does not.
// Three channels exceed the endpoint's two, and zero is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Requests, SimRequestTest,
    ::testing::Values(
        RequestCase{{"shared_mix_rate"}, 2, 48000.0, 0, 56, audio_error::kNoError},
        RequestCase{{"no_wasapi_settings"}, 2, 48000.0, 0, 0, audio_error::kNoError},
        RequestCase{{"shared_other_rate"}, 2, 44100.0, 0, 56, audio_error::kInvalidSampleRate},
        RequestCase{{"shared_auto_convert"},
                    2,
                    44100.0,
                    sim::kWasapiAutoConvert,
                    56,
                    audio_error::kNoError},
        RequestCase{{"exclusive_listed_rate"},
                    2,
                    96000.0,
                    sim::kWasapiExclusive,
                    56,
                    audio_error::kNoError},
        RequestCase{{"exclusive_unlisted_rate"},
                    2,
                    22050.0,
                    sim::kWasapiExclusive,
                    56,
                    audio_error::kInvalidSampleRate},
        RequestCase{{"too_many_channels"}, 3, 48000.0, 0, 56, audio_error::kInvalidChannelCount},
        RequestCase{{"no_channels"}, 0, 48000.0, 0, 56, audio_error::kInvalidChannelCount},
        RequestCase{{"wrong_settings_size"},
                    2,
                    48000.0,
                    0,
                    40,
                    audio_error::kIncompatibleHostApiSpecificStreamInfo}),
    test::CaseName{});

TEST_F(SimAudioTest, RequestsAcrossBackEndsOrFailingEndpointsAreRefused) {
    auto& world = sim::AudioSystem::instance();
    init();
    const int speakers = device_named("Speakers (Sim)");
    const int headphones = device_named("Headphones (Sim)");
    StreamProbe probe;
    AudioStream* stream = nullptr;
    // Input from the output-only endpoint.
    AudioStreamParameters in{speakers, 1, kSampleFormatFloat32, 0.01, nullptr};
    EXPECT_EQ(library().is_format_supported(&in, nullptr, 48000.0),
              audio_error::kInvalidChannelCount);
    // A null-ALSA input with a WASAPI output.
    if (library().device_count() > 3) {
        // Device 0 belongs to the other interface when more than three are listed; one stream
        // cannot span two interfaces.
        AudioStreamParameters pa_in{0, 1, kSampleFormatFloat32, 0.01, nullptr};
        AudioStreamParameters out{speakers, 2, kSampleFormatFloat32, 0.01, nullptr};
        EXPECT_EQ(library().open_stream(&stream, &pa_in, &out, 48000.0, 256, 0,
                                        &StreamProbe::callback, &probe),
                  audio_error::kBadIODeviceCombination);
    }
    // An injected failure of the client's initialisation.
    world.inject_failure("{render-a}", sim::EndpointCall::Initialize,
                         sim::kAudclntEDeviceInvalidated, 1);
    // The 1 that ends the injection above limits it to a single call, so the first open below uses
    // it up and a later open of the speakers would not meet it.
    AudioStreamParameters out{speakers, 2, kSampleFormatFloat32, 0.01, nullptr};
    EXPECT_EQ(library().open_stream(&stream, nullptr, &out, 48000.0, 256, 0, &StreamProbe::callback,
                                    &probe),
              audio_error::kDeviceUnavailable);
    EXPECT_EQ(library().open_stream(&stream, nullptr, &out, 48000.0, 256, 0, nullptr, &probe),
              audio_error::kNullCallback);
    // Exclusive use of an endpoint that another stream already uses.
    ASSERT_NE(stream = open_output(probe, headphones, 256), nullptr);
    StreamProbe second;
    const sim::WasapiStreamInfo exclusive = wasapi_info(sim::kWasapiExclusive);
    AudioStreamParameters excl{headphones, 2, kSampleFormatFloat32, 0.01, &exclusive};
    AudioStream* other = nullptr;
    EXPECT_EQ(library().open_stream(&other, nullptr, &excl, 48000.0, 256, 0, &StreamProbe::callback,
                                    &second),
              audio_error::kDeviceUnavailable);
    EXPECT_EQ(library().close_stream(stream), audio_error::kNoError);
    // The library no longer knows the closed handle, so a second close gets the same error as a
    // null pointer.
    EXPECT_EQ(library().close_stream(stream), audio_error::kBadStreamPtr);
    EXPECT_EQ(library().start_stream(nullptr), audio_error::kBadStreamPtr);
}

struct SteppedCase : test::NamedCase {
    unsigned long frames;
    double rate;
};

class SimSteppedTest : public SimAudioTest, public ::testing::WithParamInterface<SteppedCase> {};

// Ten stepped blocks: exact frame counts, the scripted flags on exactly their blocks, and a
// stream clock that advances by one block per block (plus the scripted stall and offset).
TEST_P(SimSteppedTest, TenBlocksWithExactFramesFlagsAndTimes) {
    const SteppedCase& c = GetParam();
    auto& world = sim::AudioSystem::instance();
    // Set before the stream is opened. With stepped pacing, blocks run when step() asks for them,
    // which makes counts and times exact.
    world.set_pacing(sim::Pacing::Stepped);
    init();
    const int speakers = device_named("Speakers (Sim)");
    // The endpoint mixes at 48000 Hz, so the 44100 Hz case needs auto-convert to open in shared
    // mode.
    const std::uint32_t flags = c.rate == 48000.0 ? 0 : sim::kWasapiAutoConvert;
    StreamProbe probe;
    AudioStream* stream = open_output(probe, speakers, c.frames, c.rate, flags);
    ASSERT_NE(stream, nullptr);
    // One entry per block, set before the start so that entry i meets block i. Entries left alone
    // carry no flags, stall or offset.
    std::vector<sim::BlockScript> script(10);
    script[2].flags = kOutputUnderflow;
    script[5].flags = kInputOverflow | kPrimingOutput;
    script[6].stall_ms = 20;
    script[8].time_offset_seconds = 0.5;
    ASSERT_TRUE(world.script_blocks("{render-a}", script));
    ASSERT_EQ(library().start_stream(stream), audio_error::kNoError);
    EXPECT_EQ(world.step("{render-a}", 10), 10);

    const std::vector<BlockRecord> blocks = probe.records();
    ASSERT_EQ(blocks.size(), 10u);
    const double block_seconds = static_cast<double>(c.frames) / c.rate;
    // The stall is a whole number of frames: 20 ms is 960 frames at 48000 Hz and 882 at 44100 Hz.
    const double stall_seconds = std::floor(c.rate * 0.020) / c.rate;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(blocks[i].frames, c.frames);
        EXPECT_EQ(blocks[i].flags, script[i].flags);
        // Times are measured from the first block. With 256 frames at 48000 Hz a block lasts 5.333
        // ms, so block 6 is expected at 32 ms plus the 20 ms stall, 52 ms after block 0.
        double expected = blocks[0].current_time + static_cast<double>(i) * block_seconds;
        // The stall delays its own block and those that follow, whereas the offset moves the
        // reported time of block 8 alone.
        if (i >= 6)
            expected += stall_seconds;
        if (i == 8)
            expected += 0.5;
        EXPECT_NEAR(blocks[i].current_time, expected, 1e-6);
        EXPECT_GT(blocks[i].output_dac_time, blocks[i].current_time);
    }
    // The input count starts at 99 so that the zero for the missing input side is seen to be
    // written by the call.
    unsigned int host_in = 99, host_out = 0;
    EXPECT_EQ(library().wasapi_frames_per_host_buffer(stream, &host_in, &host_out),
              audio_error::kNoError);
    EXPECT_EQ(host_in, 0u);
    EXPECT_GE(host_out, c.frames);
    EXPECT_EQ(library().stop_stream(stream), audio_error::kNoError);
    EXPECT_EQ(probe.finished_count(), 1u);
    EXPECT_EQ(world.step("{render-a}", 3), 0);
    EXPECT_EQ(library().stop_stream(stream), audio_error::kStreamIsStopped);
    EXPECT_EQ(library().close_stream(stream), audio_error::kNoError);
}

INSTANTIATE_TEST_SUITE_P(Geometries, SimSteppedTest,
                         ::testing::Values(SteppedCase{{"b256_48k"}, 256, 48000.0},
                                           SteppedCase{{"b64_48k"}, 64, 48000.0},
                                           SteppedCase{{"b441_44k1"}, 441, 44100.0}),
                         test::CaseName{});

TEST_F(SimAudioTest, CallbackCompletionEndsTheStreamOnce) {
    sim::AudioSystem::instance().set_pacing(sim::Pacing::Stepped);
    init();
    StreamProbe probe;
    // The callback asks for completion at its fourth block, so step() runs 4 of the 10 requested.
    probe.complete_after = 4;
    AudioStream* stream = open_output(probe, device_named("Speakers (Sim)"), 128);
    ASSERT_EQ(library().start_stream(stream), audio_error::kNoError);
    EXPECT_EQ(sim::AudioSystem::instance().step("{render-a}", 10), 4);
    EXPECT_EQ(library().is_stream_active(stream), 0);
    EXPECT_EQ(probe.finished_count(), 1u);
    // A stream that completed by itself has not been stopped yet, so this first stop succeeds; it
    // must not report the end again.
    EXPECT_EQ(library().stop_stream(stream), audio_error::kNoError);
    EXPECT_EQ(probe.finished_count(), 1u);
    EXPECT_EQ(library().close_stream(stream), audio_error::kNoError);
}

class SimUnplugTest : public SimAudioTest, public ::testing::WithParamInterface<sim::Pacing> {};

// Unplugging the endpoint stops the callbacks and reports the stream finished exactly once,
// under both pacings; the later stop and close stay harmless.
TEST_P(SimUnplugTest, UnplugFiresFinishedCallback) {
    auto& world = sim::AudioSystem::instance();
    world.set_pacing(GetParam());
    init();
    StreamProbe probe;
    AudioStream* stream = open_output(probe, device_named("Speakers (Sim)"), 480);
    ASSERT_EQ(library().start_stream(stream), audio_error::kNoError);
    // Stepped blocks run on request; real-time ones arrive by themselves, so there the test waits
    // until three have been seen.
    if (GetParam() == sim::Pacing::Stepped)
        EXPECT_EQ(world.step("{render-a}", 3), 3);
    else
        ASSERT_TRUE(StreamProbe::wait_until([&] { return probe.callbacks() >= 3; }, 10000));
    ASSERT_TRUE(world.unplug("{render-a}"));
    ASSERT_TRUE(StreamProbe::wait_until([&] { return probe.finished_count() == 1; }, 10000));
    // Read once the end has been reported, so that a callback after that point would show in the
    // comparison further down.
    const std::uint64_t after = probe.callbacks();
    EXPECT_EQ(library().is_stream_active(stream), 0);
    // step() gives 0 when a stepped endpoint has nothing to run and -1 under real-time pacing,
    // where blocks are not stepped.
    EXPECT_EQ(world.step("{render-a}", 3), GetParam() == sim::Pacing::Stepped ? 0 : -1);
    EXPECT_EQ(world.endpoint("{render-a}")->state, sim::kDeviceStateUnplugged);
    EXPECT_EQ(library().start_stream(stream), audio_error::kDeviceUnavailable);
    library().stop_stream(stream);
    EXPECT_EQ(library().close_stream(stream), audio_error::kNoError);
    EXPECT_EQ(probe.callbacks(), after);
    EXPECT_EQ(probe.finished_count(), 1u);
    // The device table stays as it was taken; a new stream on the unplugged endpoint fails.
    StreamProbe late;
    // The name is still found because the list dates from init(), so the refusal comes from the
    // open itself.
    AudioStreamParameters out{device_named("Speakers (Sim)"), 2, kSampleFormatFloat32, 0.01,
                              nullptr};
    AudioStream* again = nullptr;
    EXPECT_EQ(library().open_stream(&again, nullptr, &out, 48000.0, 480, 0, &StreamProbe::callback,
                                    &late),
              audio_error::kDeviceUnavailable);
}

INSTANTIATE_TEST_SUITE_P(Pacings, SimUnplugTest,
                         ::testing::Values(sim::Pacing::Stepped, sim::Pacing::RealTime),
                         [](const auto& pacing) {
                             return pacing.param == sim::Pacing::Stepped ? "stepped" : "realtime";
                         });

// Real-time pacing delivers blocks at the device rate: 100 blocks a second at 480 frames and
// 48 kHz, within generous bounds for a loaded machine.
TEST_F(SimAudioTest, RealTimePacingFollowsTheDeviceRate) {
    init();
    StreamProbe probe;
    AudioStream* stream = open_output(probe, device_named("Speakers (Sim)"), 480);
    // The clock starts before the stream, so start-up time can lengthen the measurement but not
    // shorten it.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(library().start_stream(stream), audio_error::kNoError);
    ASSERT_TRUE(StreamProbe::wait_until([&] { return probe.callbacks() >= 50; }, 20000));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_EQ(library().stop_stream(stream), audio_error::kNoError);
    // Fifty blocks of 10 ms take 0.5 s, or 0.49 s when the first comes at once; the bound stays a
    // little below. The upper limit is the 20 s wait above.
    EXPECT_GE(seconds, 0.45); // never faster than the device
    for (const BlockRecord& r : probe.records())
        EXPECT_EQ(r.frames, 480u);
    EXPECT_EQ(probe.finished_count(), 1u);
    EXPECT_EQ(library().close_stream(stream), audio_error::kNoError);
}

TEST_F(SimAudioTest, InitialisationIsCountedPerHolder) {
    AudioLibraryHolder other;
    EXPECT_EQ(library().terminate(holder_), audio_error::kNotInitialized);
    init();
    init();
    EXPECT_EQ(holder_.initialisations(), 2);
    EXPECT_FALSE(library().held_by_others(holder_));
    ASSERT_EQ(library().initialize(other), audio_error::kNoError);
    EXPECT_TRUE(library().held_by_others(holder_));
    EXPECT_TRUE(library().held_by_others(other));
    EXPECT_EQ(library().terminate(holder_), audio_error::kNoError);
    EXPECT_EQ(library().terminate(holder_), audio_error::kNoError);
    // The library is still up because of the other holder, yet this holder's two initialisations
    // are spent; the refusal goes by the holder's own count and not by the library's total.
    EXPECT_EQ(library().terminate(holder_), audio_error::kNotInitialized);
    EXPECT_TRUE(library().initialised());
    EXPECT_TRUE(library().held_by_others(holder_));
    {
        // Its destructor must return the initialisation. If it did not, the last terminate() below
        // would leave the library initialised and the final checks would fail.
        AudioLibraryHolder scoped;
        ASSERT_EQ(library().initialize(scoped), audio_error::kNoError);
    } // gives its initialisation back
    EXPECT_EQ(library().terminate(other), audio_error::kNoError);
    EXPECT_FALSE(library().initialised());
    EXPECT_LT(library().device_count(), 0);
}

// A renewal whose initialisation fails (as the library's fails when its JACK server ends in the
// middle of it) leaves no copy ready: the refresh says so and only the simulated devices are
// listed; the next refresh or open initialises again, while another holder keeps the library.
// Catches a failed renewal reported as done and kept as the library, after which every refresh
// and open found the library unusable for as long as another holder had it.
TEST_F(SimAudioTest, AFailedRenewalIsReportedAndTriedAgainWhileAnotherHolderKeepsTheLibrary) {
    init();
    AudioLibraryHolder other;
    ASSERT_EQ(library().initialize(other), audio_error::kNoError);
    const int simulated = 3;
    const int listed = library().device_count();
    ASSERT_GT(listed, simulated); // the null ALSA devices
    // Recovers once through a second refresh and once through renew_after_server_loss(); the
    // second round also shows that the library came out of the first in working order.
    for (const bool open_renews : {false, true}) {
        // Makes one initialisation fail, the next. The refresh uses it up and falls back to the
        // three simulated devices; the attempt after it then succeeds and the ALSA devices return.
        library().fail_initialisations_for_test(1);
        EXPECT_FALSE(library().refresh_devices());
        EXPECT_EQ(library().device_count(), simulated);
        EXPECT_TRUE(library().initialised());
        EXPECT_TRUE(open_renews ? library().renew_after_server_loss()
                                : library().refresh_devices());
        EXPECT_EQ(library().device_count(), listed);
    }
    EXPECT_EQ(holder_.initialisations(), 1);
    EXPECT_EQ(library().terminate(other), audio_error::kNoError);
}

// The device table is taken at initialisation: endpoints added later appear only after the
// library has been terminated and initialised again.
TEST_F(SimAudioTest, DeviceTableIsTakenAtInitialisation) {
    init();
    const int before = library().device_count();
    ASSERT_EQ(sim::AudioSystem::instance().add_endpoint(render_endpoint("{late}", "Late (Sim)")),
              sim::kSOk);
    EXPECT_EQ(library().device_count(), before);
    // The fixture's holder is the only one here, so this really shuts the library down and the
    // next init() builds a new table.
    library().terminate(holder_);
    init();
    EXPECT_EQ(library().device_count(), before + 1);
}

// Several threads use the facade at once: lists, holders, and open/start/stop/close of paced
// and stepped streams, while the world changes an endpoint's state. Catches calls into the
// back ends outside the facade mutex and races on the stream records (run under TSan).
TEST_F(SimAudioTest, ConcurrencyFacadeCallsFromSeveralThreads) {
    auto& world = sim::AudioSystem::instance();
    // The fixture's holder keeps the library initialised while the threads come and go, so the two
    // device indices below stay valid for them.
    init();
    const int speakers = device_named("Speakers (Sim)");
    const int headphones = device_named("Headphones (Sim)");
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            AudioLibraryHolder mine;
            for (int i = 0; i < 25; ++i) {
                if (library().initialize(mine) != audio_error::kNoError)
                    failed = true;
                if (enumerate_host_apis().empty() || enumerate_devices().empty())
                    failed = true;
                // Declared inside the loop before the stream and destroyed after the close, so the
                // callback has a live probe for as long as the stream is open.
                StreamProbe probe;
                // Odd threads use the speakers and even ones the headphones, whose state the main
                // thread keeps switching.
                AudioStreamParameters out{(t % 2) ? speakers : headphones, 2, kSampleFormatFloat32,
                                          0.01, nullptr};
                AudioStream* stream = nullptr;
                // An open may be refused while the headphones are disabled, which is not counted
                // as a failure; a stream that did open must close without error.
                if (library().open_stream(&stream, nullptr, &out, 48000.0, 64, 0,
                                          &StreamProbe::callback,
                                          &probe) == audio_error::kNoError) {
                    library().set_stream_finished_callback(stream, &StreamProbe::finished);
                    library().start_stream(stream);
                    // Let the render thread call back (unless the endpoint was just lost).
                    StreamProbe::wait_until(
                        [&] {
                            return probe.callbacks() > 0 || library().is_stream_active(stream) != 1;
                        },
                        5000);
                    library().stream_info(stream);
                    library().stop_stream(stream);
                    if (library().close_stream(stream) != audio_error::kNoError)
                        failed = true;
                }
                if (library().terminate(mine) != audio_error::kNoError)
                    failed = true;
            }
        });
    }
    // Even rounds disable {render-b} and odd ones enable it; the last, 19, leaves it active.
    for (int i = 0; i < 20; ++i) {
        world.set_endpoint_state("{render-b}",
                                 i % 2 ? sim::kDeviceStateActive : sim::kDeviceStateDisabled);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(library().open_stream_count(), 0);
}

// A stop, an abort and a close of a running stream while another call keeps the facade (held at
// its open, as a JACK server that stopped answering holds an open): each returns within its bound
// without the library, the stream stops and is reported finished once, and a closed stream leaves
// the open list at the next call that holds the facade. Catches a stop, abort or close that waited
// for the facade mutex as long as the other call held it (here until the safety release, 3 s).
enum class Halt { Stop, Abort, Close };

class SimHaltBesideAHeldCallTest : public SimAudioTest,
                                   public ::testing::WithParamInterface<Halt> {};

TEST_P(SimHaltBesideAHeldCallTest, ConcurrencyReturnsWithinItsBound) {
    init();
    StreamProbe probe;
    AudioStream* stream = open_output(probe, device_named("Speakers (Sim)"), 480);
    ASSERT_EQ(library().start_stream(stream), audio_error::kNoError);
    ASSERT_TRUE(StreamProbe::wait_until([&] { return probe.callbacks() >= 3; }, 10000));

    TestHold& hold = library().open_hold_for_test();
    // Armed before the thread starts, so that the open made by it is the one caught.
    hold.arm();
    // The first function lets the hold go; the second makes the call that is to be caught. That
    // call has null arguments and an ignored result, since it serves just to occupy the facade.
    test::JoiningThread held_open(
        [&hold] { hold.release(); },
        [] {
            AudioStream* none = nullptr;
            static_cast<void>(library().open_stream(nullptr, nullptr, nullptr, 48000.0, 480, 0,
                                                    &StreamProbe::callback, &none));
        });
    // Lets the held call go after 3 s whatever the test does, so that a halt waiting for it ends.
    std::promise<void> ended;
    // Waits for the end of the test or for 3 s, whichever comes first. The promise is declared
    // before this thread object, so it is destroyed after it.
    test::JoiningThread safety([&hold, until = ended.get_future()] {
        until.wait_for(std::chrono::seconds(3));
        hold.release();
    });
    // Without this wait the halt could run before the other call has the facade, and the test
    // would show nothing.
    ASSERT_TRUE(StreamProbe::wait_until([&] { return hold.held(); }, 10000));

    const auto begin = std::chrono::steady_clock::now();
    const int result = GetParam() == Halt::Stop    ? library().stop_stream(stream)
                       : GetParam() == Halt::Abort ? library().abort_stream(stream)
                                                   : library().close_stream(stream);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Sampled straight after the halt: still held means the halt cannot have been let through by
    // the safety release.
    const bool still_held = hold.held();
    EXPECT_EQ(result, audio_error::kNoError);
    // The 1 s bound lies well under the 3 s of the safety release, so a halt that waited for the
    // facade exceeds it.
    EXPECT_LT(seconds, 1.0);
    EXPECT_TRUE(still_held) << "the held call ended before the halt returned";
    EXPECT_EQ(probe.finished_count(), 1u);
    // At 480 frames and 48000 Hz a block takes 10 ms, so the 100 ms pause leaves room for about
    // ten callbacks if the stream were still running.
    const std::uint64_t stopped_at = probe.callbacks();
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // room for stray callbacks
    EXPECT_EQ(probe.callbacks(), stopped_at);

    // Release first, then wake the safety thread, then join: the held call has left the facade
    // before the open list is examined.
    hold.release();
    ended.set_value();
    held_open.join();
    // A closed stream is gone and its handle refused; a stopped or aborted one is idle but still
    // open, so it needs its own close before the count is zero.
    if (GetParam() == Halt::Close) {
        EXPECT_EQ(library().open_stream_count(), 0);
        EXPECT_EQ(library().close_stream(stream), audio_error::kBadStreamPtr);
    } else {
        EXPECT_EQ(library().is_stream_active(stream), 0);
        EXPECT_EQ(library().close_stream(stream), audio_error::kNoError);
    }
    EXPECT_EQ(library().open_stream_count(), 0);
    EXPECT_EQ(probe.finished_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Halts, SimHaltBesideAHeldCallTest,
                         ::testing::Values(Halt::Stop, Halt::Abort, Halt::Close),
                         [](const auto& halt) {
                             return halt.param == Halt::Stop    ? "stop"
                                    : halt.param == Halt::Abort ? "abort"
                                                                : "close";
                         });

struct TypeNameCase : test::NamedCase {
    std::int32_t type_id;
    const char* api_name;
    const char* expected;
};

class HostApiTypeNameTest : public ::testing::TestWithParam<TypeNameCase> {};

TEST_P(HostApiTypeNameTest, NamesByIdThenByName) {
    EXPECT_EQ(host_api_type_name(GetParam().type_id, GetParam().api_name), GetParam().expected);
}

// Ids such as 14 decide whatever the name says, while 0, 6 and 15 leave it to the text. The name
// is searched without regard to case, and ASIO is looked for before WDM, so "ASIO over WDM" gives
// asio.
INSTANTIATE_TEST_SUITE_P(
    Names, HostApiTypeNameTest,
    ::testing::Values(TypeNameCase{{"jack"}, 12, "JACK Audio Connection Kit", "jack"},
                      TypeNameCase{{"alsa"}, 8, "ALSA", "alsa"},
                      TypeNameCase{{"wasapi_id"}, 13, "", "wasapi"},
                      TypeNameCase{{"hpi"}, 14, "x", "audioscience-hpi"},
                      TypeNameCase{{"id6_by_name"}, 6, "x", "unknown"},
                      TypeNameCase{{"wasapi_by_name"}, 0, "My WaSaPi thing", "wasapi"},
                      TypeNameCase{{"wdm_by_name"}, 0, "Windows WDM-KS", "wdmks"},
                      TypeNameCase{{"asio_before_wdm"}, 0, "ASIO over WDM", "asio"},
                      TypeNameCase{{"mme_by_name"}, 15, "MME", "mme"},
                      TypeNameCase{{"none"}, 0, "Something", "unknown"}),
    test::CaseName{});

TEST(DeviceTextTest, FailureTexts) {
    EXPECT_EQ(hresult_failure_text("IAudioClient::GetMixFormat", sim::kAudclntEDeviceInvalidated),
              "IAudioClient::GetMixFormat failed (HRESULT 0x88890004)");
    // The code is printed in hexadecimal without padding to eight digits.
    EXPECT_EQ(hresult_failure_text("X", 0x1234), "X failed (HRESULT 0x1234)");
    // Just the letters A to Z change; the two bytes before the last letter, a UTF-8 character
    // outside ASCII, pass through untouched.
    EXPECT_EQ(lowercase_ascii("AbC\xc3\x84Z"), "abc\xc3\x84z");
    EXPECT_EQ(std::string(portaudio_error("enumerating devices", -9996).what()),
              "PortAudio error enumerating devices (-9996): Invalid device");
}

} // namespace
} // namespace sorvel
