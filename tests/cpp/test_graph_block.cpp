/*
 * Renders small hand-built graphs through a harness and checks the mix, what recorder and sleepy
 * nodes saw, and the sleep, plan and timing counters. A test first adds nodes and edges and then
 * prepares the plan; gains, ramps and solo taps may change after that without a new prepare, but a
 * new edge makes the plan stale. Most tests run whole blocks, while a few drive the stages by
 * hand: begin the block, process its steps in order, then finish or abort it. Buffers, counters
 * and the float mode have to be back in order once a block ends.
 */
#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "engine/graph/thread_buffers.h"
#include "engine/platform/fp_mode.h"
#include "tests/cpp/fixtures/graph_harness.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/support/allocation_trap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sorvel {
namespace {

using test::AuxOutputNode;
using test::ConstantNode;
using test::GainNode;
using test::GraphHarness;
using test::ImpulseNode;
using test::RecorderNode;
using test::SelfSilencingNode;
using test::SleepyNode;

// Here n counts samples, not frames, so 64 stereo frames are 128; it must not exceed the size of
// v, because the end iterator is not checked. The comparison is exact, so a rounding error of one
// bit fails it.
bool all_equal(const std::vector<float>& v, std::size_t n, float value) {
    return std::all_of(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n),
                       [value](float s) { return s == value; });
}

// --- mixing and summing ---------------------------------------------------------------

TEST(GraphBlock, AddsEveryLeafIntoTheOutput) {
    GraphHarness h(64);
    h.add<ConstantNode>(1, 0.25f);
    h.add<ConstantNode>(2, 0.5f);
    h.prepare();
    h.run(64, 1.0f); // the mix adds to what the caller put there
    // 1.0 already in the buffer + 0.25 + 0.5 = 1.75. These values are exact in binary, so the
    // order of the sums cannot matter.
    EXPECT_TRUE(all_equal(h.output, 128, 1.75f));
}

// Node 3 sums node 1 directly and again through a gain of -1, so 0.3 - 0.3 has to be exactly zero.
// If the two paths were read from different blocks or scaled differently, a residue would remain.
TEST(GraphBlock, SignalPlusItsInverseCancelsExactly) {
    GraphHarness h(64);
    h.add<ConstantNode>(1, 0.3f);
    h.add<GainNode>(2, -1.0f);
    auto& sum = h.add<RecorderNode>(3, 64);
    h.graph.connect(1, 3);
    h.graph.connect(1, 2);
    h.graph.connect(2, 3);
    h.prepare();
    h.run(64);
    EXPECT_TRUE(all_equal(h.output, 128, 0.0f));
    // The node is handed the very scratch object that the caller gave to the block, not a copy or
    // one of the graph's own.
    EXPECT_EQ(sum.last_thread_buffers, &h.scratch);
    h.graph.set_edge_gain(1, 3, 2.0f); // live: no rebuild
    // The size is in samples: 128 is one block of 64 stereo frames. The plan stays ready after the
    // gain change, so the next run uses it as it is: 2 x 0.3 - 0.3 = 0.3.
    EXPECT_TRUE(h.graph.plan_ready(128));
    h.run(64);
    EXPECT_TRUE(all_equal(h.output, 128, 0.3f));
}

struct RampCase {
    const char* name;
    float from;
    float to;
    // Block lengths in frames, run one after another. They decide where the ramp is cut, and none
    // may exceed the 128 frames the harness is made for.
    std::vector<std::uint64_t> blocks;
};

class GraphBlockRamp : public ::testing::TestWithParam<RampCase> {};

