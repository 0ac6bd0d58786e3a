// The simulated render endpoint's buffer and device clock: a stepped device moves only when its
// stream moves it; a device on the wall clock takes one period per period of wall time, refilled
// or not, plays silence into the mix tap for what it finds missing, and leaves a late render
// thread room to catch up by filling.
#include "engine/platform/clock.h"
#include "engine/platform/sim/mix_tap.h"
#include "engine/platform/sim/render_path.h"

#include <gtest/gtest.h>

namespace sorvel::sim {
namespace {

// One period is a second, so the checks below never race a period end on a loaded machine
// (they hold whenever one passes, too).
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kPeriod = kRate;
constexpr std::uint32_t kBlockAlign = 8;

// Queues one period of audio, as a render step does.
void fill_one_period(RenderClient& client) {
    std::uint8_t* data = nullptr;
    ASSERT_EQ(client.get_buffer(kPeriod, &data), kSOk);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(client.release_buffer(kPeriod, 0), kSOk);
}

struct DeviceUnderTest {
    MixTap tap{MixFormat{}};
    RenderClient client{2 * kPeriod, kBlockAlign, kRate, &tap};

    std::uint32_t padding() {
        std::uint32_t frames = 0;
        EXPECT_EQ(client.get_current_padding(&frames), kSOk);
        return frames;
    }
    std::uint64_t position() {
        std::uint64_t frames = 0, qpc = 0;
        EXPECT_EQ(client.clock_position(&frames, &qpc), kSOk);
        return frames;
    }
};

TEST(SimRenderClient, ASteppedDeviceMovesOnlyWhenConsumed) {
    DeviceUnderTest d;
    fill_one_period(d.client);
    fill_one_period(d.client);
    EXPECT_EQ(d.padding(), 2 * kPeriod);
    EXPECT_EQ(d.position(), 0u);
    EXPECT_EQ(d.client.next_period_ticks(), 0u);
    d.client.consume(3 * kPeriod);
    EXPECT_EQ(d.padding(), 0u);
    EXPECT_EQ(d.position(), 3u * kPeriod);
    EXPECT_EQ(d.tap.position(), 0u); // a stepped stream plays its blocks and stalls itself
}

// The render thread filled two periods and then stayed away for five and a half: the device
// played them and then silence, reads padding 0, and takes the late thread's fills again.
TEST(SimRenderClient, ADeviceOnTheWallClockPlaysOnWithoutItsRenderThread) {
    DeviceUnderTest d;
    fill_one_period(d.client);
    fill_one_period(d.client);
    const std::uint64_t now = qpc_now();
    d.client.run_on_wall_clock(now - 11 * kQpcFrequency / 2, kPeriod);

    EXPECT_EQ(d.padding(), 0u);
    const std::uint64_t played = d.position();
    EXPECT_GE(played, 5u * kPeriod);
    EXPECT_EQ(played % kPeriod, 0u);
    EXPECT_EQ(d.tap.position(), played - 2 * kPeriod) << "silence for every period missed";
    const std::uint64_t next = d.client.next_period_ticks();
    EXPECT_GT(next, now);
    EXPECT_LE(next, qpc_now() + kQpcFrequency);

    for (int block = 0; block < 2; ++block) {
        EXPECT_TRUE(d.client.has_room_for(kPeriod)) << block;
        fill_one_period(d.client);
    }
    EXPECT_GE(d.position(), played);
    d.client.reset(); // a new start takes the device off the wall clock
    EXPECT_EQ(d.client.next_period_ticks(), 0u);
    EXPECT_EQ(d.padding(), 0u);
}

} // namespace
} // namespace sorvel::sim
