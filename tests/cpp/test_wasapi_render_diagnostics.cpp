// The audio library's WASAPI additions on simulated streams: render diagnostics counters,
// fingerprints, clock and coverage, reset and switching, the armed 250 ms render-thread stall,
// and the processing thread's task bookkeeping.
#include "engine/devices/audio_library.h"
#include "engine/devices/device_lists.h"
#include "engine/devices/wasapi_render_diagnostics.h"
#include "engine/platform/clock.h"
#include "engine/platform/mmcss.h"
#include "engine/platform/sim/audio_system.h"
#include "engine/platform/thread.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sched.h>
#include <thread>

namespace sorvel {
namespace {

using test::StreamProbe;

// Sets size before the call because the library checks it against the record it is about to write.
// Without an error pointer a failed call fails the test; with one, the code goes to the caller to
// judge.
PaWasapiRenderDiagnostics read(AudioStream* stream, int* error = nullptr) {
    PaWasapiRenderDiagnostics r{};
    r.size = sizeof r;
    const int err = AudioLibrary::instance().wasapi_render_diagnostics(stream, &r);
    if (error)
        *error = err;
    else
        EXPECT_EQ(err, audio_error::kNoError);
    return r;
}

// Computes the fingerprint expected after n zero bytes. A zero byte leaves just the
// multiplication, so each lane is its seed times its multiplier to the power n, wrapping modulo
// 2^64 as unsigned arithmetic does.
std::pair<std::uint64_t, std::uint64_t> lanes_over_zero_bytes(std::uint64_t n) {
    std::uint64_t a = kFingerprintSeed1, b = kFingerprintSeed2;
    for (std::uint64_t i = 0; i < n; ++i) {
        a *= 0x100000001b3ull;
        b *= 0xc2b2ae3d27d4eb4full;
    }
    return {a, b};
}

// Gives each test a simulated speaker and microphone and an initialised library. Pacing is
// stepped, so blocks are rendered when a test calls step(), on the calling thread, and the
// counters can be checked exactly between steps. A test that needs a real processing thread
// changes the pacing before it opens its stream.
class SimRenderDiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The ALSA configuration and the JACK variables must be in place before the library is
        // initialised below. They keep the machine's own sound setup out of the test: libjack may
        // not launch a server, and the name it is given belongs to none.
        test::install_alsa_null_config(::testing::TempDir());
        ::setenv("JACK_NO_START_SERVER", "1", 1);
        ::setenv("JACK_DEFAULT_SERVER", "sorvel-test-no-such-server", 1);
        auto& world = sim::AudioSystem::instance();
        // The simulated system is shared by the whole process, so endpoints and scripts from an
        // earlier test are cleared before new ones are added.
        world.reset();
        sim::EndpointSpec spec;
        spec.id = "{speakers}";
        spec.name = "Speakers (Sim)";
        ASSERT_EQ(world.add_endpoint(spec), sim::kSOk);
        spec.id = "{mic}";
        spec.name = "Microphone (Sim)";
        spec.flow = sim::DataFlow::Capture;
        ASSERT_EQ(world.add_endpoint(spec), sim::kSOk);
        world.set_pacing(sim::Pacing::Stepped);
        ASSERT_EQ(library().initialize(holder_), audio_error::kNoError);
        // Picks the device indexes by name. With two endpoints in the simulation, a WASAPI device
        // that is not the speakers has to be the microphone. An index that is not found stays at
        // -1.
        for (const auto& d : enumerate_devices())
            if (d.host_api_type == "wasapi")
                (d.name == "Speakers (Sim)" ? speakers_ : mic_) = d.index;
    }
    void TearDown() override {
        // The missing-library switch outlives a single test, so it is put back here even for tests
        // that did not touch it.
        mmcss_set_library_missing_for_test(false);
        // Streams are closed before the library is terminated, and the simulated system is reset
        // last, once nothing uses its endpoints.
        for (AudioStream* s : opened_)
            library().close_stream(s);
        // Terminates once per initialisation the holder still counts, so the next SetUp starts
        // from an uninitialised library.
        while (holder_.initialisations() > 0)
            library().terminate(holder_);
        sim::AudioSystem::instance().reset();
    }
    static AudioLibrary& library() { return AudioLibrary::instance(); }

