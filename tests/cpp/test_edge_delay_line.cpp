/*
 * Checks a stereo delay line by pushing interleaved frames through it and comparing each output
 * sample with the input from the set number of frames earlier. The parameterised test runs every
 * case through both the two-buffer and the in-place call, carrying one frame count across blocks
 * of uneven size. A second test covers what survives a resize or a clear. Capacity is set before
 * the delay, because the delay is limited to it.
 */
#include "engine/graph/edge_delay_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sorvel {
namespace {

struct DelayCase {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t delay;   // requested
    std::uint64_t applied; // after the capacity limit
    std::vector<std::uint64_t> blocks;
};

class EdgeDelayLineDelay : public ::testing::TestWithParam<DelayCase> {};

// Left carries frame + 1, right its negative, so any misplaced or swapped sample shows.
float left_of(std::uint64_t f) {
    // The + 1 keeps frame 0 distinct from the silence that precedes it.
    return static_cast<float>(f + 1);
}

TEST_P(EdgeDelayLineDelay, ShiftsBothChannelsByExactlyTheDelay) {
    const DelayCase& c = GetParam();
    for (const bool in_place : {false, true}) {
        EdgeDelayLine line;
        line.resize(c.capacity);
        line.set_delay(c.delay);
        ASSERT_EQ(line.delay(), c.applied);
        std::uint64_t frame = 0;
        for (std::uint64_t n : c.blocks) {
            // The -99 fill exposes any output sample that process leaves unwritten.
            std::vector<float> in(2 * n), out(2 * n, -99.0f);
            for (std::uint64_t f = 0; f < n; ++f) {
                in[2 * f] = left_of(frame + f);
                in[2 * f + 1] = -left_of(frame + f);
            }
            if (in_place) {
                line.process_in_place(in.data(), n);
                out = in;
            } else {
                line.process(in.data(), out.data(), n);
            }
            for (std::uint64_t f = 0; f < n; ++f, ++frame) {
                // A new line gives zeros until the delay has passed; the right channel then
                // expects -0.0f, which compares equal to 0.0f.
                const float expected = frame >= c.applied ? left_of(frame - c.applied) : 0.0f;
                ASSERT_EQ(out[2 * f], expected) << "frame " << frame << " in place " << in_place;
                ASSERT_EQ(out[2 * f + 1], -expected);
            }
        }
        // With no delay the write position stays at 0. Otherwise it wraps at the capacity:
        // OneFrame feeds 36 frames and ends at 36 % 16 = 4.
        EXPECT_EQ(line.write_index(), c.applied == 0 ? 0 : frame % c.capacity);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Delays, EdgeDelayLineDelay,
    ::testing::Values(DelayCase{"NoDelayPassesThrough", 16, 0, 0, {8, 8}},
                      DelayCase{"OneFrame", 16, 1, 1, {1, 5, 30}},
                      DelayCase{"LongerThanABlock", 16384, 100, 100, {64, 64, 64, 3}},
                      DelayCase{"EqualToCapacity", 16, 16, 16, {5, 20, 7, 16}},
                      DelayCase{"ClampedToCapacity", 8, 20, 8, {3, 9, 12}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EdgeDelayLine, ResizeKeepsSamplesAndClearForgetsThem) {
    EdgeDelayLine line;
    line.resize(4);
    line.set_delay(4);
    std::vector<float> block{1, 2, 3, 4};
    line.process_in_place(block.data(), 2);
    line.set_silent_frames_fed(7);
    line.resize(8); // frames kept, delay and position reset
    EXPECT_EQ(line.capacity(), 8u);
    EXPECT_EQ(line.delay(), 0u);
    EXPECT_EQ(line.silent_frames_fed(), 0u);
    // A delay equal to the capacity reads back all eight stored frames, starting with the two kept
    // ones.
    line.set_delay(8);
    std::vector<float> probe(16, 0.0f);
    line.process_in_place(probe.data(), 8);
    EXPECT_EQ(probe[0], 1.0f); // the kept frames come out first
    EXPECT_EQ(probe[3], 4.0f);
    line.clear();
    std::vector<float> after(16, 0.0f);
    line.process_in_place(after.data(), 8);
    EXPECT_EQ(after, std::vector<float>(16, 0.0f));
    EXPECT_EQ(line.delay(), 8u);
    line.resize(0);
    EXPECT_EQ(line.capacity(), 0u);
    // With zero capacity any requested delay is limited to 0.
    line.set_delay(5);
    EXPECT_EQ(line.delay(), 0u);
}

} // namespace
} // namespace sorvel
