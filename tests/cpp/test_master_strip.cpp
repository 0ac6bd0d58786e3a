/*
 * Runs a master strip over interleaved stereo blocks and checks its gain glide, the split of the
 * insert chain around the width stage, the silent shortcut, the peak hold, the loudness readings,
 * the callback thread query and freedom from allocation. Gain, hold and loudness state carry over
 * from one block to the next, so the expected values depend on how many blocks ran before. Blocks
 * are processed in place, so a loop that needs the same input each time refills the buffer first.
 */
#include "engine/nodes/master_strip.h"
#include "tests/cpp/fixtures/test_inserts.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace sorvel {
namespace {

// Clears output_silent before the call, so a true value afterwards was set by process itself and
// is not left over from an earlier block.
void run(MasterStrip& m, std::vector<float>& v, bool input_silent = false) {
    AudioBlock b{v.data(), v.size() / 2, 2};
    m.input_silent = input_silent;
    m.output_silent = false;
    m.process(b, b.frames);
}

struct AnchorCase : test::NamedCase {
    std::uint32_t anchor;
    float left_minus_right; // each insert adds 1 to the left; the stage (width 0) makes mono
};

class MasterStripAnchor : public ::testing::TestWithParam<AnchorCase> {};

// Inserts below the anchor run before the width stage, the rest after it: with the stage
// making the signal mono, only the skew of inserts after it survives.
TEST_P(MasterStripAnchor, SplitsTheChainAroundTheWidthStage) {
    const AnchorCase& c = GetParam();
    // The third insert gets no skew, so only slots 0 and 1 shift the left channel. With anchor 1,
    // slot 0's shift is folded to mono and slot 1's is added afterwards, leaving a difference of
    // 1.
    test::InsertRig rig(3);
    rig[0].skew = 1.0f;
    rig[1].skew = 1.0f;
    MasterStrip m;
    rig.wire(m.chain());
    m.set_sample_rate(48000);
    m.width_stage().set_state(true, 0.0f, 0.0f, 0.0f, 0.0f);
    m.set_width_anchor_slot(c.anchor);
    std::vector<float> v(2 * 512);
    for (int i = 0; i < 200; ++i) { // let the side gain glide to 0
        std::fill(v.begin(), v.end(), 0.0f);
        run(m, v);
    }
    EXPECT_FLOAT_EQ(v[0] - v[1], c.left_minus_right);
    // An anchor past the end is clamped to the insert count: 0xFFFFFFFF resolves to 3, which puts
    // all three inserts before the stage.
    EXPECT_EQ(resolve_width_anchor(c.anchor, 3), std::min<std::uint64_t>(c.anchor, 3));
}

INSTANTIATE_TEST_SUITE_P(Table, MasterStripAnchor,
                         ::testing::Values(AnchorCase{{"anchor0_all_after"}, 0, 2.0f},
                                           AnchorCase{{"anchor1"}, 1, 1.0f},
                                           AnchorCase{{"anchor2"}, 2, 0.0f},
                                           AnchorCase{{"default_all_before"}, 0xFFFFFFFFu, 0.0f}),
                         test::CaseName{});

// A gain change from 1.0 to 0.5 at 48000 Hz approaches 0.5 with a 10 ms time constant and
// lands exactly on it.
TEST(MasterStrip, GainGlidesWithATenMillisecondConstant) {
    MasterStrip m;
    m.set_sample_rate(48000);
    m.set_gain(0.5f);
    EXPECT_EQ(m.cur_gain(), 1.0f);
    std::vector<float> v(2 * 480, 1.0f);
    run(m, v);
    // 480 frames at 48000 Hz last 10 ms, one time constant, so the remaining distance is 0.5 / e
    // and the gain is about 0.684.
    EXPECT_NEAR(m.cur_gain(), 0.5 + 0.5 * std::exp(-1.0), 1e-4);
    EXPECT_NEAR(v[2 * 479], m.cur_gain(), 1e-6);
    EXPECT_LT(v[2], v[0]); // moving from the first frame on
    for (int i = 0; i < 100; ++i) {
        std::fill(v.begin(), v.end(), 1.0f);
        run(m, v);
    }
    EXPECT_EQ(m.cur_gain(), 0.5f);
    EXPECT_EQ(v[0], 0.5f);
}

TEST(MasterStrip, WithoutARateTheGainNeverMovesButSnaps) {
    MasterStrip m;
    // A zero coefficient makes each smoothing step zero, so the gain stays at 1 until snap_gain
    // jumps to the target.
    EXPECT_EQ(m.gain_coefficient(), 0.0f);
    m.set_gain(0.25f);
    std::vector<float> v(2 * 64, 1.0f);
    run(m, v);
    EXPECT_EQ(m.cur_gain(), 1.0f);
    EXPECT_EQ(v[0], 1.0f);
    m.snap_gain();
    EXPECT_EQ(m.cur_gain(), 0.25f);
    // A NaN target is ignored and the previous one stays.
    m.set_gain(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(m.gain(), 0.25f);
}

TEST(MasterStrip, SilentFastPathLeavesSamplesAndWidthStageCountsAsSound) {
    MasterStrip m;
    m.set_sample_rate(44100);
    std::vector<float> v(2 * 64, 0.0f);
    run(m, v, true);
    EXPECT_EQ(m.fast_blocks(), 1u);
    EXPECT_TRUE(m.output_silent);
    m.set_gain(0.5f); // gliding: no fast path
    run(m, v, true);
    EXPECT_EQ(m.fast_blocks(), 1u);
    // Ending the glide leaves the enabled width stage as the only thing that can keep this block
    // off the fast path.
    m.snap_gain();
    m.width_stage().set_enabled(true);
    run(m, v, true);
    EXPECT_EQ(m.fast_blocks(), 1u);
    EXPECT_FALSE(m.output_silent);
}

TEST(MasterStrip, MetersHoldWithTheRatesHold) {
    MasterStrip m;
    m.set_sample_rate(10000); // hold 3000 samples
    EXPECT_EQ(m.meter().hold(), 3000);
    std::vector<float> v(2 * 1000, 0.5f);
    run(m, v);
    EXPECT_FLOAT_EQ(m.meter().peak_left(), 0.5f);
    EXPECT_FLOAT_EQ(m.meter().rms_right(), 0.5f);
    std::vector<float> z(2 * 1000, 0.0f);
    // Three blocks of 1000 frames use up the 3000-sample hold exactly. The fourth decays by 0.9999
    // per sample, to about 0.452.
    for (int i = 0; i < 3; ++i)
        run(m, z);
    EXPECT_FLOAT_EQ(m.meter().peak_left(), 0.5f);
    run(m, z);
    EXPECT_FLOAT_EQ(m.meter().peak_left(), 0.5f * static_cast<float>(std::pow(0.9999, 1000)));
}

// Loudness enabled while off: the first block resets the meter; disabled: -120, -120, -120, 0
// at once; paused: frozen.
TEST(MasterStrip, LoudnessSwitchResetAndPause) {
    MasterStrip m;
    m.set_sample_rate(48000);
    std::vector<float> v(2 * 4800);
    // 4800 frames hold exactly 100 cycles of 1 kHz, so repeating the block gives a continuous
    // sine.
    for (int f = 0; f < 4800; ++f)
        v[2 * f] = v[2 * f + 1] =
            0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * f / 48000.0));
    const std::vector<float> tone = v;
    // Half a second outlasts the 400 ms momentary window, so the floor reading cannot come from an
    // unfilled window.
    for (int i = 0; i < 5; ++i) {
        v = tone;
        run(m, v);
    }
    EXPECT_EQ(m.momentary_lufs(), -120.0f); // off: nothing measured
    m.set_loudness_enabled(true);
    // 3.5 s fills the 3 s short-term window as well; amplitude 0.1 is -20 dB.
    for (int i = 0; i < 35; ++i) {
        v = tone;
        run(m, v);
    }
    EXPECT_NEAR(m.momentary_lufs(), -20.0f, 0.1f);
    EXPECT_NEAR(m.short_term_lufs(), -20.0f, 0.1f);
    EXPECT_NEAR(m.integrated_lufs(), -20.0f, 0.1f);
    EXPECT_NEAR(m.true_peak(), 0.1f, 0.002f);
    m.set_loudness_paused(true);
    std::vector<float> z(2 * 4800, 0.0f);
    // One second of silence would empty the momentary window if the meter were still running.
    for (int i = 0; i < 10; ++i)
        run(m, z);
    EXPECT_NEAR(m.momentary_lufs(), -20.0f, 0.1f);
    m.set_loudness_paused(false);
    // The request takes effect in the next block, which is silent and so leaves the readings at
    // their floor.
    m.request_loudness_reset();
    run(m, z);
    EXPECT_EQ(m.integrated_lufs(), -120.0f);
    EXPECT_EQ(m.true_peak(), 0.0f);
    // Gives the true peak a nonzero value again, so the zero after disabling comes from the
    // switch. No block runs in between.
    v = tone;
    run(m, v);
    m.set_loudness_enabled(false);
    EXPECT_EQ(m.momentary_lufs(), -120.0f);
    EXPECT_EQ(m.short_term_lufs(), -120.0f);
    EXPECT_EQ(m.integrated_lufs(), -120.0f);
    EXPECT_EQ(m.true_peak(), 0.0f);
}