    // Opens a 48 kHz stereo float stream on the speakers, with the microphone added for duplex. At
    // this rate 480 frames are a 10 ms block. A failed open is reported with EXPECT, since gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    AudioStream* open(unsigned long frames, bool with_input = false,
                      std::int32_t priority = sim::kWasapiThreadPriorityProAudio) {
        sim::WasapiStreamInfo info{};
        info.size = sizeof info;
        info.host_api_type = sim::kWasapiHostApiType;
        info.version = 1;
        info.flags = sim::kWasapiThreadPriority;
        info.thread_priority = priority;
        AudioStreamParameters out{speakers_, 2, kSampleFormatFloat32, 0.01, &info};
        AudioStreamParameters in{mic_, 2, kSampleFormatFloat32, 0.01, &info};
        AudioStream* stream = nullptr;
        EXPECT_EQ(library().open_stream(&stream, with_input ? &in : nullptr, &out, 48000.0, frames,
                                        kStreamFlagClipOff, &StreamProbe::callback, &probe_),
                  audio_error::kNoError);
        // Hands the stream to TearDown for closing. A test that closes it itself must take it out
        // of the list, or it would be closed twice.
        opened_.push_back(stream);
        return stream;
    }
    // Returns how many blocks really ran; tests compare it with the number requested before they
    // trust the counters.
    int step(int blocks) { return sim::AudioSystem::instance().step("{speakers}", blocks); }

    AudioLibraryHolder holder_;
    StreamProbe probe_;
    std::vector<AudioStream*> opened_;
    int speakers_ = -1;
    int mic_ = -1;
};

TEST_F(SimRenderDiagnosticsTest, NeverEnabledReadsOnlyTheStreamsOwnState) {
    AudioStream* s = open(480);
    ASSERT_EQ(library().start_stream(s), audio_error::kNoError);
    ASSERT_EQ(step(3), 3);
    const auto r = read(s);
    EXPECT_EQ(r.size, 448u);
    EXPECT_EQ(r.version, 2u);
    EXPECT_EQ(r.supported, 1);
    EXPECT_EQ(r.enabled, 0);
    EXPECT_EQ(r.stream_running, 1);
    EXPECT_EQ(r.event_driven, 1);
    EXPECT_EQ(r.shared_mode, 1);
    // Two periods of 480 frames.
    EXPECT_EQ(r.buffer_size_frames, 960u);
    // Two channels of 4-byte floats make 8 bytes per frame.
    EXPECT_EQ(r.block_align_bytes, 8u);
    EXPECT_EQ(r.get_buffer_calls, 0u);
    EXPECT_EQ(r.get_current_padding_calls, 0u);
    // With nothing folded in, a lane reads as its seed and not as zero.
    EXPECT_EQ(r.fingerprint_lane1, kFingerprintSeed1);
    EXPECT_EQ(r.fingerprint_bytes, 0u);
    EXPECT_EQ(probe_.callbacks(), 3u);
}

TEST_F(SimRenderDiagnosticsTest, RecordSizeAndStreamAreChecked) {
    AudioStream* s = open(480);
    PaWasapiRenderDiagnostics r{};
    // One byte short of the 448-byte record. The call must refuse it before writing anything,
    // which the marker 77 in version shows.
    r.size = 447;
    r.version = 77;
    EXPECT_EQ(library().wasapi_render_diagnostics(s, &r), -9990);
    EXPECT_EQ(r.version, 77u);
    // A larger caller record is accepted, and size then reports the 448 bytes the library knows
    // about.
    r.size = 1000;
    EXPECT_EQ(library().wasapi_render_diagnostics(s, &r), audio_error::kNoError);
    EXPECT_EQ(r.size, 448u);
    EXPECT_EQ(library().wasapi_render_diagnostics(s, nullptr), audio_error::kBadBufferPtr);
    EXPECT_EQ(library().wasapi_render_diagnostics(nullptr, &r), audio_error::kBadStreamPtr);
    EXPECT_EQ(library().wasapi_reset_render_diagnostics(nullptr), audio_error::kBadStreamPtr);
    EXPECT_EQ(library().wasapi_set_render_diagnostics_enabled(nullptr, 1),
              audio_error::kBadStreamPtr);
    EXPECT_EQ(library().wasapi_arm_render_stall(nullptr, 250), audio_error::kBadStreamPtr);
    PaWasapiRealtimeThreadInfo info{};
    EXPECT_EQ(library().wasapi_realtime_thread_info(s, nullptr), audio_error::kBadBufferPtr);
    EXPECT_EQ(library().wasapi_realtime_thread_info(nullptr, &info), audio_error::kBadStreamPtr);
}

