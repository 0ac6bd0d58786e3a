// Control-thread reads of the engine's graph (its dependency chain and plan) beside a plug-in
// node's publication on another thread, which adds the node and rebuilds the order, the plan
// and the chain under the control lock and the graph lock.
#include "engine/core/audio_engine.h"
#include "engine/core/prepared_plugin_node.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace sorvel {
namespace {

constexpr int kPublications = 200;

struct GraphReadCase : test::NamedCase {
    std::function<void(AudioEngine&)> read;
};

class GraphReadConcurrency : public ::testing::TestWithParam<GraphReadCase> {};

// Catches a read that holds only a structure-access hold (which keeps the audio thread's drain
// off, not a control thread) while a publication rebuilds the chain: arm_critical_path read
// the chain as build_chain_graph resized it (heap-use-after-free under ASan, a data race under
// TSan).
TEST_P(GraphReadConcurrency, AGraphReadWaitsForAPublicationThatRebuildsTheChain) {
    AudioEngine e;
    e.setup_track_nodes(4, {}, {});
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        for (int i = 0; i < kPublications; ++i) {
            auto prepared = e.prepare_offline_plugin_placeholder_node(
                "/nowhere/lost.vst3", "00", "VST3", "Lost", "missing", false, false);
            EXPECT_NE(e.publish_prepared_plugin_node(*prepared), 0);
        }
        done.store(true, std::memory_order_release); // pairs with the acquire load below
    });
    std::uint64_t reads = 0;
    while (!done.load(std::memory_order_acquire)) {
        GetParam().read(e);
        ++reads;
    }
    publisher.join();
    EXPECT_GT(reads, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, GraphReadConcurrency,
    ::testing::Values(
        GraphReadCase{"ArmCriticalPath",
                      [](AudioEngine& e) { EXPECT_TRUE(e.arm_critical_path({5}, 16)); }},
        GraphReadCase{"GraphPlanReport",
                      [](AudioEngine& e) { static_cast<void>(e.graph_plan_report()); }},
        GraphReadCase{"NodeProfileReport",
                      [](AudioEngine& e) { static_cast<void>(e.node_profile_report()); }}),
    test::CaseName{});

} // namespace
} // namespace sorvel
