// The engine's graph lock without a device: window records, nesting, participants, history,
// graph operations, the Python entries' unlock rule and the wait for a block in progress.
#include "engine/core/audio_engine.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/stderr_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The value is a plain int and is cast in the test, so the table can hold numbers outside the
// named reasons. The inner braces of a row fill the NamedCase base, so the field order here must
// match the rows.
struct ReasonNameCase : test::NamedCase {
    int value;
    const char* printable;
};

class GraphLockReasonNames : public ::testing::TestWithParam<ReasonNameCase> {};

TEST_P(GraphLockReasonNames, PrintableName) {
    const auto& c = GetParam();
    EXPECT_STREQ(AudioEngine::graph_lock_reason_name(static_cast<GraphLockReason>(c.value)),
                 c.printable);
}

// Numbers 0 to 18 have a name of their own, while 19 and 255 give the same "unspecified" as 0. A
// new reason numbered 19 would need its own row here, and the other tests that treat 18 as the
// highest reason would need a look too.
INSTANTIATE_TEST_SUITE_P(
    Table, GraphLockReasonNames,
    ::testing::Values(ReasonNameCase{{"Unspecified"}, 0, "unspecified"},
                      ReasonNameCase{{"DeviceReconfig"}, 1, "device_reconfig"},
                      ReasonNameCase{{"TempoChange"}, 2, "tempo_change"},
                      ReasonNameCase{{"TimelineSwap"}, 3, "timeline_swap"},
                      ReasonNameCase{{"TrackSetup"}, 4, "track_setup"},
                      ReasonNameCase{{"SfzLoad"}, 5, "sfz_load"},
                      ReasonNameCase{{"PluginInsert"}, 6, "plugin_insert"},
                      ReasonNameCase{{"PluginRemove"}, 7, "plugin_remove"},
                      ReasonNameCase{{"PluginRouting"}, 8, "plugin_routing"},
                      ReasonNameCase{{"PluginParamFlush"}, 9, "plugin_param_flush"},
                      ReasonNameCase{{"PluginStateRestore"}, 10, "plugin_state_restore"},
                      ReasonNameCase{{"PluginSandboxBlock"}, 11, "plugin_sandbox_block"},
                      ReasonNameCase{{"PdcSolve"}, 12, "pdc_solve"},
                      ReasonNameCase{{"RecordingEdge"}, 13, "recording_edge"},
                      ReasonNameCase{{"OfflineRender"}, 14, "offline_render"},
                      ReasonNameCase{{"ProjectBoundary"}, 15, "project_boundary"},
                      ReasonNameCase{{"RoutingEdit"}, 16, "routing_edit"},
                      ReasonNameCase{{"PresetLoad"}, 17, "preset_load"},
                      ReasonNameCase{{"ControlExplicit"}, 18, "control_explicit"},
                      ReasonNameCase{{"Above18"}, 19, "unspecified"},
                      ReasonNameCase{{"Value255"}, 255, "unspecified"}),
    test::CaseName{});

// --- one window's record from a sequence of nested locks ----------------------------------

struct LockCall {
    // Kept as an int so that a case can lock with a number no reason has, such as 25.
    int reason;
    std::string label;
};

// The locks are taken in the order listed, all nested in one another. The other fields are what
// the single resulting window must hold.
struct WindowCase : test::NamedCase {
    std::vector<LockCall> locks;
    GraphLockReason reason;
    // Bit n stands for reason n, so the mask gathers the reasons of all the nested locks, while
    // the field above it holds the outermost lock's reason.
    std::uint64_t mask;
    std::string lock_site;
    std::vector<std::string> participant_sites;
};

// All the calls share reason 18, so the expected mask stays at one bit however many sites there
// are; only the labels differ.
std::vector<LockCall> distinct_sites(int n) {
    std::vector<LockCall> calls;
    for (int i = 0; i < n; ++i)
        calls.push_back({18, "site_" + std::to_string(i)});
    return calls;
}

// Expected counterpart of distinct_sites. The table asks for 17 calls but 16 names, because a
// window lists at most 16 participants.
std::vector<std::string> site_names(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back("site_" + std::to_string(i));
    return names;
}

class GraphLockWindowRecord : public ::testing::TestWithParam<WindowCase> {};

