/*
 * Exercises a piecewise-linear map between clip beats and source seconds, together with the tempo
 * lookup that turns its slope into a stretch ratio. Anchor lists go in through set_anchors, which
 * sorts and filters them, and the queries then read the segments that survive. Two parameterised
 * suites cover the anchor rules and the stretch ratio. Plain tests cover interpolation, the
 * answers of an invalid map, the clamp and the absence of allocations. The tests share no map, so
 * each can run alone.
 */
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/warp_map.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace sorvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct NormaliseCase : test::NamedCase {
    std::vector<WarpAnchor> given;
    std::vector<WarpAnchor> kept; // empty: invalid
};

class WarpMapNormalise : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(WarpMapNormalise, KeepsUsableAnchorsInOrder) {
    const NormaliseCase& c = GetParam();
    WarpMap map;
    // A valid three-anchor map is loaded first, so a refused list has something to wipe. On a
    // fresh map the zero count expected below would hold even if set_anchors left old anchors in
    // place.
    ASSERT_TRUE(map.set_anchors(std::vector<WarpAnchor>{{0, 0}, {1, 1}, {2, 3}}));
    const bool valid = map.set_anchors(c.given);
    EXPECT_EQ(valid, !c.kept.empty());
    EXPECT_EQ(map.is_valid(), valid);
    EXPECT_EQ(map.anchor_count(), c.kept.size()); // a failure leaves no previous anchor
    const auto got = map.anchors();
    // Stops here on a size mismatch, because the loop indexes kept with positions taken from got.
    ASSERT_EQ(got.size(), c.kept.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].clip_beat, c.kept[i].clip_beat) << i;
        EXPECT_EQ(got[i].source_sec, c.kept[i].source_sec) << i;
    }
}

// At least two anchors must survive for the map to be valid. In FlatSourceIsInvalid the second
// source equals the first, so it is dropped and one anchor is left.
INSTANTIATE_TEST_SUITE_P(
    Cases, WarpMapNormalise,
    ::testing::Values(NormaliseCase{"TwoAnchors", {{0, 0}, {4, 2}}, {{0, 0}, {4, 2}}},
                      NormaliseCase{
                          "SortedByBeat", {{4, 2}, {0, 0}, {2, 1}}, {{0, 0}, {2, 1}, {4, 2}}},
                      // (1, 0.4) replaces (1, 0.5); then (2, 0.3) does not rise above 0.4.
                      NormaliseCase{"LaterEqualBeatWinsThenSourcesMustRise",
                                    {{0, 0}, {1, 0.5}, {1, 0.4}, {2, 0.3}},
                                    {{0, 0}, {1, 0.4}}},
                      NormaliseCase{"NonFiniteAnchorsDropped",
                                    {{kNaN, 1}, {0, 0}, {1, kInf}, {2, 1}, {kInf, 5}},
                                    {{0, 0}, {2, 1}}},
                      NormaliseCase{"FlatSourceIsInvalid", {{0, 1}, {1, 1}}, {}},
                      NormaliseCase{"SingleAnchorIsInvalid", {{0, 0}}, {}},
                      NormaliseCase{"NaNBeatsLeaveTooFew", {{kNaN, 0}, {kNaN, 1}, {3, 2}}, {}},
                      NormaliseCase{"NothingIsInvalid", {}, {}}),
    test::CaseName{});

