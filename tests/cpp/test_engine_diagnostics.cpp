// The engine's diagnostics without a device: the node profiler's rows and switch, the sleep
// report, the continuity probe's settings and signal, the capture's retention and refusals,
// and the WASAPI entries without a stream.
#include "engine/core/audio_engine.h"
#include "engine/core/continuity_probe.h"
#include "engine/core/node_profile_report.h"
#include "engine/devices/audio_library.h"
#include "tests/cpp/fixtures/pool_start.h"
#include "tests/cpp/fixtures/test_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace sorvel {
namespace {

using test::SleepyNode;

// One row of the id table: a node id, the kind text expected for it and its number within that
// kind. An index of -1 marks a kind that carries no number.
struct KindCase {
    std::int32_t id;
    const char* kind;
    std::int32_t index;
};

class NodeProfileKind : public ::testing::TestWithParam<KindCase> {};

// The index is the distance from the start of the id's range: 150 gives bus 50 because buses start
// at 100, and 4200 gives 1200 because that range starts at 3000.
TEST_P(NodeProfileKind, ByNodeId) {
    const KindCase c = GetParam();
    const NodeKind k = node_profile_kind(c.id);
    // Both sides are C strings, so the text is compared; EXPECT_EQ would compare the pointers.
    EXPECT_STREQ(k.kind, c.kind) << "id " << c.id;
    EXPECT_EQ(k.index, c.index) << "id " << c.id;
}

// The rows sit on range edges, where an off-by-one would show: 199 is still bus 99 while 200 is
// already a plugin, and 1499 is audio file 499 while 1500 is channel strip 0. Zero, negative and
// unassigned low ids must fall back to "other".
INSTANTIATE_TEST_SUITE_P(
    Table, NodeProfileKind,
    ::testing::Values(KindCase{1, "metronome", -1}, KindCase{2, "other", -1},
                      KindCase{3, "master_strip", -1}, KindCase{4, "global_sfizz", -1},
                      KindCase{5, "input", -1}, KindCase{99, "other", -1}, KindCase{100, "bus", 0},
                      KindCase{150, "bus", 50}, KindCase{199, "bus", 99},
                      KindCase{200, "plugin", -1}, KindCase{999, "plugin", -1},
                      KindCase{1000, "audio_file", 0}, KindCase{1499, "audio_file", 499},
                      KindCase{1500, "channel_strip", 0}, KindCase{2003, "track_sfizz", 3},
                      KindCase{2503, "channel_fx", 3}, KindCase{3000, "track_effect_sfizz", 0},
                      KindCase{4200, "track_effect_sfizz", 1200}, KindCase{0, "other", -1},
                      KindCase{-7, "other", -1}));

// The last argument is the length of one tick in microseconds, so 40 ticks at 0.1 give 4.0. A
// single sample is enough for a valid deviation of zero, unlike a row without samples.
TEST(NodeProfileSummary, OneBlockHasEqualFiguresAndAZeroDeviation) {
    NodeTiming t;
    t.add_sample(40);
    const NodeProfileRow row = summarize_node_profile(7, "other", "", t, -1, 0.1);
    EXPECT_EQ(row.blocks, 1u);
    EXPECT_DOUBLE_EQ(row.total_us, 4.0);
    EXPECT_DOUBLE_EQ(row.mean_us, 4.0);
    EXPECT_DOUBLE_EQ(row.min_us, 4.0);
    EXPECT_DOUBLE_EQ(row.max_us, 4.0);
    EXPECT_DOUBLE_EQ(row.sd_us, 0.0);
    EXPECT_TRUE(row.sd_valid);
}

// Here sd_valid is what tells "nothing measured" apart from a measured deviation of zero.
TEST(NodeProfileSummary, UnmeasuredRowHasOnlyZerosAndNoDeviation) {
    const NodeTiming t;
    const NodeProfileRow row = summarize_node_profile(3, "master_strip", "", t, -1, 0.1);
    EXPECT_EQ(row.blocks, 0u);
    EXPECT_EQ(row.mean_us, 0.0);
    EXPECT_EQ(row.min_us, 0.0); // the unset minimum is not reported as a huge figure
    EXPECT_FALSE(row.sd_valid);
}

TEST(NodeProfileSummary, DeviationOfTwoSamplesAndSaturatedSquares) {
    NodeTiming t;
    t.add_sample(10);
    t.add_sample(30);
    NodeProfileRow row = summarize_node_profile(9, "other", "x", t, -1, 1.0);
    EXPECT_DOUBLE_EQ(row.mean_us, 20.0);
    // The deviation divides by the number of samples, not by one less: 10 and 30 each lie 10 from
    // the mean, and sqrt((100 + 100) / 2) is 10. The other formula would give about 14.1.
    EXPECT_DOUBLE_EQ(row.sd_us, 10.0);
    EXPECT_EQ(row.label, "x");
    // A sum of squares that saturated gives no deviation rather than a wrong one.
    t.add_sample(std::uint64_t{1} << 33);
    // The sample just added is 2^33, whose square is 2^66 and does not fit in 64 bits. Readers
    // must check sd_valid, because sd_us reads 0 here just as it does for equal samples.
    row = summarize_node_profile(9, "other", "", t, -1, 1.0);
    EXPECT_FALSE(row.sd_valid);
    EXPECT_EQ(row.sd_us, 0.0);
}

// The built-in nodes have rows before any block is rendered, so a reader can rely on finding them
// with zero blocks.
TEST(EngineNodeProfile, NewEngineReportsDisabledWithBuiltInRows) {
    AudioEngine engine;
    const NodeProfileReport r = engine.node_profile_report();
    EXPECT_FALSE(r.enabled);
    EXPECT_EQ(r.window_seconds, 0.0);
    EXPECT_EQ(r.callback.kind, "callback");
    EXPECT_EQ(r.graph.kind, "graph");
    EXPECT_EQ(r.graph_output_mix.kind, "graph_output_mix");
    std::vector<std::string> kinds;
    for (const NodeProfileRow& row : r.nodes) {
        kinds.push_back(row.kind);
        EXPECT_EQ(row.kind_index, -1);
        EXPECT_EQ(row.blocks, 0u);
        EXPECT_FALSE(row.sd_valid);
    }
    // The vectors are compared element by element, so the order of the rows is part of the
    // contract and not only their presence.
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"metronome", "global_sfizz", "master_strip", "input"}));
    EXPECT_TRUE(r.plugins.empty());
    EXPECT_GT(r.clock_resolution_us, 0.0);
    // The budget is the playing time of one buffer in microseconds: 480 frames at 48000 Hz, for
    // example, would be 10000.
    EXPECT_NEAR(r.block_budget_us, r.frames_per_buffer / r.sample_rate * 1e6, 1e-9);
}

