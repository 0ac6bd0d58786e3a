// The plug-in node's aux outputs: each extra output bus of the back end leaves the node as one
// interleaved stereo buffer per block, sanitised like the main output, and only for the block
// the back end just rendered.
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/scripted_backend.h"
#include "tests/cpp/fixtures/test_plugins.h"
#include "tests/cpp/fixtures/vst3_instance_rig.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace sorvel {
namespace {

using test::ScriptedBackend;

struct AuxNode {
    PluginNode node;
    ScriptedBackend* backend = nullptr;
    std::vector<float> samples;

    explicit AuxNode(std::vector<std::int32_t> channels) {
        auto owned = std::make_unique<ScriptedBackend>();
        backend = owned.get();
        backend->aux_channels = std::move(channels);
        node.set_backend_for_test(std::move(owned));
        EXPECT_TRUE(node.prepare(48000, 256));
    }
    void run(std::uint64_t frames, float v = 0.0f) {
        samples.assign(2 * frames, v);
        AudioBlock block{samples.data(), frames, 2};
        node.process(block, frames);
    }
};

struct AuxCase : test::NamedCase {
    std::vector<std::int32_t> channels; // per aux bus
};

class PluginNodeAux : public ::testing::TestWithParam<AuxCase> {};

// Two or more channels give left = channel 0 and right = channel 1; one channel feeds both
// sides; a bus without channels is silent.
TEST_P(PluginNodeAux, BusesLeaveTheNodeAsStereoBuffers) {
    const std::vector<std::int32_t>& channels = GetParam().channels;
    AuxNode n(channels);
    const auto buses = static_cast<std::int32_t>(channels.size());
    EXPECT_EQ(n.node.aux_output_count(), static_cast<std::uint32_t>(buses));
    EXPECT_EQ(n.node.aux_output(0), nullptr); // nothing rendered yet
    constexpr std::uint64_t kFrames = 97;
    n.run(kFrames);
    for (std::int32_t k = 0; k < buses; ++k) {
        const float* aux = n.node.aux_output(k);
        ASSERT_NE(aux, nullptr) << "bus " << k;
        const std::int32_t c = channels[static_cast<std::size_t>(k)];
        const float left = c > 0 ? ScriptedBackend::aux_value(k, 0) : 0.0f;
        const float right = c > 1 ? ScriptedBackend::aux_value(k, 1) : left;
        for (std::uint64_t f = 0; f < kFrames; ++f) {
            ASSERT_EQ(aux[2 * f], left) << "bus " << k << " frame " << f;
            ASSERT_EQ(aux[2 * f + 1], right) << "bus " << k << " frame " << f;
        }
    }
    EXPECT_EQ(n.node.aux_output(buses), nullptr);
    EXPECT_EQ(n.node.aux_output(-1), nullptr);
    // A node with aux outputs never sleeps: its buses would go stale.
    n.node.input_silent = true;
    EXPECT_FALSE(n.node.try_sleep(kFrames));
    // A failed block leaves no aux audio behind.
    n.backend->report_failure = true;
    n.run(kFrames);
    EXPECT_EQ(n.node.aux_output(0), nullptr);
    n.backend->report_failure = false;
    n.run(kFrames);
    EXPECT_NE(n.node.aux_output(0), nullptr);
    n.node.deactivate();
    EXPECT_EQ(n.node.aux_output_count(), 0u);
    EXPECT_EQ(n.node.aux_output(0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, PluginNodeAux,
                         ::testing::Values(AuxCase{{"Stereo"}, {2}}, AuxCase{{"Mono"}, {1}},
                                           AuxCase{{"NoChannels"}, {0}},
                                           AuxCase{{"WideAndMono"}, {3, 1}}),
                         test::CaseName{});

TEST(PluginNodeAuxScrub, NonFiniteAuxSamplesAreZeroedAndCounted) {
    AuxNode n({2});
    n.backend->aux_nan_samples = 3;
    n.run(64, 0.25f);
    const float* aux = n.node.aux_output(0);
    ASSERT_NE(aux, nullptr);
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ(aux[2 * f], 0.0f);
    EXPECT_EQ(aux[6], ScriptedBackend::aux_value(0, 0));
    EXPECT_EQ(n.samples[0], 0.25f); // the main output is untouched
    EXPECT_EQ(n.node.consume_diagnostics(),
              "PluginNode '': sanitized 3 non-finite output sample(s) (NaN/Inf scrubbed to 0)");
}

// The VST 3 sidechain recorder copies its sidechain to its aux output bus when multi-out is
// requested before the activation.
TEST(PluginNodeAuxVst3, SidechainRecorderAuxCarriesTheSidechain) {
    const std::string uid =
        test::vst3_class_uid_text(test::kVst3RecorderBundle, test::kRecorderSidechain);
    for (const bool multi_out : {false, true}) {
        PluginNode node;
        node.set_multi_out_enabled(multi_out);
        ASSERT_TRUE(node.load_plugin(test::test_plugin_path(test::kVst3RecorderBundle), uid))
            << node.last_error();
        ASSERT_TRUE(node.prepare(48000, 256));
        ASSERT_EQ(node.aux_output_count(), multi_out ? 1u : 0u);
        constexpr std::uint32_t kSeed = 3303;
        std::printf("sidechain seed %u\n", kSeed);
        std::mt19937 rng(kSeed);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float> side(2 * 128), main(2 * 128, 0.0f);
        for (float& s : side)
            s = dist(rng);
        node.set_sidechain_input(side.data(), 128, 2);
        AudioBlock block{main.data(), 128, 2};
        node.process(block, 128);
        const float* aux = node.aux_output(0);
        if (!multi_out) {
            EXPECT_EQ(aux, nullptr);
            continue;
        }
        ASSERT_NE(aux, nullptr);
        for (std::size_t i = 0; i < side.size(); ++i)
            ASSERT_EQ(aux[i], side[i]) << "sample " << i;
    }
}

} // namespace
} // namespace sorvel
