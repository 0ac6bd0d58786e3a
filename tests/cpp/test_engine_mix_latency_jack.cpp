// A plug-in bypass that changes latency on a running stream (a private JACK server, 48000 Hz,
// 256-frame periods): compensation and bypass switch together at one block boundary, with no
// silent block and no block out of step, no graph lock and no allocation on the audio thread.
#include "engine/core/audio_engine.h"
#include "tests/cpp/fixtures/stream_tap_nodes.h"
#include "tests/cpp/fixtures/test_inserts.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/jack_engine_stream.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

namespace sorvel {
namespace {

using test::kPeriod;
using test::RampNode;
using test::TapNode;

class MixLatencyJack : public test::JackEngineStreamTest {};

// Track 0 reaches the tap through bus A, whose insert delays by 256 frames; track 1 reaches it
// directly, delayed by compensation. Both carry the same ramp, so every tapped sample names the
// source frame it left: 256 frames back before the bypass, 0 after. Catches a switch inside a
// block, a compensation swapped a block apart from the bypass, a silent block and a repeated
// or skipped block.
TEST_F(MixLatencyJack, ConcurrencyBypassSwitchesLatencyAtOneBlockBoundary) {
    constexpr std::int32_t kBus = 101;
    constexpr std::int32_t kInsert = 260;
    constexpr std::int32_t kLatency = 256;
    AudioEngine& e = *engine_;
    e._install_track_nodes_for_test(2);
    auto ramp_owned = std::make_unique<RampNode>(3950);
    auto tap_owned = std::make_unique<TapNode>(3951);
    TapNode* tap = tap_owned.get();
    e._adopt_node_for_test(std::move(ramp_owned));
    e._adopt_node_for_test(std::move(tap_owned));
    e._adopt_plugin_node_for_test(std::make_unique<test::DelayInsert>(kInsert, kLatency));
    e.graph().connect(3950, AudioEngine::kInsertPointIdBase);
    e.graph().connect(3950, AudioEngine::kInsertPointIdBase + 1);
    e.cmd_create_bus(kBus);
    e.cmd_insert_plugin(PluginTarget::Bus, kBus, 0, kInsert);
    e.cmd_set_routing(0, kBus, false);
    ASSERT_TRUE(e.flush_command_queue());
    e.graph().disconnect(kBus, AudioEngine::kMasterStripId);
    e.graph().disconnect(AudioEngine::kStripIdBase + 1, AudioEngine::kMasterStripId);
    e.graph().connect(kBus, 3951);
    e.graph().connect(AudioEngine::kStripIdBase + 1, 3951);
    e.graph().connect(3951, AudioEngine::kMasterStripId);
    e.solve_and_apply_pdc();
    ASSERT_EQ(e.max_pipeline_latency_samples(), kLatency);

    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_callbacks());
    ASSERT_TRUE(test::StreamProbe::wait_until([&] { return tap->frames() >= 48000 / 4; }, 20000));
    const std::uint64_t locks = e.graph_lock_acquire_count();
    std::size_t after_return = 0;
    {
        test::AllocationTrap trap;
        e.cmd_set_plugin_bypass(kInsert, true);
        after_return = tap->frames();
        ASSERT_TRUE(test::StreamProbe::wait_until(
            [&] { return tap->frames() >= after_return + 48000 / 4; }, 20000));
        EXPECT_EQ(trap.violations(), 0u) << "the audio thread allocated or freed";
    }
    EXPECT_EQ(e.mix_pdc_generation(), 1u);
    EXPECT_EQ(e.graph_lock_acquire_count(), locks) << "the swap took the graph lock";
    EXPECT_FALSE(e.stream_died());
    EXPECT_EQ(e.max_pipeline_latency_samples(), 0);
    e.stop();

    // Every frame's delay, from the warm-up on; blocks start where the previous one ended.
    const std::size_t frames = tap->frames();
    const std::size_t blocks = tap->blocks();
    const std::vector<float>& left = tap->left();
    const float strip = std::cos(3.14159265f / 4.0f); // centre pan, both paths
    std::size_t start = 0;
    std::int64_t previous_delay = -1;
    std::size_t switches = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t n = tap->block_frames()[b];
        if (start >= 4096) {
            std::int64_t block_delay = -1;
            for (std::size_t f = start; f < start + n; ++f) {
                const double sent = left[f] / (2.0 * strip) * kPeriod;
                const auto rounded = static_cast<std::int64_t>(std::lround(sent));
                ASSERT_NEAR(sent, static_cast<double>(rounded), 0.05) << "frame " << f;
                const auto delay = static_cast<std::int64_t>(
                    (f + kPeriod * 4 - static_cast<std::uint64_t>(rounded)) % kPeriod);
                ASSERT_TRUE(delay == kLatency || delay == 0) << "frame " << f << " delay " << delay;
                if (f == start)
                    block_delay = delay;
                ASSERT_EQ(delay, block_delay) << "the switch fell inside block " << b;
            }
            if (previous_delay >= 0 && block_delay != previous_delay)
                ++switches;
            previous_delay = block_delay;
        }
        start += n;
    }
    ASSERT_EQ(start, frames);
    EXPECT_EQ(switches, 1u);
    EXPECT_EQ(previous_delay, 0);
    EXPECT_LE(after_return, frames);
}

} // namespace
} // namespace sorvel