// The steps depend on each other: two measured blocks, a repeated "on", a block rendered while
// off, then a real change from off to on. Only that last change may clear the count of 2.
TEST(EngineNodeProfile, SwitchingOnResetsOnceAndOffKeepsTheCells) {
    AudioEngine engine;
    engine.set_node_profiling_enabled(true);
    engine.render_test_block(256);
    engine.render_test_block(256);
    // Fetches a new report on every call, because a report held from earlier would not show later
    // blocks.
    const auto graph_blocks = [&] { return engine.node_profile_report().graph.blocks; };
    ASSERT_EQ(graph_blocks(), 2u);
    engine.set_node_profiling_enabled(true); // unchanged: nothing is reset
    EXPECT_EQ(graph_blocks(), 2u);
    EXPECT_GT(engine.node_profile_report().window_seconds, 0.0);
    engine.set_node_profiling_enabled(false);
    engine.render_test_block(256);
    EXPECT_EQ(graph_blocks(), 2u) << "off keeps the cells and stops measuring";
    engine.set_node_profiling_enabled(true);
    EXPECT_EQ(graph_blocks(), 0u) << "switching on starts a clean window";
    engine.render_test_block(256);
    const NodeProfileReport r = engine.node_profile_report();
    // The one block since the switch is counted alone; a 3 here would mean that the earlier two
    // had survived.
    EXPECT_EQ(r.graph.blocks, 1u);
    EXPECT_EQ(r.graph_output_mix.blocks, 1u);
    for (const NodeProfileRow& row : r.nodes)
        EXPECT_EQ(row.blocks, 1u) << row.kind;
}

// Resetting works while profiling stays on, so no off and on cycle is needed to start over.
TEST(EngineNodeProfile, ResetZeroesEveryRowAndRestartsTheWindow) {
    AudioEngine engine;
    engine.set_node_profiling_enabled(true);
    engine.render_test_block(128);
    engine.reset_node_profile();
    const NodeProfileReport r = engine.node_profile_report();
    EXPECT_EQ(r.graph.blocks, 0u);
    EXPECT_EQ(r.graph_output_mix.blocks, 0u);
    for (const NodeProfileRow& row : r.nodes)
        EXPECT_EQ(row.blocks, 0u) << row.kind;
    // The window depends on real time, so only a generous upper bound is checked instead of an
    // exact length.
    EXPECT_LT(r.window_seconds, 5.0);
}