TEST_F(SimRenderDiagnosticsTest, EveryBufferIsCountedFingerprintedAndClocked) {
    AudioStream* s = open(4);
    // Enabled before the start so that the preload buffer is part of the counts.
    ASSERT_EQ(library().wasapi_set_render_diagnostics_enabled(s, 1), audio_error::kNoError);
    ASSERT_EQ(library().start_stream(s), audio_error::kNoError);
    constexpr std::uint64_t kBlocks = 10;
    ASSERT_EQ(step(kBlocks), static_cast<int>(kBlocks));
    const auto r = read(s);
    EXPECT_EQ(r.enabled, 1);
    // The preload buffer is counted too; each buffer after the start adds two padding calls
    // (the sample and the latency query) but one sample.
    EXPECT_EQ(r.get_buffer_calls, kBlocks + 1);
    EXPECT_EQ(r.release_buffer_calls, kBlocks + 1);
    // Four frames of 8 bytes per buffer: 11 buffers make 44 frames and 352 bytes.
    EXPECT_EQ(r.frames_released, 4 * (kBlocks + 1));
    EXPECT_EQ(r.bytes_released, 32 * (kBlocks + 1));
    EXPECT_EQ(r.get_current_padding_calls, 1 + 2 * kBlocks);
    EXPECT_EQ(r.padding_sample_count, kBlocks);
    // One 4-frame buffer is still queued at each sample, so the last, smallest and largest padding
    // agree.
    EXPECT_EQ(r.last_padding_frames, 4u);
    EXPECT_EQ(r.min_padding_frames, 4u);
    EXPECT_EQ(r.max_padding_frames, 4u);
    EXPECT_EQ(r.zero_padding_observations, 0u);
    // The probe writes silence: the lanes are folded over zero bytes only.
    const auto [lane1, lane2] = lanes_over_zero_bytes(r.fingerprint_bytes);
    // The expected lanes are computed from the reported byte count, so they would match at any
    // count, even zero. This line ties that count to the bytes really released.
    EXPECT_EQ(r.fingerprint_bytes, r.bytes_released);
    EXPECT_EQ(r.fingerprint_lane1, lane1);
    EXPECT_EQ(r.fingerprint_lane2, lane2);
    EXPECT_EQ(r.clock_available, 1);
    EXPECT_EQ(r.clock_frequency, 48000u);
    EXPECT_EQ(r.coverage_valid, 1);
    EXPECT_EQ(r.coverage_deficit_events, 0u);
    EXPECT_EQ(r.queue_depletion_events, 0u);
    EXPECT_EQ(r.last_clock_position, 4 * (kBlocks - 1)); // read before the last buffer played
    EXPECT_GT(r.clock_correlation_samples, 0u);
    EXPECT_EQ(r.clock_position_regressions, 0u);
}

