/*
 * Checks the tempo map that turns beats into seconds, samples, bars and measures and back. Most
 * checks are tables: a case struct carries the input and the expected answers, one parameterised
 * test body runs it, and a namer labels it. Maps come from a shared builder or from constants, and
 * the queries run on const maps, so cases cannot disturb each other. The plain tests at the end
 * edit a map step by step, so the order of their calls matters. They cover merging, the
 * independence of tempo and meter tables, copying and swapping, and that queries allocate nothing.
 */
#include "engine/timeline/tempo_map.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace sorvel {
namespace {

// NaN makes ordered comparisons false, so a check such as bpm <= 0 would let it through. The cases
// feed it in as a tempo, as the beat of a change and as a queried beat.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The two ends of the sample position range, which conversions of far-away beats must stop at.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Builds a map in one expression, so that a case table or a constant can hold it. An empty meter
// list leaves the map without a meter map, which is a different state from holding a 4/4 entry:
// measure conversions then listen to their numerator argument.
TempoMap map_with(double default_bpm, std::vector<TempoChange> changes,
                  std::vector<MeterChange> meters = {}) {
    TempoMap map(default_bpm);
    map.set_changes(changes);
    map.set_meter_changes(meters);
    return map;
}

// ---- clock conversions ------------------------------------------------------------------

struct ClockCase : test::NamedCase {
    // Held by value, so a case keeps its own copy even when it is built from a shared constant.
    TempoMap map;
    // Returns double for every query; sample positions are cast, which is exact for the small
    // values used here.
    std::function<double(const TempoMap&)> query;
    double expected;
};

class TempoMapClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(TempoMapClock, Converts) {
    const ClockCase& c = GetParam();
    // Equality here allows a few units in the last place, and a NaN result fails because it equals
    // nothing.
    EXPECT_DOUBLE_EQ(c.query(c.map), c.expected);
}

const TempoMap k120 = TempoMap(120.0);
// Beats 0 to 4 last 0.5 s each and later ones 1 s. Beat 6 is therefore at 4 x 0.5 + 2 x 1 = 4 s,
// and second 3 is one beat past the change, at beat 5.
const TempoMap kHalfTime = map_with(120.0, {{0, 120, false}, {4, 60, false}});
// The only change lies before beat 0, yet second 0 stays at beat 0. At 1 s per beat, beat -4 is at
// -4 s. Beat -6 lies before the change and still gives -6 s, where the default of 120 would have
// given -5 s.
const TempoMap kStartsAtMinus4 = map_with(120.0, {{-4, 60, false}});

// Bad input must leave a usable table. In the NaN beat case the 60 bpm entry is dropped, so beats
// 0 to 2 take 1 s at 120 and beats 2 to 4 take 0.5 s at 240, which makes 1.5 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, TempoMapClock,
    ::testing::Values(
        ClockCase{"SecondsAtBeat1", k120, [](auto& m) { return m.beats_to_seconds(1); }, 0.5},
        ClockCase{"SamplesAtBeat1", k120,
                  [](auto& m) { return double(m.beats_to_samples(1, 44100)); }, 22050},
        ClockCase{"BeatsOfSamples", k120, [](auto& m) { return m.samples_to_beats(22050, 44100); },
                  1.0},
        ClockCase{"SamplesPerBeat", k120, [](auto& m) { return m.samples_per_beat_at(9, 48000); },
                  24000},
        ClockCase{"AfterAChangeSeconds", kHalfTime, [](auto& m) { return m.beats_to_seconds(6); },
                  4.0},
        ClockCase{"AfterAChangeBeats", kHalfTime, [](auto& m) { return m.seconds_to_beats(3.0); },
                  5.0},
        ClockCase{"BeatOnAChangeBelongsToIt", kHalfTime, [](auto& m) { return m.bpm_at_beat(4); },
                  60},
        ClockCase{"JustBeforeAChange", kHalfTime, [](auto& m) { return m.bpm_at_beat(3.999); },
                  120},
        ClockCase{"NegativeStartKeepsBeat0AtSecond0", kStartsAtMinus4,
                  [](auto& m) { return m.beats_to_seconds(0); }, 0.0},
        ClockCase{"NegativeStartSeconds", kStartsAtMinus4,
                  [](auto& m) { return m.beats_to_seconds(-4); }, -4.0},
        ClockCase{"NegativeStartNeverUsesDefault", kStartsAtMinus4,
                  [](auto& m) { return m.bpm_at_beat(100); }, 60},
        ClockCase{"BeforeTheTableExtendsTheFirstSegment", kStartsAtMinus4,
                  [](auto& m) { return m.beats_to_seconds(-6); }, -6.0},
        ClockCase{"ZeroDefaultPlaysAs120", TempoMap(0.0),
                  [](auto& m) { return m.beats_to_seconds(1); }, 0.5},
        ClockCase{"NaNDefaultPlaysAs120", TempoMap(kNaN), [](auto& m) { return m.bpm_at_beat(0); },
                  120},
        ClockCase{"BadBpmTakesTheCleanedDefault", map_with(90.0, {{4, -1, false}}),
                  [](auto& m) { return m.bpm_at_beat(5); }, 90},
        // A bpm whose beat lasts longer than a double counts seconds (60 / bpm overflows)
        // would fill the table with infinities and give NaN for every beat.
        ClockCase{"SubnormalDefaultPlaysAs120", TempoMap(1e-310),
                  [](auto& m) { return m.beats_to_seconds(1); }, 0.5},
        ClockCase{"SubnormalBpmTakesTheCleanedDefault", map_with(90.0, {{4, 5e-324, false}}),
                  [](auto& m) { return m.seconds_to_beats(m.beats_to_seconds(6)); }, 6},
        ClockCase{"NaNBeatIsIgnored", map_with(120.0, {{kNaN, 60, false}, {2, 240, false}}),
                  [](auto& m) { return m.beats_to_seconds(4); }, 1.5},
        ClockCase{"EqualBeatsTheLaterWins", map_with(120.0, {{2, 60, false}, {2, 240, false}}),
                  [](auto& m) { return m.bpm_at_beat(2); }, 240}),
    test::CaseName{});

