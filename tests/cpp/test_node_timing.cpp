/*
 * Feeds sample series to a NodeTiming and checks the running statistics it reports, for full
 * samples through a table of cases and for cost samples in a separate test.
 */
#include "engine/graph/node_timing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sorvel {
namespace {

struct TimingCase {
    const char* name;
    std::vector<std::uint64_t> samples;
    // Filled by position in the table below, so reordering these fields would silently swap
    // expected values.
    std::uint64_t total, min, max, sum_squares, ema;
};

class NodeTimingSamples : public ::testing::TestWithParam<TimingCase> {};

TEST_P(NodeTimingSamples, KeepsRunningStatistics) {
    const TimingCase& c = GetParam();
    NodeTiming t;
    for (std::uint64_t d : c.samples)
        t.add_sample(d);
    EXPECT_EQ(t.count(), c.samples.size());
    EXPECT_EQ(t.total(), c.total);
    EXPECT_EQ(t.min(), c.min);
    EXPECT_EQ(t.max(), c.max);
    EXPECT_EQ(t.sum_squares(), c.sum_squares);
    EXPECT_EQ(t.ema(), c.ema);
}

// Serves two expectations: the minimum before any sample, and the ceiling where the sum of squares
// stops.
constexpr std::uint64_t kMax = NodeTiming::kNoMinimum;

// In the last case 2^33 squared is 2^66, past 64 bits, so the sum must clamp, not wrap; the
// average drops by (2^33 - 1) / 8 = 1073741823, rounded down.
INSTANTIATE_TEST_SUITE_P(
    Series, NodeTimingSamples,
    ::testing::Values(TimingCase{"Fresh", {}, 0, kMax, 0, 0, 0},
                      TimingCase{"FirstSampleSetsTheAverage", {80}, 80, 80, 80, 6400, 80},
                      // 80, then 80 + (160 - 80) / 8 = 90, then 90 - (90 - 10) / 8 = 80
                      TimingCase{"AverageMovesByAnEighth", {80, 160, 10}, 250, 10, 160, 32100, 80},
                      TimingCase{"SquaresSaturate",
                                 {std::uint64_t{1} << 33, 1},
                                 (std::uint64_t{1} << 33) + 1,
                                 1,
                                 std::uint64_t{1} << 33,
                                 kMax,
                                 7516192769}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(NodeTiming, CostSamplesSkipTheFullStatisticsAndResetRestarts) {
    NodeTiming t;
    t.add_cost_sample(40);
    t.add_cost_sample(48);
    EXPECT_EQ(t.count(), 2u);
    EXPECT_EQ(t.total(), 88u);
    // 40 + (48 - 40) / 8 = 41.
    EXPECT_EQ(t.ema(), 41u);
    // Still the empty value, although two samples were counted.
    EXPECT_EQ(t.min(), NodeTiming::kNoMinimum);
    EXPECT_EQ(t.sum_squares(), 0u);
    t.reset();
    EXPECT_EQ(t.count() + t.total() + t.max() + t.ema(), 0u);
    EXPECT_EQ(t.min(), NodeTiming::kNoMinimum);
}

} // namespace
} // namespace sorvel