TEST_F(SimRenderDiagnosticsTest, AFailedReleaseKeepsTheLanesAndAStallDepletesTheQueue) {
    AudioStream* s = open(480);
    // Entry i applies to the i-th block stepped after the start. The first step(2) uses up entries
    // 0 and 1, and the two single steps below then meet the failure and the stall.
    std::vector<sim::BlockScript> script(4);
    script[2].render_faults.release_buffer = sim::kEFail;
    script[3].stall_ms = 50; // the device plays 2400 frames with only 480 queued
    ASSERT_TRUE(sim::AudioSystem::instance().script_blocks("{speakers}", script));
    ASSERT_EQ(library().wasapi_set_render_diagnostics_enabled(s, 1), audio_error::kNoError);
    ASSERT_EQ(library().start_stream(s), audio_error::kNoError);
    ASSERT_EQ(step(2), 2);
    const auto before = read(s);
    ASSERT_EQ(step(1), 1);
    const auto failed = read(s);
    EXPECT_EQ(failed.release_buffer_failures, 1u);
    // The HRESULT is stored signed and a failure has its top bit set, so it is cast before being
    // compared with the unsigned constant.
    EXPECT_EQ(static_cast<std::uint32_t>(failed.last_release_buffer_hresult), 0x80004005u);
    // A buffer whose release failed was not handed to the device, so neither its bytes nor its
    // frames may enter the totals. Otherwise the fingerprint would describe audio that was not
    // delivered.
    EXPECT_EQ(failed.fingerprint_lane1, before.fingerprint_lane1);
    EXPECT_EQ(failed.fingerprint_lane2, before.fingerprint_lane2);
    EXPECT_EQ(failed.fingerprint_bytes, before.fingerprint_bytes);
    EXPECT_EQ(failed.frames_released, before.frames_released);
    ASSERT_EQ(step(1), 1);
    const auto stalled = read(s);
    EXPECT_EQ(stalled.coverage_deficit_events, 1u);
    EXPECT_EQ(stalled.queue_depletion_events, 1u);
    EXPECT_GT(stalled.max_coverage_deficit_frames, 0u);
    // The stall drained the queue completely, so the padding sample after it reads zero.
    EXPECT_EQ(stalled.zero_padding_observations, 1u);
}

// A device that runs dry right after a reset counts the depletion in the new interval, although
// no padding sample had set a coverage baseline yet; a dry spell counted before the reset is not
// counted again after it. Catches depletions seen only through a baseline taken after the
// silence.
TEST_F(SimRenderDiagnosticsTest, ADepletionRightAfterAResetIsCounted) {
    AudioStream* s = open(480);
    std::vector<sim::BlockScript> script(6);
    script[1].stall_ms = 50; // before the reset
    script[3].stall_ms = 50; // the first block after it
    ASSERT_TRUE(sim::AudioSystem::instance().script_blocks("{speakers}", script));
    ASSERT_EQ(library().wasapi_set_render_diagnostics_enabled(s, 1), audio_error::kNoError);
    ASSERT_EQ(library().start_stream(s), audio_error::kNoError);
    ASSERT_EQ(step(3), 3);
    // Blocks 0 to 2 have run and the stall on block 1 is counted. This is the old dry spell that
    // must not turn up again after the reset.
    EXPECT_EQ(read(s).queue_depletion_events, 1u);
    ASSERT_EQ(library().wasapi_reset_render_diagnostics(s), audio_error::kNoError);
    EXPECT_EQ(read(s).queue_depletion_events, 0u);
    // Block 3 is both the first one after the reset and a stalled one, so the library has no
    // padding sample from the new interval to compare with.
    ASSERT_EQ(step(1), 1);
    const auto dry = read(s);
    EXPECT_EQ(dry.zero_padding_observations, 1u);
    EXPECT_EQ(dry.queue_depletion_events, 1u);
    EXPECT_EQ(dry.coverage_deficit_events, 1u);
    // Two blocks without a stall follow. The counts stay at 1, because a dry spell is counted once
    // and not again for each later sample.
    ASSERT_EQ(step(2), 2);
    const auto fed = read(s);
    EXPECT_EQ(fed.queue_depletion_events, 1u);
    EXPECT_EQ(fed.coverage_deficit_events, 1u);
}

// Depletions is the expected event count, 0 or 1, and also tells the test whether to expect a
// frame deficit.
struct StallCase : test::NamedCase {
    int stall_ms;
    std::uint64_t depletions;
};

class SimRenderStallTest : public SimRenderDiagnosticsTest,
                           public ::testing::WithParamInterface<StallCase> {};

