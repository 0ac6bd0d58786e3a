// A plug-in prepared, published, inserted and destroyed while a stream plays (a private JACK
// server, 48000 Hz, 256-frame periods): the CLAP gain effect, with 64 frames of latency, joins
// track 0 while track 1 stays dry, and both paths leave the tap aligned to the sample once the
// compensation is solved; after removal they align again without latency.
#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/stream_tap_nodes.h"
#include "tests/cpp/fixtures/test_plugins.h"
#include "tests/cpp/support/jack_engine_stream.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace sorvel {
namespace {

class PluginLifecycleJack : public test::JackEngineStreamTest {};

// Every tapped frame in [from, to) carries both tracks' ramp from `delay` frames back: a
// misaligned pair decodes to another delay.
void expect_aligned(const test::TapNode& tap, std::size_t from, std::size_t to,
                    std::int64_t delay) {
    const float strip = std::cos(3.14159265f / 4.0f); // centre pan, both paths
    const std::vector<float>& left = tap.left();
    std::size_t wrong = 0;
    for (std::size_t f = from; f < to; ++f) {
        const double sent = left[f] / (2.0 * strip) * test::kPeriod;
        const auto rounded = static_cast<std::int64_t>(std::lround(sent));
        const auto got = static_cast<std::int64_t>(
            (f + test::kPeriod * 4 - static_cast<std::uint64_t>(rounded)) % test::kPeriod);
        if (std::fabs(sent - static_cast<double>(rounded)) > 0.05 || got != delay)
            ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "frames [" << from << ", " << to << ") expected delay " << delay;
}

TEST_F(PluginLifecycleJack, ConcurrencyGainPluginJoinsAndLeavesATrackWhilePlaying) {
    AudioEngine& e = *engine_;
    e._install_track_nodes_for_test(2);
    auto tap_owned = std::make_unique<test::TapNode>(3951);
    test::TapNode* tap = tap_owned.get();
    e._adopt_node_for_test(std::make_unique<test::RampNode>(3950));
    e._adopt_node_for_test(std::move(tap_owned));
    for (std::int32_t t = 0; t < 2; ++t) {
        e.graph().connect(3950, AudioEngine::kInsertPointIdBase + t);
        e.graph().disconnect(AudioEngine::kStripIdBase + t, AudioEngine::kMasterStripId);
        e.graph().connect(AudioEngine::kStripIdBase + t, 3951);
    }
    e.graph().connect(3951, AudioEngine::kMasterStripId);
    e.solve_and_apply_pdc();
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_callbacks());
    const auto wait_frames = [&](std::size_t more) {
        const std::size_t target = tap->frames() + more;
        ASSERT_TRUE(test::StreamProbe::wait_until([&] { return tap->frames() >= target; }, 20000));
    };
    ASSERT_NO_FATAL_FAILURE(wait_frames(48000 / 4));

    auto prepared =
        e.prepare_plugin_node(test::test_plugin_path(test::kClapGainFile), test::kClapGainId);
    ASSERT_TRUE(prepared);
    const std::int32_t id = e.publish_prepared_plugin_node(*prepared);
    ASSERT_EQ(id, AudioEngine::kFirstPluginId);
    e.cmd_insert_plugin(PluginTarget::Channel, 0, 0, id);
    // The insert is applied by the callback's command drain; read the chain under a hold.
    ASSERT_TRUE(test::StreamProbe::wait_until(
        [&] {
            const StructureAccessHold hold(e);
            return !e.channel_slot_nodes(0).empty();
        },
        20000));
    e.solve_and_apply_pdc();
    ASSERT_EQ(e.max_pipeline_latency_samples(), test::kTestGainLatency);
    const std::size_t wet_from = tap->frames() + 4096; // past the line's refill
    ASSERT_NO_FATAL_FAILURE(wait_frames(48000 / 4 + 4096));
    const std::size_t wet_to = tap->frames();

    e.destroy_plugin_node(id);
    EXPECT_EQ(e.plugin_node(id), nullptr);
    EXPECT_EQ(e.plugin_node_count(), 0u);
    EXPECT_EQ(e.max_pipeline_latency_samples(), 0);
    const std::size_t dry_from = tap->frames() + 4096;
    ASSERT_NO_FATAL_FAILURE(wait_frames(48000 / 4 + 4096));
    const std::size_t dry_to = tap->frames();
    e.stop();
    EXPECT_FALSE(e.stream_died());

    expect_aligned(*tap, wet_from, wet_to, test::kTestGainLatency);
    expect_aligned(*tap, dry_from, dry_to, 0);
}

} // namespace
} // namespace sorvel
