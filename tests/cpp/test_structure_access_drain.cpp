// Control calls that look a plug-in node up before their graph-lock window, against the audio
// thread's command drain, which takes a removed bus's chain out of the engine's node list.
#include "engine/core/audio_engine.h"
#include "engine/platform/sim/audio_system.h"
#include "tests/cpp/fixtures/test_inserts.h"
#include "tests/cpp/support/sim_render_stream.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace sorvel {
namespace {

constexpr std::int32_t kBus = 101;
constexpr std::int32_t kNodes = 1000; // ids 200..1199: every look-up walks a long list
constexpr std::int32_t kMissing = 1400;

struct LookupCase {
    const char* name;
    // A call that finds no node of kMissing and returns before any window.
    std::function<void(AudioEngine&)> call;
};

std::string case_name(const ::testing::TestParamInfo<LookupCase>& info) {
    return info.param.name;
}

// A running engine on a stream that never calls back: this test's second thread stands in for
// the audio thread and runs its drain by hand.
class StructureDrainConcurrency : public ::testing::TestWithParam<LookupCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(
            test::prepare_stepped_render_endpoint("{render-drain}", "Drain Speakers (Sim)"));
        engine_ = std::make_unique<AudioEngine>();
        for (std::int32_t i = 0; i < kNodes; ++i)
            engine_->_adopt_plugin_node_for_test(
                std::make_unique<test::TestInsert>(AudioEngine::kFirstPluginId + i, &log_));
        ASSERT_TRUE(
            test::start_engine_on_sim_render_stream(*engine_, "Drain Speakers (Sim)", probe_));
    }
    void TearDown() override {
        engine_.reset();
        sim::AudioSystem::instance().reset();
    }

    test::InsertLog log_;
    test::StreamProbe probe_;
    std::unique_ptr<AudioEngine> engine_;
};

// Catches a look-up that walks the node list under the control mutex alone while the drain
// erases from it (before: SIGSEGV in AudioEngine::plugin_node on a slot the erase emptied).
TEST_P(StructureDrainConcurrency, ALookUpBeforeTheWindowWaitsOutTheDrain) {
    AudioEngine& e = *engine_;
    std::atomic<bool> done{false};
    // The oldest node goes first, so each erase moves every node behind it.
    std::thread audio([&] {
        for (std::int32_t i = 0; i < kNodes - 1; ++i) {
            e.cmd_create_bus(kBus);
            e.cmd_insert_plugin(PluginTarget::Bus, kBus, 0, AudioEngine::kFirstPluginId + i);
            e.cmd_remove_bus(kBus);
            while (!e.command_queue_empty())
                e.drain_commands(DrainMode::AudioThread);
        }
        done.store(true, std::memory_order_release); // pairs with the acquire load below
    });
    std::uint64_t calls = 0;
    while (!done.load(std::memory_order_acquire)) {
        GetParam().call(e);
        ++calls;
    }
    audio.join();
    EXPECT_GT(calls, 0u);
    EXPECT_EQ(e.commands_dropped(), 0u);
    EXPECT_EQ(e.plugin_inserts_ignored(), 0u);
    EXPECT_EQ(e.plugin_node_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, StructureDrainConcurrency,
    ::testing::Values(
        LookupCase{"FlushPluginParameters",
                   [](AudioEngine& e) { EXPECT_FALSE(e.flush_plugin_parameters(kMissing)); }},
        LookupCase{"SetPluginMultiOut",
                   [](AudioEngine& e) { EXPECT_EQ(e.set_plugin_multi_out(kMissing, true), -1); }},
        LookupCase{
            "RefreshPluginAfterStateRestore",
            [](AudioEngine& e) { EXPECT_FALSE(e.refresh_plugin_after_state_restore(kMissing)); }}),
    case_name);

} // namespace
} // namespace sorvel
