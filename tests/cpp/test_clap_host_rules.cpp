// The CLAP host keeps the format's rules with no stream running: a plug-in's exception stops
// at the instance and auto-bypasses the node; parameter writes, start and stop of processing
// happen on the processing thread (a control thread stands in for it only under the graph
// lock) and activation on the main thread, as the host's thread-check tells the plug-in; a
// restart the plug-in asks for reactivates it with its new latency, and a callback it asks
// for runs on the main thread, where its rescans are honoured. The plug-ins are the CLAP
// fault effects (fixtures/plugins/clap_test_faults.cpp), which count every broken rule.
#include "engine/core/audio_engine.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/plugin_track_rig.h"
#include "tests/cpp/fixtures/test_plugins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

constexpr std::uint64_t kBlock = 256;

TEST(ClapFaultContainment, AnExceptionFromProcessAutoBypassesTheNode) {
    PluginNode node;
    ASSERT_TRUE(node.load_plugin(test::test_plugin_path(test::kClapFaultsFile), test::kThrowingId))
        << node.last_error();
    ASSERT_TRUE(node.prepare(48000.0, 256));
    std::vector<float> samples(2 * kBlock, 0.5f);
    AudioBlock block{samples.data(), kBlock, 2};
    {
        ScopedThreadRole role(ThreadRole::Audio);
        node.process(block, kBlock);
    }
    EXPECT_TRUE(node.is_auto_bypassed());
    EXPECT_EQ(samples.front(), 0.5f) << "the block leaves dry";
    EXPECT_EQ(samples.back(), 0.5f);
    const std::string report = node.consume_diagnostics();
    EXPECT_NE(report.find("auto-bypassed after an exception in process()"), std::string::npos)
        << report;
    EXPECT_EQ(node.last_error(), "auto-bypassed after an exception in process()");
    // Any other call into the plug-in: it fails, and the node says why.
    EXPECT_TRUE(node.get_component_state().empty());
    EXPECT_NE(node.consume_diagnostics().find("a call into the plug-in threw an exception"),
              std::string::npos);
}

// An engine with one track and a CLAP fault effect on it.
class ClapHostRules : public ::testing::Test, protected test::PluginTrackRig {
protected:
    void insert(const char* plugin_id) {
        PluginTrackRig::insert(test::test_plugin_path(test::kClapFaultsFile), plugin_id);
    }
    // A parameter's plain value as get_parameter reads it.
    double plain(std::uint32_t param) const {
        return node_->param_normalized_to_plain(param, node_->get_parameter(param));
    }
    void set_plain(std::uint32_t param, double value) {
        ASSERT_TRUE(
            node_->set_parameter(param, node_->param_plain_to_normalized(param, value), false, 0));
    }
};

TEST_F(ClapHostRules, ParameterWritesAndProcessingCallsStayOnTheProcessingThread) {
    ASSERT_NO_FATAL_FAILURE(insert(test::kThreadsId));
    set_plain(test::kFaultsValueParam, 100.0);
    // Queued: no control thread writes to an active plug-in (the plug-in counts a write there),
    // and a read answers the value waiting for the plug-in's next block.
    EXPECT_TRUE(node_->params_flush_pending());
    EXPECT_EQ(plain(test::kFaultsViolations), 0.0);
    EXPECT_EQ(plain(test::kFaultsValueParam), 100.0);
    // The flush stands in for the processing thread under the graph lock.
    ASSERT_TRUE(engine_.flush_plugin_parameters(id_));
    EXPECT_EQ(plain(test::kFaultsValueParam), 100.0);
    render_elsewhere(1);
    // Deactivation and activation on this control thread.
    ASSERT_TRUE(engine_.refresh_plugin_after_state_restore(id_));
    render_elsewhere(1);
    EXPECT_EQ(plain(test::kFaultsViolations), 0.0);
    EXPECT_EQ(plain(test::kFaultsAudioThreadSeen), 1.0)
        << "the thread-check names the block's thread";
}

TEST_F(ClapHostRules, ARestartRequestReactivatesThePlugInWithItsNewLatency) {
    ASSERT_NO_FATAL_FAILURE(insert(test::kRequestsId));
    EXPECT_EQ(node_->latency_samples(), 0);
    set_plain(test::kFaultsValueParam, 100.0);
    render_elsewhere(1); // the plug-in takes the change and asks for a restart
    EXPECT_TRUE(engine_.poll_plugin_latency_changes());
    EXPECT_EQ(node_->latency_samples(), 100);
    EXPECT_EQ(engine_.max_pipeline_latency_samples(), 100);
    EXPECT_FALSE(engine_.poll_plugin_latency_changes()) << "one restart per request";
    EXPECT_EQ(plain(test::kFaultsViolations), 0.0);
}

TEST_F(ClapHostRules, ACallbackRequestRunsOnTheMainThreadAndItsRescansAreHonoured) {
    ASSERT_NO_FATAL_FAILURE(insert(test::kRequestsId));
    EXPECT_EQ(node_->negotiated_arrangement(), "ports in:[2] out:[2]");
    set_plain(test::kFaultsMonoParam, 1.0);
    render_elsewhere(1); // the plug-in asks for a callback
    engine_.poll_plugin_latency_changes();
    EXPECT_EQ(plain(test::kFaultsMainCallbacks), 1.0);
    EXPECT_TRUE(node_->consume_param_values_changed());
    // Its audio-ports rescan: the ports are read again at the reactivation.
    EXPECT_TRUE(engine_.poll_plugin_io_changes());
    EXPECT_EQ(node_->negotiated_arrangement(), "ports in:[1] out:[1]");
    render_elsewhere(1);
    EXPECT_EQ(plain(test::kFaultsViolations), 0.0);
}

} // namespace
} // namespace sorvel
