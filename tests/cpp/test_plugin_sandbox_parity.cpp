// A sandboxed plug-in is reported as one in process: a latency it changes reaches the engine's
// poll and the delay compensation; a CLAP plug-in's restart and callback requests are served
// (by the worker when sandboxed); an exception from its process auto-bypasses the node and
// says so. Each case runs the same plug-in in process and in the product's sandbox worker:
// the strict VST 3 gain (latency and throwing follow its parameters) and the CLAP fault
// effects (fixtures/plugins/clap_test_faults.cpp).
#include "engine/core/audio_engine.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/plugin_track_rig.h"
#include "tests/cpp/fixtures/test_plugins.h"
#include "tests/cpp/fixtures/vst3_instance_rig.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/sandbox_rig.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {
namespace {

constexpr std::uint32_t kStrictLatency = 1; // normalized x 4096 frames
constexpr std::uint32_t kStrictThrow = 3;
constexpr double kClapMaxLatency = 8192.0; // the fault effects' "Latency" range, frames
constexpr double kClapMaxCount = 1000000.0;

struct Plugin {
    std::string path, uid;
};

Plugin strict_gain() {
    return {test::test_plugin_path(test::kVst3StrictGainBundle),
            test::vst3_class_uid_text(test::kVst3StrictGainBundle, test::kStrictGainClass)};
}

Plugin clap_fault_effect(const char* id) {
    return {test::test_plugin_path(test::kClapFaultsFile), id};
}

struct ParityCase : test::NamedCase {
    bool clap;
    bool sandboxed;
};

std::vector<ParityCase> parity_cases(std::initializer_list<bool> formats) {
    std::vector<ParityCase> cases;
    for (const bool clap : formats)
        for (const bool sandboxed : {false, true})
            cases.push_back(
                {{std::string(clap ? "Clap" : "Vst3") + (sandboxed ? "Sandboxed" : "InProcess")},
                 clap,
                 sandboxed});
    return cases;
}

// The plug-in on a track, in the case's mode.
class SandboxParity : public ::testing::TestWithParam<ParityCase>, protected test::PluginTrackRig {
protected:
    void insert(const Plugin& plugin) {
        PluginTrackRig::insert(plugin.path, plugin.uid, GetParam().sandboxed);
    }
    // A CLAP fault effect's read-only count, as its normalized value shows it.
    double clap_count(std::uint32_t param) const {
        return node_->get_parameter(param) * kClapMaxCount;
    }

    test::ScopedSandboxLimits limits_;
};

TEST_P(SandboxParity, ALatencyChangeReachesThePollAndTheCompensation) {
    const bool clap = GetParam().clap;
    ASSERT_NO_FATAL_FAILURE(insert(clap ? clap_fault_effect(test::kRequestsId) : strict_gain()));
    ASSERT_EQ(node_->latency_samples(), 0);
    ASSERT_EQ(engine_.max_pipeline_latency_samples(), 0);
    // 1024 frames: the VST 3 processor takes it at its next block; the CLAP effect asks for a
    // restart there and takes it at its reactivation.
    ASSERT_TRUE(
        clap ? node_->set_parameter(test::kFaultsValueParam, 1024.0 / kClapMaxLatency, false, 0)
             : node_->set_parameter(kStrictLatency, 0.25, false, 0));
    render_elsewhere(2);
    EXPECT_TRUE(engine_.poll_plugin_latency_changes());
    EXPECT_EQ(node_->latency_samples(), 1024);
    EXPECT_EQ(engine_.max_pipeline_latency_samples(), 1024);
    render_elsewhere(2);
    EXPECT_FALSE(engine_.poll_plugin_latency_changes()) << "one change, reported once";
    if (clap) {
        EXPECT_EQ(clap_count(test::kFaultsViolations), 0.0);
    }
}

// The CLAP plug-ins only.
class ClapSandboxParity : public SandboxParity {};

TEST_P(ClapSandboxParity, ACallbackRequestRunsOnTheMainThread) {
    ASSERT_NO_FATAL_FAILURE(insert(clap_fault_effect(test::kRequestsId)));
    ASSERT_TRUE(node_->set_parameter(test::kFaultsMonoParam, 1.0, false, 0));
    render_elsewhere(2); // the plug-in takes the change and asks for a callback
    engine_.poll_plugin_latency_changes();
    EXPECT_EQ(clap_count(test::kFaultsMainCallbacks), 1.0);
    EXPECT_EQ(clap_count(test::kFaultsViolations), 0.0);
}

TEST_P(SandboxParity, AnExceptionFromProcessAutoBypassesTheNodeAndSaysSo) {
    const bool clap = GetParam().clap;
    ASSERT_NO_FATAL_FAILURE(insert(clap ? clap_fault_effect(test::kThrowingId) : strict_gain()));
    if (!clap) {
        EXPECT_FALSE(node_->is_auto_bypassed());
        ASSERT_TRUE(node_->set_parameter(kStrictThrow, 1.0, false, 0));
        render_elsewhere(1);
    }
    EXPECT_TRUE(node_->is_auto_bypassed());
    const std::string report = node_->consume_diagnostics();
    EXPECT_NE(report.find("auto-bypassed after an exception in process()"), std::string::npos)
        << report;
    EXPECT_EQ(node_->last_error(), "auto-bypassed after an exception in process()");
    EXPECT_FALSE(node_->is_offline_placeholder()) << "the worker lives on";
}

// Another call that throws (the CLAP effect's state save) fails, and the node says why.
TEST_P(ClapSandboxParity, AnExceptionFromAnotherCallIsReported) {
    ASSERT_NO_FATAL_FAILURE(insert(clap_fault_effect(test::kThrowingId)));
    node_->consume_diagnostics();
    EXPECT_TRUE(node_->get_component_state().empty());
    const std::string report = node_->consume_diagnostics();
    EXPECT_NE(report.find("a call into the plug-in threw an exception"), std::string::npos)
        << report;
}

INSTANTIATE_TEST_SUITE_P(Modes, SandboxParity, ::testing::ValuesIn(parity_cases({false, true})),
                         test::CaseName());
INSTANTIATE_TEST_SUITE_P(Modes, ClapSandboxParity, ::testing::ValuesIn(parity_cases({true})),
                         test::CaseName());

} // namespace
} // namespace sorvel