struct SampleCase : test::NamedCase {
    double beat;
    std::int64_t expected;
};

class TempoMapSamples : public ::testing::TestWithParam<SampleCase> {};

// Far-away or undefined positions saturate (NaN gives 0) instead of overflowing.
TEST_P(TempoMapSamples, TruncateAndSaturate) {
    // One beat at 120 bpm is 22050 samples at 44100 Hz, so beat 1.00001 falls at 22050.22 and
    // gives 22050.
    EXPECT_EQ(k120.beats_to_samples(GetParam().beat, 44100), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TempoMapSamples,
    ::testing::Values(SampleCase{"TruncatesTowardZero", 1.00001, 22050},
                      SampleCase{"NegativeTruncatesTowardZero", -1.00001, -22050},
                      // 44099.78 frames: truncation, not rounding, also above one half.
                      SampleCase{"TruncatesAFractionAboveOneHalf", 1.99999, 44099},
                      SampleCase{"NegativeTruncatesAFractionAboveOneHalf", -1.99999, -44099},
                      SampleCase{"HugeSaturates", 1e300, kI64Max},
                      SampleCase{"HugeNegativeSaturates", -1e300, kI64Min},
                      SampleCase{"InfinitySaturates", std::numeric_limits<double>::infinity(),
                                 kI64Max},
                      SampleCase{"NaNIsZero", kNaN, 0}),
    test::CaseName{});

struct BeatRangeCase : test::NamedCase {
    double bpm;
    double sample_rate;
    // True when one beat at this tempo and rate can be held as a sample position.
    bool fits;
};

class TempoMapBeatRange : public ::testing::TestWithParam<BeatRangeCase> {};

// A tempo whose single beat spans more samples than a position holds is one whose sample
// positions leave the range at once; the values the table cleans itself always fit.
TEST_P(TempoMapBeatRange, FitsTheSampleRange) {
    EXPECT_EQ(TempoMap::beat_fits_sample_range(GetParam().bpm, GetParam().sample_rate),
              GetParam().fits);
}

// The slow case that still fits is close to the limit: 60 / 1e-12 s x 48000 Hz = 2.88e18 samples,
// against about 9.22e18 for the largest position.
INSTANTIATE_TEST_SUITE_P(
    Cases, TempoMapBeatRange,
    ::testing::Values(BeatRangeCase{"Ordinary", 120.0, 48000.0, true},
                      BeatRangeCase{"SlowButInRange", 1e-12, 48000.0, true},
                      // 60 / 1e-300 s x 48000 Hz = 2.9e306 samples.
                      BeatRangeCase{"FarBeyond", 1e-300, 48000.0, false},
                      // 60 / 3e-13 s x 48000 Hz = 9.6e18 samples, just past 2^63.
                      BeatRangeCase{"JustBeyond", 3e-13, 48000.0, false},
                      BeatRangeCase{"SubnormalIsCleaned", 1e-310, 48000.0, true},
                      BeatRangeCase{"ZeroIsCleaned", 0.0, 48000.0, true},
                      BeatRangeCase{"NaNIsCleaned", kNaN, 48000.0, true}),
    test::CaseName{});

// ---- meters, bars and measures ----------------------------------------------------------

struct BarCase : test::NamedCase {
    std::vector<MeterChange> meters;
    double beat;
    // Bars count from 0, and so do the beats within them.
    std::int64_t bar;
    double beat_in_bar;
};

class TempoMapBars : public ::testing::TestWithParam<BarCase> {};

// Checks the direction from beat to bar; the way back has its own test on the bar grid below.
TEST_P(TempoMapBars, BeatToBarAndBack) {
    const BarCase& c = GetParam();
    const TempoMap map = map_with(120.0, {}, c.meters);
    const BarBeat bb = map.beat_to_bar_beat(c.beat);
    EXPECT_EQ(bb.bar, c.bar);
    // The tolerance lets a beat a hair before a bar line report either exactly 0 or the tiny
    // remainder.
    EXPECT_NEAR(bb.beat_in_bar, c.beat_in_bar, 1e-9);
}

// Two bars of 3/4 fill beats 0 to 6, so the change falls on a bar line and the 4/4 part begins
// with bar 2.
const std::vector<MeterChange> k34Then44At6 = {{0, 3, 4}, {6, 4, 4}};
// The change falls one beat into the second 3/4 bar, so the bar count at that point has to be
// rounded.
const std::vector<MeterChange> k34Then44At4 = {{0, 3, 4}, {4, 4, 4}};

// In the last quirk case, beat 9 is 5 beats into the 4/4 part that starts as bar 1: one whole bar
// and one beat, hence bar 2, beat 1. A beat before the first segment is held at bar 0, beat 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TempoMapBars,
    ::testing::Values(BarCase{"NoMeterMap", {}, 9, 2, 1.0},
                      BarCase{"ThreeFour", k34Then44At6, 4, 1, 1.0},
                      BarCase{"ChangeOnTheBarLine", k34Then44At6, 6, 2, 0.0},
                      BarCase{"AfterTheChange", k34Then44At6, 7, 2, 1.0},
                      BarCase{"WithinToleranceOfABarLine", k34Then44At6, 3 - 1e-10, 1, 0.0},
                      // 4 beats of 3/4 round to one bar, so the 4/4 segment starts bar 1 at
                      // beat 4 while beats 3..4 of the 3/4 segment are bar 1 as well.
                      BarCase{"OffTheBarLineStartsTheRoundedBar", k34Then44At4, 4, 1, 0.0},
                      BarCase{"OffTheBarLineQuirkBefore", k34Then44At4, 3.5, 1, 0.5},
                      BarCase{"OffTheBarLineQuirkAfter", k34Then44At4, 9, 2, 1.0},
                      BarCase{"BeforeTheFirstSegment", k34Then44At6, -2, 0, 0.0},
                      BarCase{"NumeratorZeroIsFourFour", {{0, 0, 4}}, 5, 1, 1.0},
                      BarCase{"NegativeDenominatorIsFourFour", {{0, 3, -8}}, 5, 1, 1.0}),
    test::CaseName{});

