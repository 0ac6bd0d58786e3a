// The loopback continuity monitor: its click detector fed directly, the capture sample reader,
// and the monitor itself over the simulated render endpoint's mix tap, with a ruler played
// through a stepped stream and gaps, repeats, stalls and device changes injected at known blocks.
#include "engine/devices/loopback_continuity.h"
#include "engine/devices/loopback_monitor.h"
#include "engine/platform/sim/audio_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

// Between clicks the ruler plays a quiet tone at half the sample rate: never digital silence
// (which the detector counts as inserted), and, unlike a steady or slow floor, its edges against
// inserted silence never resemble a click.
constexpr double kFloor = 0.001;

// The sign follows the parity of the absolute frame, so consecutive calls with a running counter
// give one unbroken tone across block boundaries: frame 0 gives 0.001, frame 1 gives -0.001.
double floor_at(std::uint64_t frame) {
    return frame % 2 == 0 ? kFloor : -kFloor;
}

// The click of a ruler: the template's shape before its mean is removed.
double click_sample(std::uint32_t i, std::uint32_t width, std::uint32_t half) {
    // The integer division picks the half period and odd ones are negative, under a linear decay.
    // With width 32 and half 8, sample 0 is 0.5, sample 8 is -0.375 (1 - 8/32 = 0.75, halved and
    // negated), and the last sample still has magnitude 0.015625.
    const double sign = (i / half) % 2 == 1 ? -1.0 : 1.0;
    return 0.5 * sign * (1.0 - static_cast<double>(i) / width);
}

// A signal of `frames` samples at the floor with clicks starting at the given frames and
// silence over the given [begin, end) ranges.
std::vector<double>
ruler_signal(std::size_t frames, const std::vector<std::size_t>& clicks, std::uint32_t width,
             std::uint32_t half,
             const std::vector<std::pair<std::size_t, std::size_t>>& silent = {}) {
    // The order matters: floor first, clicks added on top, silence written last. A silent range
    // therefore blanks any click it overlaps instead of leaving a trace of it.
    std::vector<double> x(frames);
    for (std::size_t i = 0; i < frames; ++i)
        x[i] = floor_at(i);
    // A click that runs past the end of the signal is cut off there rather than written out of
    // bounds.
    for (std::size_t c : clicks)
        for (std::uint32_t i = 0; i < width && c + i < frames; ++i)
            x[c + i] += click_sample(i, width, half);
    for (const auto& [begin, end] : silent)
        for (std::size_t i = begin; i < end && i < frames; ++i)
            x[i] = 0.0;
    return x;
}

// Runs a fresh detector over a whole signal, with the vector index as the capture frame, so frame
// numbers in the report can be compared directly with the click positions given to ruler_signal.
// Calling finish comes after the last sample.
WasapiLoopbackReport detect(const RulerSettings& settings, const std::vector<double>& x) {
    ContinuityDetector detector(settings);
    WasapiLoopbackReport report;
    for (std::size_t s = 0; s < x.size(); ++s)
        detector.analyze_sample(x[s], s, report);
    detector.finish(report);
    return report;
}

// The settings are listed in the order click interval, click width, click half period, correlation
// threshold and interval tolerance, all but the threshold in frames.
struct SettingsCase {
    const char* name;
    RulerSettings settings;
    bool valid;
};

class RulerSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

// Holds the predicate and the monitor to the same verdict: settings the predicate refuses must
// also make start throw. The exception type matters, because a run that fails on the device is
// reported as std::runtime_error instead.
TEST_P(RulerSettingsTest, AreCheckedBeforeAnythingStarts) {
    EXPECT_EQ(ruler_settings_valid(GetParam().settings), GetParam().valid);
    if (!GetParam().valid) {
        WindowsWasapiLoopbackMonitor monitor;
        const RulerSettings& s = GetParam().settings;
        try {
            monitor.start(s.click_interval_frames, s.click_width_frames, s.click_half_period_frames,
                          s.correlation_threshold, s.interval_tolerance_frames);
            // FAIL returns from the test body, so the report check further down is reached only
            // after the expected exception.
            FAIL() << "started";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid WASAPI loopback ruler settings");
        }
        EXPECT_FALSE(monitor.report().ready);
    }
}

