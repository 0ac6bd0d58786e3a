#include "engine/graph/thread_buffers.h"
#include "engine/platform/clock.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/scripted_backend.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace sorvel {
namespace {

using test::ScriptedBackend;

// A node over a scripted back end, prepared for blocks of up to max_block frames.
struct ScriptedNode {
    PluginNode node;
    ScriptedBackend* backend = nullptr;
    std::vector<float> samples;

    explicit ScriptedNode(std::int32_t max_block = 512) {
        auto owned = std::make_unique<ScriptedBackend>();
        backend = owned.get();
        node.set_backend_for_test(std::move(owned));
        EXPECT_TRUE(node.prepare(48000, max_block));
    }
    // One stereo block of value v through the node; the block's samples stay in `samples`.
    void run(std::uint64_t frames, float v = 0.5f) {
        samples.assign(2 * std::max<std::uint64_t>(frames, 1), v);
        AudioBlock block{samples.data(), frames, 2};
        node.process(block, frames);
    }
};

struct OffsetCase : test::NamedCase {
    std::uint64_t offset;
    std::uint64_t frames;
    std::int32_t expected;
};

class PluginNodeOffsets : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(PluginNodeOffsets, ReachTheBackEndInsideTheBlock) {
    const OffsetCase& c = GetParam();
    ScriptedNode s(512);
    ScheduledEvent e;
    e.type = EventType::NoteOn;
    s.node.handle_event(e, c.offset);
    s.run(c.frames);
    ASSERT_EQ(s.backend->received_count, 1);
    EXPECT_EQ(s.backend->received[0].offset, c.expected);
    EXPECT_EQ(s.node.pending_event_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PluginNodeOffsets,
    ::testing::Values(OffsetCase{{"Beyond"}, 1000, 256, 255},
                      OffsetCase{{"AtFrames"}, 256, 256, 255},
                      OffsetCase{{"LastFrame"}, 255, 256, 255}, OffsetCase{{"Zero"}, 0, 256, 0},
                      OffsetCase{{"NegativeWrapped"}, static_cast<std::uint64_t>(-5), 256, 0},
                      OffsetCase{{"OneFrameBlock"}, 7, 1, 0}),
    test::CaseName{});

TEST(PluginNodeProcessing, FiveHundredTwelveEventsArriveInOrderAndTheNextIsDropped) {
    ScriptedNode s(512);
    ScheduledEvent e;
    for (int i = 0; i < 513; ++i) {
        e.type = i % 2 ? EventType::NoteOff : EventType::NoteOn;
        s.node.handle_event(e, static_cast<std::uint64_t>(i % 100));
    }
    s.run(128);
    ASSERT_EQ(s.backend->received_count, 512);
    for (int i = 0; i < 512; ++i) {
        EXPECT_EQ(s.backend->received[i].offset, i % 100) << i;
        EXPECT_EQ(s.backend->received[i].type, i % 2 ? EventType::NoteOff : EventType::NoteOn);
    }
}

TEST(PluginNodeProcessing, ZeroFramesNeverReachTheBackEndNorBypass) {
    ScriptedNode s(512);
    s.backend->throw_in_process = true;
    ScheduledEvent e;
    s.node.handle_event(e, 0);
    s.run(0);
    EXPECT_EQ(s.backend->process_calls, 0);
    EXPECT_FALSE(s.node.is_auto_bypassed());
    EXPECT_EQ(s.node.pending_event_count(), 1); // kept for the next real block
    EXPECT_EQ(s.node.consume_diagnostics(), "");
}

// An exception thrown through the plug-in's process call stays inside the node: the block
// leaves dry, the node bypasses itself, and later blocks pass through without a call.
TEST(PluginNodeProcessing, ExceptionThroughProcessIsContained) {
    ScriptedNode s(512);
    s.backend->gain = 0.25f;
    s.backend->throw_in_process = true;
    s.run(64, 0.5f);
    EXPECT_TRUE(s.node.is_auto_bypassed());
    EXPECT_EQ(s.samples[0], 0.5f);
    EXPECT_EQ(s.node.last_process_us(), 0.0);
    s.run(64, 0.5f);
    EXPECT_EQ(s.backend->process_calls, 1);
    EXPECT_EQ(s.node.consume_diagnostics(),
              "PluginNode '': auto-bypassed after an exception in process()");
    s.backend->throw_in_process = false;
    s.node.clear_auto_bypass();
    s.run(64, 0.5f);
    EXPECT_EQ(s.samples[0], 0.125f);
}

TEST(PluginNodeProcessing, NonFiniteOutputIsScrubbedAndCounted) {
    ScriptedNode s(512);
    s.backend->nan_samples = 3;
    s.run(64, 0.5f);
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ(s.samples[2 * f], 0.0f) << f;
    EXPECT_EQ(s.samples[2 * 3], 0.5f);
    EXPECT_EQ(s.node.consume_diagnostics(),
              "PluginNode '': sanitized 3 non-finite output sample(s) (NaN/Inf scrubbed to 0)");
    EXPECT_EQ(s.node.consume_diagnostics(), "");
}

TEST(PluginNodeProcessing, BlockAboveTheActivatedSizeIsDroppedWithoutBypass) {
    ScriptedNode s(512);
    s.backend->gain = 0.0f;
    s.run(1024, 0.5f);
    EXPECT_EQ(s.samples[2047], 0.5f);
    EXPECT_EQ(s.backend->process_calls, 0);
    EXPECT_FALSE(s.node.is_auto_bypassed());
    EXPECT_EQ(s.node.consume_diagnostics(),
              "PluginNode '': dropped 1 block(s) exceeding the activated max (Bug 21 guard)");
    EXPECT_EQ(s.node.consume_diagnostics(), "");
}

TEST(PluginNodeProcessing, BlockBeyondTheThreadBuffersAutoBypasses) {
    ScriptedNode s(1024);
    ThreadBuffers set;
    set.allocate(512, 2);
    s.node.thread_buffers = &set;
    s.run(512);
    EXPECT_FALSE(s.node.is_auto_bypassed());
    s.run(513);
    EXPECT_TRUE(s.node.is_auto_bypassed());
    EXPECT_EQ(set.refused_geometries(), 1u);
    EXPECT_EQ(s.backend->process_calls, 1);
    s.node.thread_buffers = nullptr;
}

// Blocks taking more than half the budget trip the node on the third in a row once the 64
// grace blocks are over; one block inside the budget restarts the count. The budget is large
// so that the quick blocks stay far inside it on a loaded machine. The blocks keep a device's
// clock, as the audio thread's do.
TEST(PluginNodeProcessing, OverBudgetThirdBlockAutoBypasses) {
    ScriptedNode s(512);
    const ScopedThreadRole role(ThreadRole::Audio);
    const double budget_us = 100000.0;
    s.node.set_budget_us(budget_us);
    const auto slow = static_cast<std::uint64_t>(0.6 * budget_us / qpc_microseconds_per_tick());
    s.backend->spin_ticks = slow;
    for (int i = 0; i < PluginNode::kGraceBlocks; ++i)
        s.run(32);
    EXPECT_FALSE(s.node.is_auto_bypassed());
    s.run(32);
    s.run(32);
    s.backend->spin_ticks = 0;
    s.run(32); // inside the budget: the count starts again
    s.backend->spin_ticks = slow;
    s.run(32);
    s.run(32);
    EXPECT_FALSE(s.node.is_auto_bypassed());
    s.run(32);
    EXPECT_TRUE(s.node.is_auto_bypassed());
    EXPECT_EQ(s.node.consume_diagnostics(),
              "PluginNode '': auto-bypassed after exceeding the callback budget");
}

TEST(PluginNodeProcessing, SilentSuccessWatchdogRisesOnTheSixtyFourthBlock) {
    ScriptedNode s(512);
    s.backend->silent_output = true;
    for (int i = 0; i < 63; ++i)
        s.run(32, 0.5f);
    EXPECT_FALSE(s.node.silent_success_active());
    s.run(32, 0.5f);
    EXPECT_TRUE(s.node.silent_success_active());
    s.backend->silent_output = false;
    s.run(32, 0.5f);
    EXPECT_FALSE(s.node.silent_success_active());
}

// The crossfade runs over what the plug-in made of the block: from the wet output (silence
// here) to the dry input in exactly 64 frames.
TEST(PluginNodeProcessing, BypassCrossfadeReachesOneAfterSixtyFourProcessedFrames) {
    ScriptedNode s(512);
    s.backend->gain = 0.0f;
    s.node.begin_bypass_transition_for_test(true);
    s.run(32, 1.0f);
    for (int f = 0; f < 32; ++f)
        EXPECT_FLOAT_EQ(s.samples[2 * f], (f + 1) / 64.0f) << f;
    EXPECT_FLOAT_EQ(s.node.bypass_mix(), 0.5f);
    s.run(32, 1.0f);
    EXPECT_EQ(s.node.bypass_mix(), 1.0f);
    EXPECT_EQ(s.samples[2 * 31], 1.0f);
    const int calls = s.backend->process_calls;
    s.run(32, 1.0f); // bypassed now: no call, parameters flushed
    EXPECT_EQ(s.backend->process_calls, calls);
    EXPECT_EQ(s.backend->flush_calls, 1);
}

// Events queued while the node is bypassed (by the user or automatically) would play late
// once it runs again; they are dropped instead.
TEST(PluginNodeProcessing, EventsAreNotLeftStaleAcrossBypass) {
    for (const bool automatic : {false, true}) {
        ScriptedNode s(512);
        ScheduledEvent e;
        if (automatic)
            s.node.force_auto_bypass_for_test();
        else
            s.node.bypass(true);
        s.node.handle_event(e, 10);
        s.run(64);
        EXPECT_EQ(s.node.pending_event_count(), 0) << automatic;
        s.node.bypass(false);
        s.node.clear_auto_bypass();
        s.run(64);
        EXPECT_EQ(s.backend->received_count, 0) << automatic;
    }
}

// A latency change that a refresh (prepare, a mode switch) reads on the way is still
// reported to the engine's poll, with the new value.
TEST(PluginNodeProcessing, LatencyChangeSurvivesARefresh) {
    ScriptedNode s(512);
    s.backend->latency = 128;
    s.backend->latency_changed = true;
    EXPECT_TRUE(s.node.refresh_reported_latency_and_tail());
    EXPECT_TRUE(s.node.latency_change_pending());
    s.node.set_latency_samples_for_test(0);
    EXPECT_TRUE(s.node.consume_latency_changed());
    EXPECT_EQ(s.node.latency_samples(), 128);
    EXPECT_FALSE(s.node.latency_change_pending());
    EXPECT_FALSE(s.node.consume_latency_changed());
}

TEST(PluginNodeProcessing, FailedBlockKeepsTheInput) {
    ScriptedNode s(512);
    s.backend->gain = 0.0f;
    s.backend->report_failure = true;
    s.run(64, 0.5f);
    EXPECT_EQ(s.samples[0], 0.5f);
    EXPECT_FALSE(s.node.is_auto_bypassed());
}

// Every block of the node past the 64 grace blocks runs over its budget, however fast or
// loaded the machine: two clock ticks against half of 0.1 us.
void make_every_block_over_budget(ScriptedNode& s) {
    s.node.set_budget_us(0.1);
    s.backend->spin_ticks = 2;
}

// Blocks of `frames` through the node as the audio thread runs them during live play.
void play_live(ScriptedNode& s, int blocks, std::uint64_t frames = 64) {
    const ScopedThreadRole live(ThreadRole::Audio);
    for (int i = 0; i < blocks; ++i)
        s.run(frames);
}

struct BudgetClockCase : test::NamedCase {
    ThreadRole role;
    bool trips;
};

class PluginNodeBudgetClock : public ::testing::TestWithParam<BudgetClockCase> {};

// Only blocks processed against a device's clock have a budget: on the offline renderer's
// thread and on a control thread (render_test_block, process_plugin_block) blocks far over it
// neither count nor trip, and every one comes back wet. Catches the budget applied without a
// device clock, which bypassed a heavy plug-in part-way through an offline render.
TEST_P(PluginNodeBudgetClock, OnlyADeviceClocksBlocksHaveOne) {
    const BudgetClockCase& c = GetParam();
    ScriptedNode s(512);
    s.backend->gain = 0.5f;
    make_every_block_over_budget(s);
    const ScopedThreadRole role(c.role);
    constexpr int kBlocks = PluginNode::kGraceBlocks + 6;
    int wet = 0;
    for (int i = 0; i < kBlocks; ++i) {
        s.run(32, 1.0f);
        wet += s.samples[0] == 0.5f;
    }
    // Tripped on the third block past the grace blocks, which is still processed.
    EXPECT_EQ(wet, c.trips ? PluginNode::kGraceBlocks + 3 : kBlocks);
    EXPECT_EQ(s.node.is_auto_bypassed(), c.trips);
    EXPECT_EQ(s.node.consume_diagnostics(),
              c.trips ? "PluginNode '': auto-bypassed after exceeding the callback budget" : "");
    EXPECT_EQ(s.node.block_failure(), PluginFault::None);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PluginNodeBudgetClock,
    ::testing::Values(BudgetClockCase{{"AudioThread"}, ThreadRole::Audio, true},
                      BudgetClockCase{{"GraphWorker"}, ThreadRole::GraphWorker, true},
                      BudgetClockCase{{"OfflineRenderer"}, ThreadRole::Render, false},
                      BudgetClockCase{{"ControlThread"}, ThreadRole::Unknown, false}),
    test::CaseName{});

// A node the budget bypassed during live play is processed without a device clock as if it
// had not tripped, counts in an offline render's mix, and stays bypassed live afterwards; a
// fault met there replaces the budget's cause and holds everywhere. Catches a live budget
// trip carried into a render, and a render that clears the live state.
TEST(PluginNodeProcessing, BudgetTripOfLivePlayHoldsOnlyLive) {
    ScriptedNode s(512);
    s.backend->gain = 0.5f;
    make_every_block_over_budget(s);
    const auto block_as = [&s](ThreadRole role) {
        const ScopedThreadRole scope(role);
        s.run(32, 1.0f);
        return s.samples[0];
    };
    for (int i = 0; i < PluginNode::kGraceBlocks + 3; ++i)
        block_as(ThreadRole::Audio);
    ASSERT_EQ(s.node.auto_bypass_cause(), PluginFault::OverBudget);

    EXPECT_EQ(block_as(ThreadRole::Render), 0.5f);
    EXPECT_EQ(block_as(ThreadRole::Unknown), 0.5f);
    EXPECT_EQ(s.node.auto_bypass_cause(), PluginFault::OverBudget);
    EXPECT_EQ(s.node.block_failure(), PluginFault::None);
    EXPECT_TRUE(s.node.auto_bypass_holds());
    ASSERT_TRUE(s.node.set_offline_render_mode(true));
    EXPECT_FALSE(s.node.auto_bypass_holds());
    ASSERT_TRUE(s.node.set_offline_render_mode(false));
    EXPECT_TRUE(s.node.auto_bypass_holds());
    EXPECT_EQ(block_as(ThreadRole::Audio), 1.0f);

    s.backend->throw_in_process = true;
    EXPECT_EQ(block_as(ThreadRole::Render), 1.0f);
    EXPECT_EQ(s.node.auto_bypass_cause(), PluginFault::Exception);
    EXPECT_EQ(s.node.block_failure(), PluginFault::Exception);
    ASSERT_TRUE(s.node.set_offline_render_mode(true));
    EXPECT_TRUE(s.node.auto_bypass_holds());
}

struct BlockFailureCase : test::NamedCase {
    // Live play before the render (blocks on the audio thread, the application's calls).
    std::function<void(ScriptedNode&)> before;
    // The render's block, without a device clock (null: one plain block).
    std::function<void(ScriptedNode&)> render;
    PluginFault failure;
    std::string text;
};

class PluginNodeBlockFailure : public ::testing::TestWithParam<BlockFailureCase> {};

// What a render learns of a block that left the node without the plug-in's processing, after
// clearing the record at its start: a fault met before the render or in its block counts, and
// so do a block the plug-in answered with failure and an instance left inactive; a user bypass,
// a placeholder the application made and a budget trip do not. Catches faulted, failing and
// inactive plug-ins passed through as a render's success.
TEST_P(PluginNodeBlockFailure, IsRecordedWithItsCause) {
    const BlockFailureCase& c = GetParam();
    ScriptedNode s(512);
    play_live(s, 1);
    if (c.before)
        c.before(s);
    s.node.clear_block_failure();
    {
        const ScopedThreadRole render(ThreadRole::Render);
        if (c.render)
            c.render(s);
        else
            s.run(64);
    }
    EXPECT_EQ(s.node.block_failure(), c.failure);
    EXPECT_EQ(s.node.block_failure_text(), c.text);
    s.node.thread_buffers = nullptr;
}

std::vector<BlockFailureCase> block_failure_cases() {
    const auto threw_before = [](ScriptedNode& s) {
        s.backend->throw_in_process = true;
        play_live(s, 1);
        s.backend->throw_in_process = false;
    };
    // Scratch buffers of 256 frames as the running thread's (the test resets the pointer).
    const auto narrow_buffers = [](ScriptedNode& s) {
        static ThreadBuffers set;
        set.allocate(256, 2);
        s.node.thread_buffers = &set;
    };
    const std::string exception = "auto-bypassed after an exception in process()";
    // Live, a reactivation the plug-in refused: the node stays, its instance inactive.
    const auto refused_activation = [](ScriptedNode& s) {
        s.node.deactivate();
        s.backend->refuse_activation = true;
        ASSERT_FALSE(s.node.prepare(48000, 512));
        ASSERT_FALSE(s.node.is_loaded());
    };
    return {
        {{"ExceptionInTheBlock"},
         nullptr,
         [](ScriptedNode& s) {
             s.backend->throw_in_process = true;
             s.run(64);
         },
         PluginFault::Exception,
         exception},
        {{"ExceptionBeforeTheRender"}, threw_before, nullptr, PluginFault::Exception, exception},
        {{"ForcedBeforeTheRender"},
         [](ScriptedNode& s) { s.node.force_auto_bypass_for_test(); },
         nullptr,
         PluginFault::Forced,
         "auto-bypassed by a test"},
        {{"BlockAboveTheActivatedSize"},
         nullptr,
         [](ScriptedNode& s) { s.run(1024); },
         PluginFault::OversizedBlock,
         "dropped a block exceeding the activated max"},
        {{"BlockBeyondTheBuffers"},
         narrow_buffers,
         [](ScriptedNode& s) { s.run(257); },
         PluginFault::BufferGuard,
         "auto-bypassed after a block its processing buffers could not hold"},
        {{"BypassedByTheUserAfterAnException"},
         [=](ScriptedNode& s) {
             threw_before(s);
             s.node.bypass(true);
         },
         nullptr,
         PluginFault::None,
         ""},
        {{"PlaceholderTheApplicationMade"},
         [](ScriptedNode& s) {
             s.node.load_offline_placeholder("/missing/Gone.vst3", "uid", "vst3", "Gone",
                                             "not found", false, false);
         },
         nullptr,
         PluginFault::None,
         ""},
        {{"BudgetTripOfLivePlay"},
         [](ScriptedNode& s) {
             make_every_block_over_budget(s);
             play_live(s, PluginNode::kGraceBlocks + 3, 32);
             ASSERT_EQ(s.node.auto_bypass_cause(), PluginFault::OverBudget);
         },
         nullptr,
         PluginFault::None,
         ""},
        {{"FailureThePlugInReported"},
         [](ScriptedNode& s) { s.backend->report_failure = true; },
         nullptr,
         PluginFault::ProcessFailed,
         "process() reported a failure"},
        {{"InactiveAfterAFailedActivation"},
         refused_activation,
         nullptr,
         PluginFault::Inactive,
         "the plug-in is not active"},
        {{"InactiveAndBypassedByTheUser"},
         [=](ScriptedNode& s) {
             refused_activation(s);
             s.node.bypass(true);
         },
         nullptr,
         PluginFault::None,
         ""},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, PluginNodeBlockFailure, ::testing::ValuesIn(block_failure_cases()),
                         test::CaseName{});

} // namespace
} // namespace sorvel
