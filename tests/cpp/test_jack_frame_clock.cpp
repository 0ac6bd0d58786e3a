// The JACK bridge's map from frames to the steady clock, fed with made-up callbacks: late and
// bunched callbacks leave every frame at its time, a server whose frames fall behind the clock
// moves the map up, the first on-time callback after a long late run counts in whichever slot
// of the window it lands, missed cycles are counted, and messages are placed in their cycles.
#include "engine/platform/sim/jack_frame_clock.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace sorvel::sim {
namespace {

constexpr double kRate = 48000.0;
constexpr std::uint32_t kFrames = 256;
constexpr double kNsPerFrame = 1e9 / kRate;
constexpr std::uint64_t kStartNs = 5'000'000'000;

// One callback: the cycle's first frame and how late (ns) it ran after its period ended.
struct Callback {
    std::uint32_t first = 0;
    double late_ns = 0.0;
    double server_lag_ns = 0.0; // time the server's frames lost against the clock so far
};

struct ClockCase : test::NamedCase {
    std::vector<Callback> (*callbacks)();
    double tolerance_ns; // of each frame's time from the grid of the server's frames
};

std::uint64_t wake_ns(const Callback& c) {
    return kStartNs + static_cast<std::uint64_t>(std::llround((c.first + kFrames) * kNsPerFrame +
                                                              c.server_lag_ns + c.late_ns));
}

std::vector<Callback> jittered() {
    std::mt19937 random(60); // fixed seed
    std::uniform_real_distribution<double> late(0.0, 3e6);
    std::vector<Callback> out;
    for (std::uint32_t k = 0; k < 600; ++k)
        out.push_back({k * kFrames, k % 4 == 0 ? 0.0 : late(random), 0.0});
    return out;
}

// The server wakes 20 ms late, then runs the cycles it owes back to back.
std::vector<Callback> catching_up() {
    std::vector<Callback> out;
    for (std::uint32_t k = 0; k < 600; ++k) {
        const double owed = k >= 200 && k < 204 ? 20e6 - (k - 200) * kFrames * kNsPerFrame : 0.0;
        out.push_back({k * kFrames, std::max(owed, 0.0), 0.0});
    }
    return out;
}

// The server's frames stop for 20 ms at cycle 200 and go on from there.
std::vector<Callback> losing_time() {
    std::vector<Callback> out;
    for (std::uint32_t k = 0; k < 600; ++k)
        out.push_back({k * kFrames, 0.0, k >= 200 ? 20e6 : 0.0});
    return out;
}

class JackFrameClockMap : public ::testing::TestWithParam<ClockCase> {};

// Catches stamps that follow when a callback ran instead of the frames' grid, and stamps
// that lie ahead of the clock.
TEST_P(JackFrameClockMap, KeepsFramesOnTheirGrid) {
    JackFrameClock clock;
    const std::vector<Callback> callbacks = GetParam().callbacks();
    double worst = 0.0;
    for (std::size_t k = 0; k < callbacks.size(); ++k) {
        const Callback& c = callbacks[k];
        const std::uint64_t now = wake_ns(c);
        EXPECT_EQ(clock.observe(c.first, kFrames, now, kRate), 0u);
        ASSERT_LE(clock.time_of(kFrames), now) << "cycle " << k << ": a stamp ahead of the clock";
        // Where the server's frames were: the grid, moved by what the server lost. Checked once
        // the map had one window to settle after a change.
        const double grid = kStartNs + c.first * kNsPerFrame + c.server_lag_ns;
        const bool settling = k < JackFrameClock::kWindowCycles ||
                              (k >= 200 && k < 200 + JackFrameClock::kWindowCycles);
        if (!settling)
            worst = std::max(worst, std::abs(static_cast<double>(clock.time_of(0)) - grid));
    }
    EXPECT_LE(worst, GetParam().tolerance_ns);
}

INSTANTIATE_TEST_SUITE_P(Cases, JackFrameClockMap,
                         ::testing::Values(ClockCase{{"LateCallbacks"}, jittered, 1.0},
                                           ClockCase{{"AServerCatchingUp"}, catching_up, 1.0},
                                           ClockCase{{"AServerLosingTime"}, losing_time, 1.0}),
                         test::CaseName{});

// A run of late callbacks as long as the window or longer, then one on time: the run's lengths
// put that callback in each slot of the window once.
class JackFrameClockWindowEdge : public ::testing::TestWithParam<std::uint32_t> {};

// Catches a window that reads one callback fewer than it keeps: the on-time callback that
// lands in the unread slot is ignored, and every stamp of its cycle is 3 ms late.
TEST_P(JackFrameClockWindowEdge, TheFirstOnTimeCallbackAfterALateRunMovesTheMap) {
    constexpr double kLateNs = 3e6;
    const std::uint32_t run = GetParam();
    JackFrameClock clock;
    std::uint32_t cycle = 0;
    const auto feed = [&](double late_ns) {
        const Callback c{cycle++ * kFrames, late_ns, 0.0};
        clock.observe(c.first, kFrames, wake_ns(c), kRate);
        return kStartNs + c.first * kNsPerFrame; // where the cycle's first frame lies
    };
    for (int k = 0; k < 3; ++k)
        feed(0.0);
    double grid = 0.0;
    for (std::uint32_t k = 0; k < run; ++k)
        grid = feed(kLateNs);
    // A whole window of late callbacks reads as a server that fell behind: the map follows.
    ASSERT_NEAR(static_cast<double>(clock.time_of(0)), grid + kLateNs, 1.0);
    grid = feed(0.0);
    EXPECT_NEAR(static_cast<double>(clock.time_of(0)), grid, 1.0);
}

INSTANTIATE_TEST_SUITE_P(RunLengths, JackFrameClockWindowEdge,
                         ::testing::Range(JackFrameClock::kWindowCycles,
                                          2 * JackFrameClock::kWindowCycles));

// Catches cycles the client missed going uncounted.
TEST(JackFrameClockMissed, CountsTheCyclesBetweenCallbacks) {
    JackFrameClock clock;
    std::uint64_t now = kStartNs;
    EXPECT_EQ(clock.observe(0, kFrames, now, kRate), 0u);
    EXPECT_EQ(clock.observe(kFrames, kFrames, now += 5'333'333, kRate), 0u);
    EXPECT_EQ(clock.observe(4 * kFrames, kFrames, now += 16'000'000, kRate), 2u);
    EXPECT_EQ(clock.observe(5 * kFrames, kFrames, now += 5'333'333, kRate), 0u);
    EXPECT_EQ(clock.observe(5 * kFrames, kFrames, now += 1'000, kRate), 0u) << "the same cycle";
    EXPECT_EQ(clock.observe(2 * kFrames, kFrames, now += 5'333'333, kRate), 0u) << "a new server";
}

// Catches a message placed outside the cycle that holds its time.
TEST(JackFrameClockPlacement, PutsAMessageInTheCycleOfItsTime) {
    JackFrameClock clock;
    const std::uint64_t now = kStartNs + 10 * kFrames * 20'834;
    clock.observe(1000, kFrames, now, kRate);
    using Kind = JackFrameClock::Placement::Kind;
    const std::uint64_t start = clock.time_of(0);
    EXPECT_EQ(clock.place(0).kind, Kind::AtFrame);
    EXPECT_EQ(clock.place(0).frame, 0u);
    EXPECT_EQ(clock.place(start - 1000).kind, Kind::Late);
    for (std::uint32_t f : {0u, 1u, 100u, 255u}) {
        const auto at = clock.place(clock.time_of(f));
        EXPECT_EQ(at.kind, Kind::AtFrame) << f;
        EXPECT_EQ(at.frame, f);
    }
    EXPECT_EQ(clock.place(clock.time_of(kFrames)).kind, Kind::Later);
}

} // namespace
} // namespace sorvel::sim
