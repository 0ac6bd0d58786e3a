/*
 * Tests the sine generator's settings, its output and the phase it keeps between calls. Each
 * render writes one tone into all the channels of an interleaved block and moves the phase on, so
 * consecutive blocks join up. The phase is in radians and is wrapped to one turn after a block;
 * reset clears it but leaves frequency and amplitude alone.
 */
#include "engine/dsp/sine_generator.h"
#include "tests/cpp/support/allocation_trap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace sorvel {
namespace {

TEST(SineGenerator, DefaultsAndResetLeaveTheSettings) {
    SineGenerator g;
    EXPECT_EQ(g.frequency(), 440.0f);
    EXPECT_EQ(g.amplitude(), 0.3f);
    EXPECT_EQ(g.phase(), 0.0);
    std::vector<float> block(2 * 100);
    // 100 frames at 440 Hz are about 0.92 of a cycle, so the phase cannot have wrapped back to 0
    // by chance.
    g.render(block.data(), 100, 2, 48000);
    EXPECT_NE(g.phase(), 0.0);
    g.reset();
    EXPECT_EQ(g.phase(), 0.0);
    EXPECT_EQ(g.frequency(), 440.0f);
    g.set_frequency(std::numeric_limits<float>::quiet_NaN()); // ignored
    g.set_amplitude(std::numeric_limits<float>::infinity());  // ignored
    g.set_frequency(-5.0f);                                   // finite: stored as given
    EXPECT_EQ(g.frequency(), -5.0f);
    EXPECT_EQ(g.amplitude(), 0.3f);
}

TEST(SineGenerator, WritesOneToneIntoEveryChannel) {
    constexpr int kRate = 48000, kChannels = 2;
    SineGenerator g(1000.0f, 0.5f);
    // The 9.0 fill shows that render overwrites: a sample left alone or added to would break the
    // peak check.
    std::vector<float> block(kRate * kChannels, 9.0f);
    g.render(block.data(), kRate, kChannels, kRate);
    float peak = 0;
    double sum_squares = 0;
    int rising_crossings = 0;
    for (int f = 0; f < kRate; ++f) {
        const float s = block[f * kChannels];
        EXPECT_EQ(block[f * kChannels + 1], s);
        peak = std::max(peak, std::fabs(s));
        sum_squares += double(s) * s;
        // One second holds 1000 cycles of 48 frames, but the rise at frame 0 has no frame before
        // it to compare with. That leaves 999, or 1000 with rounding, hence the tolerance of 1.
        if (f > 0 && block[(f - 1) * kChannels] < 0 && s >= 0)
            ++rising_crossings;
    }
    EXPECT_NEAR(peak, 0.5f, 1e-4);
    EXPECT_NEAR(std::sqrt(sum_squares / kRate), 0.5 / std::sqrt(2.0), 1e-4);
    EXPECT_NEAR(rising_crossings, 1000, 1);
    EXPECT_GE(g.phase(), 0.0);
    EXPECT_LT(g.phase(), 2 * std::numbers::pi);
}

// The phase carries across blocks: a tone rendered in odd-sized pieces matches one rendered
// in a single block (up to the rounding of the per-block modulo).
TEST(SineGenerator, PhaseIsContinuousAcrossBlocks) {
    SineGenerator whole(440.0f, 1.0f), split(440.0f, 1.0f);
    std::vector<float> a(1000), b(1000);
    whole.render(a.data(), 1000, 1, 44100);
    std::size_t done = 0;
    for (std::size_t piece : {1u, 63u, 256u, 17u, 663u}) {
        split.render(b.data() + done, piece, 1, 44100);
        done += piece;
    }
    ASSERT_EQ(done, 1000u);
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(a[i], b[i], 1e-6) << i;
}

TEST(SineGenerator, NonFinitePhaseIsZeroedAfterTheBlock) {
    SineGenerator g(440.0f, 1.0f);
    std::vector<float> block(64);
    // Only the phase is checked, not the samples: it must be finite again for the next block.
    g.render(block.data(), 64, 1, 0.0); // an infinite step
    EXPECT_EQ(g.phase(), 0.0);
}

TEST(SineGenerator, RenderDoesNotAllocate) {
    SineGenerator g;
    std::vector<float> block(2 * 256);
    const auto allocations = test::count_realtime_allocations([&] {
        for (int i = 0; i < 100; ++i)
            g.render(block.data(), 256, 2, 48000);
    });
    EXPECT_EQ(allocations, 0u);
}

} // namespace
} // namespace sorvel