TEST(WarpMap, InterpolatesAndExtrapolatesLinearly) {
    WarpMap map;
    ASSERT_TRUE(map.set_anchors(std::vector<WarpAnchor>{{0, 0}, {4, 2}}));
    // Beat 10 lies past the last anchor, where the last segment's slope still holds: 2 s over 4
    // beats is 0.5.
    EXPECT_DOUBLE_EQ(map.rate_at_beat(10), 0.5);
    EXPECT_DOUBLE_EQ(map.source_at_beat(2), 1.0);
    EXPECT_DOUBLE_EQ(map.beat_at_source(1.5), 3.0);
    EXPECT_DOUBLE_EQ(map.source_at_beat(6), 3.0);
    // Extrapolation runs below zero instead of stopping at the first anchor: -2 * 0.5 = -1.
    EXPECT_DOUBLE_EQ(map.source_at_beat(-2), -1.0);
    EXPECT_EQ(map.source_frame_at_beat(1, 44100), 22050);
    // 0.500005 s * 44100 is 22050.22, which must come out as the whole frame 22050.
    EXPECT_EQ(map.source_frame_at_beat(1.00001, 44100), 22050);
    // Converting a double beyond the int64 range is undefined in C++, so the result has to
    // saturate before the cast; NaN likewise needs an answer of its own, 0.
    EXPECT_EQ(map.source_frame_at_beat(1e300, 44100), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(map.source_frame_at_beat(kNaN, 44100), 0);
    EXPECT_DOUBLE_EQ(map.duration_beats(), 4.0);
    EXPECT_DOUBLE_EQ(map.source_end_sec(), 2.0);

    // The same map takes a new list, which replaces the old one. Its slopes are 1.0 and then 0.5,
    // so beat 3 maps to 2 + 1 * 0.5 = 2.5.
    ASSERT_TRUE(map.set_anchors(std::vector<WarpAnchor>{{0, 0}, {2, 2}, {4, 3}}));
    EXPECT_DOUBLE_EQ(map.source_at_beat(3), 2.5);
    EXPECT_DOUBLE_EQ(map.beat_at_source(2.5), 3.0);
    EXPECT_DOUBLE_EQ(map.beat_at_source(-1), -1.0); // the first segment extended
    EXPECT_DOUBLE_EQ(map.rate_at_beat(1), 1.0);
    EXPECT_DOUBLE_EQ(map.rate_at_beat(2), 0.5); // an anchor starts the next segment
}

TEST(WarpMap, InvalidMapAnswersNeutrally) {
    WarpMap map;
    const TempoMap tempo(120);
    EXPECT_FALSE(map.set_anchors(std::vector<WarpAnchor>{{0, 1}, {1, 1}}));
    EXPECT_EQ(map.anchor_count(), 0u);
    EXPECT_TRUE(map.anchors().empty());
    EXPECT_EQ(map.start_beat(), 0.0);
    EXPECT_EQ(map.end_beat(), 0.0);
    EXPECT_EQ(map.duration_beats(), 0.0);
    EXPECT_EQ(map.source_start_sec(), 0.0);
    EXPECT_EQ(map.source_at_beat(3), 0.0);
    EXPECT_EQ(map.beat_at_source(3), 0.0);
    EXPECT_EQ(map.rate_at_beat(3), 0.0);
    EXPECT_EQ(map.source_frame_at_beat(3, 48000), 0);
    // The neutral ratio is 1, not 0, since it scales playback. With the clamp off, the 1.0 comes
    // from the query and not from the clamp's own handling of bad ratios.
    EXPECT_EQ(map.stretch_ratio_at(3, tempo, 0, StretchClamp::Off), 1.0);
}

struct StretchCase : test::NamedCase {
    double rate; // source seconds per clip beat
    double clip_beat;
    double clip_start_beat;
    StretchClamp clamp;
    double expected;
};

class WarpMapStretch : public ::testing::TestWithParam<StretchCase> {};

// Tempo 120 bpm (0.5 s per beat) up to timeline beat 8, 60 bpm (1 s per beat) from there.
TEST_P(WarpMapStretch, DividesTheWarpRateByTheTimelineBeatLength) {
    const StretchCase& c = GetParam();
    TempoMap tempo(120);
    tempo.set_changes({{8, 60, false}});
    WarpMap map;
    // Both anchors lie on one line through the origin, so the slope equals c.rate at every beat.
    ASSERT_TRUE(map.set_anchors(std::vector<WarpAnchor>{{0, 0}, {4, 4 * c.rate}}));
    EXPECT_DOUBLE_EQ(map.stretch_ratio_at(c.clip_beat, tempo, c.clip_start_beat, c.clamp),
                     c.expected);
}

// At 120 bpm a rate of 20 gives 20 / 0.5 = 40, which the clamp cuts to 16; 0.005 gives 0.01,
// raised to 1/16.
INSTANTIATE_TEST_SUITE_P(
    Cases, WarpMapStretch,
    ::testing::Values(
        StretchCase{"NaturalRate", 0.5, 1, 0, StretchClamp::On, 1.0},
        // The clip's place on the timeline picks the tempo: beat 1 + 8 is at 60.
        StretchCase{"ClipStartEntersTheTempoLookup", 0.5, 1, 8, StretchClamp::On, 0.5},
        StretchCase{"ClipBeatAloneWouldMissTheChange", 0.5, 1, 0, StretchClamp::On, 1.0},
        StretchCase{"ClampedHigh", 20, 1, 0, StretchClamp::On, 16.0},
        StretchCase{"UnclampedHigh", 20, 1, 0, StretchClamp::Off, 40.0},
        StretchCase{"ClampedLow", 0.005, 1, 0, StretchClamp::On, 0.0625},
        StretchCase{"UnclampedLow", 0.005, 1, 0, StretchClamp::Off, 0.01}),
    test::CaseName{});

TEST(WarpMap, StretchClampTable) {
    // Unusable ratios become 1.0 and not the nearest bound: -3 does not turn into 0.0625, nor
    // infinity into 16.
    struct {
        double in, out;
    } const cases[] = {{kNaN, 1.0}, {kInf, 1.0}, {-3, 1.0},          {0, 1.0},      {2, 2.0},
                       {16, 16},    {40, 16},    {1.0 / 16, 0.0625}, {0.01, 0.0625}};
    for (const auto& c : cases)
        EXPECT_EQ(clamp_stretch_ratio(c.in), c.out) << c.in;
}

TEST(WarpMap, QueriesDoNotAllocate) {
    WarpMap map;
    ASSERT_TRUE(map.set_anchors(std::vector<WarpAnchor>{{0, 0}, {1, 0.4}, {3, 1.9}, {8, 2.5}}));
    const TempoMap tempo(128);
    // The sum keeps the query results in use, so the calls cannot be optimised away, and a NaN or
    // infinity from one of them would show in the final check.
    double sum = 0;
    const auto allocations = test::count_realtime_allocations([&] {
        // The sweep starts before the first anchor and ends past the last one at beat 8, so both
        // extrapolations and all three segments run under the allocation count.
        for (double beat = -2; beat < 12; beat += 0.125) {
            sum += map.source_at_beat(beat) + map.beat_at_source(beat / 4) +
                   map.rate_at_beat(beat) + double(map.source_frame_at_beat(beat, 48000)) +
                   map.stretch_ratio_at(beat, tempo, 16.0);
        }
    });
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(std::isfinite(sum));
}

} // namespace
} // namespace sorvel