// Bar 2 starts at beat 6, so its beat 1 is beat 7. Widths and meters are looked up by beat, not by
// bar number, and the beat of a change already has the new meter.
TEST(TempoMap, BarAndBeatToBeatInvertsOnTheBarGrid) {
    const TempoMap map = map_with(120.0, {}, k34Then44At6);
    EXPECT_DOUBLE_EQ(map.bar_beat_to_beat(2, 1.0), 7.0);
    EXPECT_DOUBLE_EQ(map.bar_beat_to_beat(1), 3.0);
    EXPECT_DOUBLE_EQ(map.bar_width_at(1), 3.0);
    EXPECT_DOUBLE_EQ(map.bar_width_at(6), 4.0);
    EXPECT_EQ(map.meter_at(5).numerator, 3);
    EXPECT_EQ(map.meter_at(6).numerator, 4);
    const TempoMap quirk = map_with(120.0, {}, k34Then44At4);
    EXPECT_DOUBLE_EQ(quirk.bar_beat_to_beat(1), 4.0); // the later segment owns bar 1
    // Extreme bar numbers stay defined.
    EXPECT_TRUE(std::isfinite(map.bar_beat_to_beat(kI64Min)));
    EXPECT_TRUE(std::isfinite(map.bar_beat_to_beat(kI64Max)));
}