TEST_P(GraphLockWindowRecord, NestedLocksMakeOneWindow) {
    const auto& c = GetParam();
    AudioEngine engine;
    // Both counters are read before the first lock, since the checks after the last unlock compare
    // against these values.
    const std::uint64_t acquires = engine.graph_lock_acquire_count();
    const std::uint64_t windows = engine.graph_lock_window_count();
    for (const LockCall& call : c.locks)
        engine.lock_audio_graph(static_cast<GraphLockReason>(call.reason), call.label);
    EXPECT_EQ(engine.graph_lock_depth(), static_cast<std::int32_t>(c.locks.size()));
    // The sequence number of an open window can be read while it is held, and the nested locks did
    // not advance it further.
    EXPECT_EQ(engine.lock_window_seq(), windows + 1);
    EXPECT_NE(engine.lock_window_operation_id(), 0u);
    for (std::size_t i = 0; i < c.locks.size(); ++i)
        engine.unlock_audio_graph();
    EXPECT_EQ(engine.graph_lock_depth(), 0);
    // Zero in both getters means that no window is open, which is why real sequence numbers start
    // at 1.
    EXPECT_EQ(engine.lock_window_seq(), 0u);
    EXPECT_EQ(engine.lock_window_operation_id(), 0u);
    // The whole nest counts as one acquire. How many lock calls it took is kept in the window's
    // own acquisition_count.
    EXPECT_EQ(engine.graph_lock_acquire_count(), acquires + 1);
    EXPECT_EQ(engine.graph_lock_window_count(), windows + 1);

    const auto list = engine.get_graph_lock_windows(0);
    ASSERT_EQ(list.size(), 1u);
    const GraphLockWindow& w = list[0];
    EXPECT_EQ(w.seq, 1u);
    // The first lock decides the reason, the site and the operation name. Reason 25 is recorded as
    // Unspecified, so its mask is bit 0, which is 1.
    EXPECT_EQ(w.reason, c.reason);
    EXPECT_EQ(w.nested_reason_mask, c.mask);
    EXPECT_EQ(w.acquisition_count, c.locks.size());
    EXPECT_EQ(w.lock_site, c.lock_site);
    // No graph operation is open in this test, so the window takes its lock site as the operation
    // name.
    EXPECT_EQ(w.operation_name, c.lock_site);
    // The three participant lists run in parallel: entry i of each describes the same participant,
    // and entry 0 is the lock that opened the window.
    EXPECT_EQ(w.participant_lock_sites, c.participant_sites);
    EXPECT_EQ(w.participant_operation_ids.size(), c.participant_sites.size());
    EXPECT_EQ(w.participant_operation_names.size(), c.participant_sites.size());
    EXPECT_EQ(w.participant_operation_ids.at(0), w.operation_id);
    EXPECT_EQ(w.silence_callbacks, 0u); // no stream: no callback was silenced
    EXPECT_EQ(w.silence_frames, 0u);
    EXPECT_GE(w.held_ms, 0.0);
    EXPECT_EQ(w.sample_rate, 44100.0);
}

// The first mask is (1 << 12) | (1 << 4) = 4096 + 16 = 4112. In the last case the seventeenth
// lock, site_16, still counts in acquisition_count but gets no participant entry. An empty label
// is recorded as "unspecified".
INSTANTIATE_TEST_SUITE_P(Table, GraphLockWindowRecord,
                         ::testing::Values(WindowCase{{"PdcSolveThenTrackSetup"},
                                                      {{12, "solve"}, {4, "setup"}},
                                                      GraphLockReason::PdcSolve,
                                                      4112,
                                                      "solve",
                                                      {"solve", "setup"}},
                                           WindowCase{{"OneLock"},
                                                      {{6, "publish_plugin_node"}},
                                                      GraphLockReason::PluginInsert,
                                                      1u << 6,
                                                      "publish_plugin_node",
                                                      {"publish_plugin_node"}},
                                           WindowCase{{"Reason25EmptyLabel"},
                                                      {{25, ""}},
                                                      GraphLockReason::Unspecified,
                                                      1,
                                                      "unspecified",
                                                      {"unspecified"}},
                                           WindowCase{{"SeventeenSites"},
                                                      distinct_sites(17),
                                                      GraphLockReason::ControlExplicit,
                                                      1u << 18,
                                                      "site_0",
                                                      site_names(16)}),
                         test::CaseName{});

// A participant is a pair of site and operation. Repeating the pair raises acquisition_count to 2
// but adds no entry; a different site under the same operation would add one, as
// NestedScopesInheritTheOuterIdAndName shows.
TEST(GraphLock, SameSiteAndOperationTwiceIsOneParticipant) {
    AudioEngine engine;
    // Opened before the locks so that both carry the same operation id and name.
    const std::uint64_t op = engine.begin_graph_operation("edit");
    engine.lock_audio_graph(GraphLockReason::RoutingEdit, "edit_site");
    engine.lock_audio_graph(GraphLockReason::RoutingEdit, "edit_site");
    engine.unlock_audio_graph();
    engine.unlock_audio_graph();
    engine.end_graph_operation(op);
    const auto w = engine.get_graph_lock_windows().at(0);
    EXPECT_EQ(w.acquisition_count, 2u);
    EXPECT_EQ(w.participant_operation_ids, std::vector<std::uint64_t>{op});
    EXPECT_EQ(w.participant_operation_names, std::vector<std::string>{"edit"});
    EXPECT_EQ(w.operation_id, op);
    EXPECT_EQ(w.operation_name, "edit");
    EXPECT_EQ(w.lock_site, "edit_site");
}

