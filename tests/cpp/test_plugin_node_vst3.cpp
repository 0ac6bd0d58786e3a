/*
 * Drives PluginNode against small test VST 3 bundles, from loading to rendering inside an audio
 * graph. Most tests get a node from loaded_node, already loaded and prepared at 48000 Hz, then
 * queue parameters, events or a sidechain and call process, which rewrites the caller's buffer in
 * place. The recorder test reads what the plug-in received from a log shared with the bundle. The
 * last test builds two identical graphs and feeds them the same block sizes in the same order,
 * since the plug-ins carry state from block to block.
 */
#include "engine/graph/audio_graph.h"
#include "engine/graph/executor/graph_executor.h"
#include "engine/graph/thread_buffers.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"
#include "engine/plugins/vst3/vst3_backend.h"
#include "tests/cpp/fixtures/pool_start.h"
#include "tests/cpp/fixtures/random_dag.h"
#include "tests/cpp/fixtures/vst3_instance_rig.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {
namespace {

// The 32 upper-case hex digits of a class of a test bundle.
std::string class_uid(const char* bundle, const char* class_name) {
    return test::vst3_class_uid_text(bundle, class_name);
}

std::unique_ptr<PluginNode> loaded_node(const char* bundle, const char* class_name,
                                        std::int32_t max_block = 512) {
    auto node = std::make_unique<PluginNode>();
    // EXPECT is used because gtest's ASSERT macros need a function returning void. A failed load
    // is therefore recorded, but the caller still gets the node and runs on.
    EXPECT_TRUE(node->load_plugin(test::test_plugin_path(bundle), class_uid(bundle, class_name)))
        << node->last_error();
    EXPECT_TRUE(node->prepare(48000, max_block));
    return node;
}

TEST(PluginNodeVst3, LoadsAndRunsTheGainEffect) {
    auto node = loaded_node(test::kVst3GainBundle, "Sorvel Test Gain");
    EXPECT_TRUE(node->is_loaded());
    EXPECT_EQ(node->format(), PluginFormat::VST3);
    EXPECT_EQ(node->plugin_name(), "Sorvel Test Gain");
    EXPECT_FALSE(node->is_instrument());
    EXPECT_EQ(node->latency_samples(), static_cast<std::int32_t>(test::kTestGainLatency));
    EXPECT_FALSE(node->bus_layout().empty());
    EXPECT_FALSE(node->negotiated_arrangement().empty());
    EXPECT_TRUE(node->has_aux_input());
    EXPECT_EQ(node->get_parameter_count(), 1);
    std::vector<float> v(2 * 256, 0.5f);
    for (int i = 0; i < 2; ++i) {
        // Refilled on each pass because process overwrites the buffer; otherwise the second block
        // would be fed the first one's delayed output.
        std::fill(v.begin(), v.end(), 0.5f);
        AudioBlock b{v.data(), 256, 2};
        node->process(b, 256);
    }
    // Unity gain, delayed by the reported latency: the second block is all input.
    EXPECT_FLOAT_EQ(v[0], 0.5f);
    EXPECT_FLOAT_EQ(v[511], 0.5f);
    EXPECT_EQ(node->consume_diagnostics(), "");
    node->deactivate();
    EXPECT_FALSE(node->is_loaded());
}

TEST(PluginNodeVst3, ParametersAndStateGoThroughTheController) {
    auto node = loaded_node(test::kVst3GainBundle, "Sorvel Test Gain");
    const ParameterInfoResult info = node->get_parameter_info(0);
    EXPECT_EQ(info.id, 0u);
    EXPECT_EQ(info.title, "Gain");
    EXPECT_EQ(info.default_normalized_value, 0.5);
    EXPECT_EQ(node->get_parameter_info(5).max, 1.0); // defaults for an unknown index
    EXPECT_TRUE(node->set_parameter(0, 0.25, false, 0));
    // A set value waits for a flush, yet get_parameter already returns it before that flush.
    EXPECT_TRUE(node->params_flush_pending());
    EXPECT_EQ(node->get_parameter(0), 0.25);
    EXPECT_TRUE(node->flush_parameters());
    EXPECT_FALSE(node->params_flush_pending());
    // The display text is twice the normalized value: 0.25 shows as "0.50", and "1.5" parses back
    // to 0.75.
    EXPECT_EQ(node->param_display_for_normalized(0, 0.25), "0.50");
    double value = 0.0;
    EXPECT_TRUE(node->param_normalized_for_display(0, "1.5", value));
    EXPECT_EQ(value, 0.75);
    const std::vector<std::uint8_t> state = node->get_component_state();
    EXPECT_FALSE(state.empty());
    // Moves the parameter away from the saved 0.25, so reading 0.25 at the end can come only from
    // restoring the state.
    EXPECT_TRUE(node->set_parameter(0, 1.0, false, 0));
    EXPECT_TRUE(node->flush_parameters());
    EXPECT_TRUE(node->set_component_state(state));
    EXPECT_EQ(node->get_parameter(0), 0.25);
    EXPECT_NO_THROW(node->prime(2));
}

TEST(PluginNodeVst3, InstrumentClassIsAnInstrument) {
    auto node = loaded_node(test::kVst3SineBundle, "Sorvel Test Sine");
    EXPECT_TRUE(node->is_instrument());
}

// In each table row the inner braces fill the NamedCase base, then path, uid and error follow in
// declaration order. All three are strings, so reordering the fields would still compile and
// silently swap their meanings.
struct LoadFailureCase : test::NamedCase {
    std::string path;
    std::string uid;
    std::string error;
};

class PluginNodeVst3Load : public ::testing::TestWithParam<LoadFailureCase> {};

// Each row stops at a different step and must leave that step's own message. Preparing a node
// whose load failed must also return false.
TEST_P(PluginNodeVst3Load, FailsWithTheStepsError) {
    const LoadFailureCase& c = GetParam();
    PluginNode n;
    EXPECT_FALSE(n.load_plugin(c.path, c.uid));
    EXPECT_EQ(n.last_error(), c.error);
    EXPECT_FALSE(n.is_loaded());
    EXPECT_FALSE(n.prepare(48000, 512));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PluginNodeVst3Load,
    ::testing::Values(LoadFailureCase{{"NoBundle"},
                                      "/nonexistent/None.vst3",
                                      "",
                                      "Could not resolve binary inside VST3 bundle"},
                      LoadFailureCase{{"UnknownClass"},
                                      test::test_plugin_path(test::kVst3GainBundle),
                                      std::string(32, '0'),
                                      "Failed to create VST3 plugin instance"},
                      LoadFailureCase{{"NotAModule"},
                                      test::test_plugin_path(test::kNoEntryLibrary),
                                      std::string(32, '0'),
                                      "Failed to load VST3 module (dlopen failed)"}),
    test::CaseName{});

// Two digits make one byte, in text order: digits 14 and 15, "EF", become byte 7. Letter case is
// ignored, a text of 31 digits gives the default Uid, and a non-hex digit counts as 0, so "G1"
// yields 0x01. The casts let 0xEF compare as 239 even if the byte type is signed.
TEST(PluginNodeVst3, ParseUid) {
    const vst3::Uid upper = parse_vst3_uid("0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(parse_vst3_uid("0123456789abcdef0123456789AbCdEf"), upper);
    EXPECT_EQ(static_cast<std::uint8_t>(upper.bytes[0]), 0x01);
    EXPECT_EQ(static_cast<std::uint8_t>(upper.bytes[7]), 0xEF);
    EXPECT_EQ(parse_vst3_uid(std::string(31, 'F')), vst3::Uid{});
    EXPECT_EQ(static_cast<std::uint8_t>(parse_vst3_uid("G1" + std::string(30, '0')).bytes[0]),
              0x01);
}

// A note queued at offset 1000 reaches the plug-in on the last frame of a 256-frame block.
TEST(PluginNodeVst3, QueuedNoteOffsetIsClampedIntoTheBlock) {
    const test::RecorderAccess access = test::recorder_access();
    auto node = loaded_node(test::kVst3RecorderBundle, test::kRecorderInstrument);
    // Reset after loading and preparing, so the checks below concern what is logged from here on.
    access.reset();
    ScheduledEvent e;
    e.type = EventType::NoteOn;
    e.data1 = 60;
    e.data2 = 127;
    node->handle_event(e, 1000);
    std::vector<float> v(2 * 256, 0.0f);
    AudioBlock b{v.data(), 256, 2};
    node->process(b, 256);
    // Must stop the test on failure: with no block logged, the index below would be -1.
    ASSERT_GE(access.log->block_count, 1);
    const auto& block = access.log->blocks[access.log->block_count - 1];
    ASSERT_EQ(block.event_count, 1);
    const vst3::Event& ev = access.log->events[block.first_event];
    EXPECT_EQ(ev.sampleOffset, 255);
    EXPECT_EQ(ev.type, vst3::Event::kNoteOnEvent);
    // Data byte 127 is the top of the MIDI range and maps to velocity 1.0.
    EXPECT_FLOAT_EQ(ev.noteOn.velocity, 1.0f);
}

TEST(PluginNodeVst3, SteadyBlocksDoNotAllocate) {
    auto node = loaded_node(test::kVst3GainBundle, "Sorvel Test Gain", 256);
    std::vector<float> v(2 * 256, 0.2f);
    AudioBlock warm{v.data(), 256, 2};
    // The first block runs outside the counted section, so one-time set-up in it is not counted.
    node->process(warm, 256);
    ScheduledEvent e;
    e.type = EventType::CC;
    EXPECT_EQ(test::count_realtime_allocations([&] {
                  for (int i = 0; i < 50; ++i) {
                      AudioBlock b{v.data(), 256, 2};
                      node->handle_event(e, 3);
                      // The value differs on each pass, from 0.25 up to 0.299, so every counted
                      // block has a fresh change to deliver.
                      node->set_parameter(0, 0.25 + 0.001 * i, true, i);
                      node->set_sidechain_input(v.data(), 256, 2);
                      node->process(b, 256);
                  }
              }),
              0u);
}

// One source feeding eight VST 3 gain nodes through edges of different gains; the executor's
// parallel render must equal the serial render of an identical twin bit for bit, block
// after block (the plug-ins keep state: their delay lines).
struct PluginFan {
    static constexpr std::uint64_t kMaxFrames = 256;
    // The graph gets raw pointers while the nodes stay owned by the members below. Members are
    // destroyed in reverse order, so the nodes go before the graph.
    AudioGraph graph;
    std::unique_ptr<test::DagNode> source;
    std::vector<std::unique_ptr<PluginNode>> plugins;

    PluginFan() {
        source = std::make_unique<test::DagNode>(100, true, 1.0f, 1.0f, false);
        graph.add_node(source.get());
        // The gains all differ, so a swapped edge changes the sum. Float addition depends on
        // order, so the bitwise comparison can also expose inputs mixed in another order.
        constexpr float kGains[] = {1.0f, 0.5f, -0.75f, 0.25f, 1.5f, -1.0f, 0.125f, 2.0f};
        for (int i = 0; i < 8; ++i) {
            plugins.push_back(loaded_node(test::kVst3GainBundle, "Sorvel Test Gain", kMaxFrames));
            // The id has to be set before the node joins the graph, because connect names its ends
            // by id.
            plugins.back()->id = 200 + i;
            plugins.back()->set_parameter(0, 0.1 * (i + 1), false, 0);
            graph.add_node(plugins.back().get());
            graph.connect(100, 200 + i).gain = kGains[i];
        }
        graph.prepare(kMaxFrames * 2, PlanRebuildSite::ControlThread);
        source->timing.add_cost_sample(1000);
        for (auto& p : plugins)
            p->timing.add_cost_sample(1000);
    }
};

TEST(PluginNodeVst3Concurrency, EightNodesInParallelMatchSerial) {
    for (const std::int32_t workers : {1, 3}) {
        // Fresh fans for each worker count, so both start with equal plug-in state.
        PluginFan parallel, serial;
        GraphExecutor executor;
        executor.create();
        test::start_pool_for_test(executor, PluginFan::kMaxFrames, 2, workers);
        ThreadBuffers set;
        set.allocate(PluginFan::kMaxFrames, 2);
        std::vector<float> out(2 * PluginFan::kMaxFrames), twin(2 * PluginFan::kMaxFrames);
        ScopedThreadRole role(ThreadRole::Audio);
        for (const std::uint64_t frames : {256u, 64u, 97u, 256u, 1u, 200u, 256u, 256u}) {
            std::fill(out.begin(), out.end(), 0.0f);
            std::fill(twin.begin(), twin.end(), 0.0f);
            AudioBlock a{out.data(), frames, 2};
            AudioBlock b{twin.data(), frames, 2};
            executor.process_block(parallel.graph, a, frames, 2);
            serial.graph.process_block(b, frames, 2, set);
            // Only the frames rendered are compared: for 97 frames, 194 floats. Comparing bytes
            // also tells 0.0 from -0.0, which == would not.
            EXPECT_EQ(std::memcmp(out.data(), twin.data(), frames * 2 * sizeof(float)), 0)
                << "workers " << workers << " frames " << frames;
        }
        // Eight block sizes, so eight blocks per plug-in. This rules out a match reached with
        // plug-ins skipped in the parallel render.
        for (auto& p : parallel.plugins)
            EXPECT_EQ(p->processed_blocks(), 8u);
        // Stops the pool while the graphs it rendered still exist.
        executor.stop();
    }
}

} // namespace
} // namespace sorvel
