/*
 * Exercises SendEffects, a stereo reverb and chorus unit, through its public calls. The signal
 * tests prepare a unit for a rate, hand it a parameter set and push a Stereo buffer through
 * process, which overwrites the input with the result. Feeding silence afterwards exposes what the
 * delay lines still hold, so state that must be cleared or kept is judged by that tail, against
 * zero or against the tail of a second unit. Units are local to each test and the noise comes from
 * fixed seeds, so runs repeat.
 */
#include "engine/dsp/send_effects.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace sorvel {
namespace {

// Two calls with the same seed and length give the same signal, which the tests comparing two
// units bit for bit depend on; kSeed + 1 and kSeed + 2 give different signals.
constexpr unsigned kSeed = 20240611;

struct Stereo {
    // Both channels must have the same length, because run takes the frame count from left alone
    // and indexes right with it.
    std::vector<float> left, right;
};

// Seeded noise of amplitude 0.5.
Stereo noise(std::size_t frames, unsigned seed = kSeed) {
    // The generator is built anew on each call, so the signal does not depend on which tests ran
    // before. Left and right take alternate draws and therefore differ.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    Stereo s{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::size_t i = 0; i < frames; ++i) {
        s.left[i] = u(rng);
        s.right[i] = u(rng);
    }
    return s;
}

// Runs the unit over the signal in place, in blocks.
void run(SendEffects& fx, Stereo& s, std::size_t block = 256) {
    for (std::size_t at = 0; at < s.left.size(); at += block) {
        // The last block is cut to what is left: 4800 frames in blocks of 256 make 18 full blocks
        // and one of 192.
        const std::size_t n = std::min(block, s.left.size() - at);
        fx.process(s.left.data() + at, s.right.data() + at, n);
    }
}

// Vectors built from a size alone hold zeros, so sound that comes out after feeding this in stems
// from the unit's own state.
Stereo silence(std::size_t frames) {
    return {std::vector<float>(frames), std::vector<float>(frames)};
}

float peak(const Stereo& s) {
    // A NaN sample leaves p unchanged, since std::max finds p < NaN false; all_finite is the check
    // that notices one.
    float p = 0.0f;
    for (const auto* ch : {&s.left, &s.right})
        for (float v : *ch)
            p = std::max(p, std::fabs(v));
    return p;
}

bool all_finite(const Stereo& s) {
    for (const auto* ch : {&s.left, &s.right})
        for (float v : *ch)
            if (!std::isfinite(v))
                return false;
    return true;
}

SendEffectParams reverb_only() {
    SendEffectParams p;
    p.enabled = true;
    p.reverb_send = 1.0f;
    p.reverb_level = 1.0f;
    return p;
}

SendEffectParams chorus_only() {
    SendEffectParams p;
    p.enabled = true;
    p.chorus_enabled = true;
    p.chorus_level = 1.0f;
    return p;
}

struct LengthCase : test::NamedCase {
    double rate;
    // Indexed by comb or allpass number, so each list needs kCombs or kAllpasses entries, in the
    // unit's own order.
    std::vector<std::size_t> left_combs, right_combs, left_allpasses, right_allpasses;
    std::size_t chorus;
    float base_delay, default_depth;
};

class SendEffectsLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(SendEffectsLengths, LinesFollowTheRate) {
    const LengthCase& c = GetParam();
    SendEffects fx;
    // No parameters are set after this, so the depth checked at the end comes from the default
    // set.
    fx.prepare(c.rate);
    for (int i = 0; i < SendEffects::kCombs; ++i) {
        EXPECT_EQ(fx.comb_length(0, i), c.left_combs[i]) << "left comb " << i;
        EXPECT_EQ(fx.comb_length(1, i), c.right_combs[i]) << "right comb " << i;
    }
    for (int i = 0; i < SendEffects::kAllpasses; ++i) {
        EXPECT_EQ(fx.allpass_length(0, i), c.left_allpasses[i]) << "left allpass " << i;
        EXPECT_EQ(fx.allpass_length(1, i), c.right_allpasses[i]) << "right allpass " << i;
    }
    EXPECT_EQ(fx.chorus_length(), c.chorus);
    EXPECT_FLOAT_EQ(fx.chorus_base_delay(), c.base_delay);
    EXPECT_FLOAT_EQ(fx.chorus_depth(), c.default_depth);
}