// The source is a constant 1, so the recorded samples are the edge gain itself, frame by frame.
// The ramp state is checked after each block and the samples over all blocks at the end, so a jump
// at a block boundary shows up.
TEST_P(GraphBlockRamp, GlidesLinearlyOverSixtyFourFramesAndLandsOnTheTarget) {
    const RampCase& c = GetParam();
    GraphHarness h(128);
    h.add<ConstantNode>(1, 1.0f);
    auto& rec = h.add<RecorderNode>(2, 256);
    h.graph.connect(1, 2);
    h.prepare();
    // The gain is set first so that the ramp has a known start; the ramp then leaves from the
    // current gain.
    h.graph.set_edge_gain(1, 2, c.from);
    h.graph.ramp_edge_gain(1, 2, c.to);
    const PlanEdge& edge = *h.graph.plan().find_edge(1, 2);
    std::uint64_t done = 0;
    for (std::uint64_t frames : c.blocks) {
        h.run(frames);
        done += frames;
        const std::uint64_t ramped = std::min<std::uint64_t>(done, 64);
        // The ramp counts down by the frames rendered and stops at zero. With blocks 1, 37, 7 and
        // 50 the frames left are 63, 26, 19 and 0, the last block running 31 frames beyond the end
        // of the ramp.
        EXPECT_EQ(edge.ramp_frames, 64 - ramped);
        if (ramped == 64) {
            // At the end the gain must equal the target exactly; adding up 64 rounded steps could
            // leave it slightly off for good.
            EXPECT_EQ(edge.current_gain, c.to);
        } else {
            // Partway the gain lies on the straight line: from 0.25 to -1, after 38 frames, it is
            // 0.25 - 1.25 x 38 / 64 = -0.4921875.
            EXPECT_NEAR(edge.current_gain, c.from + (c.to - c.from) * ramped / 64.0f, 1e-6);
        }
    }
    for (std::uint64_t f = 0; f < done; ++f) {
        // The f + 1 means that frame 0 has already moved one step and frame 63 is at the target.
        // From 0 to 1, frame 0 has gain 1/64 and frame 31 has 0.5, and a second block of 32 frames
        // carries on at 33/64.
        const float expected = f < 64 ? c.from + (c.to - c.from) * (f + 1) / 64.0f : c.to;
        ASSERT_NEAR(rec.samples[2 * f], expected, 1e-6) << "frame " << f;
        // Both channels of a frame take the same gain, so the right sample equals the left one bit
        // for bit.
        ASSERT_EQ(rec.samples[2 * f + 1], rec.samples[2 * f]);
    }
}