struct MeasureCase : test::NamedCase {
    std::vector<MeterChange> meters;
    // Read as a beat for one direction and as a measure for the other, so the two expected results
    // are not inverses of each other.
    double value;
    std::int32_t numerator;
    double beat_to_measure;
    double measure_to_beat;
};

class TempoMapMeasures : public ::testing::TestWithParam<MeasureCase> {};

TEST_P(TempoMapMeasures, ConvertBothWays) {
    const MeasureCase& c = GetParam();
    const TempoMap map = map_with(120.0, {}, c.meters);
    EXPECT_DOUBLE_EQ(map.beat_to_measure(c.value, c.numerator), c.beat_to_measure);
    EXPECT_DOUBLE_EQ(map.measure_to_beat(c.value, c.numerator), c.measure_to_beat);
}

// With the change at beat 6, measure 4.5 is two bars of 3, two bars of 4 and half a bar of 4: 6 +
// 8 + 2 = 16. A list with only an unusable meter counts as a meter map and plays as 4/4, so the
// numerator 3 is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, TempoMapMeasures,
    ::testing::Values(MeasureCase{"NoMeterMapDefault", {}, 8, 4, 2.0, 32.0},
                      MeasureCase{"NoMeterMapNumerator3", {}, 6, 3, 2.0, 18.0},
                      MeasureCase{"NoMeterMapNumerator0Is4", {}, 6, 0, 1.5, 24.0},
                      MeasureCase{"NoMeterMapFraction", {}, 1.5, 4, 0.375, 6.0},
                      // With a meter map the numerator argument plays no part.
                      MeasureCase{"MeterMapIgnoresNumerator", k34Then44At6, 4.5, 7, 1.5, 16.0},
                      MeasureCase{"MeterMapAcrossTheChange", k34Then44At6, 2.5, 4,
                                  0.8333333333333334, 8.0},
                      MeasureCase{"OnlyBadMetersStillAMeterMap", {{0, 0, 0}}, 6, 3, 1.5, 24.0}),
    test::CaseName{});

// ---- mutations --------------------------------------------------------------------------

TEST(TempoMap, NewMapHasOneSegmentOfEachKind) {
    const TempoMap map;
    EXPECT_EQ(map.tempo_segment_count(), 1u);
    EXPECT_FALSE(map.has_meter_map());
    EXPECT_EQ(map.meter_at(123).denominator, 4);
    EXPECT_DOUBLE_EQ(map.beat_to_measure(8), 2.0);
}

// A change 5e-10 beats from an existing one edits that entry: it keeps its beat and ramp flag and
// takes the new bpm.
TEST(TempoMap, ChangeWithinAHairReplacesTheTempoOnly) {
    TempoMap map;
    map.set_changes({{4.0, 90, true}});
    map.add_tempo_change(4.0 + 5e-10, 100);
    ASSERT_EQ(map.tempo_changes().size(), 1u);
    EXPECT_EQ(map.tempo_changes()[0].beat, 4.0);
    EXPECT_EQ(map.tempo_changes()[0].bpm, 100);
    EXPECT_TRUE(map.tempo_changes()[0].ramp);
    EXPECT_EQ(map.bpm_at_beat(5), 100);

    map.add_tempo_change(2.0, 60); // appended and sorted
    ASSERT_EQ(map.tempo_changes().size(), 2u);
    EXPECT_EQ(map.tempo_changes()[0].beat, 2.0);
    EXPECT_FALSE(map.tempo_changes()[0].ramp);
}