// The first case sits exactly on the limits: a width of 16 is a quarter of 64, and a half period
// of 8 is half of 16, so one frame more of either is refused. WidthOne lowers the half period as
// well. NaN has its own case because every ordered comparison with it is false, so a range check
// written as "too low or too high" would let it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, RulerSettingsTest,
    ::testing::Values(SettingsCase{"Smallest", {64, 16, 8, 0.45, 32}, true},
                      SettingsCase{"IntervalTooShort", {63, 16, 8, 0.45, 32}, false},
                      SettingsCase{"WidthAboveAQuarter", {64, 17, 8, 0.45, 32}, false},
                      SettingsCase{"HalfPeriodAboveHalfTheWidth", {64, 16, 9, 0.45, 32}, false},
                      SettingsCase{"WidthOne", {64, 1, 1, 0.45, 32}, false},
                      SettingsCase{"ThresholdZero", {64, 16, 8, 0.0, 32}, false},
                      SettingsCase{"ThresholdAboveOne", {64, 16, 8, 1.5, 32}, false},
                      SettingsCase{"ThresholdNaN", {64, 16, 8, std::nan(""), 32}, false},
                      SettingsCase{"ToleranceZero", {64, 16, 8, 0.45, 0}, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Pins the threshold from both sides. The end of a range is exclusive, so {100, 107} is seven zero
// samples and {100, 108} is eight. Once a run qualifies, all eight of its frames are counted, not
// just those past the threshold.
TEST(ContinuityDetector, SilentRunsOfEightSamplesCount) {
    const RulerSettings settings{4800, 32, 8, 0.45, 32};
    const auto seven = detect(settings, ruler_signal(2000, {}, 32, 8, {{100, 107}}));
    EXPECT_EQ(seven.zero_run_count, 0u);
    const auto eight = detect(settings, ruler_signal(2000, {}, 32, 8, {{100, 108}}));
    EXPECT_EQ(eight.zero_run_count, 1u);
    EXPECT_EQ(eight.zero_run_frames, 8u);
    // The peak is a magnitude: without clicks it is that of the floor tone, which swings between
    // plus and minus kFloor.
    EXPECT_DOUBLE_EQ(eight.peak, kFloor);
}

// One signal and the report expected from it. The ruler interval is 48000 frames with a tolerance
// of 32.
struct IntervalCase {
    const char* name;
    std::vector<std::size_t> clicks;
    std::vector<std::pair<std::size_t, std::size_t>> silent;
    std::uint64_t markers;
    std::uint64_t intervals;
    // Ruler clicks that should have sounded between two detected markers: an interval of n rulers
    // adds n - 1.
    std::uint64_t masked;
    // The interval less its inserted silence, minus the nearest multiple of the ruler. It is
    // summed even when it is within the tolerance and raises no fault.
    std::int64_t signed_error;
    std::uint64_t faults;
};

class ContinuityIntervalTest : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(ContinuityIntervalTest, MeasuresAgainstTheRulerAfterInsertedSilence) {
    const IntervalCase& c = GetParam();
    const RulerSettings settings{48000, 32, 8, 0.45, 32};
    // The signal goes on for 200 frames after the start of the last click, so that this 32-frame
    // click is complete.
    const auto r = detect(settings, ruler_signal(c.clicks.back() + 200, c.clicks, 32, 8, c.silent));
    EXPECT_EQ(r.marker_count, c.markers);
    EXPECT_EQ(r.marker_interval_count, c.intervals);
    EXPECT_EQ(r.markers_masked_or_missing, c.masked);
    EXPECT_EQ(r.signed_marker_interval_error_frames, c.signed_error);
    EXPECT_EQ(r.marker_interval_fault_count, c.faults);
    // The list and the counter agree here because no case comes near the 64 faults at which the
    // list stops growing.
    EXPECT_EQ(r.first_marker_faults.size(), c.faults);
}

// The intervals work out as follows: 97000 - 1000 = 96000 is two rulers, so one marker is missing
// and the error is 0; 49100 - 1000 = 48100 is 100 too long, beyond the tolerance of 32, hence a
// fault; 48980 - 1000 = 47980 is 20 too short, which enters the signed error but is no fault. A
// click 100 frames after the previous one is dropped and does not count as a marker.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContinuityIntervalTest,
    ::testing::Values(
        // 50000 frames observed with 2000 frames of inserted silence: source 48000, no fault.
        IntervalCase{"InsertedSilenceIsAttributed", {1000, 51000}, {{20000, 22000}}, 2, 1, 0, 0, 0},
        IntervalCase{"TwoRulerIntervalsMaskOneMarker", {1000, 97000}, {}, 2, 1, 1, 0, 0},
        IntervalCase{"AClickTooSoonIsDiscarded", {1000, 1100}, {}, 1, 0, 0, 0, 0},
        IntervalCase{"TooLong", {1000, 49100}, {}, 2, 1, 0, 100, 1},
        IntervalCase{"TooShortWithinTolerance", {1000, 48980}, {}, 2, 1, 0, -20, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// The click at frame 0 is still included in the marker count of 3. What it lacks is a usable
// position: the first marker frame becomes 4800, and no interval is measured from 0, which leaves
// the one from 4800 to 9600.
TEST(ContinuityDetector, AMarkerAtFrameZeroCountsAsNoMarker) {
    const RulerSettings settings{4800, 32, 8, 0.45, 32};
    auto x = ruler_signal(12000, {4800, 9600}, 32, 8);
    // Replaces the floor over these 32 frames instead of adding to it, unlike the clicks placed by
    // ruler_signal.
    for (std::uint32_t i = 0; i < 32; ++i)
        x[i] = click_sample(i, 32, 8);
    const auto r = detect(settings, x);
    EXPECT_EQ(r.marker_count, 3u);
    EXPECT_EQ(r.first_marker_frame, 4800u); // recorded again after the marker at 0
    EXPECT_EQ(r.marker_interval_count, 1u);
}

// 71 clicks spaced 4900 apart on a ruler of 4800 give 70 intervals, each 100 frames too long and
// so beyond the tolerance of 32. Their errors add up to 70 * 100 = 7000, while the list keeps the
// first 64 faults.
TEST(ContinuityDetector, ThePastSixtyFourFaultsAreCountedButNotListed) {
    const RulerSettings settings{4800, 32, 8, 0.45, 32};
    std::vector<std::size_t> clicks;
    for (std::size_t i = 0; i < 71; ++i)
        clicks.push_back(1000 + i * 4900);
    const auto r = detect(settings, ruler_signal(clicks.back() + 200, clicks, 32, 8));
    EXPECT_EQ(r.marker_interval_fault_count, 70u);
    EXPECT_EQ(r.positive_marker_interval_fault_count, 70u);
    EXPECT_EQ(r.positive_marker_interval_error_frames, 7000u);
    ASSERT_EQ(r.first_marker_faults.size(), 64u);
    const WasapiLoopbackFault& f = r.first_marker_faults[0];
    // A fault carries the frame of the click that closes its interval: 1000 + 4900 = 5900. By the
    // same rule, entry 63 belongs to clicks[64].
    EXPECT_EQ(f.capture_frame, 5900u);
    EXPECT_EQ(f.observed_interval_frames, 4900);
    EXPECT_EQ(f.unattributed_error_frames, 100);
    EXPECT_EQ(r.first_marker_faults[63].capture_frame, clicks[64]);
}

// The format holds a float flag, the container size in bits and the number of valid bits, in that
// order.
struct SampleCase {
    const char* name;
    std::vector<unsigned char> bytes;
    CaptureSampleFormat format;
    double expected;
};

class LoopbackSampleTest : public ::testing::TestWithParam<SampleCase> {};

// The bytes hold a single channel's sample, so the reader has to take it from the very start of
// the frame.
TEST_P(LoopbackSampleTest, ReadsChannelZeroAsFloat) {
    EXPECT_DOUBLE_EQ(loopback_sample(GetParam().bytes.data(), GetParam().format),
                     GetParam().expected);
}

// Copies the object representation, which keeps NaN and infinity bit patterns intact.
std::vector<unsigned char> float_bytes(float x) {
    std::vector<unsigned char> b(4);
    std::memcpy(b.data(), &x, 4);
    return b;
}

// Integer samples are little-endian and scaled by their negative full scale: bytes 00 00 c0 are
// -4194304, and divided by 8388608 that is -0.5. With 24 valid bits in a 32-bit container, the
// value sits in the upper bits: 0x7fffff00 / 2^31 equals 8388607 / 8388608. Non-finite floats read
// as 0.0, so one bad sample cannot spread through later sums.
INSTANTIATE_TEST_SUITE_P(
    Formats, LoopbackSampleTest,
    ::testing::Values(
        SampleCase{"Float", float_bytes(0.25f), {true, 32, 32}, 0.25},
        SampleCase{"FloatNaN", float_bytes(std::nanf("")), {true, 32, 32}, 0.0},
        SampleCase{"FloatInfinity", float_bytes(INFINITY), {true, 32, 32}, 0.0},
        SampleCase{"Int16Lowest", {0x00, 0x80}, {false, 16, 16}, -1.0},
        SampleCase{"Int24Highest", {0xff, 0xff, 0x7f}, {false, 24, 24}, 8388607.0 / 8388608.0},
        SampleCase{"Int24Negative", {0x00, 0x00, 0xc0}, {false, 24, 24}, -0.5},
        SampleCase{"Int32Valid24FullScale",
                   {0x00, 0xff, 0xff, 0x7f},
                   {false, 32, 24},
                   8388607.0 / 8388608.0},
        SampleCase{"Int32Valid32Lowest", {0x00, 0x00, 0x00, 0x80}, {false, 32, 32}, -1.0}),
    [](const auto& p) { return std::string(p.param.name); });

// An unsupported layout must throw rather than yield a plausible number. The eight bytes are
// enough for the widest format tried, the 64-bit float.
TEST(LoopbackSampleTest, OtherRepresentationsAreRefused) {
    const unsigned char bytes[8] = {};
    for (const CaptureSampleFormat f :
         {CaptureSampleFormat{true, 64, 64}, CaptureSampleFormat{false, 8, 8},
          CaptureSampleFormat{true, 16, 16}})
        EXPECT_THROW(loopback_sample(bytes, f), std::runtime_error);
}

// ---- the monitor over the simulated endpoint ----------------------------------------------

constexpr std::uint32_t kInterval = 4800;
// With a half period of 8, a 32-frame click holds two full periods.
constexpr std::uint32_t kWidth = 32;
constexpr std::uint32_t kHalf = 8;
// Being above zero, it also keeps the first marker off frame 0, which the detector does not accept
// as a first marker position.
constexpr std::uint32_t kOffset = 1000; // the first click's source frame
// Ten blocks make one ruler interval, and at 48000 Hz one block lasts 10 ms.
constexpr unsigned long kBlock = 480;

// The application's ruler, rendered block by block by a stream's callback.
struct RulerSource {
    // The next source frame to render. It advances only when the callback runs, so a block the
    // device drops is lost from the ruler, whereas a repeated block or inserted silence delays the
    // clicks that follow.
    std::uint64_t frame = 0;

    static int callback(const void*, void* output, unsigned long frames, const StreamTimeInfo*,
                        StreamCallbackFlags, void* user) {
        auto* self = static_cast<RulerSource*>(user);
        auto* out = static_cast<float*>(output);
        for (unsigned long i = 0; i < frames; ++i, ++self->frame) {
            double x = floor_at(self->frame);
            // Both operands are unsigned, so without this guard the subtraction below would wrap
            // for frames before the first click and place clicks at wrong positions.
            if (self->frame >= kOffset) {
                // Position within the current ruler interval: source frame 5810 gives (5810 -
                // 1000) % 4800 = 10, which lies inside the second click.
                const auto in_click =
                    static_cast<std::uint32_t>((self->frame - kOffset) % kInterval);
                if (in_click < kWidth)
                    x += click_sample(in_click, kWidth, kHalf);
            }
            // Both channels carry the same signal; the sample reader takes channel 0.
            out[2 * i] = out[2 * i + 1] = static_cast<float>(x);
        }
        return kStreamContinue;
    }
};

// Connects three parties: a stream whose callback renders the ruler, the simulated endpoint that
// plays it, and the monitor that captures the endpoint's mix. Tests start the monitor before the
// stream and then step the endpoint, so that captured frame n is source frame n until a fault
// shifts it.
class SimLoopbackMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        world().reset();
        // Blocks are played by explicit step calls instead of by a clock, which makes frame counts
        // and fault positions exact.
        world().set_pacing(sim::Pacing::Stepped);
        sim::EndpointSpec spec;
        spec.id = "{speakers}";
        spec.name = "Speakers (Sim)";
        ASSERT_EQ(world().add_endpoint(spec), sim::kSOk);
        // The monitor is given no endpoint id. It captures the default render endpoint of the
        // console role, so that role has to be assigned before it starts.
        ASSERT_TRUE(
            world().set_default_endpoint(sim::DataFlow::Render, sim::Role::Console, "{speakers}"));
    }
    // Monitor and stream stop before the world they use is reset. Several tests have already
    // stopped the monitor themselves, so this stop is often the second one, and stream_ is null in
    // tests that play nothing.
    void TearDown() override {
        monitor_.stop();
        if (stream_)
            stream_->stop();
        stream_.reset();
        // The world is shared by the whole process, so an injected failure that was not consumed
        // must not carry over to the next test.
        world().clear_failures();
        world().reset();
    }

    static sim::AudioSystem& world() { return sim::AudioSystem::instance(); }

    void open_ruler_stream() {
        sim::StreamConfig config;
        config.render_endpoint = "{speakers}";
        config.render_channels = 2;
        config.frames_per_buffer = kBlock;
        config.callback = &RulerSource::callback;
        // The stream keeps a raw pointer to source_. TearDown stops and releases the stream while
        // the fixture, and with it the source, still exists.
        config.user_data = &source_;
        ASSERT_EQ(world().open_stream(config, &stream_), sim::kSOk);
        ASSERT_EQ(stream_->start(), sim::kSOk);
    }

    // Waits (bounded) until the monitor has analysed `frames` captured frames.
    ::testing::AssertionResult captured(std::uint64_t frames) {
        // Returning from step does not mean that the monitor has analysed the blocks, so tests
        // poll the report here before they check counts or change the device.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (monitor_.report().capture_frames < frames) {
            // An error in the report ends the wait at once, since a failed run would otherwise use
            // up the full 30 seconds.
            if (std::chrono::steady_clock::now() > deadline || !monitor_.report().error.empty())
                return ::testing::AssertionFailure()
                       << "captured " << monitor_.report().capture_frames << " of " << frames
                       << ", error '" << monitor_.report().error << "'";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ::testing::AssertionSuccess();
    }

    // The interval, width and half period must equal those RulerSource plays; otherwise the clicks
    // would not match the detector's template or its ruler.
    void start_monitor() { monitor_.start(kInterval, kWidth, kHalf, 0.45, 32); }

    WindowsWasapiLoopbackMonitor monitor_;
    RulerSource source_;
    std::shared_ptr<sim::WasapiStream> stream_;
};

// Expects exact totals over 2,880,000 frames. Clicks start at 1000 + k * 4800, and k = 599 gives
// 2,876,200, the last one to fit, hence 600 markers and 599 intervals.
TEST_F(SimLoopbackMonitorTest, SixtySecondsOfCleanPlaybackHaveNoFinding) {
    start_monitor();
    auto r = monitor_.report();
    EXPECT_TRUE(r.supported && r.ready && r.running);
    EXPECT_EQ(r.endpoint_id, "{speakers}");
    EXPECT_EQ(r.sample_rate, 48000u);
    EXPECT_EQ(r.channels, 2u);
    EXPECT_EQ(r.bits_per_sample, 32u);
    EXPECT_TRUE(r.ieee_float);
    open_ruler_stream();
    constexpr int kBlocksPerSecond = 100;
    for (int second = 0; second < 60; ++second) {
        ASSERT_EQ(world().step("{speakers}", kBlocksPerSecond), kBlocksPerSecond);
        // Waiting after every second of playback keeps the monitor's backlog to one second at
        // most.
        ASSERT_TRUE(captured(std::uint64_t{kBlock} * kBlocksPerSecond * (second + 1)));
    }
    monitor_.stop();
    r = monitor_.report();
    EXPECT_FALSE(r.running);
    EXPECT_TRUE(r.stopped_cleanly);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.capture_frames, 60u * 48000u);
    // One packet per block: 60 seconds of 100 blocks.
    EXPECT_EQ(r.packet_count, 6000u);
    EXPECT_EQ(r.marker_count, 600u);
    EXPECT_EQ(r.marker_interval_count, 599u);
    EXPECT_EQ(r.first_marker_frame, kOffset);
    EXPECT_EQ(r.last_marker_frame, kOffset + 599u * kInterval);
    EXPECT_EQ(r.marker_interval_fault_count, 0u);
    EXPECT_EQ(r.signed_marker_interval_error_frames, 0);
    EXPECT_EQ(r.max_abs_unattributed_interval_error_frames, 0);
    EXPECT_EQ(r.markers_masked_or_missing, 0u);
    EXPECT_EQ(r.zero_run_count, 0u);
    EXPECT_EQ(r.silent_packet_frames, 0u);
    EXPECT_EQ(r.data_discontinuity_flags, 0u);
    EXPECT_EQ(r.device_position_gap_frames, 0u);
    EXPECT_EQ(r.device_position_regressions, 0u);
}

// One altered block and its traces in the report. Each fault lists the capture frame, observed
// interval, attributed silence, source interval, nearest number of rulers and remaining error.
struct InjectedFault {
    const char* name;
    int block; // the block the script changes
    sim::BlockScript script;
    std::int64_t played; // frames the endpoint plays beyond the blocks rendered
    std::vector<WasapiLoopbackFault> faults;
    std::uint64_t zero_run_frames;
    std::uint64_t last_marker_frame;
};

class SimLoopbackMonitorFaultTest : public SimLoopbackMonitorTest,
                                    public ::testing::WithParamInterface<InjectedFault> {};

TEST_P(SimLoopbackMonitorFaultTest, IsFoundAtTheMarkerThatClosesItsInterval) {
    const InjectedFault& c = GetParam();
    // The script has one entry per block, counted from zero. The default entries in front leave
    // their blocks unchanged, so c.script lands on block c.block.
    std::vector<sim::BlockScript> script(static_cast<std::size_t>(c.block));
    script.push_back(c.script);
    ASSERT_TRUE(world().script_blocks("{speakers}", script));
    start_monitor();
    open_ruler_stream();
    constexpr int kBlocks = 60; // six rulers
    ASSERT_EQ(world().step("{speakers}", kBlocks), kBlocks);
    // 60 blocks are 28800 frames. Of these a lost block leaves 28320 to capture, and a stall of
    // 2400 frames raises them to 31200, so the wait has to include c.played.
    ASSERT_TRUE(captured(static_cast<std::uint64_t>(kBlocks * kBlock + c.played)));
    monitor_.stop();
    const auto r = monitor_.report();
    // The source renders clicks from 1000 to 25000. The count stays at six even when the block
    // with a click is repeated, because the copy comes 480 frames after the original and is
    // discarded as too soon.
    EXPECT_EQ(r.marker_count, 6u);
    EXPECT_EQ(r.zero_run_frames, c.zero_run_frames);
    // The silence found in the samples and the silence flagged on packets must be the same frames.
    EXPECT_EQ(r.silent_packet_frames, c.zero_run_frames);
    EXPECT_EQ(r.last_marker_frame, c.last_marker_frame);
    ASSERT_EQ(r.first_marker_faults.size(), c.faults.size());
    EXPECT_EQ(r.marker_interval_fault_count, c.faults.size());
    for (std::size_t i = 0; i < c.faults.size(); ++i) {
        const WasapiLoopbackFault& got = r.first_marker_faults[i];
        const WasapiLoopbackFault& want = c.faults[i];
        EXPECT_EQ(got.capture_frame, want.capture_frame);
        EXPECT_EQ(got.observed_interval_frames, want.observed_interval_frames);
        EXPECT_EQ(got.attributed_zero_frames, want.attributed_zero_frames);
        EXPECT_EQ(got.source_interval_frames, want.source_interval_frames);
        EXPECT_EQ(got.nearest_ruler_intervals, want.nearest_ruler_intervals);
        EXPECT_EQ(got.unattributed_error_frames, want.unattributed_error_frames);
    }
}

// Dropping block 25 brings the click of source frame 15400 forward to 14920, which is 4320 after
// the one at 10600 and so an error of -480. Repeating a block delays it to 15880, an interval of
// 5280 and an error of +480. Later clicks keep the shift but are 4800 apart again, so one fault is
// reported.
sim::BlockScript device_fault(sim::DeviceFault fault) {
    sim::BlockScript s;
    s.device_fault = fault;
    return s;
}

// 50 ms at 48000 Hz is 2400 frames of silence. The next click is then heard 7200 frames after the
// previous one, and subtracting the silence gives 4800, so the stall shows up as a zero run and
// not as a fault.
sim::BlockScript stall(std::uint32_t ms) {
    sim::BlockScript s;
    s.stall_ms = ms;
    return s;
}

// Clicks sound at source frames 1000 + k * 4800; block 25 holds frames 12000-12479 (no click),
// block 22 holds the click at 10600.
INSTANTIATE_TEST_SUITE_P(
    Faults, SimLoopbackMonitorFaultTest,
    ::testing::Values(InjectedFault{"LostBlock",
                                    25,
                                    device_fault(sim::DeviceFault::DropBlock),
                                    -480,
                                    {{14920, 4320, 0, 4320, 1, -480}},
                                    0,
                                    24520},
                      InjectedFault{"RepeatedBlock",
                                    25,
                                    device_fault(sim::DeviceFault::RepeatBlock),
                                    480,
                                    {{15880, 5280, 0, 5280, 1, 480}},
                                    0,
                                    25480},
                      InjectedFault{"RepeatedClick",
                                    22,
                                    device_fault(sim::DeviceFault::RepeatBlock),
                                    480,
                                    {{15880, 5280, 0, 5280, 1, 480}},
                                    0,
                                    25480},
                      InjectedFault{"RenderStall", 25, stall(50), 2400, {}, 2400, 27400}),
    [](const auto& p) { return std::string(p.param.name); });

struct DeviceChange {
    const char* name;
    // A plain function pointer is enough because the lambdas in the cases capture nothing.
    void (*change)(sim::AudioSystem&);
};

class SimLoopbackMonitorDeviceTest : public SimLoopbackMonitorTest,
                                     public ::testing::WithParamInterface<DeviceChange> {};

// The run has to end by itself, without a call to stop. 30 blocks are 14400 frames and hold the
// clicks at 1000, 5800 and 10600, hence three markers.
TEST_P(SimLoopbackMonitorDeviceTest, EndsTheRunWithItsErrorAfterTheLastFrameHeard) {
    start_monitor();
    open_ruler_stream();
    ASSERT_EQ(world().step("{speakers}", 30), 30);
    // All frames must be analysed before the device changes, or the exact frame count expected
    // below would depend on thread timing.
    ASSERT_TRUE(captured(30 * kBlock));
    GetParam().change(world());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (monitor_.report().running && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto r = monitor_.report();
    EXPECT_FALSE(r.running);
    // The monitor counts a packet's frames before it releases the packet, so the change can land
    // while the last packet is still held: its release then reports the lost device instead of
    // the next size query. Either way the run ends on the device's error after the last frame.
    EXPECT_THAT(r.error,
                ::testing::AnyOf(
                    "IAudioCaptureClient::GetNextPacketSize failed (HRESULT 0x88890004)",
                    "IAudioCaptureClient::ReleaseBuffer failed (HRESULT 0x88890004)"));
    EXPECT_EQ(r.capture_frames, 30u * kBlock);
    EXPECT_EQ(r.marker_count, 3u);
    EXPECT_FALSE(r.stopped_cleanly);
    // Stopping a run that has already ended must not overwrite the error that ended it.
    monitor_.stop();
    EXPECT_EQ(monitor_.report().error, r.error);
}

// A changed mix format, an unplugged device and a removed endpoint must all look the same to the
// caller.
INSTANTIATE_TEST_SUITE_P(
    Changes, SimLoopbackMonitorDeviceTest,
    ::testing::Values(
        DeviceChange{"FormatChanged",
                     [](sim::AudioSystem& w) { w.set_mix_format("{speakers}", 2, 32, 44100); }},
        DeviceChange{"Unplugged", [](sim::AudioSystem& w) { w.unplug("{speakers}"); }},
        DeviceChange{"Removed", [](sim::AudioSystem& w) { w.remove_endpoint("{speakers}"); }}),
    [](const auto& p) { return std::string(p.param.name); });

// One failing step of the start sequence and the message it must produce, which names the call and
// the HRESULT.
struct StartFailure {
    const char* name;
    const char* id; // "" for the enumerator
    sim::EndpointCall call;
    const char* error;
};

class SimLoopbackMonitorStartTest : public SimLoopbackMonitorTest,
                                    public ::testing::WithParamInterface<StartFailure> {};

// The failure must reach the caller twice with the same text: as the exception from start and as
// the error in the report, which no longer shows a running monitor.
TEST_P(SimLoopbackMonitorStartTest, ThrowsTheRunsErrorAfterJoiningIt) {
    world().inject_failure(GetParam().id, GetParam().call, sim::kEAccessDenied, 1);
    try {
        start_monitor();
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), GetParam().error);
    }
    const auto r = monitor_.report();
    EXPECT_FALSE(r.running);
    EXPECT_EQ(r.error, GetParam().error);
}