// The three cases end the ramp exactly at a block's end, in the middle of a single block, and in
// the last of several uneven blocks.
INSTANTIATE_TEST_SUITE_P(Glides, GraphBlockRamp,
                         ::testing::Values(RampCase{"ZeroToOneInTwoHalves", 0.0f, 1.0f, {32, 32}},
                                           RampCase{"DownInOneLongBlock", 1.0f, 0.5f, {128}},
                                           RampCase{"OddSplits", 0.25f, -1.0f, {1, 37, 7, 50}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// An edge with dest_input 0 feeds the main input. The edges with 1 and 2 both land in one
// sidechain sum, which the recorder keeps apart from its main samples.
TEST(GraphBlock, SidechainSumsReachTheNodeApartFromItsMainInput) {
    GraphHarness h(64);
    h.add<ConstantNode>(1, 0.5f);
    h.add<ConstantNode>(2, 0.25f);
    h.add<ConstantNode>(3, 0.125f);
    auto& rec = h.add<RecorderNode>(4, 64);
    h.graph.connect(1, 4);
    h.graph.connect(2, 4).dest_input = 2;
    h.graph.connect(3, 4).dest_input = 1;
    h.prepare();
    h.graph.set_edge_gain(2, 4, 0.5f);
    h.run(16);
    EXPECT_EQ(rec.sidechain_calls, 1u);
    EXPECT_TRUE(all_equal(rec.samples, 32, 0.5f));    // main input only
    EXPECT_TRUE(all_equal(rec.sidechain, 32, 0.25f)); // 0.25 x 0.5 + 0.125
    // Ramps advance on main edges only: a sidechain edge keeps its current gain.
    h.graph.ramp_edge_gain(2, 4, 1.0f);
    // The recorder appends block after block, so it is emptied to make index 0 the start of the
    // next run.
    rec.clear();
    h.run(16);
    EXPECT_TRUE(all_equal(rec.sidechain, 32, 0.25f));
    // A full ramp is still pending after 16 frames: the request was stored, but the block used up
    // none of it.
    EXPECT_EQ(h.graph.plan().find_edge(2, 4)->ramp_frames, AudioGraph::kRampFrames);
    // The recorder is the only leaf and passes on its main input, so the sidechain never reaches
    // the mix.
    EXPECT_TRUE(all_equal(h.output, 32, 0.5f));
}

// A source_output of 0 reads the main output, and k above 0 reads aux_output(k - 1). The source
// passes its 0.125 input to its main output and puts 0.75 on its one extra output, so a mix-up of
// the two shows in the values.
TEST(GraphBlock, AuxEdgesReadTheSourcesExtraOutput) {
    GraphHarness h(64);
    h.add<ConstantNode>(1, 0.125f);
    h.add<AuxOutputNode>(2, 0.75f, 64);
    auto& from_aux = h.add<RecorderNode>(3, 64);
    auto& from_main = h.add<RecorderNode>(4, 64);
    auto& from_missing = h.add<RecorderNode>(5, 64);
    h.graph.connect(1, 2);
    h.graph.connect(2, 3).source_output = 1; // aux_output(0)
    h.graph.connect(2, 4);
    h.graph.connect(2, 5).source_output = 3; // aux_output(2): none
    h.prepare();
    h.run(32);
    EXPECT_TRUE(all_equal(from_aux.samples, 64, 0.75f));
    EXPECT_TRUE(all_equal(from_main.samples, 64, 0.125f));
    // An edge from an extra output the source does not have reads as silence; the block still
    // renders and the other edges are unaffected.
    EXPECT_TRUE(all_equal(from_missing.samples, 64, 0.0f));
    EXPECT_EQ(h.graph.plan().leaves().size(), 3u); // node 2 feeds others
}

// --- idle gating ------------------------------------------------------------------------

struct GatingCase {
    const char* name;
    std::function<void(GraphHarness&)> setup; // node 1 feeds sleepy node 2
    SleepKind kind;
    // The answer the node gives if the graph asks whether it can sleep. It has no effect in the
    // cases where the graph never asks.
    bool sleeps;
    float input;
    // Expected results of one block, from here down. Asking and processing are counted apart,
    // because a node that is asked may decline and then has to be processed all the same.
    std::uint64_t sleep_calls;
    std::uint64_t process_calls;
    bool input_silent;
    bool gating_active;
};

class GraphBlockGating : public ::testing::TestWithParam<GatingCase> {};

// A node is asked only if its kind may sleep, its main input is silent, it has no sidechain edge
// and gating is active. The cases break these conditions one at a time; only a node that is asked
// and agrees skips its processing.
TEST_P(GraphBlockGating, AsksOnlyIdleNodesOfASleepingKind) {
    const GatingCase& c = GetParam();
    GraphHarness h(64);
    GraphSleepCounters counters;
    h.graph.attach_sleep_counters(&counters);
    h.add<ConstantNode>(1, c.input);
    auto& node = h.add<SleepyNode>(2, c.kind, c.sleeps);
    h.graph.connect(1, 2);
    if (c.setup)
        c.setup(h);
    // The setup ran before this, so the nodes, edges and gating switch it changed are part of the
    // prepared graph.
    h.prepare();
    h.run(64, 0.5f);
    EXPECT_EQ(node.sleep_calls, c.sleep_calls);
    EXPECT_EQ(node.process_calls, c.process_calls);
    EXPECT_EQ(node.input_silent, c.input_silent);
    EXPECT_EQ(node.gating_active, c.gating_active);
    const bool slept = c.sleep_calls == 1 && c.sleeps;
    // Silence is passed on in two ways: a sleeping node's output counts as silent, and so does
    // that of a node that ran on zero input.
    EXPECT_EQ(node.output_silent, slept || c.input == 0.0f);
    // Only the sleepy node can add to this count; the constant node before it is silent too when
    // its value is 0, but it is not counted as asleep.
    EXPECT_EQ(counters.nodes_slept.load(), slept ? 1u : 0u);
    EXPECT_EQ(counters.blocks.load(), 1u);
    // The mix must not depend on whether the node slept. The 0.5 put there beforehand stays, and
    // the input is added through the node; a sidechain of 0.25 must not show up here.
    EXPECT_TRUE(all_equal(h.output, 128, 0.5f + c.input));
}

// The main input stays silent, so the case still expects input_silent to be true; the sidechain
// edge alone makes the graph process the node without asking it.
const auto kSidechain = [](GraphHarness& h) {
    h.add<ConstantNode>(3, 0.25f);
    h.graph.connect(3, 2).dest_input = 2;
};

INSTANTIATE_TEST_SUITE_P(
    Cases, GraphBlockGating,
    ::testing::Values(GatingCase{"SilentInputMixerStageSleeps", nullptr, SleepKind::MixerStage,
                                 true, 0.0f, 1, 0, true, true},
                      GatingCase{"PluginDeclinesAndRuns", nullptr, SleepKind::PluginOrSampler,
                                 false, 0.0f, 1, 1, true, true},
                      GatingCase{"NeverKindRunsWithInputSilent", nullptr, SleepKind::Never, true,
                                 0.0f, 0, 1, true, true},
                      GatingCase{"SoundingInputIsNotAsked", nullptr, SleepKind::MixerStage, true,
                                 0.5f, 0, 1, false, true},
                      GatingCase{"SidechainKeepsItAwake", kSidechain, SleepKind::MixerStage, true,
                                 0.0f, 0, 1, true, true},
                      GatingCase{"GatingSwitchedOff",
                                 [](GraphHarness& h) { h.graph.set_idle_gating(false); },
                                 SleepKind::MixerStage, true, 0.0f, 0, 1, false, false},
                      GatingCase{"CycleTurnsGatingOff",
                                 [](GraphHarness& h) {
                                     // The two nodes feed only each other and have no edge to the
                                     // sleepy node, yet the cycle turns gating off for the whole
                                     // graph. The node is then also told that its input is not
                                     // silent, although it holds zeros.
                                     h.add<GainNode>(8, 1.0f);
                                     h.add<GainNode>(9, 1.0f);
                                     h.graph.connect(8, 9);
                                     h.graph.connect(9, 8);
                                 },
                                 SleepKind::MixerStage, true, 0.0f, 0, 1, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The counts are totals over two blocks of two nodes: 2 x 2 nodes visited and as many silent
// outputs, 2 x 1 nodes asleep, 2 x 1 edge sums and 2 x 1 leaf sums skipped.
TEST(GraphBlock, SilentWorkIsSkippedAndCounted) {
    GraphHarness h(64);
    GraphSleepCounters counters;
    h.graph.attach_sleep_counters(&counters);
    h.add<ConstantNode>(1, 0.0f);
    h.add<SleepyNode>(2, SleepKind::MixerStage, true);
    h.graph.connect(1, 2);
    h.prepare();
    h.run(64);
    h.run(64);
    EXPECT_EQ(counters.blocks.load(), 2u);
    EXPECT_EQ(counters.nodes_visited.load(), 4u);
    EXPECT_EQ(counters.nodes_slept.load(), 2u);
    EXPECT_EQ(counters.edge_sums_skipped.load(), 2u);
    EXPECT_EQ(counters.silent_outputs.load(), 4u);
    EXPECT_EQ(counters.leaf_sums_skipped.load(), 2u);
    EXPECT_EQ(counters.clears_skipped.load(), 4u); // every buffer was known to be zero
}

// A buffer flagged zeroed in a short block is zero only over that block's samples; a later
// longer block must clear it, or a silent node hands stale audio to its reader.
TEST(GraphBlock, ZeroedFlagsOfShortBlocksDoNotVouchForLongerOnes) {
    GraphHarness h(512);
    h.add<SelfSilencingNode>(1, 1.0f, 512);
    auto& rec = h.add<RecorderNode>(2, 1024);
    h.graph.connect(1, 2);
    h.prepare();
    h.run(512); // loud: every buffer is full of ones
    h.run(64);  // silent: buffers cleared over 128 floats and flagged zeroed
    rec.clear();
    // This block reads 1024 floats, of which only the first 128 are known to be zero. If the flag
    // were trusted beyond those, the ones of the first block would come back from float 128 on.
    h.run(512);
    EXPECT_TRUE(all_equal(rec.samples, 1024, 0.0f));
    EXPECT_TRUE(all_equal(h.output, 1024, 0.0f));
}

// A silent source behind a 100-frame compensation delay is summed until it has been silent
// for 100 frames before the block (the line still holds its sound), then skipped.
TEST(GraphBlock, DelayedEdgeStaysAudibleUntilItsLineHasDrained) {
    GraphHarness h(64);
    GraphSleepCounters counters;
    h.graph.attach_sleep_counters(&counters);
    h.add<SelfSilencingNode>(1, 1.0f, 256);
    auto& rec = h.add<RecorderNode>(2, 512);
    h.graph.connect(1, 2);
    h.prepare();
    // The plan's edge is given its delay by hand: delay_line is the index in edge_delays(), and
    // comp_delay repeats the 100 frames set on that line.
    h.graph.edge_delays().resize(1);
    h.graph.edge_delays()[0].resize(EdgeDelayLine::kEdgeCapacityFrames);
    h.graph.edge_delays()[0].set_delay(100);
    PlanEdge& edge = *h.graph.plan().find_edge(1, 2);
    edge.comp_delay = 100;
    edge.delay_line = 0;
    std::vector<std::uint64_t> skipped;
    for (int block = 0; block < 8; ++block) {
        const std::uint64_t before = counters.edge_sums_skipped.load();
        h.run(64);
        skipped.push_back(counters.edge_sums_skipped.load() - before);
    }
    // The source sounds for 256 frames, that is blocks 0 to 3. Block 5 starts at frame 320 with
    // only 64 silent frames behind it, so it is still summed; block 6 starts at 384 with 128
    // behind it, which covers the 100, and is skipped.
    EXPECT_EQ(skipped, (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 0, 1, 1}));
    // The 256 sounding frames arrive 100 frames late, at 100 to 355. Their end falls inside block
    // 5, so skipping that block would cut off the last 36 frames.
    for (std::uint64_t f = 0; f < 512; ++f)
        ASSERT_EQ(rec.samples[2 * f], f >= 100 && f < 356 ? 1.0f : 0.0f) << "frame " << f;
}

// --- refusals ---------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    std::function<void(GraphHarness&)> setup; // after the plan is ready
    std::uint64_t frames;
    std::int32_t channels;
    // Expected counts after the one refused call. A bad frame or channel count is charged to the
    // scratch buffers and an outdated plan to the plan report, never both for one block.
    std::uint64_t refused_geometries;
    std::uint64_t stale_blocks;
};

class GraphBlockRefusal : public ::testing::TestWithParam<RefusalCase> {};

// A refused block must leave the caller's buffer untouched, neither cleared nor partly mixed. The
// buffer starts at 0.5 and the source gives 1, so either mistake would change it.
TEST_P(GraphBlockRefusal, RendersNothingAndCountsOnce) {
    const RefusalCase& c = GetParam();
    GraphHarness h(64);
    auto& rec = h.add<RecorderNode>(1, 64);
    h.add<ConstantNode>(2, 1.0f);
    h.graph.connect(2, 1);
    h.prepare();
    if (c.setup)
        c.setup(h);
    // 256 floats are more than the largest request here needs (65 frames x 2 channels = 130), so
    // the whole buffer can be checked for stray writes.
    std::vector<float> out(2 * 128, 0.5f);
    AudioBlock block{out.data(), c.frames, c.channels};
    h.graph.process_block(block, c.frames, c.channels, h.scratch);
    EXPECT_TRUE(all_equal(out, out.size(), 0.5f));
    EXPECT_EQ(rec.process_calls, 0u);
    EXPECT_EQ(h.scratch.refused_geometries(), c.refused_geometries);
    EXPECT_EQ(h.graph.plan_report().stale_blocks, c.stale_blocks);
}

// The geometry cases go one frame past the 64 of the scratch, to zero frames, or off stereo on
// either side. Of the two stale cases, one adds an edge and the other only sorts; neither prepares
// again afterwards.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphBlockRefusal,
    ::testing::Values(
        RefusalCase{"ZeroFrames", nullptr, 0, 2, 1, 0},
        RefusalCase{"LargerThanScratch", nullptr, 65, 2, 1, 0},
        RefusalCase{"Mono", nullptr, 32, 1, 1, 0},
        RefusalCase{"ThreeChannels", nullptr, 32, 3, 1, 0},
        RefusalCase{"DirtyGraph", [](GraphHarness& h) { h.graph.connect(1, 2); }, 32, 2, 0, 1},
        RefusalCase{"PendingRebuild", [](GraphHarness& h) { h.graph.sort(); }, 32, 2, 0, 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The scratch has room for 64 frames, but the plan is prepared for 32 samples. 16 frames fill it
// exactly and render; 17 frames need 34 samples, so the block is refused as stale and the output
// stays at 0.
TEST(GraphBlock, PlanSmallerThanTheBlockIsStale) {
    GraphHarness h(64);
    h.add<ConstantNode>(1, 1.0f);
    h.graph.prepare(32, PlanRebuildSite::ControlThread); // 16 stereo frames
    h.run(16);
    EXPECT_EQ(h.at(15), 1.0f);
    h.run(17, 0.0f);
    EXPECT_EQ(h.at(0), 0.0f);
    EXPECT_EQ(h.graph.plan_report().stale_blocks, 1u);
}

TEST(GraphBlock, EmptyPlanLeavesTheOutputAlone) {
    GraphHarness h(64);
    h.add<GainNode>(1, 1.0f);
    h.add<GainNode>(2, 1.0f);
    h.graph.connect(1, 2);
    h.graph.connect(2, 1); // both on a cycle: nothing to plan
    h.prepare();
    ASSERT_TRUE(h.graph.plan().entries().empty());
    GraphBlockContext ctx;
    std::vector<float> out(128, 0.5f);
    AudioBlock block{out.data(), 64, 2};
    // Having nothing to render is not a refusal: the call returns true but leaves the context
    // inactive, and finishing such a context is allowed and does nothing to the output.
    EXPECT_TRUE(h.graph.begin_block(block, 64, 2, h.scratch, StepTimestamps::Chained, ctx));
    EXPECT_FALSE(ctx.active);
    h.graph.finish_block(ctx);
    h.graph.process_block(block, 64, 2, h.scratch);
    EXPECT_TRUE(all_equal(out, 128, 0.5f));
}

// An output that cannot be acquired fails its step; the block is aborted and not mixed.
TEST(GraphBlock, FailedStepAbortsTheBlockWithoutMixing) {
    GraphHarness h(64);
    h.add<ConstantNode>(1, 1.0f);
    h.prepare();
    std::vector<float> out(128, 0.0f);
    AudioBlock block{out.data(), 64, 2};
    GraphBlockContext ctx;
    ASSERT_TRUE(h.graph.begin_block(block, 64, 2, h.scratch, StepTimestamps::PerStep, ctx));
    ASSERT_TRUE(ctx.active);
    // A plan of one node has a single buffer. Holding it here makes the acquire of step 0 fail.
    const ArenaBuffer stolen = h.graph.plan().arena().acquire(); // the only buffer
    EXPECT_FALSE(
        h.graph.process_node(ctx, 0, h.scratch, StepFloatMode::FlushToZero, nullptr, nullptr));
    // Step 1 is past the last step, so it is turned down before it asks for a buffer; that is why
    // just one acquire failure is counted below.
    EXPECT_FALSE(h.graph.process_node(ctx, 1, h.scratch, StepFloatMode::Inherit, nullptr,
                                      nullptr)); // no such step
    // The buffer has to go back to the arena, or the run at the end would fail in the same way.
    h.graph.plan().arena().release(static_cast<std::uint32_t>(stolen.index));
    h.graph.abort_block(ctx);
    EXPECT_FALSE(ctx.active);
    EXPECT_TRUE(all_equal(out, 128, 0.0f));
    EXPECT_EQ(h.graph.plan_report().buffer_acquire_failures, 1u);
    // An aborted block leaves nothing behind that stops the next one: it renders up to the right
    // channel of its last frame.
    h.run(64);
    EXPECT_EQ(h.at(63, 1), 1.0f);
}

// --- solo ---------------------------------------------------------------------------------

TEST(GraphBlock, SoloTapsAreMixedPerTapEvenWhenSilent) {
    GraphHarness h(64);
    GraphSleepCounters counters;
    h.graph.attach_sleep_counters(&counters);
    h.add<ConstantNode>(1, 0.25f);
    h.add<ConstantNode>(2, 0.0f);
    h.add<ConstantNode>(3, 0.5f);
    h.prepare();
    // A tap listed twice is mixed twice: 0.25 + 0.25 + 0 = 0.5. Node 3 is not listed and stays
    // out, and the silent node 2 is mixed all the same, so no skipped sum is counted.
    h.graph.set_solo_node_ids({1, 1, 2});
    h.run(64);
    EXPECT_TRUE(all_equal(h.output, 128, 0.5f));
    EXPECT_EQ(counters.leaf_sums_skipped.load(), 0u);
    // An id that no node has gives silence, not a return to the full mix; only clearing the list
    // brings that back.
    h.graph.set_solo_node_ids({42});
    h.run(64);
    EXPECT_TRUE(all_equal(h.output, 128, 0.0f));
    h.graph.clear_solo_node_ids();
    h.run(64);
    EXPECT_TRUE(all_equal(h.output, 128, 0.75f));
    // Back in the normal mix, 0.25 + 0 + 0.5 = 0.75, the silent leaf is skipped again. The one
    // count comes from this block alone.
    EXPECT_EQ(counters.leaf_sums_skipped.load(), 1u);
    EXPECT_EQ(h.graph.plan_report().live_buffers, 0u);
}

// --- timing, floating-point mode, parallel-style steps ------------------------------------

struct TimingCase {
    const char* name;
    bool attach;
    bool profiler;
    bool parallel_costs;
    // Whether the node's timing counts its blocks at all, which either switch is enough for.
    bool counted;
    // Whether the minimum and the time of the output mix are kept too, which takes the profiler
    // switch.
    bool full;
};

class GraphBlockTiming : public ::testing::TestWithParam<TimingCase> {};

// The switches work only through attached hooks: the detached case has both on and still expects
// no timing. Three blocks make the expected counts three, and an untouched minimum still holds its
// kNoMinimum value.
TEST_P(GraphBlockTiming, TimesNodesOnlyWhenAskedAndFullyOnlyForTheProfiler) {
    const TimingCase& c = GetParam();
    GraphHarness h(64);
    GraphTimingHooks hooks;
    hooks.node_profiler = c.profiler;
    hooks.parallel_costs = c.parallel_costs;
    if (c.attach)
        h.graph.attach_timing_hooks(&hooks);
    auto& node = h.add<ConstantNode>(1, 1.0f);
    h.prepare();
    for (int i = 0; i < 3; ++i)
        h.run(64);
    EXPECT_EQ(node.timing.count(), c.counted ? 3u : 0u);
    EXPECT_EQ(node.timing.min() != NodeTiming::kNoMinimum, c.full);
    EXPECT_EQ(hooks.output_mix.count(), c.full ? 3u : 0u);
    EXPECT_GE(h.graph.estimated_block_cost_us(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Switches, GraphBlockTiming,
                         ::testing::Values(TimingCase{"Detached", false, true, true, false, false},
                                           TimingCase{"BothOff", true, false, false, false, false},
                                           TimingCase{"CostsOnly", true, false, true, true, false},
                                           TimingCase{"Profiler", true, true, false, true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Keeps the processor's float control register as it stood inside process(), so the test can tell
// the mode during the step from the mode around it.
class MxcsrProbeNode : public AudioNode {
public:
    MxcsrProbeNode() { id = 1; }
    void process(AudioBlock&, std::uint64_t) override { seen = read_mxcsr(); }
    std::uint32_t seen = 0;
};

TEST(GraphBlock, FlushToZeroStepsSetTheModeForTheNodeAndRestoreIt) {
    GraphHarness h(64);
    MxcsrProbeNode probe;
    h.graph.add_node(&probe);
    h.prepare();
    std::vector<float> out(128, 0.0f);
    AudioBlock block{out.data(), 64, 2};
    const std::uint32_t before = read_mxcsr();
    // The caller's mode is made to differ from the step's in both flushing and rounding. Otherwise
    // a step that changed nothing, or one that failed to restore, could pass unnoticed.
    _mm_setcsr((before & ~0x8040u) | 0x2000u); // no flush, round down
    const std::uint32_t caller = read_mxcsr();
    GraphBlockContext ctx;
    ASSERT_TRUE(h.graph.begin_block(block, 64, 2, h.scratch, StepTimestamps::Chained, ctx));
    EXPECT_TRUE(
        h.graph.process_node(ctx, 0, h.scratch, StepFloatMode::FlushToZero, nullptr, nullptr));
    h.graph.finish_block(ctx);
    const std::uint32_t after = read_mxcsr();
    // The test's own mode is put back before the checks, so that they and later tests do not run
    // with rounding down.
    _mm_setcsr(before);
    EXPECT_EQ(probe.seen & 0x8040u, 0x8040u);
    // Both rounding bits are clear inside the node, which is round to nearest: the step replaces
    // the caller's rounding as well as turning on flushing.
    EXPECT_EQ(probe.seen & 0x6000u, 0u);
    EXPECT_EQ(after, caller);
}

// Steps run the way the parallel executor runs them: per-step timestamps and counts kept
// per participant, merged by the block's thread.
TEST(GraphBlock, ParticipantCountsReachTheGraphOnlyThroughTheMerge) {
    // Counts handed to process_node stay with the participant, so threads need not share the
    // graph's counters while steps run. They are merged before the block is finished, and only
    // then show up in the graph's totals.
    GraphHarness h(64);
    GraphSleepCounters counters;
    GraphTimingHooks hooks;
    hooks.parallel_costs = true;
    h.graph.attach_sleep_counters(&counters);
    h.graph.attach_timing_hooks(&hooks);
    h.add<ConstantNode>(1, 0.0f);
    auto& sleepy = h.add<SleepyNode>(2, SleepKind::MixerStage, true);
    h.graph.connect(1, 2);
    h.prepare();
    std::vector<float> out(128, 0.0f);
    AudioBlock block{out.data(), 64, 2};
    GraphBlockContext ctx;
    ASSERT_TRUE(h.graph.begin_block(block, 64, 2, h.scratch, StepTimestamps::PerStep, ctx));
    ParticipantSleepCounters mine;
    // A start value that a measured time is not expected to match, so that the check below can
    // tell that the steps wrote it.
    std::uint64_t elapsed = 99;
    // Steps are run in plan order because the sleepy node reads the constant node's output.
    for (std::uint32_t step = 0; step < ctx.steps; ++step)
        ASSERT_TRUE(h.graph.process_node(ctx, step, h.scratch, StepFloatMode::FlushToZero, &mine,
                                         &elapsed));
    EXPECT_NE(elapsed, 99u);
    EXPECT_EQ(counters.nodes_slept.load(), 0u);
    EXPECT_EQ(mine.nodes_slept, 1u);
    EXPECT_EQ(mine.silent_outputs, 2u);
    EXPECT_EQ(mine.edge_sums_skipped, 1u);
    h.graph.merge_sleep_counters(ctx, mine);
    h.graph.finish_block(ctx);
    EXPECT_EQ(counters.nodes_slept.load(), 1u);
    EXPECT_EQ(counters.silent_outputs.load(), 2u);
    EXPECT_EQ(counters.leaf_sums_skipped.load(), 1u);
    EXPECT_EQ(sleepy.sleep_calls, 1u);
    // The block in which the node slept still counts in its timing, and the cost switch alone,
    // without the profiler, is enough for that.
    EXPECT_EQ(sleepy.timing.count(), 1u);
}

// --- steady state under the allocation trap -----------------------------------------------

// Fifty nodes of every test kind with gains, ramps, aux outputs, a sidechain, a delay line,
// sleeping nodes, timing and idle-gating counters: no block may allocate or free.
TEST(GraphBlock, FiftyNodeGraphRunsEveryBlockWithoutAllocating) {
    GraphHarness h(512);
    GraphSleepCounters counters;
    GraphTimingHooks hooks;
    hooks.node_profiler = true;
    h.graph.attach_sleep_counters(&counters);
    h.graph.attach_timing_hooks(&hooks);
    for (std::int32_t k = 1; k <= 5; ++k)
        h.add<ConstantNode>(k, 0.1f * static_cast<float>(k));
    h.add<ImpulseNode>(6, 1000);
    // The six block sizes below add up to 998 frames, so this source falls silent just after three
    // rounds. The sleepy nodes behind it then have many blocks left in which to sleep.
    h.add<SelfSilencingNode>(7, 0.5f, 3000);
    for (std::int32_t chain = 0; chain < 5; ++chain) {
        for (std::int32_t link = 0; link < 6; ++link) {
            // Five chains of six gains take ids 10 to 39, each starting at one of the constants 1
            // to 5. Chain 0 ends at 15, chain 1 at 21 and chain 2 at 27, the ids connected further
            // on; the last two chains end as leaves.
            const std::int32_t id = 10 + chain * 6 + link;
            h.add<GainNode>(id, 0.9f);
            h.graph.connect(link == 0 ? chain + 1 : id - 1, id);
        }
    }
    const SleepKind kinds[] = {SleepKind::MixerStage, SleepKind::PluginOrSampler,
                               SleepKind::MixerStage, SleepKind::Never};
    for (std::int32_t i = 0; i < 4; ++i) {
        h.add<SleepyNode>(40 + i, kinds[i], true);
        h.graph.connect(7, 40 + i);
    }
    h.add<AuxOutputNode>(44, 0.25f, 512);
    h.add<AuxOutputNode>(45, -0.25f, 512);
    h.graph.connect(15, 44);
    h.graph.connect(21, 45);
    h.add<RecorderNode>(46, 64);
    h.add<RecorderNode>(47, 64);
    h.add<RecorderNode>(48, 64);
    h.add<RecorderNode>(49, 64);
    h.graph.connect(44, 46).source_output = 1;
    h.graph.connect(45, 47);
    h.graph.connect(6, 47).dest_input = 2;
    for (std::int32_t i = 0; i < 4; ++i)
        h.graph.connect(40 + i, 48);
    h.graph.connect(48, 49);
    for (std::int32_t id = 50; id < 53; ++id) {
        h.add<GainNode>(id, 0.5f);
        h.graph.connect(49, id);
        h.graph.connect(27, id);
    }
    // 7 sources + 30 chain gains + 4 sleepy + 2 aux + 4 recorders + 3 final gains = 50. The same
    // count of plan entries below shows that no node was left out, as one on a cycle would be.
    ASSERT_EQ(h.graph.node_count(), 50u);
    h.prepare();
    ASSERT_EQ(h.graph.plan().entries().size(), 50u);
    h.graph.edge_delays().resize(1);
    h.graph.edge_delays()[0].resize(EdgeDelayLine::kEdgeCapacityFrames);
    h.graph.edge_delays()[0].set_delay(300);
    PlanEdge& delayed = *h.graph.plan().find_edge(48, 49);
    delayed.comp_delay = 300;
    delayed.delay_line = 0;

    // The sizes are mixed so that long blocks follow short ones, down to a single frame; this also
    // cuts the ramps and the delay line at uneven places.
    const std::uint64_t sizes[] = {256, 64, 37, 512, 1, 128};
    std::uint64_t violations = 0;
    float peak = 0.0f;
    for (int block = 0; block < 300; ++block) {
        // Every 50 blocks the gain changes direction: to 0 at blocks 10, 110 and 210, back to 1 at
        // 60, 160 and 260. Block 10 has one frame, so that ramp runs on into the next block.
        if (block % 50 == 10)
            h.graph.ramp_edge_gain(49, 50, block % 100 == 10 ? 0.0f : 1.0f);
        const std::uint64_t frames = sizes[block % 6];
        // Only the run is inside the trap; building the graph and asking for a ramp are not
        // counted.
        violations += test::count_realtime_allocations([&] { h.run(frames); });
        peak = std::max(peak, std::abs(h.at(frames - 1)));
        // Checked after each block, so a buffer that is not given back is reported at the block
        // that kept it.
        ASSERT_EQ(h.graph.plan_report().live_buffers, 0u) << "block " << block;
    }
    EXPECT_EQ(violations, 0u);
    // Shows that the graph did sound: a run that rendered nothing would also allocate nothing.
    EXPECT_GT(peak, 0.0f);
    EXPECT_GT(counters.nodes_slept.load(), 0u);
    EXPECT_EQ(counters.blocks.load(), 300u);
    const GraphPlanReport r = h.graph.plan_report();
    EXPECT_EQ(r.stale_blocks, 0u);
    EXPECT_EQ(r.buffer_unbalanced_blocks, 0u);
    EXPECT_EQ(r.buffer_reference_underflows, 0u);
    // Fewer buffers than nodes were in use at once, so buffers are reused between steps instead of
    // being held one per node for the whole block.
    EXPECT_LT(r.peak_live_buffers, 50u);
}

} // namespace
} // namespace sorvel
