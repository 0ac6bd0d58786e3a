#include "engine/timeline/transport.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

namespace sorvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Transport, StartsStoppedAtZeroInFourFour) {
    const TempoMap map(120.0);
    Transport t(map, 48000.0);
    EXPECT_EQ(t.position_samples(), 0);
    EXPECT_EQ(t.time_sig_numerator(), 4);
    EXPECT_EQ(t.time_sig_denominator(), 4);
    EXPECT_FALSE(t.is_playing());
    EXPECT_FALSE(t.is_paused());
    EXPECT_FALSE(t.loop_enabled());
    EXPECT_EQ(t.tempo(), 120.0);
    EXPECT_FALSE(t.advance(512));
    EXPECT_EQ(t.position_samples(), 0);
}

TEST(Transport, PlayPauseStopStates) {
    const TempoMap map(120.0);
    Transport t(map, 44100.0);
    t.pause(); // ignored unless playing
    EXPECT_FALSE(t.is_paused());
    t.play();
    EXPECT_TRUE(t.advance(1000));
    t.pause();
    EXPECT_TRUE(t.is_paused());
    EXPECT_FALSE(t.is_playing());
    EXPECT_FALSE(t.advance(1000));
    t.seek_to_beat(1.0); // seeking keeps the state
    EXPECT_TRUE(t.is_paused());
    t.play(); // resumes from the kept position
    EXPECT_FALSE(t.is_paused());
    EXPECT_TRUE(t.advance(50));
    EXPECT_EQ(t.position_samples(), 22100);
    t.stop();
    EXPECT_FALSE(t.is_playing());
    EXPECT_EQ(t.position_samples(), 0);
    EXPECT_EQ(t.position_beats(), 0.0);
}

TEST(Transport, TempoShowsTheStoredDefaultUntilThePositionChanges) {
    const TempoMap map(-5.0);
    Transport t(map, 44100.0);
    EXPECT_EQ(t.tempo(), -5.0);
    t.stop();
    EXPECT_EQ(t.tempo(), 120.0);
}

struct AdvanceCase : test::NamedCase {
    double loop_start;
    double loop_end;
    LoopState loop;
    std::uint64_t start_samples;
    std::uint64_t frames;
    std::int64_t expected;
};

class TransportAdvance : public ::testing::TestWithParam<AdvanceCase> {};

// 120 bpm at 44100 Hz: one beat is 22050 samples.
TEST_P(TransportAdvance, MovesAndWrapsOntoTheLoopStart) {
    const AdvanceCase& c = GetParam();
    const TempoMap map(120.0);
    Transport t(map, 44100.0);
    t.play();
    ASSERT_TRUE(t.advance(c.start_samples));
    t.set_loop(c.loop_start, c.loop_end, c.loop);
    EXPECT_TRUE(t.advance(c.frames));
    EXPECT_EQ(t.position_samples(), c.expected);
    EXPECT_DOUBLE_EQ(t.position_beats(), double(c.expected) / 22050.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportAdvance,
    ::testing::Values(
        // 88000 + 256 passes the loop end at 88200: the overshoot is dropped.
        AdvanceCase{"WrapLandsExactlyOnTheStart", 0, 4, LoopState::Enabled, 88000, 256, 0},
        AdvanceCase{"WrapToANonZeroStart", 1, 4, LoopState::Enabled, 88000, 256, 22050},
        AdvanceCase{"ReachingTheEndExactlyWraps", 0, 4, LoopState::Enabled, 87944, 256, 0},
        AdvanceCase{"BeforeTheEndNoWrap", 0, 4, LoopState::Enabled, 87000, 256, 87256},
        AdvanceCase{"LoopOffNoWrap", 0, 4, LoopState::Disabled, 88000, 256, 88256},
        AdvanceCase{"EndBeforeStartPinsTheStart", 2, 1, LoopState::Enabled, 44100, 256, 44100},
        AdvanceCase{"NegativeLoopStartClampsToZero", -2, 4, LoopState::Enabled, 88000, 256, 0},
        // A wrap there would leave the play head stuck at the end of the range.
        AdvanceCase{"LoopStartBeyondTheRangeIsNoWrap", 1e300, 4, LoopState::Enabled, 88000, 256,
                    88256}),
    test::CaseName{});

TEST(Transport, SeeksClampToTheTimelineStartAndIgnoreTargetsOutOfRange) {
    const TempoMap map(120.0);
    Transport t(map, 44100.0);
    t.seek_to_beat(-3);
    EXPECT_EQ(t.position_samples(), 0);
    t.seek_to_beat(2);
    t.seek_to_beat(kNaN);
    t.seek_to_measure(std::numeric_limits<double>::infinity());
    EXPECT_EQ(t.position_samples(), 44100);
    t.seek_to_measure(2, 3); // no meter map: measure 2 of 3 beats is beat 6
    EXPECT_DOUBLE_EQ(t.position_beats(), 6.0);
    // A sample beyond the signed 64-bit range is refused as a non-finite beat is: a play head
    // left at its end would stay there.
    t.seek_to_beat(1e300);
    t.seek_to_measure(1e300);
    EXPECT_DOUBLE_EQ(t.position_beats(), 6.0);
    t.seek_to_beat(4.18e14); // 9.2169e18: the last stretch of the range
    EXPECT_EQ(t.position_samples(), 4.18e14 * 22050.0);
    t.play();
    EXPECT_TRUE(t.advance(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(t.position_samples(), std::numeric_limits<std::int64_t>::max());
}

TEST(Transport, MeasuresFollowTheMeterMapOrTheTimeSignature) {
    TempoMap map(120.0);
    Transport t(map, 44100.0);
    t.set_time_signature(3, 8);
    t.seek_to_beat(6);
    EXPECT_DOUBLE_EQ(t.position_measures(), 2.0);
    map.set_meter_changes({{0, 4, 4}});
    t.refresh_position_cache();
    EXPECT_DOUBLE_EQ(t.position_measures(), 1.5); // the map's bars, not the numerator
}

TEST(Transport, NonFiniteLoopBoundsKeepThePreviousOnes) {
    const TempoMap map(120.0);
    Transport t(map, 44100.0);
    t.set_loop(1, 4, LoopState::Enabled);
    t.set_loop(kNaN, std::numeric_limits<double>::infinity(), LoopState::Enabled);
    EXPECT_EQ(t.loop_start_beat(), 1.0);
    EXPECT_EQ(t.loop_end_beat(), 4.0);
}

TEST(Transport, BlockWorkDoesNotAllocate) {
    const TempoMap map(120.0);
    Transport t(map, 48000.0);
    t.set_loop(0, 8, LoopState::Enabled);
    t.play();
    const auto allocations = test::count_realtime_allocations([&] {
        for (int i = 0; i < 1000; ++i)
            t.advance(256);
        t.seek_to_measure(1.5);
        t.pause();
        t.stop();
    });
    EXPECT_EQ(allocations, 0u);
}

// A control thread reads the position while the audio thread advances; a plain (non-atomic)
// field would be a data race that TSan reports.
TEST(TransportConcurrency, ReaderSeesWholeBlockPositions) {
    const TempoMap map(120.0);
    Transport t(map, 48000.0);
    t.play();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::int64_t last = 0;
        while (!done.load(std::memory_order_acquire)) { // pairs with the release store below
            const std::int64_t p = t.position_samples();
            EXPECT_EQ(p % 64, 0);
            EXPECT_GE(p, last);
            last = p;
        }
    });
    for (int i = 0; i < 20000; ++i)
        t.advance(64);
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(t.position_samples(), 20000 * 64);
}

} // namespace
} // namespace sorvel