// The label is 159 + 2 + 4 = 165 bytes long. The cut steps back to 159 rather than keep half a
// character, while plain ASCII uses the full 160, as the operation name shows.
TEST(GraphLock, LabelsAndNamesAreCutAt160BytesOnACharacterBoundary) {
    AudioEngine engine;
    // 159 ASCII bytes then a two-byte character: cutting at 160 would split it.
    const std::string label = std::string(159, 'a') + "\xC3\xA9" + "tail";
    engine.lock_audio_graph(GraphLockReason::ControlExplicit, label);
    engine.unlock_audio_graph();
    EXPECT_EQ(engine.get_graph_lock_windows().at(0).lock_site, std::string(159, 'a'));
    const std::uint64_t op = engine.begin_graph_operation(std::string(200, 'n'));
    // Read before the operation ends, because the optional is empty afterwards.
    EXPECT_EQ(engine.current_graph_operation()->name, std::string(160, 'n'));
    engine.end_graph_operation(op);
}

// An unlock at depth 0 must not take the depth to -1: the next lock would then only bring it back
// to 0 instead of opening a window at depth 1. The extra unlock is tried both before the first
// window and after it.
TEST(GraphLock, UnbalancedUnlockChangesNothing) {
    AudioEngine engine;
    engine.unlock_audio_graph();
    EXPECT_EQ(engine.graph_lock_depth(), 0);
    EXPECT_EQ(engine.graph_lock_window_count(), 0u);
    engine.lock_audio_graph(GraphLockReason::TrackSetup, "after");
    EXPECT_EQ(engine.graph_lock_depth(), 1);
    EXPECT_EQ(engine.lock_window_seq(), 1u);
    engine.unlock_audio_graph();
    engine.unlock_audio_graph();
    EXPECT_EQ(engine.graph_lock_depth(), 0);
    EXPECT_EQ(engine.graph_lock_window_count(), 1u);
}

// Of 70 windows the oldest six are dropped, which leaves sequence numbers 7 to 70.
TEST(GraphLock, HistoryKeepsTheLast64Windows) {
    AudioEngine engine;
    for (int i = 0; i < 70; ++i) {
        // Even i takes TrackSetup and odd i PdcSolve, 35 windows for each. The label uses i + 1 so
        // that it matches the window's sequence number.
        engine.lock_audio_graph(i % 2 ? GraphLockReason::PdcSolve : GraphLockReason::TrackSetup,
                                "w" + std::to_string(i + 1));
        engine.unlock_audio_graph();
    }
    // The argument is an exclusive lower bound: 68 gives 69 and 70, and the newest number or
    // anything above it gives an empty list. A caller can therefore pass the last number it saw to
    // get just the newer windows.
    auto seqs = [&](std::uint64_t since) {
        std::vector<std::uint64_t> out;
        for (const auto& w : engine.get_graph_lock_windows(since))
            out.push_back(w.seq);
        return out;
    };
    const auto all = seqs(0);
    ASSERT_EQ(all.size(), 64u);
    EXPECT_EQ(all.front(), 7u);
    EXPECT_EQ(all.back(), 70u);
    EXPECT_EQ(engine.get_graph_lock_windows(0).front().lock_site, "w7");
    EXPECT_EQ(seqs(68), (std::vector<std::uint64_t>{69, 70}));
    EXPECT_TRUE(seqs(70).empty());
    EXPECT_TRUE(seqs(1000).empty());

    // The totals outlive the history: 35 + 35 = 70 includes the six windows already dropped.
    // Reasons without a window get no entry.
    const auto stats = engine.get_graph_lock_reason_stats();
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].reason, GraphLockReason::TrackSetup);
    EXPECT_EQ(stats[0].windows, 35u);
    EXPECT_EQ(stats[1].reason, GraphLockReason::PdcSolve);
    EXPECT_EQ(stats[1].windows, 35u);
    EXPECT_EQ(engine.graph_lock_acquire_count(), 70u);
}