// Sleepers among the graph's sources: each sleeping node adds one sleep per block while
// gating is on and none while it is off.
TEST(EngineSleepReport, CountsSleepingNodesPerBlock) {
    constexpr int kBlocks = 5;
    AudioEngine engine;
    engine.set_idle_gating_enabled(true);
    engine.reset_sleep_report();
    for (int i = 0; i < kBlocks; ++i)
        engine.render_test_block(64);
    // The engine's own nodes may be visited or sleep as well, so this run gives the baseline to
    // which the added nodes are compared.
    const SleepReport base = engine.sleep_report();
    EXPECT_EQ(base.blocks, static_cast<std::uint64_t>(kBlocks));

    std::vector<SleepyNode*> sleepers;
    for (std::int32_t id : {10, 11, 12}) {
        auto node = std::make_unique<SleepyNode>(id, SleepKind::PluginOrSampler, true);
        // Ownership moves to the engine on the next line. The raw pointer is kept only to read the
        // call counter later, and is valid as long as the engine holds the node.
        sleepers.push_back(node.get());
        engine._adopt_node_for_test(std::move(node));
    }
    // A fourth node that stays awake separates the two counters: it must raise the visits but not
    // the sleeps.
    engine._adopt_node_for_test(
        std::make_unique<SleepyNode>(13, SleepKind::PluginOrSampler, false));
    engine.reset_sleep_report();
    for (int i = 0; i < kBlocks; ++i)
        engine.render_test_block(64);
    const SleepReport with = engine.sleep_report();
    EXPECT_TRUE(with.enabled);
    EXPECT_EQ(with.blocks, static_cast<std::uint64_t>(kBlocks));
    // Over 5 blocks the three sleepers add 15 sleeps, and the four added nodes together add 20
    // visits.
    EXPECT_EQ(with.nodes_slept, base.nodes_slept + 3u * kBlocks);
    EXPECT_EQ(with.nodes_visited, base.nodes_visited + 4u * kBlocks);
    // A sleeping node is visited and counted, yet its process call is skipped entirely.
    for (const SleepyNode* s : sleepers)
        EXPECT_EQ(s->process_calls, 0u);

    engine.set_idle_gating_enabled(false);
    EXPECT_EQ(engine.sleep_report().blocks, 0u) << "a change zeroes the counters";
    for (int i = 0; i < kBlocks; ++i)
        engine.render_test_block(64);
    const SleepReport off = engine.sleep_report();
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.nodes_slept, 0u);
    EXPECT_EQ(off.blocks, static_cast<std::uint64_t>(kBlocks));
    // The counters hold 5 blocks at this point, so a reset caused by setting the same value again
    // would be seen.
    engine.set_idle_gating_enabled(false);
    EXPECT_EQ(engine.sleep_report().blocks, static_cast<std::uint64_t>(kBlocks))
        << "setting the current value leaves the counters";
}

// The settings handed in and the ones expected back. The braces in the table fill the fields in
// order: tone frequency and amplitude, then click interval, amplitude, width and half period.
struct ProbeSettingsCase {
    const char* name;
    ContinuityProbeSettings in;
    ContinuityProbeSettings out;
};

class ContinuityProbeSettingsTable : public ::testing::TestWithParam<ProbeSettingsCase> {};

TEST_P(ContinuityProbeSettingsTable, Sanitised) {
    const ProbeSettingsCase& c = GetParam();
    const ContinuityProbeSettings s = sanitize_probe_settings(c.in);
    EXPECT_EQ(s.tone_hz, c.out.tone_hz);
    EXPECT_EQ(s.tone_amplitude, c.out.tone_amplitude);
    EXPECT_EQ(s.click_interval_frames, c.out.click_interval_frames);
    EXPECT_EQ(s.click_amplitude, c.out.click_amplitude);
    EXPECT_EQ(s.click_width_frames, c.out.click_width_frames);
    EXPECT_EQ(s.click_half_period_frames, c.out.click_half_period_frames);
}