// Follows the order in which WASAPI has to be set up: COM, the default endpoint, activation,
// initialisation, start. The first two steps come before there is an endpoint to name, so their id
// is empty.
INSTANTIATE_TEST_SUITE_P(
    Steps, SimLoopbackMonitorStartTest,
    ::testing::Values(StartFailure{"Apartment", "", sim::EndpointCall::CoInitialize,
                                   "CoInitializeEx failed (HRESULT 0x80070005)"},
                      StartFailure{"DefaultEndpoint", "", sim::EndpointCall::GetDefaultEndpoint,
                                   "GetDefaultAudioEndpoint failed (HRESULT 0x80070005)"},
                      StartFailure{"Activate", "{speakers}", sim::EndpointCall::Activate,
                                   "IMMDevice::Activate(IAudioClient) failed (HRESULT 0x80070005)"},
                      StartFailure{
                          "Initialize", "{speakers}", sim::EndpointCall::Initialize,
                          "IAudioClient::Initialize(loopback) failed (HRESULT 0x80070005)"},
                      StartFailure{"Start", "{speakers}", sim::EndpointCall::Start,
                                   "IAudioClient::Start failed (HRESULT 0x80070005)"}),
    [](const auto& p) { return std::string(p.param.name); });

// A failure during stop does not come out as an exception; the report carries it, together with a
// cleared stopped_cleanly flag. No stream is needed, since the monitor runs on an endpoint that
// plays nothing.
TEST_F(SimLoopbackMonitorTest, AFailedStopIsKeptAsTheError) {
    start_monitor();
    world().inject_failure("{speakers}", sim::EndpointCall::Stop, sim::kEFail, 1);
    monitor_.stop();
    const auto r = monitor_.report();
    EXPECT_FALSE(r.stopped_cleanly);
    EXPECT_EQ(r.error, "IAudioClient::Stop failed (HRESULT 0x80004005)");
}