// Hands a finished record straight to the engine, with no lock taken. The engine gives it sequence
// number 1 itself, files reason 40 under Unspecified and adds its silent callbacks to that
// reason's total.
TEST(GraphLock, FinishedWindowsWithReasonsAbove18CountAsUnspecified) {
    AudioEngine engine;
    GraphLockWindow w;
    w.reason = static_cast<GraphLockReason>(40);
    w.silence_callbacks = 3;
    engine.finish_graph_lock_window(w);
    const auto stats = engine.get_graph_lock_reason_stats();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].reason, GraphLockReason::Unspecified);
    EXPECT_EQ(stats[0].windows, 1u);
    EXPECT_EQ(stats[0].silence_callbacks, 3u);
    EXPECT_EQ(engine.get_graph_lock_windows().at(0).seq, 1u);
}

// --- graph operations ---------------------------------------------------------------------

TEST(GraphOperation, CorrelationIdRaisesTheCounter) {
    AudioEngine engine;
    // A nonzero correlation id is used as the operation's id and returned as it is.
    EXPECT_EQ(engine.begin_graph_operation("import", 500), 500u);
    engine.end_graph_operation(500);
    EXPECT_FALSE(engine.current_graph_operation().has_value());
    engine.lock_audio_graph(GraphLockReason::ControlExplicit, "outside");
    engine.unlock_audio_graph();
    const auto w = engine.get_graph_lock_windows().at(0);
    // A lock outside any operation draws an id from the same counter, so it gets the one after
    // 500.
    EXPECT_EQ(w.operation_id, 501u);
    EXPECT_EQ(w.operation_name, "outside");
    // A lower correlation id leaves the counter where it is.
    EXPECT_EQ(engine.begin_graph_operation("low", 7), 7u);
    engine.end_graph_operation(7);
    // The id is 502 and not 8: the lock took 501, and the operation with id 7 did not move the
    // counter. An empty name is replaced by a fixed one.
    EXPECT_EQ(engine.begin_graph_operation(""), 502u);
    EXPECT_EQ(engine.current_graph_operation()->name, "unnamed_graph_operation");
    engine.end_graph_operation(502);
}

TEST(GraphOperation, NestedScopesInheritTheOuterIdAndName) {
    AudioEngine engine;
    const std::uint64_t outer = engine.begin_graph_operation("outer");
    // Within an open operation both the new name and the correlation id 9000 are ignored.
    EXPECT_EQ(engine.begin_graph_operation("inner", 9000), outer);
    EXPECT_EQ(engine.current_graph_operation()->name, "outer");
    engine.lock_audio_graph(GraphLockReason::TrackSetup, "a");
    engine.lock_audio_graph(GraphLockReason::PdcSolve, "b");
    engine.unlock_audio_graph();
    engine.unlock_audio_graph();
    const auto w = engine.get_graph_lock_windows().at(0);
    EXPECT_EQ(w.participant_operation_ids, (std::vector<std::uint64_t>{outer, outer}));
    EXPECT_EQ(w.participant_operation_names, (std::vector<std::string>{"outer", "outer"}));
    // Both scopes share one id, so it takes two ends to match the two begins. The first leaves the
    // operation open.
    engine.end_graph_operation(outer);
    EXPECT_TRUE(engine.current_graph_operation().has_value());
    engine.end_graph_operation(outer);
    EXPECT_FALSE(engine.current_graph_operation().has_value());
    engine.end_graph_operation(outer); // nothing left: nothing happens
}

// The open operation is looked up by engine and by thread. Engine b must not see it even on the
// thread that opened it, and another thread must not see it even on engine a.
TEST(GraphOperation, ScopesBelongToTheirEngineAndThread) {
    AudioEngine a;
    AudioEngine b;
    const std::uint64_t op = a.begin_graph_operation("on_a", 42);
    EXPECT_FALSE(b.current_graph_operation().has_value());
    b.end_graph_operation(op); // another engine's id: nothing
    EXPECT_TRUE(a.current_graph_operation().has_value());
    std::thread([&] { EXPECT_FALSE(a.current_graph_operation().has_value()); }).join();
    b.lock_audio_graph(GraphLockReason::TrackSetup, "b_site");
    b.unlock_audio_graph();
    // Had the operation on engine a leaked into b, the name here would be "on_a".
    EXPECT_EQ(b.get_graph_lock_windows().at(0).operation_name, "b_site");
    a.end_graph_operation(op);
}

// --- no stream, the Python entries, unlocking elsewhere, the stale plan -------------------

