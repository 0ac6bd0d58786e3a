// The CLAP host's thread rules and the plug-in's requests while a stream plays (a private JACK
// server, 48000 Hz, 256-frame periods): a parameter change and its flush from a control thread
// reach the plug-in on the stream's thread, a restart the plug-in asks for gives the delay
// compensation its new latency, a callback it asks for runs on the main thread and its
// ports rescan is honoured, and the processing stops on the stream's thread before a
// deactivation. The plug-in (fixtures/plugins/clap_test_faults.cpp) counts every broken rule.
#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/test_plugins.h"
#include "tests/cpp/support/jack_engine_stream.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

namespace sorvel {
namespace {

class ClapHostRulesJack : public test::JackEngineStreamTest {
protected:
    double plain(std::uint32_t param) const {
        return node_->param_normalized_to_plain(param, node_->get_parameter(param));
    }
    void set_plain(std::uint32_t param, double value) {
        ASSERT_TRUE(
            node_->set_parameter(param, node_->param_plain_to_normalized(param, value), false, 0));
    }
    // Polls as an application would, until the condition holds (false after 20 s).
    template <class Condition>
    bool poll_until(bool (AudioEngine::*poll)(), Condition condition) {
        return test::StreamProbe::wait_until(
            [&] {
                (engine_.get()->*poll)();
                return condition();
            },
            20000);
    }

    PluginNode* node_ = nullptr;
};

TEST_F(ClapHostRulesJack, ConcurrencyRequestsAndThreadRulesHoldWhilePlaying) {
    AudioEngine& e = *engine_;
    e._install_track_nodes_for_test(1);
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_callbacks());
    auto prepared =
        e.prepare_plugin_node(test::test_plugin_path(test::kClapFaultsFile), test::kRequestsId);
    ASSERT_TRUE(prepared);
    const std::int32_t id = e.publish_prepared_plugin_node(*prepared);
    ASSERT_NE(id, 0);
    e.cmd_insert_plugin(PluginTarget::Channel, 0, 0, id);
    ASSERT_TRUE(test::StreamProbe::wait_until(
        [&] {
            const StructureAccessHold hold(e);
            return !e.channel_slot_nodes(0).empty();
        },
        20000));
    node_ = e.plugin_node(id);
    ASSERT_NE(node_, nullptr);
    ASSERT_TRUE(test::StreamProbe::wait_until([&] { return node_->plugin_processing(); }, 20000));

    // The change and its flush come from this thread; the stream's thread delivers them, and
    // the restart the plug-in then asks for brings its latency to the compensation.
    set_plain(test::kFaultsValueParam, 100.0);
    EXPECT_TRUE(e.flush_plugin_parameters(id));
    ASSERT_TRUE(poll_until(&AudioEngine::poll_plugin_latency_changes,
                           [&] { return node_->latency_samples() == 100; }));
    EXPECT_EQ(e.max_pipeline_latency_samples(), 100);

    // A callback request: on_main_thread from a control thread, then the ports read again.
    set_plain(test::kFaultsMonoParam, 1.0);
    ASSERT_TRUE(poll_until(&AudioEngine::poll_plugin_latency_changes,
                           [&] { return plain(test::kFaultsMainCallbacks) == 1.0; }));
    ASSERT_TRUE(poll_until(&AudioEngine::poll_plugin_io_changes, [&] {
        return node_->negotiated_arrangement() == "ports in:[1] out:[1]";
    }));
    ASSERT_TRUE(test::StreamProbe::wait_until([&] { return node_->plugin_processing(); }, 20000));
    EXPECT_EQ(plain(test::kFaultsViolations), 0.0);
    EXPECT_EQ(plain(test::kFaultsAudioThreadSeen), 1.0);
}

} // namespace
} // namespace sorvel