// The second start comes while the first run is still active, with no stop in between. Nothing is
// stepped afterwards, so any count above zero would be left over from the first run, which had
// captured 9600 frames.
TEST_F(SimLoopbackMonitorTest, ANewStartEmptiesTheReport) {
    start_monitor();
    open_ruler_stream();
    ASSERT_EQ(world().step("{speakers}", 20), 20);
    ASSERT_TRUE(captured(20 * kBlock));
    start_monitor();
    const auto r = monitor_.report();
    EXPECT_TRUE(r.running);
    EXPECT_EQ(r.capture_frames, 0u);
    EXPECT_EQ(r.marker_count, 0u);
}

// The format is set before the monitor starts, because changing it during a run ends that run with
// an error.
TEST_F(SimLoopbackMonitorTest, IntegerMixFormatsAreRead) {
    ASSERT_TRUE(world().set_mix_format("{speakers}", 2, 16, 48000));
    start_monitor();
    EXPECT_FALSE(monitor_.report().ieee_float);
    EXPECT_EQ(monitor_.report().bits_per_sample, 16u);
    open_ruler_stream();
    ASSERT_EQ(world().step("{speakers}", 60), 60);
    ASSERT_TRUE(captured(60 * kBlock));
    monitor_.stop();
    const auto r = monitor_.report();
    EXPECT_EQ(r.marker_count, 6u);
    EXPECT_EQ(r.marker_interval_fault_count, 0u);
    // The floor tone survives the conversion to 16 bits: 0.001 * 32768 is about 33 steps, so it
    // does not round to zero and is not taken for silence.
    EXPECT_EQ(r.zero_run_count, 0u);
}

} // namespace
} // namespace sorvel
