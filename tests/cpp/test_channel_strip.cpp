/*
 * Feeds stereo blocks straight to a ChannelStrip or a BusNode, with no engine or graph around
 * them, and checks what comes out. A test builds an interleaved vector, run() has the node process
 * it in place, and the assertions then read the samples along with the node's meters, silence
 * flag, fast-block count and answer to try_sleep(). Meters, mute state and the bus's delay line
 * carry over from block to block, so the order of setters and run() calls within a test is part of
 * what it checks.
 */
#include "engine/nodes/bus_node.h"
#include "engine/nodes/channel_strip.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace sorvel {
namespace {

// Samples are interleaved: frame f sits at 2f (left) and 2f + 1 (right). A 64-frame block is
// therefore 128 floats, and the last left sample of a 128-frame block is at 2 * 127.
std::vector<float> constant_block(std::uint64_t frames, float l, float r) {
    std::vector<float> v(2 * frames);
    for (std::uint64_t f = 0; f < frames; ++f) {
        v[2 * f] = l;
        v[2 * f + 1] = r;
    }
    return v;
}

// The block points into v, so the output overwrites the input and a test must refill v before
// feeding the same signal again. The frame count is half the vector's size, which assumes two
// channels.
template <class Node>
void run(Node& n, std::vector<float>& v, bool input_silent = false) {
    AudioBlock b{v.data(), v.size() / 2, 2};
    n.input_silent = input_silent;
    // Cleared first, so a true value afterwards was set by this process() call and is not left
    // over from an earlier block.
    n.output_silent = false;
    n.process(b, b.frames);
}

// The expected gains leave out the strip's own 0.5 gain and keep their sign, which can be negative
// for an unclamped pan.
struct PanCase : test::NamedCase {
    float pan;
    double left, right;
};

class ChannelStripPanLaw : public ::testing::TestWithParam<PanCase> {};

// Constant-power pan: gains (cos, sin) of (pan + 1) x pi/4, pan not clamped.
TEST_P(ChannelStripPanLaw, ScalesEachSide) {
    const PanCase& c = GetParam();
    ChannelStrip s;
    s.set_gain(0.5f);
    s.set_pan(c.pan);
    std::vector<float> v = constant_block(64, 1.0f, 1.0f);
    run(s, v);
    EXPECT_NEAR(v[0], 0.5 * c.left, 1e-6);
    EXPECT_NEAR(v[1], 0.5 * c.right, 1e-6);
    // Meters report magnitudes, hence the fabs: pan 2 gives cos(3 x pi/4) = -0.707, so the left
    // sample is -0.354 while its peak reads 0.354. On a constant block the RMS equals the absolute
    // sample value.
    EXPECT_NEAR(s.meter().peak_left(), std::fabs(0.5 * c.left), 1e-6);
    EXPECT_NEAR(s.meter().rms_right(), std::fabs(0.5 * c.right), 1e-6);
    EXPECT_FALSE(s.output_silent);
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelStripPanLaw,
                         ::testing::Values(PanCase{{"hard_left"}, -1.0f, 1.0, 0.0},
                                           PanCase{{"centre"},
                                                   0.0f,
                                                   std::cos(std::numbers::pi / 4),
                                                   std::sin(std::numbers::pi / 4)},
                                           PanCase{{"hard_right"}, 1.0f, 0.0, 1.0},
                                           PanCase{{"half_right"},
                                                   0.5f,
                                                   std::cos(3 * std::numbers::pi / 8),
                                                   std::sin(3 * std::numbers::pi / 8)},
                                           PanCase{{"beyond_right_unclamped"},
                                                   2.0f,
                                                   std::cos(3 * std::numbers::pi / 4),
                                                   std::sin(3 * std::numbers::pi / 4)}),
                         test::CaseName{});

TEST(ChannelStrip, NonFiniteSettingsAreIgnored) {
    ChannelStrip s;
    // A pan away from the centre comes first, so keeping it can be told apart from falling back to
    // a default. At -1 the angle is 0 and the left gain is cos(0) = 1.
    s.set_pan(-1.0f);
    s.set_pan(std::numeric_limits<float>::quiet_NaN());
    s.set_gain(std::numeric_limits<float>::infinity());
    EXPECT_EQ(s.pan(), -1.0f);
    EXPECT_EQ(s.pan_gain_left(), 1.0f);
    EXPECT_EQ(s.gain(), 1.0f);
}

TEST(ChannelStrip, MutedStripSilencesAndClearsMetersInTheSameBlock) {
    for (int flag = 0; flag < 2; ++flag) {
        ChannelStrip s;
        std::vector<float> v = constant_block(64, 1.0f, -1.0f);
        run(s, v);
        // The meters must show sound before the mute, or the zeros checked below would prove
        // nothing.
        EXPECT_GT(s.meter().peak_left(), 0.0f);
        (flag ? s.set_effectively_muted(true) : s.set_muted(true));
        v = constant_block(64, 1.0f, -1.0f);
        run(s, v);
        // 64 frames make 128 floats. The comparison is by value, so a -0.0 on the negative right
        // side would also pass.
        EXPECT_EQ(v, std::vector<float>(128, 0.0f));
        EXPECT_TRUE(s.output_silent);
        EXPECT_EQ(s.meter().peak_left(), 0.0f);
        EXPECT_EQ(s.meter().rms_right(), 0.0f);
        EXPECT_TRUE(s.try_sleep(64));
    }
}

// fast_blocks is the count expected after the two silent blocks, and sleeps is what try_sleep()
// must answer after them.
struct SleepCase : test::NamedCase {
    float gain;
    bool loud_first; // a loud block before the silent ones
    bool muted;
    bool sleeps;
    std::uint64_t fast_blocks;
};

class ChannelStripSleep : public ::testing::TestWithParam<SleepCase> {};

// Silent input: the fast path skips the samples and the strip sleeps once its meters rest; a
// gain below 0 keeps it processing.
TEST_P(ChannelStripSleep, SleepsOnlyWithMetersAtRest) {
    const SleepCase& c = GetParam();
    ChannelStrip s;
    s.set_gain(c.gain);
    if (c.loud_first) {
        std::vector<float> v = constant_block(64, 0.5f, 0.5f);
        run(s, v);
    }
    // Muting comes after the loud block, so that block still reaches the meters and the mute has
    // something to clear.
    s.set_muted(c.muted);
    std::vector<float> v(2 * 64, 0.0f);
    run(s, v, true);
    run(s, v, true);
    EXPECT_EQ(s.fast_blocks(), c.fast_blocks);
    EXPECT_EQ(s.try_sleep(64), c.sleeps);
}

// In held_peak both silent blocks take the fast path, yet the meter still holds the 0.5 peak and
// keeps the strip awake. In muted_after_sound the mute clears the meters, so the strip may sleep,
// and its muted blocks do not count as fast ones.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelStripSleep,
    ::testing::Values(SleepCase{{"rest"}, 1.0f, false, false, true, 2},
                      SleepCase{{"held_peak"}, 1.0f, true, false, false, 2},
                      SleepCase{{"negative_gain"}, -1.0f, false, false, false, 0},
                      SleepCase{{"muted_after_sound"}, 1.0f, true, true, true, 0}),
    test::CaseName{});