// NaN fails every ordered comparison, so a plain range clamp would let it through; it needs a
// check of its own.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The click limits depend on each other. In "NotFinite" the interval of 1000 cuts the width from
// 400 to 250, a quarter of it, and that reduced width then cuts the half period from 999 to 125,
// half of it. The interval must therefore be settled before the width, and the width before the
// half period.
INSTANTIATE_TEST_SUITE_P(Table, ContinuityProbeSettingsTable,
                         ::testing::Values(ProbeSettingsCase{"Defaults", {}, {}},
                                           ProbeSettingsCase{"OutOfRange",
                                                             {kNaN, 2.0f, 10, -1.0f, 1, 0},
                                                             {997.0, 0.45f, 64, 0.0f, 2, 1}},
                                           ProbeSettingsCase{"NotFinite",
                                                             {0.5, kInf, 1000, kInf, 400, 999},
                                                             {1.0, 0.18f, 1000, 0.45f, 250, 125}},
                                           ProbeSettingsCase{"KeptAsGiven",
                                                             {440.0, 0.3f, 100, 0.2f, 8, 3},
                                                             {440.0, 0.3f, 100, 0.2f, 8, 3}}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ContinuityProbeSignal, ToneAndAlternatingClicksAcrossBlocks) {
    ContinuityProbe probe;
    ContinuityProbeSettings s;
    s.tone_hz = 1000.0;
    s.tone_amplitude = 0.25f;
    s.click_interval_frames = 64;
    s.click_amplitude = 0.5f;
    s.click_width_frames = 8;
    s.click_half_period_frames = 2;
    probe.set_settings(s);
    // Odd block sizes: the signal must not depend on where blocks end.
    std::vector<float> block(2 * 200);
    std::vector<float> mono;
    // The sizes add up to 200 frames, so the blocks end at frames 37, 38, 138 and 200, and the
    // tone's phase has to carry over each join.
    for (std::uint64_t frames : {37u, 1u, 100u, 62u}) {
        probe.render(block.data(), frames, 2, 48000.0);
        for (std::uint64_t f = 0; f < frames; ++f) {
            // Both channels must carry the same sample, which is why one of them is enough for the
            // comparison below.
            ASSERT_EQ(block[2 * f], block[2 * f + 1]);
            mono.push_back(block[2 * f]);
        }
    }
    ASSERT_EQ(probe.frame_index(), 200u);
    for (std::uint64_t k = 0; k < mono.size(); ++k) {
        // The expected phase is computed from the absolute frame number, with no running state, so
        // an error carried between blocks cannot hide. At these settings one cycle takes 48
        // frames.
        const double phase =
            std::fmod(static_cast<double>(k) * 1000.0 * 2.0 * std::numbers::pi / 48000.0,
                      2.0 * std::numbers::pi);
        const std::uint64_t c = k % 64;
        // A click starts every 64 frames and falls in a straight line over 8. The sign flips every
        // 2 frames, for which c / 2 must stay an integer division: frame 0 adds 0.5, while frame 2
        // adds -0.375.
        double click = c < 8 ? (1.0 - c / 8.0) * 0.5 : 0.0;
        if (c < 8 && (c / 2) % 2 == 1)
            click = -click;
        EXPECT_NEAR(mono[k], std::sin(phase) * 0.25 + click, 1e-5) << "frame " << k;
    }
    probe.reset();
    EXPECT_EQ(probe.frame_index(), 0u);
}

TEST(EngineContinuity, RefusalsWhileEnabledOrCapturing) {
    AudioEngine engine;
    engine.set_continuity_probe_enabled(true);
    // The inner handler checks the text and throws again, so that the outer macro can still check
    // the type.
    EXPECT_THROW(
        {
            try {
                engine.configure_continuity_probe({});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(),
                             "Disable the continuity probe before changing its configuration");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(engine.reset_continuity_probe(), std::runtime_error);
    // The probe goes off first, so the refusals that follow come from the capture alone.
    engine.set_continuity_probe_enabled(false);
    engine.start_continuity_capture(16);
    EXPECT_TRUE(engine.continuity_capture_active());
    // Returns the text of the refusal, or "no error" if the call went through, which then fails
    // the comparison. Other exception types are not caught and fail the test.
    const auto message = [](auto&& call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { engine.configure_continuity_probe({}); }),
              "Stop continuity capture before changing probe configuration");
    EXPECT_EQ(message([&] { engine.reset_continuity_probe(); }),
              "Stop continuity capture before resetting probe phase");
    EXPECT_EQ(message([&] { engine.get_continuity_capture(); }),
              "Stop continuity capture before reading its snapshot");
    engine.stop_continuity_capture();
    EXPECT_FALSE(engine.continuity_capture_active());
    EXPECT_NO_THROW(engine.get_continuity_capture());
    // Both limits of the capacity are tested from outside: zero, and one frame above 30 million. A
    // bad argument has its own exception type, distinct from the runtime_error used for a wrong
    // state.
    for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{30'000'001}})
        EXPECT_THROW(engine.start_continuity_capture(bad), std::invalid_argument) << bad;
}