const std::vector<std::size_t> kOnes8(8, 1), kOnes4(4, 1);

// Lengths scale with the rate and round to the nearest frame: 1116 * 48000 / 44100 = 1214.7 gives
// 1215. Right lines are longer than left ones by 23 frames at 44100 Hz and 25 at 48000 Hz. The
// chorus values are fixed times: a 40 ms line (1764 or 1920 frames), a 15 ms base delay (661.5 or
// 720) and a 1.8 ms depth (79.38 or 86.4).
INSTANTIATE_TEST_SUITE_P(
    Rates, SendEffectsLengths,
    ::testing::Values(LengthCase{{"At44100"},
                                 44100.0,
                                 {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617},
                                 {1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640},
                                 {556, 441, 341, 225},
                                 {579, 464, 364, 248},
                                 1764,
                                 661.5f,
                                 79.38f},
                      LengthCase{{"At48000"},
                                 48000.0,
                                 {1215, 1293, 1390, 1476, 1548, 1623, 1695, 1760},
                                 {1240, 1318, 1415, 1501, 1573, 1648, 1720, 1785},
                                 {605, 480, 371, 245},
                                 {630, 505, 396, 270},
                                 1920,
                                 720.0f,
                                 86.4f},
                      // Every line rounds to 0 frames and is made one frame long; the depth is
                      // limited to the line.
                      LengthCase{
                          {"AtOneHertz"}, 1.0, kOnes8, kOnes8, kOnes4, kOnes4, 1, 0.015f, 0.0f}),
    test::CaseName());