struct BalanceCase : test::NamedCase {
    float pan;
    float left, right;
};

class BusNodeBalance : public ::testing::TestWithParam<BalanceCase> {};

// A balance law, unlike the strip's constant-power pan: the side panned towards stays at 1 and the
// other falls to 1 - |pan|. Pan -0.25 with gain 2 gives 2.0 on the left and 1.5 on the right.
TEST_P(BusNodeBalance, AttenuatesTheOtherSide) {
    const BalanceCase& c = GetParam();
    BusNode b;
    b.set_gain(2.0f);
    b.set_pan(c.pan);
    std::vector<float> v = constant_block(32, 1.0f, 1.0f);
    run(b, v);
    EXPECT_FLOAT_EQ(v[0], 2.0f * c.left);
    EXPECT_FLOAT_EQ(v[1], 2.0f * c.right);
}

INSTANTIATE_TEST_SUITE_P(Table, BusNodeBalance,
                         ::testing::Values(BalanceCase{{"centre"}, 0.0f, 1.0f, 1.0f},
                                           BalanceCase{{"right_half"}, 0.5f, 0.5f, 1.0f},
                                           BalanceCase{{"left_quarter"}, -0.25f, 1.0f, 0.75f},
                                           BalanceCase{{"hard_left"}, -1.0f, 1.0f, 0.0f}),
                         test::CaseName{});

