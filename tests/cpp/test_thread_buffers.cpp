/*
 * Checks how ThreadBuffers sizes, guards and rebuilds its scratch memory. One test reads the
 * buffers straight after an allocation; two table-driven suites then feed in block geometries and
 * allocation requests. Each test builds its own set, so refusal counts start afresh and no case
 * depends on another.
 */
#include "engine/graph/thread_buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace sorvel {
namespace {

TEST(ThreadBuffers, SixZeroedAlignedBuffersOfTheGeometry) {
    ThreadBuffers set;
    set.allocate(100, 2);
    EXPECT_EQ(set.max_frames(), 100u);
    EXPECT_EQ(set.max_channels(), 2);
    // Four buffers hold one float per frame and two hold frames times channels: 400 + 400 floats
    // at 4 bytes each is 3200 bytes.
    EXPECT_EQ(set.total_bytes(), (4 * 100 + 2 * 200) * 4u);
    for (int i = 0; i < ThreadBuffers::kBufferCount; ++i) {
        const AlignedBuffer& b = set.buffer(i);
        EXPECT_EQ(b.count, i < ThreadBuffers::kPlanarBuffers ? 100u : 200u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data) % 64, 0u);
        for (std::uint64_t s = 0; s < b.count; ++s)
            ASSERT_EQ(b.data[s], 0.0f);
    }
}

struct GeometryCase {
    std::uint64_t frames;
    std::int32_t channels;
    bool accepted;
};

class ThreadBuffersGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(ThreadBuffersGeometry, AcceptsOnlyBlocksThatFitAndCountsTheRest) {
    ThreadBuffers set;
    set.allocate(64, 2);
    EXPECT_EQ(set.accepts(GetParam().frames, GetParam().channels), GetParam().accepted);
    // accepts() also records a refusal, so a single call on a new set leaves the count at 0 or 1.
    EXPECT_EQ(set.refused_geometries(), GetParam().accepted ? 0u : 1u);
}

// Against a set of 64 frames by 2 channels, 64 by 2 is the inclusive limit; 65 frames or 3
// channels is one past it.
INSTANTIATE_TEST_SUITE_P(Blocks, ThreadBuffersGeometry,
                         ::testing::Values(GeometryCase{1, 1, true}, GeometryCase{64, 2, true},
                                           GeometryCase{0, 2, false}, GeometryCase{65, 2, false},
                                           GeometryCase{64, 0, false}, GeometryCase{64, -1, false},
                                           GeometryCase{64, 3, false}));

struct BadAllocationCase {
    const char* name;
    std::uint64_t frames;
    std::int32_t channels;
    const char* message;
    bool invalid_argument;
};

class ThreadBuffersRefusal : public ::testing::TestWithParam<BadAllocationCase> {};

TEST_P(ThreadBuffersRefusal, ThrowsAndKeepsTheOldSet) {
    const BadAllocationCase& c = GetParam();
    ThreadBuffers set;
    set.allocate(32, 2);
    // Zero frames are refused, which puts the count at 1 so the last check can tell a kept count
    // from a reset one.
    set.accepts(0, 2);
    float* const old = set.data(0);
    try {
        set.allocate(c.frames, c.channels);
        // FAIL returns from the test, so the checks on the old set run only after a throw.
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(c.invalid_argument);
        EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::overflow_error& e) {
        EXPECT_FALSE(c.invalid_argument);
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(set.data(0), old);
    EXPECT_EQ(set.max_frames(), 32u);
    set.allocate(16, 2);
    EXPECT_EQ(set.refused_geometries(), 1u); // kept across a rebuild
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Four times kU64Max / 2 overflows the frame-channel product itself. The last two products fit in
// 64 bits but their bytes do not: 2^60 mono frames need 6 x 2^60 floats, or 24 x 2^60 bytes,
// against a range of 16 x 2^60.
INSTANTIATE_TEST_SUITE_P(
    Geometries, ThreadBuffersRefusal,
    ::testing::Values(BadAllocationCase{"ZeroFrames", 0, 2,
                                        "ThreadBuffers requires positive frames and channels",
                                        true},
                      BadAllocationCase{"NoChannels", 8, 0,
                                        "ThreadBuffers requires positive frames and channels",
                                        true},
                      BadAllocationCase{"ProductOverflows", kU64Max / 2, 4,
                                        "ThreadBuffers graph scratch is too large", false},
                      BadAllocationCase{"FramesBeyondTheLimit", std::uint64_t{1} << 60, 1,
                                        "ThreadBuffers byte count overflow", false},
                      BadAllocationCase{"BytesBeyondTheLimit", std::uint64_t{1} << 58, 8,
                                        "ThreadBuffers byte count overflow", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace sorvel