// Catches a depletion counted only once the device has played past its queue by more than
// some margin (two periods, 960 frames): with 480 frames queued, a 15 ms stall lets the
// device play 720, and the queue ran dry for 240 of them.
TEST_P(SimRenderStallTest, PlayingPastTheQueueByAnyAmountIsOneDepletion) {
    const StallCase& c = GetParam();
    AudioStream* s = open(480);
    std::vector<sim::BlockScript> script(4);
    // The stall falls on the fourth block, when the three before it have run normally and 480
    // frames are queued.
    script[3].stall_ms = c.stall_ms;
    ASSERT_TRUE(sim::AudioSystem::instance().script_blocks("{speakers}", script));
    ASSERT_EQ(library().wasapi_set_render_diagnostics_enabled(s, 1), audio_error::kNoError);
    ASSERT_EQ(library().start_stream(s), audio_error::kNoError);
    ASSERT_EQ(step(4), 4);
    const auto r = read(s);
    EXPECT_EQ(r.queue_depletion_events, c.depletions);
    EXPECT_EQ(r.coverage_deficit_events, c.depletions);
    // The device plays 48 frames per millisecond. A 10 ms stall uses exactly the 480 queued frames
    // and is no deficit; 15 ms plays 720, which leaves 720 - 480 = 240.
    EXPECT_EQ(r.max_coverage_deficit_frames, c.depletions == 0 ? 0u : 48u * c.stall_ms - 480u);
}

INSTANTIATE_TEST_SUITE_P(Stalls, SimRenderStallTest,
                         ::testing::Values(StallCase{{"FiveMillisecondsWithinTheQueue"}, 5, 0},
                                           StallCase{{"TenMillisecondsUpToTheQueue"}, 10, 0},
                                           StallCase{{"FifteenMillisecondsPastTheQueue"}, 15, 1}),
                         test::CaseName());

TEST_F(SimRenderDiagnosticsTest, AStopReleasesTheClockAndARestartRendersEveryBlock) {
    AudioStream* s = open(480);
    ASSERT_EQ(library().wasapi_set_render_diagnostics_enabled(s, 1), audio_error::kNoError);
    // The second pass shows that a stop leaves nothing behind that would keep the restarted stream
    // from rendering.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(library().start_stream(s), audio_error::kNoError);
        ASSERT_EQ(step(3), 3);
        EXPECT_EQ(read(s).clock_available, 1);
        ASSERT_EQ(library().stop_stream(s), audio_error::kNoError);
        // Both clock fields are cleared by the stop, while the call counters checked below go on
        // adding up across the two runs.
        EXPECT_EQ(read(s).clock_available, 0);
        EXPECT_EQ(read(s).clock_frequency, 0u);
    }
    // Three callbacks per run. The preload buffers do not go through the callback, which is why
    // this is 6 while the GetBuffer count is 2 * (1 + 3) = 8.
    EXPECT_EQ(probe_.callbacks(), 6u);
    const auto r = read(s);
    EXPECT_EQ(r.get_buffer_too_large, 0u);
    EXPECT_EQ(r.get_buffer_calls, 8u); // a preload per start
}

TEST_F(SimRenderDiagnosticsTest, AResetKeepsTheClockAndRestoresTheSeeds) {
    AudioStream* s = open(480);
    ASSERT_EQ(library().wasapi_set_render_diagnostics_enabled(s, 1), audio_error::kNoError);
    ASSERT_EQ(library().start_stream(s), audio_error::kNoError);
    ASSERT_EQ(step(3), 3);
    // The reset happens while the stream is running. No block is stepped before the read, so the
    // counters must still be at zero, while the enabled switch and the clock facts describe the
    // live stream and have to survive.
    ASSERT_EQ(library().wasapi_reset_render_diagnostics(s), audio_error::kNoError);
    const auto r = read(s);
    EXPECT_EQ(r.reset_generation, 1u);
    EXPECT_EQ(r.enabled, 1);
    EXPECT_EQ(r.clock_available, 1);
    EXPECT_EQ(r.clock_frequency, 48000u);
    EXPECT_EQ(r.fingerprint_bytes, 0u);
    EXPECT_EQ(r.fingerprint_lane1, kFingerprintSeed1);
    EXPECT_EQ(r.fingerprint_lane2, kFingerprintSeed2);
    EXPECT_EQ(r.get_buffer_calls, 0u);
    ASSERT_EQ(library().wasapi_set_render_diagnostics_enabled(s, 0), audio_error::kNoError);
    ASSERT_EQ(step(2), 2);
    EXPECT_EQ(read(s).get_buffer_calls, 0u); // switched off: nothing counted, nothing cleared
}

