/*
 * Tests three nodes that add or delay sound in an interleaved stereo block, processed in place.
 * InputNode takes device audio through push_input and adds it to the block at the next process
 * call; the metronome does the same with scheduled clicks, and the latency node delays the block
 * itself and can add a sidechain. In each, a call made beforehand leaves work that the next
 * process call uses up, so the order of pushes, setters and runs matters. The last test runs all
 * three under an allocation counter.
 */
#include "engine/nodes/input_node.h"
#include "engine/nodes/latency_test_node.h"
#include "engine/nodes/metronome.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sorvel {
namespace {

// The whole vector is one stereo block, so its size must be even; the result replaces its
// contents.
void run(AudioNode& n, std::vector<float>& v) {
    AudioBlock b{v.data(), v.size() / 2, 2};
    n.process(b, b.frames);
}

// ---- InputNode ----

TEST(InputNode, CapturesMeasuresAndMonitorsAtMostTheCapacity) {
    InputNode in;
    EXPECT_EQ(in.num_inputs, 0);
    in.configure_capture(4, 2);
    const std::vector<float> dev = {0.1f, -0.2f, 0.3f, 0.1f, -0.5f, 0.0f,
                                    0.2f, 0.4f,  0.9f, 0.9f, 0.9f,  0.9f};
    // The first 4 frames are kept. The 0.9 samples lie past them and must not reach the peaks,
    // which are the largest absolute values: 0.5 comes from -0.5.
    in.push_input(dev.data(), 6); // longer than the capacity
    EXPECT_FLOAT_EQ(in.peak_left(), 0.5f);
    EXPECT_FLOAT_EQ(in.peak_right(), 0.4f);
    in.set_monitoring(true);
    in.set_gain(2.0f);
    std::vector<float> out(2 * 6, 1.0f);
    run(in, out);
    // The capture is added to what the block holds: 1 + 2 * 0.1 here, and 1 + 2 * 0.4 in the last
    // captured frame.
    EXPECT_FLOAT_EQ(out[0], 1.2f);
    EXPECT_FLOAT_EQ(out[7], 1.8f);
    EXPECT_EQ(out[8], 1.0f); // beyond the capacity: untouched
    in.reset_peaks();
    EXPECT_EQ(in.peak_left(), 0.0f);
    EXPECT_EQ(in.peak_right(), 0.0f);
}

TEST(InputNode, MonoCaptureFeedsBothChannelsAndBothPeaks) {
    InputNode in;
    in.configure_capture(8, 1);
    EXPECT_EQ(in.channels(), 1);
    const std::vector<float> dev = {0.25f, -0.75f, 0.5f};
    in.push_input(dev.data(), 3);
    // The peak comes from the negative sample, and the single channel sets both sides.
    EXPECT_EQ(in.peak_left(), 0.75f);
    EXPECT_EQ(in.peak_right(), 0.75f);
    in.set_monitoring(true);
    std::vector<float> out(2 * 3, 0.0f);
    run(in, out);
    EXPECT_EQ(out, (std::vector<float>{0.25f, 0.25f, -0.75f, -0.75f, 0.5f, 0.5f}));
}

// Only a block pushed since the last run is added: a block without device input adds
// nothing, and a run with monitoring off consumes the push too.
TEST(InputNode, AddsOnlyAFreshlyPushedBlock) {
    InputNode in;
    in.configure_capture(4, 2);
    const std::vector<float> dev(8, 0.5f);
    in.set_monitoring(true);
    in.push_input(dev.data(), 4);
    std::vector<float> out(8, 0.0f);
    run(in, out);
    EXPECT_EQ(out[0], 0.5f);
    std::vector<float> again(8, 0.0f);
    run(in, again);
    EXPECT_EQ(again, std::vector<float>(8, 0.0f));
    // This push is used up by the run with monitoring off, so turning monitoring back on must not
    // play it late.
    in.push_input(dev.data(), 4);
    in.set_monitoring(false);
    run(in, again);
    in.set_monitoring(true);
    run(in, again);
    EXPECT_EQ(again, std::vector<float>(8, 0.0f));
    EXPECT_EQ(in.peak_left(), 0.5f); // peaks unchanged by the runs
}

TEST(InputNode, ZeroChannelsCapturesNothingAndNaNGainIsIgnored) {
    InputNode in;
    in.configure_capture(16, 0);
    EXPECT_EQ(in.capacity(), 0u);
    const std::vector<float> dev(32, 0.5f);
    // The device data is 0.5, but with no capacity nothing is captured and the peaks stay at 0.
    in.push_input(dev.data(), 16);
    EXPECT_EQ(in.peak_left(), 0.0f);
    in.push_input(nullptr, 16);
    in.set_gain(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(in.gain(), 1.0f);
}

// ---- Metronome ----

TEST(Metronome, ClicksThroughTheNode) {
    Metronome m;
    EXPECT_TRUE(m.enabled());
    EXPECT_EQ(m.volume(), 0.8f);
    EXPECT_EQ(m.time_sig_numerator(), 4);
    EXPECT_EQ(m.time_sig_denominator(), 4);
    m.set_time_signature(7, 8);
    EXPECT_EQ(m.time_sig_numerator(), 7);
    m.set_volume(std::numeric_limits<float>::infinity()); // ignored
    m.set_volume(0.5f);
    // The first argument is the click's frame within the next block. The click is a sine from
    // phase 0, so its first frame is still silent and sound begins at frame 101.
    m.schedule_click(100, true);
    std::vector<float> out(2 * 256, 0.0f);
    run(m, out);
    EXPECT_EQ(out[2 * 99], 0.0f);
    EXPECT_EQ(out[2 * 100], 0.0f); // sin(0)
    EXPECT_NE(out[2 * 101], 0.0f);
    EXPECT_EQ(m.clicks().frequency(), 1200.0f);
    float peak = 0;
    for (float s : out)
        peak = std::max(peak, std::fabs(s));
    EXPECT_LE(peak, 0.5f);
    EXPECT_GT(peak, 0.3f);

    m.set_enabled(false);
    // A click scheduled while the node is off is dropped and not kept for later: the block stays
    // silent and nothing is left pending.
    m.schedule_click(0, false);
    std::vector<float> quiet(2 * 256, 0.0f);
    run(m, quiet);
    EXPECT_EQ(quiet, std::vector<float>(2 * 256, 0.0f));
    EXPECT_EQ(m.clicks().pending_count(), 0);
}

// ---- LatencyTestNode ----

struct LatencyCase : test::NamedCase {
    // The reported latency is the request with negatives raised to 0; the applied delay is that
    // value capped at 16384 frames. For 20000 the two differ.
    std::int32_t request;
    std::int32_t reported;
    std::uint64_t applied;
};

class LatencyTestNodeDelay : public ::testing::TestWithParam<LatencyCase> {};

// An impulse comes out exactly the applied delay later; the request (clamped at 0) is reported
// as latency and local latency, also beyond the line's 16384 frames.
TEST_P(LatencyTestNodeDelay, DelaysByTheClampedRequest) {
    const LatencyCase& c = GetParam();
    LatencyTestNode n;
    n.set_latency(c.request);
    EXPECT_EQ(n.latency(), c.reported);
    EXPECT_EQ(n.local_latency.load(), c.reported);
    const std::uint64_t total = c.applied + 64;
    // The extra 64 frames leave room to see that the impulse comes out once and does not repeat.
    std::vector<float> signal(2 * total, 0.0f);
    signal[0] = 1.0f;
    // Opposite signs on the two channels would expose a swap or a mix between them.
    signal[1] = -1.0f;
    // Blocks of up to 1000 frames make the longer delays carry over many calls. At 16384 the total
    // is 16448 frames: sixteen full blocks and one of 448.
    for (std::uint64_t start = 0; start < total; start += 1000) {
        const std::uint64_t frames = std::min<std::uint64_t>(1000, total - start);
        AudioBlock b{signal.data() + 2 * start, frames, 2};
        n.process(b, frames);
    }
    EXPECT_EQ(n.applied_delay(), c.applied);
    for (std::uint64_t f = 0; f < total; ++f) {
        // Exact equality holds because a whole-frame delay moves samples without arithmetic.
        ASSERT_EQ(signal[2 * f], f == c.applied ? 1.0f : 0.0f) << f;
        ASSERT_EQ(signal[2 * f + 1], f == c.applied ? -1.0f : 0.0f) << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LatencyTestNodeDelay,
                         ::testing::Values(LatencyCase{{"zero_passes"}, 0, 0, 0},
                                           LatencyCase{{"negative_is_zero"}, -5, 0, 0},
                                           LatencyCase{{"d256"}, 256, 256, 256},
                                           LatencyCase{{"full_line"}, 16384, 16384, 16384},
                                           LatencyCase{{"beyond_line"}, 20000, 20000, 16384}),
                         test::CaseName{});

TEST(LatencyTestNode, SameLatencyKeepsTheLineAndNewOneTakesEffectAtTheNextBlock) {
    LatencyTestNode n;
    n.set_latency(256);
    std::vector<float> v(2 * 128, 0.0f);
    v[0] = 1.0f;
    run(n, v);
    n.set_latency(256); // same: contents stay
    std::vector<float> w(2 * 128, 0.0f);
    run(n, w);
    std::vector<float> x(2 * 128, 0.0f);
    // Two blocks of 128 frames have passed, so the impulse with its delay of 256 is due at frame 0
    // of this one. Had the repeated set_latency cleared the line, it would be lost.
    run(n, x);
    EXPECT_EQ(x[0], 1.0f);
    n.set_latency(10); // a new delay restarts the line at the next block
    // The setter leaves the running delay alone; process takes up the new value.
    EXPECT_EQ(n.applied_delay(), 256u);
    std::vector<float> y(2 * 128, 0.0f);
    y[0] = 0.5f;
    run(n, y);
    EXPECT_EQ(n.applied_delay(), 10u);
    EXPECT_EQ(y[2 * 10], 0.5f);
}

TEST(LatencyTestNode, SidechainPassthroughAddsOnceUndelayed) {
    LatencyTestNode n;
    n.set_latency(4);
    EXPECT_FALSE(n.has_sidechain());
    const std::vector<float> sc(2 * 8, 0.25f);
    n.set_sidechain_input(sc.data(), 8, 2);
    EXPECT_TRUE(n.has_sidechain());
    std::vector<float> v(2 * 8, 0.0f);
    run(n, v); // passthrough off: the sidechain stays marked
    EXPECT_EQ(v, std::vector<float>(16, 0.0f));
    EXPECT_TRUE(n.has_sidechain());
    n.set_sidechain_passthrough(true);
    // The whole block reads 0.25 from frame 0 on, although the node's delay is 4 frames: the
    // sidechain goes around the delay line.
    run(n, v);
    EXPECT_EQ(v, std::vector<float>(16, 0.25f));
    EXPECT_FALSE(n.has_sidechain());
    std::vector<float> w(2 * 8, 0.0f);
    run(n, w);
    EXPECT_EQ(w, std::vector<float>(16, 0.0f)); // used once
    // A null input clears the mark, so has_sidechain reports false.
    n.set_sidechain_input(nullptr, 8, 2);
    EXPECT_FALSE(n.has_sidechain());
    std::vector<float> big(40000, 0.1f);
    n.set_sidechain_input(big.data(), 20000, 2); // beyond the buffer: the first 32768 floats
    EXPECT_TRUE(n.has_sidechain());
}

TEST(SourceNodes, SteadyStateDoesNotAllocate) {
    InputNode in;
    in.configure_capture(256, 2);
    in.set_monitoring(true);
    Metronome m;
    LatencyTestNode lt;
    lt.set_latency(300);
    lt.set_sidechain_passthrough(true);
    std::vector<float> dev(2 * 256, 0.1f), v(2 * 256, 0.0f);
    // The vectors and the setters are outside the count. The first latency block is inside it, so
    // starting a new delay must not allocate either.
    EXPECT_EQ(test::count_realtime_allocations([&] {
                  for (int i = 0; i < 50; ++i) {
                      in.push_input(dev.data(), 256);
                      run(in, v);
                      m.schedule_click(17, i % 4 == 0);
                      run(m, v);
                      lt.set_sidechain_input(dev.data(), 256, 2);
                      run(lt, v);
                  }
              }),
              0u);
}

} // namespace
} // namespace sorvel