TEST(MasterStrip, CallbackThreadFollowsTheChain) {
    test::InsertRig rig(2);
    MasterStrip m;
    EXPECT_FALSE(m.requires_callback_thread());
    rig.wire(m.chain());
    // A bypassed insert still counts towards the thread requirement.
    rig.slots[1].bypass = true;
    rig[1].needs_callback_thread = true;
    EXPECT_TRUE(m.requires_callback_thread());
}

TEST(MasterStrip, SteadyStateDoesNotAllocate) {
    test::InsertRig rig(2);
    MasterStrip m;
    rig.wire(m.chain());
    m.set_sample_rate(48000);
    m.set_width_anchor_slot(1);
    m.width_stage().set_state(true, 1.4f, -1.0f, 1.0f, 120.0f);
    m.set_loudness_enabled(true);
    std::vector<float> v(2 * 256, 0.1f);
    // No warm-up block runs first, so the count includes the first block, and also a loudness
    // reset and a block flagged silent.
    EXPECT_EQ(test::count_realtime_allocations([&] {
                  for (int i = 0; i < 200; ++i) {
                      run(m, v);
                      rig.log.count = 0;
                  }
                  m.request_loudness_reset();
                  run(m, v, true);
              }),
              0u);
}

} // namespace
} // namespace sorvel
