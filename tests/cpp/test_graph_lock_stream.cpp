// The graph lock against a running stream: the wait for callbacks, its time-out on a stream
// that gets none, and lock/unlock racing real callbacks.
#include "engine/core/audio_engine.h"
#include "engine/devices/audio_library.h"
#include "engine/platform/sim/audio_system.h"
#include "tests/cpp/fixtures/pool_start.h"
#include "tests/cpp/support/jack_engine_stream.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/sim_render_stream.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A simulated stream that runs but is never stepped: the engine sees no callback at all.
class GraphLockSimStream : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::prepare_stepped_render_endpoint("{render-lock}", "Lock Speakers (Sim)"));
        engine_ = std::make_unique<AudioEngine>();
        ASSERT_TRUE(
            test::start_engine_on_sim_render_stream(*engine_, "Lock Speakers (Sim)", probe_));
    }
    void TearDown() override {
        engine_.reset();
        sim::AudioSystem::instance().reset();
    }

    test::StreamProbe probe_;
    std::unique_ptr<AudioEngine> engine_;
};

TEST_F(GraphLockSimStream, SilentStreamTimesOutAndMarksTheStreamDied) {
    ASSERT_TRUE(engine_->is_running());
    EXPECT_FALSE(engine_->stream_died());
    const auto start = Clock::now();
    engine_->lock_audio_graph(GraphLockReason::TrackSetup, "stalled");
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(500));
    EXPECT_LT(waited, milliseconds(5000)); // generous: a loaded machine may be slow to return
    EXPECT_TRUE(engine_->stream_died());
    EXPECT_EQ(engine_->graph_lock_depth(), 1); // held anyway

    // A nested lock of the quiet window does not wait again.
    const auto nested = Clock::now();
    engine_->lock_audio_graph(GraphLockReason::PdcSolve, "nested");
    EXPECT_LT(Clock::now() - nested, milliseconds(400));
    engine_->unlock_audio_graph();
    engine_->unlock_audio_graph();
    const auto w = engine_->get_graph_lock_windows().at(0);
    EXPECT_GE(w.held_ms, 500.0);
    EXPECT_EQ(w.silence_callbacks, 0u);
    EXPECT_EQ(w.sample_rate, engine_->sample_rate());
}

// --- a real stream: an engine on a private JACK server (48000 Hz, 256-frame periods) ------

// Counts the blocks it runs while the test says an edit is in progress: a block may never run
// then, since the graph lock keeps every block out of the graph until its final unlock.
class EditGuardNode final : public AudioNode {
public:
    EditGuardNode(std::int32_t node_id, const std::atomic<int>& editing,
                  std::atomic<std::uint64_t>& violations, std::atomic<std::uint64_t>& runs)
        : editing_(editing), violations_(violations), runs_(runs) {
        id = node_id;
    }
    void process(AudioBlock&, std::uint64_t) override {
        // Relaxed suffices for a count; the ordering the test relies on is the graph lock's.
        if (editing_.load(std::memory_order_seq_cst) != 0)
            violations_.fetch_add(1, std::memory_order_relaxed);
        runs_.fetch_add(1, std::memory_order_relaxed);
    }

private:
    const std::atomic<int>& editing_;
    std::atomic<std::uint64_t>& violations_;
    std::atomic<std::uint64_t>& runs_;
};

class GraphLockJackTest : public test::JackEngineStreamTest {};

TEST_F(GraphLockJackTest, LockWaitsForTwoCallbacksAndTheWindowCountsItsSilence) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_callbacks());
    const std::uint64_t epoch = engine_->callback_epoch();
    engine_->lock_audio_graph(GraphLockReason::TrackSetup, "jack_window");
    EXPECT_GE(engine_->callback_epoch(), epoch + 2);
    const std::uint64_t silenced = engine_->silence_callback_count();
    ASSERT_TRUE(test::StreamProbe::wait_until(
        [&] { return engine_->silence_callback_count() >= silenced + 4; }, 20000));
    engine_->unlock_audio_graph();
    EXPECT_FALSE(engine_->stream_died());
    const GraphLockWindow w = engine_->get_graph_lock_windows().at(0);
    EXPECT_GE(w.silence_callbacks, 4u);
    EXPECT_EQ(w.silence_frames, w.silence_callbacks * 256);
    EXPECT_GT(w.callback_seq_end, w.callback_seq_start);
    EXPECT_GT(w.held_ms, 0.0);
    const auto stats = engine_->get_graph_lock_reason_stats();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].silence_callbacks, w.silence_callbacks);
    // The stream renders again after the window.
    const std::uint64_t after = engine_->silence_callback_count();
    const std::uint64_t epoch_after = engine_->callback_epoch();
    ASSERT_TRUE(test::StreamProbe::wait_until(
        [&] { return engine_->callback_epoch() >= epoch_after + 8; }, 20000));
    EXPECT_LE(engine_->silence_callback_count(), after + 1);
}

TEST_F(GraphLockJackTest, PausedServerGivesAbout500MsAndMarksTheStreamDied) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_callbacks());
    ASSERT_TRUE(server_.pause());
    // The lock must start its wait only once callbacks have really stopped.
    bool quiet = false;
    for (int attempt = 0; attempt < 50 && !quiet; ++attempt) {
        const std::uint64_t before = engine_->callback_epoch();
        std::this_thread::sleep_for(milliseconds(100));
        quiet = engine_->callback_epoch() == before;
    }
    ASSERT_TRUE(quiet) << "callbacks went on under the paused server";
    const auto start = Clock::now();
    engine_->lock_audio_graph(GraphLockReason::PluginInsert, "paused_server");
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(500));
    EXPECT_LT(waited, milliseconds(5000));
    EXPECT_TRUE(engine_->stream_died());
    engine_->unlock_audio_graph();
    ASSERT_TRUE(server_.resume());
}

