// Plug-in nodes through the engine's life cycle: the test gain effects (VST 3 and CLAP, in
// process and in the sandbox worker) are prepared off the graph, published, placed on a
// track's insert chain or a bus, heard at their gain and compensated to the sample against a
// dry track, restored from state bytes, and destroyed on the control thread.
#include "engine/core/audio_engine.h"
#include "engine/plugins/plugin_node.h"
#include "engine/plugins/processing_thread.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/fixtures/test_plugins.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/master_left.h"
#include "tests/cpp/support/sandbox_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace sorvel {
namespace {

constexpr std::int32_t kBus = 101;
constexpr std::uint64_t kImpulseAt = 1024;
constexpr std::uint64_t kBlock = 256;
const float kStripGain = std::cos(std::numbers::pi_v<float> / 4.0f);

enum class Hosting { InProcess, Sandboxed };

struct GainCase : test::NamedCase {
    std::string file;
    std::string uid;
    Hosting hosting = Hosting::InProcess;
};

std::unique_ptr<AudioEngine::PreparedPluginNode> prepare(AudioEngine& engine, const GainCase& c) {
    const std::string path = test::test_plugin_path(c.file);
    if (c.hosting == Hosting::Sandboxed)
        return engine.prepare_sandboxed_plugin_node(path, c.uid, test::sandbox_product_worker(),
                                                    "");
    return engine.prepare_plugin_node(path, c.uid);
}

// Two tracks fed by one impulse each at the same frame, and one bus.
class PluginRig {
public:
    PluginRig() : engine_(std::make_unique<AudioEngine>()) {
        engine_->_install_track_nodes_for_test(2);
        for (std::int32_t t = 0; t < 2; ++t) {
            const std::int32_t id = 3900 + t;
            engine_->_adopt_node_for_test(std::make_unique<test::ImpulseNode>(id, kImpulseAt));
            engine_->graph().connect(id, AudioEngine::kInsertPointIdBase + t);
        }
        engine_->cmd_create_bus(kBus);
        apply();
    }
    AudioEngine& engine() { return *engine_; }
    void apply() {
        ASSERT_TRUE(engine_->flush_command_queue());
        engine_->solve_and_apply_pdc();
    }
    // The master's left channel from the next block on, until the impulse has passed.
    std::vector<float> render(std::uint64_t blocks) {
        return test::render_master_left(*engine_, blocks, kBlock);
    }

private:
    std::unique_ptr<AudioEngine> engine_;
};

// Frames whose sample is not 0, and the sample at the first of them.
std::pair<std::vector<std::uint64_t>, float> arrivals(const std::vector<float>& left) {
    std::vector<std::uint64_t> frames;
    float first = 0.0f;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (std::fabs(left[i]) > 1e-6f) {
            if (frames.empty())
                first = left[i];
            frames.push_back(i);
        }
    }
    return {frames, first};
}

class EngineGainPlugin : public ::testing::TestWithParam<GainCase> {
protected:
    test::ScopedSandboxLimits limits_;
};

TEST_P(EngineGainPlugin, OnATrackOrABusItIsHeardAlignedWithTheDryTrack) {
    for (const PluginTarget target : {PluginTarget::Channel, PluginTarget::Bus}) {
        SCOPED_TRACE(target == PluginTarget::Channel ? "track insert" : "bus insert");
        PluginRig rig;
        AudioEngine& e = rig.engine();
        auto prepared = prepare(e, GetParam());
        ASSERT_TRUE(prepared && prepared->valid());
        const std::int32_t id = e.publish_prepared_plugin_node(*prepared);
        ASSERT_EQ(id, AudioEngine::kFirstPluginId);
        EXPECT_FALSE(prepared->valid());
        if (target == PluginTarget::Bus)
            e.cmd_set_routing(0, kBus, false);
        e.cmd_insert_plugin(target, target == PluginTarget::Bus ? kBus : 0, 0, id);
        rig.apply();
        ASSERT_EQ(e.max_pipeline_latency_samples(), test::kTestGainLatency);

        const auto [frames, value] =
            arrivals(rig.render((kImpulseAt + test::kTestGainLatency) / kBlock + 2));
        ASSERT_EQ(frames.size(), 1u) << "the wet and dry paths did not line up";
        EXPECT_EQ(frames[0], kImpulseAt + test::kTestGainLatency);
        EXPECT_NEAR(value, 2.0f * kStripGain, 1e-5f); // unity gain plus the dry track

        // Removal on this (control) thread: the node is gone from the chain, the list and the
        // graph, and the mix plays on without latency.
        e.destroy_plugin_node(id);
        EXPECT_EQ(e.plugin_node(id), nullptr);
        EXPECT_EQ(e.graph().find_node(id), nullptr);
        EXPECT_TRUE(e.channel_slot_nodes(0).empty());
        EXPECT_TRUE(e.bus_slot_nodes(kBus).empty());
        EXPECT_EQ(e.max_pipeline_latency_samples(), 0);
        EXPECT_EQ(arrivals(rig.render(2)).first.size(), 0u);
    }
}