TEST(SendEffects, RateThatIsNotPositiveAndFiniteKeepsThePreviousOne) {
    // One unit meets the bad rates in turn without ever getting a valid one, so the rate that must
    // survive is the initial 44100 Hz, and the lines must still be built for it.
    SendEffects fx;
    for (double bad : {0.0, -48000.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        fx.prepare(bad);
        EXPECT_EQ(fx.sample_rate(), 44100.0);
        EXPECT_EQ(fx.chorus_length(), 1764u);
        EXPECT_TRUE(fx.prepared());
    }
}

struct DerivedCase : test::NamedCase {
    // Edits the test's baseline, which is reverb only at level 0.8; the fields below are the
    // values expected to follow from the edited set.
    std::function<void(SendEffectParams&)> set;
    float feedback, damp1, wet1, wet2;
};

class SendEffectsDerived : public ::testing::TestWithParam<DerivedCase> {};

TEST_P(SendEffectsDerived, ReverbValues) {
    SendEffects fx;
    fx.prepare(48000.0);
    SendEffectParams p = reverb_only();
    p.reverb_level = 0.8f;
    GetParam().set(p);
    fx.set_params(p);
    EXPECT_FLOAT_EQ(fx.feedback(), GetParam().feedback);
    EXPECT_FLOAT_EQ(fx.damp1(), GetParam().damp1);
    EXPECT_FLOAT_EQ(fx.wet1(), GetParam().wet1);
    EXPECT_FLOAT_EQ(fx.wet2(), GetParam().wet2);
    EXPECT_FLOAT_EQ(fx.input_gain(), 0.015f);
    // Equality here means that a room of 7.0 reads back as 7.0 even though the feedback was
    // computed from a limited value.
    EXPECT_EQ(fx.params(), p); // stored as given, clamping only the derived values
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SendEffectsDerived,
    ::testing::Values(DerivedCase{{"Defaults"}, [](SendEffectParams&) {}, 0.84f, 0.12f, 0.8f, 0.0f},
                      DerivedCase{{"WidthZeroSplitsTheLevel"},
                                  [](SendEffectParams& p) { p.reverb_width = 0.0f; },
                                  0.84f,
                                  0.12f,
                                  0.4f,
                                  0.4f},
                      DerivedCase{{"RoomAndDampAboveOneClamp"},
                                  [](SendEffectParams& p) {
                                      // The limit of 0.98 keeps the feedback below one, so the
                                      // tail still decays however large the room is set.
                                      p.reverb_room = 7.0f;
                                      p.reverb_damp = 1e9f;
                                  },
                                  0.98f,
                                  0.4f,
                                  0.8f,
                                  0.0f},
                      DerivedCase{{"RoomAndDampBelowZeroClamp"},
                                  [](SendEffectParams& p) {
                                      p.reverb_room = -3.0f;
                                      p.reverb_damp = -1.0f;
                                  },
                                  0.7f,
                                  0.0f,
                                  0.8f,
                                  0.0f}),
    test::CaseName());

TEST(SendEffects, NonFiniteFieldsAreIgnoredOneByOne) {
    SendEffects fx;
    fx.prepare(48000.0);
    SendEffectParams p = reverb_only();
    fx.set_params(p);
    // Starts from the accepted set, so a rejected field must fall back to the value already in
    // force, here for example a reverb_send of 1, and not to a default.
    SendEffectParams bad = p;
    bad.reverb_send = std::nanf("");
    bad.reverb_room = std::numeric_limits<float>::infinity();
    bad.chorus_rate_hz = -std::numeric_limits<float>::infinity();
    bad.reverb_level = 0.25f; // the finite field is taken
    fx.set_params(bad);
    SendEffectParams expected = p;
    expected.reverb_level = 0.25f;
    EXPECT_EQ(fx.params(), expected);
}

TEST(SendEffects, SameSetTwiceKeepsStateAndSwitchingOnClearsIt) {
    SendEffects fx;
    fx.prepare(48000.0);
    SendEffectParams p = reverb_only();
    p.chorus_enabled = true;
    p.chorus_level = 0.5f;
    fx.set_params(p);
    // Fills both effects' lines: 4800 frames exceed the longest line at 48000 Hz, the chorus line
    // of 1920.
    Stereo in = noise(4800);
    run(fx, in);
    const double phase = fx.lfo_phase();
    // With a phase of zero, the later checks that it is kept and then reset would pass without
    // proving anything.
    ASSERT_NE(phase, 0.0);

    fx.set_params(p); // unchanged: nothing is reset or recomputed
    EXPECT_EQ(fx.lfo_phase(), phase);
    Stereo tail = silence(256);
    run(fx, tail);
    EXPECT_GT(peak(tail), 0.0f);

    SendEffectParams off = p;
    // No block is processed between the two set_params calls, so the clearing must happen in
    // set_params itself, and the zero phase is visible before the next run.
    off.enabled = false;
    fx.set_params(off);
    fx.set_params(p); // false to true: every line starts empty
    EXPECT_EQ(fx.lfo_phase(), 0.0);
    // Longer than every line at this rate, so a sample left behind anywhere would have come round
    // to be read.
    Stereo after = silence(4800);
    run(fx, after);
    EXPECT_EQ(peak(after), 0.0f);
}

// Catches a chorus pass that touches reverb state: the reverb's tail after a chorus-only
// stretch must be bit-identical to its tail without that stretch.
TEST(SendEffects, ChorusOnlyLeavesTheReverbUntouched) {
    const Stereo fill = noise(9600);
    // Each call builds its own unit and feeds it the same fill, which leaves the chorus stretch as
    // the single difference between the two tails.
    auto tail_after = [&](bool chorus_stretch) {
        SendEffects fx;
        fx.prepare(48000.0);
        fx.set_params(reverb_only());
        Stereo in = fill;
        run(fx, in);
        if (chorus_stretch) {
            SendEffectParams chorus = chorus_only();
            // The unit stays enabled through this switch and the one back to reverb, so neither
            // counts as switching on and the reverb lines are not cleared.
            fx.set_params(chorus);
            // A signal unlike the fill and longer than any comb, so a leak into the reverb lines
            // would alter the tail.
            Stereo more = noise(5000, kSeed + 1);
            run(fx, more);
        }
        fx.set_params(reverb_only());
        Stereo tail = silence(4096);
        run(fx, tail);
        return tail;
    };
    const Stereo plain = tail_after(false);
    const Stereo with_chorus = tail_after(true);
    // Guards the comparison below, which two silent tails would also pass.
    EXPECT_GT(peak(plain), 0.0f);
    EXPECT_EQ(plain.left, with_chorus.left);
    EXPECT_EQ(plain.right, with_chorus.right);
}

TEST(SendEffects, ReverbTailEndsInExactSilence) {
    SendEffects fx;
    fx.prepare(48000.0);
    fx.set_params(reverb_only());
    Stereo in = noise(24000);
    run(fx, in);
    // Feedback 0.84: the tail falls below the flush level within a few seconds.
    const std::size_t block = 4800;
    // Zero doubles as "not found yet". The search covers at most 100 blocks of 4800 frames, which
    // is 10 seconds at 48000 Hz.
    std::size_t silent_from = 0;
    for (std::size_t b = 0; b < 100 && silent_from == 0; ++b) {
        Stereo s = silence(block);
        run(fx, s);
        if (peak(s) == 0.0f)
            silent_from = b;
    }
    ASSERT_NE(silent_from, 0u) << "the tail never reached exact zero";
    // One more second of silence shows that the zero block was the true end of the tail and not a
    // gap in it.
    Stereo later = silence(48000);
    run(fx, later);
    EXPECT_EQ(peak(later), 0.0f);
}

// A slept block must move the chorus on (zeros in, LFO turning) and leave the reverb as it is.
TEST(SendEffects, AdvanceSilentRunsOnlyTheChorus) {
    SendEffectParams both = chorus_only();
    both.reverb_send = 1.0f;
    both.reverb_level = 1.0f;
    SendEffectParams chorus = chorus_only();
    auto reverb_tail = [](SendEffects& fx) {
        fx.set_params(reverb_only());
        Stereo tail = silence(4096);
        run(fx, tail);
        return tail;
    };
    // The twin gets the same parameters and noise but is never advanced, so its reverb tail is the
    // reference for fx.
    SendEffects fx, twin;
    for (SendEffects* u : {&fx, &twin}) {
        u->prepare(48000.0);
        u->set_params(both);
        Stereo in = noise(4000);
        run(*u, in);
    }
    const double before = fx.lfo_phase();
    // Three passes over the 1920-frame line plus 17 frames, 5777 in all: enough to overwrite every
    // old sample, and not a whole number of passes.
    const std::uint64_t frames = fx.chorus_length() * 3 + 17;
    fx.advance_silent(frames);
    const double inc = static_cast<double>(chorus.chorus_rate_hz) / 48000.0;
    // The phase counts turns and wraps into 0 to 1. The tolerance grows with the frame count,
    // about 5.8e-9 here, to allow for rounding summed over many small steps.
    EXPECT_NEAR(fx.lfo_phase(), std::fmod(before + inc * static_cast<double>(frames), 1.0),
                1e-12 * static_cast<double>(frames));

    fx.set_params(chorus); // still enabled: no reset
    Stereo chorus_tail = silence(256);
    run(fx, chorus_tail);
    EXPECT_EQ(peak(chorus_tail), 0.0f) << "the chorus lines should hold only zeros";
    // By now fx has also run 256 chorus-only frames that the twin has not, so equal tails show
    // that neither those nor the silent advance touched the reverb.
    const Stereo a = reverb_tail(fx), b = reverb_tail(twin);
    EXPECT_GT(peak(a), 0.0f);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);

    SendEffects off;
    off.prepare(48000.0);
    off.set_params(reverb_only());
    off.advance_silent(1000); // chorus off: nothing moves
    EXPECT_EQ(off.lfo_phase(), 0.0);
}