// Structural edits from two control threads (control lock, then graph lock, as every
// structural operation takes them) and bare lock/unlock pairs against a running stream with
// graph workers: catches a block that runs while an edit is in progress, a lost depth change,
// a window left open and a deadlock. SORVEL_GRAPH_LOCK_STRESS_SECONDS sets the run (default
// 10 s).
TEST_F(GraphLockJackTest, ConcurrencyEditsFromTwoThreadsAgainstRunningCallbacks) {
    test::start_pool_for_test(engine_->executor(), engine_->shared_block_frames(), 2, 2);
    double seconds = 10.0;
    if (const char* env = std::getenv("SORVEL_GRAPH_LOCK_STRESS_SECONDS"))
        seconds = std::max(1.0, std::atof(env));
    std::printf("graph lock stress: %.0f s\n", seconds);
    std::atomic<int> editing{0};
    std::atomic<std::uint64_t> violations{0}, guard_runs{0};
    engine_->_adopt_node_for_test(
        std::make_unique<EditGuardNode>(3800, editing, violations, guard_runs));
    engine_->graph().connect(3800, AudioEngine::kMasterStripId);
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_callbacks());

    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::atomic<std::uint64_t> edits{0}, bare{0};
    // Between two of its windows a thread lets the stream run a couple of blocks (unless
    // another thread holds the lock), so rendered blocks and edits interleave.
    auto let_blocks_run = [&] {
        const std::uint64_t epoch = engine_->callback_epoch();
        const auto limit = Clock::now() + milliseconds(50);
        while (engine_->callback_epoch() < epoch + 2 && Clock::now() < limit)
            std::this_thread::yield();
    };
    auto editor = [&](std::int32_t first_id) {
        std::int32_t next = first_id;
        while (Clock::now() < end) {
            auto node = std::make_unique<EditGuardNode>(next, editing, violations, guard_runs);
            {
                const ControlLockGuard control =
                    engine_->acquire_control_lock("stress_edit", ControlLockMode::Reject);
                engine_->lock_audio_graph(GraphLockReason::RoutingEdit, "stress_add");
                editing.fetch_add(1, std::memory_order_seq_cst);
                engine_->graph().add_node(node.get());
                engine_->graph().connect(next, 3800);
                editing.fetch_sub(1, std::memory_order_seq_cst);
                engine_->unlock_audio_graph();
            }
            let_blocks_run();
            {
                const ControlLockGuard control =
                    engine_->acquire_control_lock("stress_edit", ControlLockMode::Reject);
                engine_->lock_audio_graph(GraphLockReason::PluginRemove, "stress_remove");
                editing.fetch_add(1, std::memory_order_seq_cst);
                engine_->graph().disconnect(next, 3800);
                engine_->graph().remove_node(next);
                editing.fetch_sub(1, std::memory_order_seq_cst);
                engine_->unlock_audio_graph();
            }
            node.reset(); // out of the graph, and no block can hold it any more
            next = next == first_id + 50 ? first_id : next + 1;
            edits.fetch_add(1, std::memory_order_relaxed);
            let_blocks_run();
        }
    };
    auto locker = [&] {
        while (Clock::now() < end) {
            engine_->lock_audio_graph(GraphLockReason::ControlExplicit, "stress_bare");
            engine_->lock_audio_graph(GraphLockReason::PdcSolve, "stress_nested");
            engine_->unlock_audio_graph();
            engine_->unlock_audio_graph();
            bare.fetch_add(1, std::memory_order_relaxed);
            let_blocks_run();
        }
    };
    std::thread a(editor, 4000), b(editor, 5000), c(locker);
    a.join();
    b.join();
    c.join();

    std::printf("graph lock stress: %llu edits, %llu bare windows, %llu windows, %llu silent "
                "callbacks, %llu guard runs\n",
                static_cast<unsigned long long>(edits.load()),
                static_cast<unsigned long long>(bare.load()),
                static_cast<unsigned long long>(engine_->graph_lock_window_count()),
                static_cast<unsigned long long>(engine_->silence_callback_count()),
                static_cast<unsigned long long>(guard_runs.load()));
    EXPECT_EQ(violations.load(), 0u);
    EXPECT_EQ(engine_->graph_lock_depth(), 0);
    EXPECT_EQ(engine_->lock_window_seq(), 0u);
    EXPECT_EQ(engine_->graph_lock_window_count(), engine_->graph_lock_acquire_count());
    // A starved JACK server (a loaded machine) can miss a 500 ms wait; the window is then
    // held anyway and the block in progress still waited for, so the checks above hold.
    std::printf("graph lock stress: stream_died %s\n", engine_->stream_died() ? "set" : "clear");
    EXPECT_GT(edits.load(), 10u);
    EXPECT_GT(guard_runs.load(), 10u); // blocks did render between the windows
    // The stream still renders through the graph after the last window.
    const std::uint64_t runs = guard_runs.load();
    EXPECT_TRUE(
        test::StreamProbe::wait_until([&] { return guard_runs.load() >= runs + 4; }, 20000));
    engine_->stop();
}

} // namespace
} // namespace sorvel