TEST_F(SimRenderDiagnosticsTest, ArmingIsRefusedInOrder) {
    // This stream is neither enabled nor started, yet the answer is about its direction: the
    // duplex check comes before the check for a running stream.
    AudioStream* duplex = open(480, true);
    EXPECT_EQ(library().wasapi_arm_render_stall(duplex, 250), audio_error::kBadIODeviceCombination);
    ASSERT_EQ(library().close_stream(duplex), audio_error::kNoError);
    // The duplex stream is already closed, so TearDown must not find it in the list.
    opened_.clear();
    AudioStream* s = open(480);
    ASSERT_EQ(library().wasapi_set_render_diagnostics_enabled(s, 1), audio_error::kNoError);
    // Diagnostics are on but the stream has not started, which is enough for a refusal.
    EXPECT_EQ(library().wasapi_arm_render_stall(s, 250), audio_error::kStreamIsStopped);
    ASSERT_EQ(library().start_stream(s), audio_error::kNoError);
    ASSERT_EQ(step(1), 1);
    // The duration must be exactly 250 ms; one millisecond either way is refused.
    EXPECT_EQ(library().wasapi_arm_render_stall(s, 249), audio_error::kInvalidFlag);
    EXPECT_EQ(library().wasapi_arm_render_stall(s, 251), audio_error::kInvalidFlag);
    ASSERT_EQ(library().wasapi_set_render_diagnostics_enabled(s, 0), audio_error::kNoError);
    // A running stream with diagnostics switched off gets the same code as a stopped one.
    EXPECT_EQ(library().wasapi_arm_render_stall(s, 250), audio_error::kStreamIsStopped);
    ASSERT_EQ(library().wasapi_set_render_diagnostics_enabled(s, 1), audio_error::kNoError);
    EXPECT_EQ(library().wasapi_arm_render_stall(s, 250), audio_error::kNoError);
    // One stall can be pending at a time. The refused second call leaves the first in place, so
    // the arm count below is 1 and not 2.
    EXPECT_EQ(library().wasapi_arm_render_stall(s, 250), audio_error::kInvalidFlag);
    const auto r = read(s);
    EXPECT_EQ(r.stall_armed, 1);
    EXPECT_EQ(r.stall_requested_milliseconds, 250u);
    EXPECT_EQ(r.stall_qpc_frequency, kQpcFrequency);
    EXPECT_EQ(r.stall_arm_count, 1u);
    ASSERT_EQ(library().stop_stream(s), audio_error::kNoError);
    EXPECT_EQ(read(s).stall_armed, 0); // the stop clears an armed stall
}

TEST_F(SimRenderDiagnosticsTest, TheArmedStallSleepsAtTheNextRenderBoundary) {
    AudioStream* s = open(480);
    ASSERT_EQ(library().wasapi_set_render_diagnostics_enabled(s, 1), audio_error::kNoError);
    ASSERT_EQ(library().start_stream(s), audio_error::kNoError);
    // With the preload, three buffers have been released when the stall is armed; the trigger
    // counts below rest on this.
    ASSERT_EQ(step(2), 2);
    ASSERT_EQ(library().wasapi_arm_render_stall(s, 250), audio_error::kNoError);
    // In stepped mode the render work runs inside step(), so the sleep shows up as the time this
    // call takes.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(step(1), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    const auto r = read(s);
    EXPECT_EQ(r.stall_armed, 0);
    EXPECT_EQ(r.stall_in_progress, 0);
    EXPECT_EQ(r.stall_trigger_count, 1u);
    EXPECT_EQ(r.stall_completion_count, 1u);
    EXPECT_EQ(r.stall_completed, 1);
    EXPECT_EQ(r.stall_boundary, 1u);
    // The stall is taken between buffers, with no render buffer held. Sleeping between GetBuffer
    // and ReleaseBuffer would keep a device buffer locked for the whole stall.
    EXPECT_EQ(r.stall_safe_boundary, 1);
    EXPECT_EQ(r.stall_render_buffer_held_at_trigger, 0);
    // The test's own thread is the render thread here, because step() renders on its caller.
    EXPECT_EQ(r.stall_trigger_thread_id, current_thread_id());
    EXPECT_GE(r.stall_observed_microseconds, 250000u);
    // A quarter of a second at 10 million ticks per second.
    EXPECT_GE(r.stall_observed_qpc_ticks, 2500000u);
    // The boundary before the third buffer after the preload: the preload's padding call and two
    // per buffer since; three GetBuffer and ReleaseBuffer calls.
    EXPECT_EQ(r.stall_padding_calls_at_trigger, 5u);
    EXPECT_EQ(r.stall_get_buffer_calls_at_trigger, 3u);
    EXPECT_EQ(r.stall_release_buffer_calls_at_trigger, 3u);
    // A completed stall keeps blocking a new one, with the same code as a pending stall, until a
    // reset clears its result.
    EXPECT_EQ(library().wasapi_arm_render_stall(s, 250), audio_error::kInvalidFlag);
    ASSERT_EQ(library().wasapi_reset_render_diagnostics(s), audio_error::kNoError);
    EXPECT_EQ(library().wasapi_arm_render_stall(s, 250), audio_error::kNoError);
}