TEST(GraphLock, WithoutAStreamALockDoesNotWait) {
    AudioEngine engine;
    const auto start = Clock::now();
    // At 500 ms each, 100 waiting locks would take 50 s, so even four of them would reach the
    // limit below.
    for (int i = 0; i < 100; ++i) {
        engine.lock_audio_graph(GraphLockReason::ControlExplicit, "quick");
        engine.unlock_audio_graph();
    }
    // Generous: a waiting lock would take 500 ms each.
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    EXPECT_FALSE(engine.stream_died());
}

// Engine code and Python share one depth, but the Python unlock gives back just what Python took.
// Otherwise a stray call from a script could open the graph in the middle of an offline render.
TEST(GraphLock, PythonUnlockReleasesOnlyPythonLocks) {
    AudioEngine engine;
    engine.lock_audio_graph(GraphLockReason::OfflineRender, "offline_renderer.render");
    EXPECT_FALSE(engine.unlock_audio_graph_from_python());
    EXPECT_EQ(engine.graph_lock_depth(), 1);
    engine.lock_audio_graph_from_python(GraphLockReason::ControlExplicit,
                                        "python.lock_audio_graph");
    EXPECT_EQ(engine.graph_lock_depth(), 2);
    EXPECT_TRUE(engine.unlock_audio_graph_from_python());
    // The depth is still 1 here, but that lock belongs to the engine, so the call returns false
    // and leaves it held.
    EXPECT_FALSE(engine.unlock_audio_graph_from_python());
    EXPECT_EQ(engine.graph_lock_depth(), 1);
    engine.unlock_audio_graph();
    EXPECT_EQ(engine.graph_lock_depth(), 0);
    EXPECT_EQ(engine.get_graph_lock_windows().at(0).nested_reason_mask, (1u << 14) | (1u << 18));
}

// Unlike a std::mutex, the graph lock is not tied to the thread that took it: the depth belongs to
// the engine. The join makes sure the unlock has finished before the checks read it.
TEST(GraphLock, AnotherThreadMayCloseTheWindow) {
    AudioEngine engine;
    engine.lock_audio_graph(GraphLockReason::TrackSetup, "here");
    std::thread([&] { engine.unlock_audio_graph(); }).join();
    EXPECT_EQ(engine.graph_lock_depth(), 0);
    EXPECT_EQ(engine.graph_lock_window_count(), 1u);
}

TEST(GraphLock, FinalUnlockLeavesAReadyPlan) {
    AudioEngine engine;
    engine.lock_audio_graph(GraphLockReason::TrackSetup, "edit");
    engine._adopt_node_for_test(std::make_unique<test::ConstantNode>(3700, 0.25f));
    engine.graph().connect(3700, AudioEngine::kMasterStripId);
    // Two floats for each frame of an engine block; the plan is asked whether it is ready for that
    // size.
    const std::uint64_t floats = 2u * static_cast<std::uint64_t>(engine.engine_block_frames());
    // Adding and connecting the node made the plan stale, and it stays so while the lock is held.
    // The final unlock has to bring it up to date before blocks use the graph again.
    EXPECT_FALSE(engine.graph().plan_ready(floats));
    engine.unlock_audio_graph();
    EXPECT_TRUE(engine.graph().plan_ready(floats));
}

// S2.12: a block that read the depth before the lock raised it must end before the lock
// returns; catches a lock that lets the graph change under a block still running.
TEST(GraphLockConcurrency, LockWaitsForABlockInProgress) {
    AudioEngine engine;
    // Capturing starts before the locking thread does, so the line waited for below cannot be
    // missed.
    test::StderrCapture err;
    engine._set_in_block_for_test(true);
    // The async policy forces a thread of its own. A deferred call would not start until get(),
    // and wait_for would report deferred instead of timeout.
    auto locked = std::async(std::launch::async, [&] {
        engine.lock_audio_graph(GraphLockReason::TrackSetup, "wait_for_block");
        return Clock::now();
    });
    // The lock reports its wait once a second; the line proves it is still waiting.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (err.text().find("AudioEngine: graph lock waiting for a block in progress (1 s)\n") ==
               std::string::npos &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(5));
    // A zero wait just polls: the lock must not have returned while the block is still marked as
    // running.
    ASSERT_EQ(locked.wait_for(milliseconds(0)), std::future_status::timeout);
    // Taken before the flag is cleared. Read afterwards, it could be later than the lock's return
    // and fail the comparison below without cause.
    const auto released = Clock::now();
    engine._set_in_block_for_test(false);
    ASSERT_EQ(locked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_GE(locked.get(), released);
    // The lock was taken on the async thread and is released here, which the engine allows.
    engine.unlock_audio_graph();
    EXPECT_FALSE(engine.stream_died());
}

} // namespace
} // namespace sorvel