// The list keeps what was set, while segments count only audible tempo steps: here the default
// from beat 0 and 90 from beat 4.
TEST(TempoMap, EqualNeighbouringTemposMergeIntoOneSegment) {
    TempoMap map;
    map.set_changes({{4, 90, false}, {8, 90, false}, {kNaN, 30, false}});
    EXPECT_EQ(map.tempo_changes().size(), 3u); // bad entries stay in the list
    EXPECT_EQ(map.tempo_segment_count(), 2u);
    map.add_tempo_change(0, 90); // the default at 0 is replaced, so one segment remains
    EXPECT_EQ(map.tempo_segment_count(), 1u);
}

TEST(TempoMap, TempoEditsLeaveTheMeterTableAlone) {
    TempoMap map;
    map.set_meter_changes({{0, 3, 4}});
    map.set_changes({{4, 60, false}});
    // Without this the change at beat 4 would still govern beat 10, and the new default would not
    // show there.
    map.clear();
    map.set_default_bpm(90);
    EXPECT_TRUE(map.tempo_changes().empty());
    EXPECT_TRUE(map.has_meter_map());
    EXPECT_DOUBLE_EQ(map.bar_width_at(10), 3.0);
    EXPECT_EQ(map.bpm_at_beat(10), 90);
    map.set_meter_changes({});
    EXPECT_FALSE(map.has_meter_map());
}

// The argument comes from the map itself. If it refers to the map's own storage, emptying that
// before reading the argument would lose both entries.
TEST(TempoMap, SetChangesAcceptsItsOwnList) {
    TempoMap map;
    map.set_changes({{8, 140, false}, {0, 100, false}});
    map.set_changes(map.tempo_changes());
    ASSERT_EQ(map.tempo_changes().size(), 2u);
    EXPECT_EQ(map.tempo_changes()[0].bpm, 100);
}

TEST(TempoMap, CopiesAreIndependentAndSwapExchangesEverything) {
    TempoMap a = map_with(90, {{4, 60, false}}, {{0, 3, 4}});
    TempoMap b = a;
    b.set_default_bpm(150);
    b.set_meter_changes({});
    EXPECT_EQ(a.bpm_at_beat(0), 90);
    EXPECT_TRUE(a.has_meter_map());

    // Only the swap runs inside the counted call; the expectations stay outside, since they may
    // allocate.
    const auto allocations = test::count_realtime_allocations([&] { a.swap(b); });
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(a.bpm_at_beat(0), 150);
    EXPECT_FALSE(a.has_meter_map());
    EXPECT_EQ(b.default_bpm(), 90);
    EXPECT_DOUBLE_EQ(b.bar_width_at(0), 3.0);
    EXPECT_EQ(b.tempo_changes().size(), 1u);
}

TEST(TempoMap, QueriesDoNotAllocate) {
    // The tempo changes and the off-bar meter change make the queries below cross several
    // segments.
    const TempoMap map =
        map_with(120, {{-4, 60, false}, {4, 90, false}, {16, 140, false}}, k34Then44At4);
    // Summing the results keeps the calls from being dropped as unused, and a NaN from one query
    // would stay in the sum until the final check.
    double sink = 0;
    const auto allocations = test::count_realtime_allocations([&] {
        // Starts before the first change at -4 and runs past the last at 16. The step of 0.25 is
        // exact in binary, so the changes are hit exactly.
        for (double beat = -8; beat < 40; beat += 0.25) {
            sink += map.bpm_at_beat(beat) + map.beats_to_seconds(beat) +
                    map.seconds_to_beats(beat) + double(map.beats_to_samples(beat, 48000)) +
                    map.samples_to_beats(std::int64_t(beat * 1000), 48000) +
                    map.samples_per_beat_at(beat, 48000) + map.beat_to_measure(beat) +
                    map.measure_to_beat(beat) + map.meter_at(beat).numerator +
                    map.bar_width_at(beat) + double(map.beat_to_bar_beat(beat).bar) +
                    map.bar_beat_to_beat(std::int64_t(beat), 0.5);
        }
    });
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(std::isfinite(sink));
}

} // namespace
} // namespace sorvel