// A capture of 1000 frames over 2500 offered frames keeps the last 1000, oldest first.
TEST(EngineContinuity, CaptureRetainsTheLastFramesOldestFirst) {
    AudioEngine engine;
    engine.start_continuity_capture(1000);
    std::vector<float> out(2 * 250), in(2 * 250);
    for (std::uint64_t b = 0; b < 10; ++b) {
        for (std::uint64_t f = 0; f < 250; ++f) {
            // Each sample is its own absolute frame number, negated for the input, so a wrong
            // order, offset or mix-up of the two streams shows in the value. Only the first
            // channel is filled; averaging with the silent second one would halve the result.
            out[2 * f] = static_cast<float>(b * 250 + f);
            in[2 * f] = -static_cast<float>(b * 250 + f);
        }
        engine.capture_block(in.data(), 2, out.data(), 2, 250, 7 + b * 250, 40 + b);
    }
    engine.stop_continuity_capture();
    const ContinuityCaptureSnapshot s = engine.get_continuity_capture();
    EXPECT_EQ(s.total_frames, 2500u);
    // 2500 frames offered minus 1000 kept leaves 1500 dropped, which is also the number of the
    // oldest kept frame.
    EXPECT_EQ(s.retained_start_frame, 1500u);
    EXPECT_EQ(s.dropped_frames, 1500u);
    EXPECT_EQ(s.capacity_frames, 1000u);
    EXPECT_TRUE(s.loopback_available);
    // The start is the sequence number before the first block, 40 - 1, and the end is that of the
    // last block, 40 + 9. Their difference is thus the 10 blocks captured.
    EXPECT_EQ(s.callback_seq_start, 39u);
    EXPECT_EQ(s.callback_seq_end, 49u);
    // This stays the position given with the first captured block, even though that block's frames
    // have since been overwritten.
    EXPECT_EQ(s.probe_start_frame, 7u);
    ASSERT_EQ(s.internal_output.size(), 1000u);
    ASSERT_EQ(s.loopback_input.size(), 1000u);
    for (std::uint64_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(s.internal_output[i], static_cast<float>(1500 + i));
        ASSERT_EQ(s.loopback_input[i], -static_cast<float>(1500 + i));
    }
    // Nothing configured the probe here, so the snapshot carries its default settings.
    EXPECT_EQ(s.tone_hz, 997.0);
    EXPECT_EQ(s.click_interval_frames, 4093u);
}

TEST(EngineContinuity, CaptureWithoutInputHasNoLoopback) {
    AudioEngine engine;
    engine.start_continuity_capture(8);
    std::vector<float> out(2 * 4, 0.5f);
    engine.capture_block(nullptr, 0, out.data(), 2, 4, 0, 0);
    engine.stop_continuity_capture();
    const ContinuityCaptureSnapshot s = engine.get_continuity_capture();
    EXPECT_FALSE(s.loopback_available);
    EXPECT_TRUE(s.loopback_input.empty());
    // Only 4 of the 8 frames were filled, so the snapshot is as long as the captured part and is
    // not padded to the capacity.
    EXPECT_EQ(s.internal_output, std::vector<float>(4, 0.5f));
    EXPECT_EQ(s.callback_seq_start, s.callback_seq_end) << "no sequence: the one at start";
}

// Without a stream the switches return false instead of throwing, and the two reports still come
// back, with their flags telling the caller what is missing.
TEST(EngineDeviceDiagnostics, WithoutAStreamEverythingRefuses) {
    AudioEngine engine;
    EXPECT_FALSE(engine.set_wasapi_render_diagnostics_enabled(true));
    EXPECT_FALSE(engine.reset_wasapi_render_diagnostics());
    EXPECT_FALSE(engine.arm_wasapi_render_diagnostics_stall(250));
    const WasapiRenderDiagnostics d = engine.wasapi_render_diagnostics();
    EXPECT_FALSE(d.supported);
    EXPECT_FALSE(d.stream_open);
    EXPECT_FALSE(d.wasapi);
    EXPECT_EQ(d.portaudio_error, audio_error::kBadStreamPtr);
    const RealtimeThreadInfo info = engine.realtime_thread_info();
    EXPECT_FALSE(info.supported);
    EXPECT_FALSE(info.stream_open);
    EXPECT_EQ(info.mmcss_task, "n/a");
}

