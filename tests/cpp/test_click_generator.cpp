#include "engine/dsp/click_generator.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace sorvel {
namespace {

// The click formula in double precision: sample k of a click at hz, volume v.
double reference_click(int k, double hz, double volume) {
    const double r = 1323 - k;
    return std::exp(-6.0 * (1.0 - r / 1323.0)) * std::sin(2 * std::numbers::pi * hz * k / 44100.0) *
           volume;
}

struct ClickCase : test::NamedCase {
    std::uint64_t offset;
    bool accent;
    std::uint64_t block; // the click is rendered over blocks of this size
};

class ClickGeneratorPosition : public ::testing::TestWithParam<ClickCase> {};

// The click starts at its exact sample (sin 0 there), carries on across blocks, matches the
// decaying-sine formula and ends after 1323 samples; nothing sounds before it or after it.
TEST_P(ClickGeneratorPosition, StartsAtTheExactSample) {
    const ClickCase& c = GetParam();
    ClickGenerator g;
    const std::uint64_t total = c.offset + 2000;
    std::vector<float> out(2 * total, 0.0f);
    for (std::uint64_t start = 0; start < total; start += c.block) {
        const std::uint64_t n = std::min(c.block, total - start);
        if (c.offset >= start && c.offset < start + n)
            g.schedule(c.offset - start, c.accent);
        g.render(out.data() + 2 * start, n, 2, 0.8f, true);
    }
    const double hz = c.accent ? 1200.0 : 800.0;
    int first_nonzero = -1;
    for (std::uint64_t f = 0; f < total; ++f) {
        EXPECT_EQ(out[2 * f], out[2 * f + 1]);
        if (first_nonzero < 0 && out[2 * f] != 0.0f)
            first_nonzero = static_cast<int>(f);
        const std::int64_t k = static_cast<std::int64_t>(f) - static_cast<std::int64_t>(c.offset);
        const double expected = (k >= 0 && k < 1323) ? reference_click(int(k), hz, 0.8) : 0.0;
        ASSERT_NEAR(out[2 * f], expected, 2e-4) << "frame " << f;
    }
    EXPECT_EQ(first_nonzero, static_cast<int>(c.offset) + 1);
    EXPECT_EQ(g.samples_remaining(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ClickGeneratorPosition,
                         ::testing::Values(ClickCase{{"offset0_block256"}, 0, false, 256},
                                           ClickCase{{"offset255_block256"}, 255, true, 256},
                                           ClickCase{{"offset1000_block64"}, 1000, false, 64},
                                           ClickCase{{"offset37_block1"}, 37, true, 1},
                                           ClickCase{{"offset511_block4096"}, 511, false, 4096}),
                         test::CaseName{});

// Two clicks at offsets 10 and 5 scheduled in that order: the click at 5 starts first, the
// one at 10 restarts the oscillator (sin 0 again there).
TEST(ClickGenerator, ClicksStartInOffsetOrder) {
    ClickGenerator g;
    g.schedule(10, false);
    g.schedule(5, true);
    std::vector<float> out(2 * 64, 0.0f);
    g.render(out.data(), 64, 2, 1.0f, true);
    EXPECT_EQ(out[2 * 5], 0.0f);
    EXPECT_NEAR(out[2 * 6], reference_click(1, 1200, 1.0), 1e-5);
    EXPECT_EQ(out[2 * 10], 0.0f);
    EXPECT_NEAR(out[2 * 11], reference_click(1, 800, 1.0), 1e-5);
    EXPECT_EQ(g.frequency(), 800.0f);
}

TEST(ClickGenerator, SameOffsetLastArrivalWins) {
    ClickGenerator g;
    g.schedule(3, true);
    g.schedule(3, false);
    std::vector<float> out(2 * 8, 0.0f);
    g.render(out.data(), 8, 2, 1.0f, true);
    EXPECT_EQ(g.frequency(), 800.0f);
    EXPECT_NEAR(out[2 * 4], reference_click(1, 800, 1.0), 1e-5);
}

TEST(ClickGenerator, LateClicksAndOverflowAreDropped) {
    ClickGenerator g;
    for (int i = 0; i < 17; ++i)
        g.schedule(64, false); // at the block's frame count: never sounds
    EXPECT_EQ(g.pending_count(), ClickGenerator::kMaxPending);
    std::vector<float> out(2 * 64, 0.0f);
    g.render(out.data(), 64, 2, 1.0f, true);
    EXPECT_EQ(g.pending_count(), 0);
    g.render(out.data(), 64, 2, 1.0f, true);
    EXPECT_EQ(out, std::vector<float>(2 * 64, 0.0f));
}

// Disabled: queued clicks are discarded and nothing is added, but a sounding click keeps its
// countdown and its rest sounds once the generator is enabled again.
TEST(ClickGenerator, DisablingPausesTheClickAndDiscardsQueued) {
    ClickGenerator g;
    g.schedule(0, false);
    std::vector<float> out(2 * 100, 0.0f);
    g.render(out.data(), 100, 2, 1.0f, true);
    EXPECT_EQ(g.samples_remaining(), 1223);
    g.schedule(5, true);
    std::vector<float> quiet(2 * 100, 0.0f);
    g.render(quiet.data(), 100, 2, 1.0f, false);
    EXPECT_EQ(quiet, std::vector<float>(2 * 100, 0.0f));
    EXPECT_EQ(g.pending_count(), 0);
    EXPECT_EQ(g.samples_remaining(), 1223);
    g.render(out.data(), 100, 2, 1.0f, true);
    EXPECT_NEAR(out[0], reference_click(100, 800, 1.0), 1e-4);
    EXPECT_EQ(g.frequency(), 800.0f);
}

} // namespace
} // namespace sorvel
