// A plug-in that reports a latency of 0xDEADBEEF frames (the test gain effects' garbage-latency
// fault): the node takes 0, in both formats, in process and sandboxed, and its diagnostics
// say so once. The largest latency allowed is kept as it is, and one frame more is clamped.
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/scripted_backend.h"
#include "tests/cpp/fixtures/sfz_bank.h"
#include "tests/cpp/fixtures/test_plugins.h"
#include "tests/cpp/fixtures/vst3_instance_rig.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/sandbox_rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace sorvel {
namespace {

struct GarbageLatencyCase : test::NamedCase {
    bool vst3;
    bool sandboxed;
};

class GarbageLatency : public ::testing::TestWithParam<GarbageLatencyCase> {};

TEST_P(GarbageLatency, ReadsAsZeroAndIsReportedOnce) {
    const GarbageLatencyCase& c = GetParam();
    test::ScopedSandboxLimits limits;
    // The fault is chosen by the copy's name, so the worker process chooses it too.
    test::TempDir dir;
    const std::string source =
        test::test_plugin_path(c.vst3 ? test::kVst3GainBundle : test::kClapGainFile);
    std::string name = "gain.fault-garbage-latency";
    name.append(c.vst3 ? ".vst3" : ".clap");
    const std::string copy = dir.file(name);
    std::filesystem::copy(source, copy, std::filesystem::copy_options::recursive);
    const std::string uid =
        c.vst3 ? test::vst3_class_uid_text(test::kVst3GainBundle, "Sorvel Test Gain")
               : std::string(test::kClapGainId);

    PluginNode node;
    if (c.sandboxed)
        ASSERT_TRUE(node.load_sandboxed(copy, uid, 4096, test::sandbox_product_worker(), ""))
            << node.last_error();
    else
        ASSERT_TRUE(node.load_plugin(copy, uid)) << node.last_error();
    ASSERT_TRUE(node.prepare(48000.0, 256)) << node.last_error();

    EXPECT_EQ(node.latency_samples(), 0);
    node.refresh_reported_latency_and_tail();
    EXPECT_EQ(node.latency_samples(), 0);
    const std::string first = node.consume_diagnostics();
    EXPECT_NE(first.find("reported latency -559038737 is outside 0..16777216 frames; using 0"),
              std::string::npos)
        << first;
    node.refresh_reported_latency_and_tail();
    EXPECT_EQ(node.consume_diagnostics().find("reported latency"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, GarbageLatency,
                         ::testing::Values(GarbageLatencyCase{{"ClapInProcess"}, false, false},
                                           GarbageLatencyCase{{"ClapSandboxed"}, false, true},
                                           GarbageLatencyCase{{"Vst3InProcess"}, true, false},
                                           GarbageLatencyCase{{"Vst3Sandboxed"}, true, true}),
                         test::CaseName());

struct LatencyTopCase : test::NamedCase {
    std::int32_t reported;
    std::int32_t kept;
    std::string report; // the diagnostics' item; empty: none
};

class ReportedLatencyTop : public ::testing::TestWithParam<LatencyTopCase> {};

// Catches the clamp one frame short at its top (a plug-in reporting the largest latency
// allowed would be compensated a frame less and reported as wrong) and a latency past it taken
// whole or reported more than once.
TEST_P(ReportedLatencyTop, TheLargestAllowedIsKeptAndOneMoreIsClampedAndReportedOnce) {
    const LatencyTopCase& c = GetParam();
    auto backend = std::make_unique<test::ScriptedBackend>();
    backend->latency = c.reported;
    PluginNode node;
    node.set_backend_for_test(std::move(backend));
    ASSERT_TRUE(node.prepare(48000.0, 256)) << node.last_error();

    EXPECT_EQ(node.latency_samples(), c.kept);
    const std::string first = node.consume_diagnostics();
    if (c.report.empty())
        EXPECT_EQ(first.find("reported latency"), std::string::npos) << first;
    else
        EXPECT_NE(first.find(c.report), std::string::npos) << first;
    node.refresh_reported_latency_and_tail();
    EXPECT_EQ(node.latency_samples(), c.kept);
    EXPECT_EQ(node.consume_diagnostics().find("reported latency"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReportedLatencyTop,
    ::testing::Values(LatencyTopCase{{"TheTop"}, 16777216, 16777216, ""},
                      LatencyTopCase{{"OnePastTheTop"},
                                     16777217,
                                     16777216,
                                     "reported latency 16777217 is outside 0..16777216 frames; "
                                     "using 16777216"}),
    test::CaseName());

} // namespace
} // namespace sorvel