// A bus with a 512-frame compensation delay whose input turns silent keeps processing until
// 512 silent frames have passed through the line, and its output carries the delayed tail.
TEST(BusNode, StaysAwakeUntilItsDelayHasDrained) {
    BusNode b;
    b.compensation().resize(16384);
    b.compensation().set_delay(512);
    EXPECT_EQ(b.compensation().delay(), 512);
    std::vector<float> loud = constant_block(128, 0.25f, 0.25f);
    run(b, loud);
    EXPECT_EQ(loud[0], 0.0f); // still inside the line
    int tail_blocks = 0;
    for (int i = 0; i < 6; ++i) {
        std::vector<float> v(2 * 128, 0.0f);
        run(b, v, true);
        if (v[2 * 127] != 0.0f || v[0] != 0.0f)
            ++tail_blocks;
        // The first four silent blocks (4 x 128 = 512 frames) push the loud block through the
        // line, so they are not reported silent even where their samples are zero. Blocks 4 and 5
        // find the line drained and are the two fast blocks counted below.
        EXPECT_EQ(b.output_silent, i >= 4) << i;
    }
    EXPECT_EQ(tail_blocks, 1); // the block fed 512 frames earlier comes out in the 4th
    EXPECT_EQ(b.fast_blocks(), 2u);
    EXPECT_FALSE(b.compensation().has_undrained_tail());
}

// Unmuting never replays what was inside the line when the mute began (and the muted bus does
// not advance it).
TEST(BusNode, UnmutingDoesNotReplayOldAudio) {
    BusNode b;
    b.compensation().resize(16384);
    b.compensation().set_delay(256);
    std::vector<float> loud = constant_block(128, 1.0f, 1.0f);
    run(b, loud);
    b.set_muted(true);
    std::vector<float> v = constant_block(128, 1.0f, 1.0f);
    run(b, v);
    EXPECT_EQ(v, std::vector<float>(256, 0.0f));
    EXPECT_TRUE(b.try_sleep(128));
    b.set_muted(false);
    std::vector<float> silent(2 * 128, 0.0f);
    run(b, silent, true);
    EXPECT_EQ(silent, std::vector<float>(256, 0.0f));
    EXPECT_TRUE(b.output_silent);
    EXPECT_FALSE(b.compensation().has_undrained_tail());
    std::vector<float> fresh = constant_block(128, 1.0f, 1.0f);
    run(b, fresh);
    // Had the line kept its contents, the loud block would come out 256 frames after it went in,
    // which is during this second block after the unmute, and this sample would be 1.0.
    EXPECT_EQ(fresh[2 * 127], 0.0f); // the zeroed line plays silence first
}

TEST(BusNode, DefaultsAndNegativeGainNeverSleeps) {
    BusNode b;
    EXPECT_EQ(b.sidechain_source_type(), SidechainSourceType::NoSidechain);
    EXPECT_EQ(b.label(), "");
    EXPECT_EQ(b.compensation().delay(), 0);
    std::vector<float> v(2 * 64, 0.0f);
    run(b, v, true);
    EXPECT_TRUE(b.try_sleep(64));
    // The earlier silent block at the default gain was a fast one. With a negative gain the next
    // is processed in full, so the count stays at 1.
    b.set_gain(-0.5f);
    run(b, v, true);
    EXPECT_EQ(b.fast_blocks(), 1u);
    EXPECT_FALSE(b.try_sleep(64));
}

TEST(ChannelStripAndBus, SteadyStateDoesNotAllocate) {
    ChannelStrip s;
    s.set_pan(0.3f);
    BusNode b;
    b.compensation().resize(16384);
    b.compensation().set_delay(100);
    // Both buffers are created before the counted lambda, so their own allocations stay out of the
    // total.
    std::vector<float> v = constant_block(256, 0.1f, 0.2f), z(2 * 256, 0.0f);
    EXPECT_EQ(test::count_realtime_allocations([&] {
                  for (int i = 0; i < 50; ++i) {
                      run(s, v);
                      run(b, v);
                      run(s, z, true);
                      run(b, z, true);
                      s.try_sleep(256);
                      b.try_sleep(256);
                  }
              }),
              0u);
}

} // namespace
} // namespace sorvel