struct ExtremeCase : test::NamedCase {
    std::function<void(SendEffectParams&)> set;
};

class SendEffectsExtreme : public ::testing::TestWithParam<ExtremeCase> {};

// Extreme but finite settings shape the sound; the state stays finite and bounded, every
// chorus tap stays inside its line, and a non-finite input clears the lines.
TEST_P(SendEffectsExtreme, StaysFiniteAndBounded) {
    for (double rate : {44100.0, 48000.0}) {
        SendEffects fx;
        fx.prepare(rate);
        SendEffectParams p = reverb_only();
        p.chorus_enabled = true;
        p.chorus_level = 1.0f;
        GetParam().set(p);
        fx.set_params(p);
        // The deepest swing must end two frames short of the line's end: at 48000 Hz that is 1920
        // - 720 - 2 = 1198 frames. The absolute value covers negative depths, and the zero covers
        // lines too short for a swing.
        EXPECT_LE(
            std::fabs(fx.chorus_depth()),
            std::max(0.0f, static_cast<float>(fx.chorus_length()) - fx.chorus_base_delay() - 2.0f));
        Stereo in = noise(static_cast<std::size_t>(rate));
        run(fx, in, 100);
        EXPECT_TRUE(all_finite(in));
        EXPECT_LT(peak(in), 1e8f);
        // Negative rates turn the phase backwards and huge ones by many turns a frame, and both
        // must still wrap into this range.
        EXPECT_GE(fx.lfo_phase(), 0.0);
        EXPECT_LT(fx.lfo_phase(), 1.0);

        Stereo poisoned = noise(256, kSeed + 2);
        // One bad sample in one channel, inside a single 256-frame block. The finite noise after
        // it must not stay in the lines either, or the silence that follows would not come out as
        // zero.
        poisoned.left[10] = std::numeric_limits<float>::infinity();
        run(fx, poisoned);
        Stereo after = silence(256);
        run(fx, after);
        EXPECT_EQ(peak(after), 0.0f) << "lines were not cleared";
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, SendEffectsExtreme,
                         ::testing::Values(ExtremeCase{{"Defaults"}, [](SendEffectParams&) {}},
                                           ExtremeCase{{"HugeRoomNegativeDamp"},
                                                       [](SendEffectParams& p) {
                                                           p.reverb_room = 1e9f;
                                                           p.reverb_damp = -1e9f;
                                                       }},
                                           ExtremeCase{{"WideStereo"},
                                                       [](SendEffectParams& p) {
                                                           p.reverb_width = 1000.0f;
                                                           p.reverb_level = 10.0f;
                                                       }},
                                           ExtremeCase{{"DeepFastManyVoices"},
                                                       [](SendEffectParams& p) {
                                                           p.chorus_depth_ms = 1e9f;
                                                           // At 48000 Hz this is about 20833 turns per frame,
                                                           // so subtracting one turn when the phase passes 1
                                                           // would not bring it back into range.
                                                           p.chorus_rate_hz = 1e9f;
                                                           p.chorus_voices = 1000;
                                                       }},
                                           ExtremeCase{{"NegativeDepthRateAndVoices"},
                                                       [](SendEffectParams& p) {
                                                           p.chorus_depth_ms = -1e9f;
                                                           p.chorus_rate_hz = -7.0f;
                                                           p.chorus_voices = -3;
                                                       }},
                                           ExtremeCase{{"LoudSend"},
                                                       [](SendEffectParams& p) {
                                                           p.reverb_send = 1000.0f;
                                                           p.chorus_level = 1000.0f;
                                                       }}),
                         test::CaseName());

} // namespace
} // namespace sorvel
