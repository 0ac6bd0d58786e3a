// VST 3 hosting against the strict gain (plugins/vst3_test_strict_gain.cpp), a plug-in that
// keeps to the format's rules where the other test plug-ins are lenient: parameter edits
// delivered by a 0-frame flush reach the next real block, in process and sandboxed and while
// bypassed; a change from the render side lands at its sample offset in both modes; of two
// values for one parameter and offset the later one is heard, on every route and in both
// modes, as the plug-in reads one point per offset; the processor's output parameters reach the
// controller, whose latency change then shows; what the plug-in throws is a failed call, never a
// crash.
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/vst3_instance_rig.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/sandbox_rig.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sorvel {
namespace {

constexpr std::uint32_t kGain = 0;
constexpr std::uint32_t kLatency = 1;
constexpr std::uint32_t kThrow = 3;
constexpr double kHalfGain = 0.25; // normalized: linear 0.5
constexpr std::int32_t kFrames = 256;

std::string strict_gain_path() {
    return test::test_plugin_path(test::kVst3StrictGainBundle);
}

std::string strict_gain_uid() {
    return test::vst3_class_uid_text(test::kVst3StrictGainBundle, test::kStrictGainClass);
}

// The strict gain in a prepared node, in process or in the product's sandbox worker.
std::unique_ptr<PluginNode> strict_gain_node(bool sandboxed) {
    auto node = std::make_unique<PluginNode>();
    const bool loaded = sandboxed ? node->load_sandboxed(strict_gain_path(), strict_gain_uid(),
                                                         4096, test::sandbox_product_worker(), "")
                                  : node->load_plugin(strict_gain_path(), strict_gain_uid());
    EXPECT_TRUE(loaded) << node->last_error();
    EXPECT_TRUE(node->prepare(48000.0, kFrames)) << node->last_error();
    return node;
}

// One block of constant input 1.0 through the node on the audio thread; the left channel.
std::vector<float> run_block(PluginNode& node) {
    std::vector<float> samples(2 * kFrames, 1.0f);
    ScopedThreadRole role(ThreadRole::Audio);
    AudioBlock block{samples.data(), kFrames, 2};
    node.process(block, kFrames);
    std::vector<float> left(kFrames);
    for (std::int32_t f = 0; f < kFrames; ++f)
        left[static_cast<std::size_t>(f)] = samples[2 * static_cast<std::size_t>(f)];
    return left;
}

struct FlushCase : test::NamedCase {
    bool sandboxed;
    bool bypassed; // the edit is flushed by the bypassed node's own 0-frame blocks
};

class StrictGainFlush : public ::testing::TestWithParam<FlushCase> {
protected:
    test::ScopedSandboxLimits limits_;
};

TEST_P(StrictGainFlush, AFlushedEditReachesTheNextRealBlock) {
    const FlushCase& c = GetParam();
    auto node = strict_gain_node(c.sandboxed);
    ASSERT_TRUE(node->is_loaded());
    ASSERT_TRUE(node->set_parameter(kGain, kHalfGain, false, 0));
    if (c.bypassed) {
        node->bypass(true);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(run_block(*node), std::vector<float>(kFrames, 1.0f)); // dry
        node->bypass(false);
    } else {
        ASSERT_TRUE(node->flush_parameters());
        ASSERT_TRUE(node->flush_parameters()); // nothing new: no second delivery needed
    }
    EXPECT_EQ(run_block(*node), std::vector<float>(kFrames, 0.5f));
    EXPECT_DOUBLE_EQ(node->get_parameter(kGain), kHalfGain);
    EXPECT_FALSE(node->is_auto_bypassed());
}

INSTANTIATE_TEST_SUITE_P(Modes, StrictGainFlush,
                         ::testing::Values(FlushCase{{"InProcess"}, false, false},
                                           FlushCase{{"InProcessBypassed"}, false, true},
                                           FlushCase{{"Sandboxed"}, true, false},
                                           FlushCase{{"SandboxedBypassed"}, true, true}),
                         test::CaseName());

TEST(StrictGainInstance, AnEditAfterAFlushWinsOverTheFlushedOne) {
    auto node = strict_gain_node(false);
    ASSERT_TRUE(node->set_parameter(kGain, 1.0, false, 0));
    ASSERT_TRUE(node->flush_parameters());
    ASSERT_TRUE(node->set_parameter(kGain, kHalfGain, false, 0));
    EXPECT_EQ(run_block(*node), std::vector<float>(kFrames, 0.5f));
}

struct OffsetCase : test::NamedCase {
    bool sandboxed;
};

class StrictGainOffset : public ::testing::TestWithParam<OffsetCase> {
protected:
    test::ScopedSandboxLimits limits_;
};

TEST_P(StrictGainOffset, AChangeFromTheRenderSideLandsAtItsOffset) {
    auto node = strict_gain_node(GetParam().sandboxed);
    constexpr std::int32_t kAt = 100;
    {
        ScopedThreadRole role(ThreadRole::Audio);
        ASSERT_TRUE(node->set_parameter(kGain, kHalfGain, true, kAt));
    }
    std::vector<float> expected(kFrames, 0.5f);
    std::fill_n(expected.begin(), kAt, 1.0f);
    EXPECT_EQ(run_block(*node), expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, StrictGainOffset,
                         ::testing::Values(OffsetCase{{"InProcess"}, false},
                                           OffsetCase{{"Sandboxed"}, true}),
                         test::CaseName());

// Two values for the gain before a block: the later one is heard and read back on every route,
// in both modes, since the strict gain reads one point per offset (the first).
struct TwoEditsCase : test::NamedCase {
    bool sandboxed;
    enum Route : std::uint8_t {
        Control,          // two set_parameter calls from a control thread
        ControlFlushed,   // each flushed by a 0-frame call before the block
        Render,           // two changes from the render side at one offset
        ControlThenRender // an edit, then the block's own change at frame 0
    } route;
};

class StrictGainTwoEdits : public ::testing::TestWithParam<TwoEditsCase> {
protected:
    test::ScopedSandboxLimits limits_;
};

TEST_P(StrictGainTwoEdits, TheLaterValueIsHeardAndReadBack) {
    const TwoEditsCase& c = GetParam();
    auto node = strict_gain_node(c.sandboxed);
    constexpr double kFirst = 0.25, kSecond = 0.75; // linear 0.5, then 1.5
    constexpr std::int32_t kAt = 100;
    const std::int32_t render_at = c.route == TwoEditsCase::Render ? kAt : 0;
    const auto edit = [&](double value, bool render) {
        if (!render)
            return node->set_parameter(kGain, value, false, 0);
        ScopedThreadRole role(ThreadRole::Audio);
        return node->set_parameter(kGain, value, true, render_at);
    };
    const bool render_first = c.route == TwoEditsCase::Render;
    const bool render_second = render_first || c.route == TwoEditsCase::ControlThenRender;
    const bool flushed = c.route == TwoEditsCase::ControlFlushed;
    ASSERT_TRUE(edit(kFirst, render_first));
    ASSERT_TRUE(!flushed || node->flush_parameters());
    ASSERT_TRUE(edit(kSecond, render_second));
    ASSERT_TRUE(!flushed || node->flush_parameters());
    std::vector<float> expected(kFrames, 1.5f);
    std::fill_n(expected.begin(), render_at, 1.0f);
    EXPECT_EQ(run_block(*node), expected);
    EXPECT_DOUBLE_EQ(node->get_parameter(kGain), kSecond);
}

std::vector<TwoEditsCase> two_edits_cases() {
    std::vector<TwoEditsCase> cases;
    const std::pair<const char*, TwoEditsCase::Route> routes[] = {
        {"Control", TwoEditsCase::Control},
        {"ControlFlushed", TwoEditsCase::ControlFlushed},
        {"Render", TwoEditsCase::Render},
        {"ControlThenRender", TwoEditsCase::ControlThenRender}};
    for (const bool sandboxed : {false, true})
        for (const auto& [name, route] : routes)
            cases.push_back(
                {{std::string(sandboxed ? "Sandboxed" : "InProcess") + name}, sandboxed, route});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Routes, StrictGainTwoEdits, ::testing::ValuesIn(two_edits_cases()),
                         test::CaseName());

// ---- the instance ------------------------------------------------------------------------

class StrictGainInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        instance_ = test::make_vst3_instance(test::kVst3StrictGainBundle, test::kStrictGainClass);
        ASSERT_TRUE(instance_->setup_processing(48000.0, kFrames, vst3::kRealtime));
        ASSERT_TRUE(instance_->activate());
    }
    bool run() {
        float* in[2] = {in_[0].data(), in_[1].data()};
        float* out[2] = {out_[0].data(), out_[1].data()};
        return instance_->process(in, out, kFrames, nullptr, 0);
    }
    std::unique_ptr<VST3PluginInstance> instance_;
    std::vector<float> in_[2] = {std::vector<float>(kFrames, 1.0f),
                                 std::vector<float>(kFrames, 1.0f)};
    std::vector<float> out_[2] = {std::vector<float>(kFrames), std::vector<float>(kFrames)};
};

TEST_F(StrictGainInstanceTest, TheProcessorsLatencyOutputReachesTheController) {
    ASSERT_EQ(instance_->latency_samples(), 0u);
    ASSERT_TRUE(instance_->set_parameter(kLatency, 0.25, false, 0));
    ASSERT_TRUE(run()); // the processor takes 1024 frames and reports them as an output
    EXPECT_FALSE(instance_->latency_changed.load());
    instance_->apply_controller_values(); // the control thread, after the block
    EXPECT_TRUE(instance_->latency_changed.exchange(false));
    EXPECT_EQ(instance_->latency_samples(), 1024u);
    // Nothing new reported: the controller hears nothing more.
    ASSERT_TRUE(run());
    instance_->apply_controller_values();
    EXPECT_FALSE(instance_->latency_changed.load());
}

TEST_F(StrictGainInstanceTest, WhatThePluginThrowsIsAFailedCall) {
    ASSERT_TRUE(instance_->set_parameter(kThrow, 1.0, false, 0));
    EXPECT_FALSE(run()); // takes the value, then throws
    EXPECT_TRUE(instance_->process_threw.exchange(false));
    std::vector<std::uint8_t> state;
    EXPECT_FALSE(instance_->get_component_state(state)); // getState throws as well
    EXPECT_TRUE(state.empty());
    EXPECT_FALSE(instance_->process_threw.load()); // not a block
    EXPECT_EQ(instance_->plugin_exceptions.load(), 2u);
    EXPECT_DOUBLE_EQ(instance_->get_parameter(kThrow), 1.0); // the instance stays usable
}

TEST(StrictGainNode, APluginThatThrowsFromProcessIsAutoBypassed) {
    auto node = strict_gain_node(false);
    ASSERT_TRUE(node->set_parameter(kThrow, 1.0, false, 0));
    EXPECT_EQ(run_block(*node), std::vector<float>(kFrames, 1.0f)); // dry
    EXPECT_TRUE(node->is_auto_bypassed());
    EXPECT_TRUE(node->get_component_state().empty());
    EXPECT_EQ(run_block(*node), std::vector<float>(kFrames, 1.0f));
}

} // namespace
} // namespace sorvel