TEST_P(EngineGainPlugin, StateBytesRoundTripIntoAPreparedNode) {
    PluginRig rig;
    AudioEngine& e = rig.engine();
    // The sandbox protocol carries no parameter descriptions: the id comes from the plug-in
    // loaded in process.
    GainCase in_process = GetParam();
    in_process.hosting = Hosting::InProcess;
    auto described = prepare(e, in_process);
    ASSERT_TRUE(described);
    ASSERT_GT(described->node->get_parameter_count(), 0);
    const std::uint32_t param = described->node->get_parameter_info(0).id;
    auto source = prepare(e, GetParam());
    ASSERT_TRUE(source);
    PluginNode& node = *source->node;
    {
        // The prepared node is outside the graph: this thread stands in for its processing
        // thread, so the change reaches the plug-in before its state is read.
        const ProcessingThreadScope acting;
        ASSERT_TRUE(node.set_parameter(param, 0.25, false, 0));
        node.flush_parameters();
    }
    const std::vector<std::uint8_t> state = node.get_component_state();
    ASSERT_FALSE(state.empty());

    auto target = prepare(e, GetParam());
    ASSERT_TRUE(target);
    ASSERT_TRUE(e.restore_prepared_plugin_state(*target, state, {}, {{param, 1.0}}, false));
    EXPECT_NEAR(target->node->get_parameter(param), 0.25, 1e-9); // the list was ignored
    const std::int32_t id = e.publish_prepared_plugin_node(*target);
    ASSERT_NE(id, 0);
    std::vector<float> block(2 * 512, 0.0f);
    block[2 * 10] = 1.0f;
    ASSERT_TRUE(e.process_plugin_block(id, block.data(), 512));
    EXPECT_NEAR(block[2 * (10 + test::kTestGainLatency)], 0.5f, 1e-6f); // 0.25 = x0.5
}

INSTANTIATE_TEST_SUITE_P(
    Hostings, EngineGainPlugin,
    ::testing::Values(
        GainCase{{"Vst3InProcess"},
                 test::kVst3GainBundle,
                 "5A0B7E116A1E4C019D2B000100000001",
                 Hosting::InProcess},
        GainCase{{"ClapInProcess"}, test::kClapGainFile, test::kClapGainId, Hosting::InProcess},
        GainCase{{"Vst3Sandboxed"},
                 test::kVst3GainBundle,
                 "5A0B7E116A1E4C019D2B000100000001",
                 Hosting::Sandboxed},
        GainCase{{"ClapSandboxed"}, test::kClapGainFile, test::kClapGainId, Hosting::Sandboxed}),
    test::CaseName{});

TEST(EnginePluginLifecycle, IdsAreTakenFromTheFreeRangeAndRefusedWhenItIsFull) {
    AudioEngine e;
    const auto publish = [&e] {
        auto p = e.prepare_offline_plugin_placeholder_node("/x.vst3", "00", "VST3", "P", "r", false,
                                                           false);
        return e.publish_prepared_plugin_node(*p);
    };
    for (std::int32_t expected = 200; expected <= 999; ++expected)
        ASSERT_EQ(publish(), expected);
    EXPECT_EQ(publish(), 0) << "every id of the range is live";
    e.destroy_plugin_node(350);
    e.destroy_plugin_node(300);
    EXPECT_EQ(publish(), 300); // past the end: the lowest free id
    EXPECT_EQ(publish(), 350);
    EXPECT_EQ(e.plugin_node_count(), 800u);
}

TEST(EnginePluginLifecycle, UnpreparedNodesAreRefused) {
    AudioEngine e;
    EXPECT_EQ(e.publish_plugin_node(nullptr, 512, "test"), 0);
    EXPECT_EQ(e.publish_plugin_node(std::make_unique<PluginNode>(), 512, "test"), 0);
    auto p =
        e.prepare_offline_plugin_placeholder_node("/x.vst3", "00", "VST3", "P", "r", false, false);
    ASSERT_TRUE(p);
    EXPECT_EQ(e.publish_plugin_node(std::move(p->node), 0, "test"), 0);
    EXPECT_EQ(e.plugin_node_count(), 0u);
}

TEST(EnginePluginLifecycle, DestroyingATrackInstrumentGivesTheTrackItsSamplerBack) {
    PluginRig rig;
    AudioEngine& e = rig.engine();
    auto p =
        e.prepare_offline_plugin_placeholder_node("/i.vst3", "00", "VST3", "I", "r", false, true);
    const std::int32_t id = e.publish_prepared_plugin_node(*p);
    e.cmd_insert_plugin(PluginTarget::Channel, 1, 0, id);
    rig.apply();
    ASSERT_EQ(e.track_instrument_node_id(1), id);
    e.destroy_plugin_node(id);
    EXPECT_EQ(e.track_instrument_node_id(1), 0);
    EXPECT_EQ(e.plugin_node_count(), 0u);
}

} // namespace
} // namespace sorvel