TEST(EngineCriticalPath, ArmStoresSortedUniqueSourcesAndTraceIsCut) {
    AudioEngine engine;
    ASSERT_TRUE(engine.arm_critical_path({5, 5, 2}, 8));
    EXPECT_TRUE(engine.critical_path_armed());
    // The duplicate 5 is dropped and the rest sorted, so {5, 5, 2} reads back as {2, 5}.
    EXPECT_EQ(engine.critical_path_live_source_node_ids(), (std::vector<std::uint32_t>{2, 5}));
    for (int i = 0; i < 3; ++i)
        engine.render_test_block(64);
    EXPECT_TRUE(engine.critical_path_trace(0, 0).empty());
    // The second argument is an upper limit, not a promised size: 0 gives nothing, and 10 is more
    // than three blocks can fill, so the result is as long as the report's own count.
    EXPECT_EQ(engine.critical_path_trace(0, 10).size(), engine.critical_path_report().trace_count);
    engine.disarm_critical_path();
    EXPECT_FALSE(engine.critical_path_armed());
}

TEST(EngineExecutorHooks, WorkerPreferenceAndDeviceFreePool) {
    AudioEngine engine;
    engine.set_graph_worker_count(99);
    // A preference above the limit is cut to 32 rather than refused.
    EXPECT_EQ(engine.graph_worker_count(), 32);
    engine.set_graph_worker_count(1);
    test::start_engine_pool_for_test(engine, 2);
    EXPECT_EQ(engine.graph_worker_count(), 2) << "the running pool's count";
    // A second start is refused while a pool is running; it has to be stopped first.
    EXPECT_THROW(engine._start_graph_executor_for_test(2), std::runtime_error);
    engine._stop_graph_executor_for_test();
    // The preference of 1 was kept while the pool ran with 2, and counts again once the pool is
    // gone.
    EXPECT_EQ(engine.graph_worker_count(), 1);
    // Only the call that sets the latch returns true, so a caller can tell the first failure from
    // repeats.
    EXPECT_TRUE(engine._latch_parallel_serial_policy_failure());
    EXPECT_FALSE(engine._latch_parallel_serial_policy_failure());
    engine.set_parallel_graph_enabled(true);
    EXPECT_FALSE(engine.parallel_graph_enabled()) << "the latch has the last word";
}

TEST(EnginePlanReport, ResetStartsANewWindowAndKeepsThePlan) {
    AudioEngine engine;
    for (int i = 0; i < 3; ++i)
        engine.render_test_block(64);
    const GraphPlanReport before = engine.graph().plan_report();
    // These must be fatal checks: buffer_blocks is a divisor at the end, and counters that were
    // already zero would make the reset checks meaningless.
    ASSERT_GT(before.buffer_blocks, 0u);
    ASSERT_GT(before.buffer_acquires, 0u);
    ASSERT_GT(before.rebuilds, 0u);
    engine.graph().plan().reset_report();
    const GraphPlanReport after = engine.graph().plan_report();
    EXPECT_EQ(after.buffer_blocks, 0u);
    EXPECT_EQ(after.buffer_acquires, 0u);
    EXPECT_EQ(after.buffer_releases, 0u);
    EXPECT_EQ(after.rebuilds, 0u);
    EXPECT_EQ(after.peak_live_buffers, 0u);
    // Live buffers, generation and node count describe the plan itself and not the window, so a
    // reset must leave them alone.
    EXPECT_EQ(after.live_buffers, before.live_buffers);
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(after.nodes, before.nodes);
    engine.render_test_block(64);
    const GraphPlanReport next = engine.graph().plan_report();
    EXPECT_EQ(next.buffer_blocks, 1u);
    // The same graph needs the same number of buffers in each block, so one block must match the
    // earlier average: 12 acquires over 3 blocks, say, would mean 4 here.
    EXPECT_EQ(next.buffer_acquires, before.buffer_acquires / before.buffer_blocks);
}

} // namespace
} // namespace sorvel