// A disable issued while the render thread sleeps in the stall returns only after the sleep,
// so the control side never clears the block under a stall step.
TEST_F(SimRenderDiagnosticsTest, ConcurrencyDisablingDuringTheStallWaitsForIt) {
    AudioStream* s = open(480);
    ASSERT_EQ(library().wasapi_set_render_diagnostics_enabled(s, 1), audio_error::kNoError);
    ASSERT_EQ(library().start_stream(s), audio_error::kNoError);
    ASSERT_EQ(step(1), 1);
    ASSERT_EQ(library().wasapi_arm_render_stall(s, 250), audio_error::kNoError);
    // Taken before the render thread exists, so the sleep lies wholly after it and 250 ms is a
    // true lower bound for the check below.
    const auto t0 = std::chrono::steady_clock::now();
    // The step needs a thread of its own, because it sleeps through the stall while this thread
    // issues the disable.
    std::thread render([&] { step(1); });
    // Wait for the trigger, not for the in-progress flag: the render thread raises that flag
    // before it takes the armed stall, and a disable landing in between rightly cancels it.
    while (read(s).stall_trigger_count == 0)
        std::this_thread::yield();
    ASSERT_EQ(library().wasapi_set_render_diagnostics_enabled(s, 0), audio_error::kNoError);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    // Read before the join on purpose: the stall must be over as soon as the disable returns, not
    // just when the render thread has ended.
    EXPECT_EQ(read(s).stall_in_progress, 0);
    render.join();
}

TEST_F(SimRenderDiagnosticsTest, ASteppedStreamHasNoProcessingThread) {
    AudioStream* s = open(480);
    ASSERT_EQ(library().start_stream(s), audio_error::kNoError);
    ASSERT_EQ(step(2), 2);
    // The record starts out mostly non-zero, so a call that reported success without filling it in
    // would fail the checks below.
    PaWasapiRealtimeThreadInfo info{1, 1, 0, 1, 1, 1, 1, 1};
    ASSERT_EQ(library().wasapi_realtime_thread_info(s, &info), audio_error::kNoError);
    EXPECT_EQ(info.portaudio_thread_id, 0u);
    EXPECT_EQ(info.mmcss_thread_id, 0u);
    EXPECT_EQ(info.registration_attempted, 0u);
    EXPECT_EQ(info.revert_attempted, 0u);
    // The priority comes from the stream's open parameters, so it is reported even though no
    // thread was there to use it.
    EXPECT_EQ(info.requested_priority, 6u);
}

struct TaskCase {
    const char* name;
    bool library_missing;
};

class SimRealtimeThreadTest : public SimRenderDiagnosticsTest,
                              public ::testing::WithParamInterface<TaskCase> {};

// The processing thread joins the task, reports the scheduling it really got, and gives the
// task back when the stream stops; a new start clears the revert facts.
TEST_P(SimRealtimeThreadTest, RegistersRevertsAndReportsItsThread) {
    // Set before the stream starts, since the processing thread tries to join its task during the
    // start.
    mmcss_set_library_missing_for_test(GetParam().library_missing);
    // Real-time pacing gives the stream a processing thread of its own; with the fixture's stepped
    // pacing there would be none to inspect.
    sim::AudioSystem::instance().set_pacing(sim::Pacing::RealTime);
    AudioStream* s = open(480);
    const bool joined = !GetParam().library_missing;
    for (int run = 0; run < 2; ++run) {
        // The probe counts callbacks across both runs, so the wait is for two more than were seen
        // before this start. Waiting for a plain total of 2 would succeed at once in the second
        // run, before the new thread had done anything.
        const std::uint64_t seen = probe_.callbacks();
        ASSERT_EQ(library().start_stream(s), audio_error::kNoError);
        ASSERT_TRUE(StreamProbe::wait_until([&] { return probe_.callbacks() >= seen + 2; }, 20000));
        PaWasapiRealtimeThreadInfo info{};
        ASSERT_EQ(library().wasapi_realtime_thread_info(s, &info), audio_error::kNoError);
        EXPECT_NE(info.portaudio_thread_id, 0u);
        // The two ids agree because the thread registers itself: an MMCSS registration applies to
        // the thread that makes the call.
        EXPECT_EQ(info.mmcss_thread_id, info.portaudio_thread_id);
        EXPECT_EQ(info.requested_priority, 6u);
        // The attempt is recorded even when the library is missing; success and the active handle
        // are what tell the two cases apart.
        EXPECT_EQ(info.registration_attempted, 1u);
        EXPECT_EQ(info.registration_succeeded, joined ? 1u : 0u);
        EXPECT_EQ(info.mmcss_handle_active, joined ? 1u : 0u);
        // In the second run these fields were set by the previous stop, so zeros here show that a
        // new start clears them.
        EXPECT_EQ(info.revert_attempted, 0u);
        EXPECT_EQ(info.revert_succeeded, 0u);
        // The priority as it really is: real-time only where the system granted it.
        const int policy = sched_getscheduler(static_cast<pid_t>(info.portaudio_thread_id));
        EXPECT_TRUE(policy == SCHED_FIFO || policy == SCHED_OTHER) << policy;
        // Without the MMCSS library nothing raises the thread, so it must still have the default
        // policy.
        if (!joined) {
            EXPECT_EQ(policy, SCHED_OTHER);
        }
        ASSERT_EQ(library().stop_stream(s), audio_error::kNoError);
        // The facts stay readable after the thread has ended. A revert is attempted just where
        // there was a registration to give back, so the missing-library case shows none.
        ASSERT_EQ(library().wasapi_realtime_thread_info(s, &info), audio_error::kNoError);
        EXPECT_EQ(info.mmcss_handle_active, 0u);
        EXPECT_EQ(info.revert_attempted, joined ? 1u : 0u);
        EXPECT_EQ(info.revert_succeeded, joined ? 1u : 0u);
    }
}

// TaskCase is a plain struct and not a NamedCase, so the suite brings its own name generator.
// gtest needs these names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SimRealtimeThreadTest,
                         ::testing::Values(TaskCase{"Joined", false},
                                           TaskCase{"LibraryMissing", true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(WasapiRenderDiagnosticsRecord, CarriesOnlyTheLeadingFieldsWhenUnsupported) {
    PaWasapiRenderDiagnostics raw{};
    raw.size = 448;
    raw.version = 2;
    raw.supported = 1;
    raw.get_buffer_calls = 7;
    // The raw field is signed, so this failure code is stored as a negative number.
    raw.last_clock_hresult = static_cast<std::int32_t>(0x88890004u);
    raw.last_clock_correlation_error_100ns = -5;
    // The raw record claims support and carries a count, yet neither may pass through: the flags
    // given in the call decide. The error code is still reported, so a caller can tell why the
    // rest is empty.
    const auto none = render_diagnostics_record(false, false, audio_error::kBadStreamPtr, raw);
    EXPECT_FALSE(none.supported);
    EXPECT_EQ(none.portaudio_error, -9988);
    EXPECT_EQ(none.get_buffer_calls, 0u);
    const auto good = render_diagnostics_record(true, true, audio_error::kNoError, raw);
    EXPECT_TRUE(good.supported);
    EXPECT_EQ(good.get_buffer_calls, 7u);
    // The code comes back as the same 32 bits, unsigned, while the correlation error below keeps
    // its sign, because a negative value has a meaning there.
    EXPECT_EQ(good.last_clock_hresult, 0x88890004u);
    EXPECT_EQ(good.last_clock_correlation_error_100ns, -5);
}

} // namespace
} // namespace sorvel
