// The engine's control lock with the offline-render gate, render sessions and the registry of
// active renders.
#include "engine/core/audio_engine.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/stderr_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace sorvel {
namespace {

using std::chrono::seconds;

// A render session opened by a thread of its own, which then stays parked until the test
// ends the session through it.
class RenderThread {
public:
    explicit RenderThread(AudioEngine& engine) : engine_(engine) {
        thread_ = std::thread([this] {
            opened_.set_value(engine_.begin_offline_render());
            end_.get_future().wait();
            engine_.end_offline_render();
        });
    }
    ~RenderThread() {
        end_.set_value();
        thread_.join();
    }
    bool opened() { return opened_future_.get(); }

private:
    AudioEngine& engine_;
    std::promise<bool> opened_;
    std::future<bool> opened_future_ = opened_.get_future();
    std::promise<void> end_;
    std::thread thread_;
};

// True when another thread finds the control mutex free at once (and leaves it free).
bool mutex_free_elsewhere(const AudioEngine& engine) {
    auto& mutex = const_cast<ControlMutex&>(engine.render_gate().mutex());
    return std::async(std::launch::async,
                      [&] {
                          const bool got = mutex.try_lock();
                          if (got)
                              mutex.unlock();
                          return got;
                      })
        .get();
}

struct GateCase : test::NamedCase {
    ControlLockMode mode;
    const char* op;
    const char* line;
    const char* what; // null: no exception
};

class ControlLockGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(ControlLockGate, OtherThreadsAreRefusedDuringARender) {
    const auto& c = GetParam();
    AudioEngine engine;
    {
        RenderThread render(engine);
        ASSERT_TRUE(render.opened());
        EXPECT_TRUE(engine.offline_render_active());
        const std::uint64_t before = engine.structural_ops_rejected();
        test::StderrCapture err;
        bool proceed = false; // stays false when the guard never comes back (a throw)
        bool owns = false;
        std::string what;
        try {
            const ControlLockGuard guard = engine.acquire_control_lock(c.op, c.mode);
            proceed = guard.proceed();
            owns = guard.owns();
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        EXPECT_EQ(err.text(), c.line);
        EXPECT_EQ(engine.structural_ops_rejected(), before + 1);
        EXPECT_FALSE(proceed);
        if (c.what) {
            EXPECT_EQ(what, c.what);
        } else {
            EXPECT_TRUE(what.empty());
            EXPECT_TRUE(owns); // a deferred guard still holds the mutex until dropped
        }
        // Whether thrown or deferred, the mutex is free again once the guard is gone.
        EXPECT_TRUE(mutex_free_elsewhere(engine));
    }
    EXPECT_FALSE(engine.offline_render_active());
    const ControlLockGuard guard = engine.acquire_control_lock(c.op, c.mode);
    EXPECT_TRUE(guard.proceed());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControlLockGate,
    ::testing::Values(
        GateCase{{"RejectSetTempo"},
                 ControlLockMode::Reject,
                 "cmd_set_tempo",
                 "AudioEngine: cmd_set_tempo rejected — offline render in progress\n",
                 "AudioEngine::cmd_set_tempo rejected: offline render in progress (cancel or wait "
                 "for the render, then retry)"},
        GateCase{{"RejectOpenStream"},
                 ControlLockMode::Reject,
                 "open_stream",
                 "AudioEngine: open_stream rejected — offline render in progress\n",
                 "AudioEngine::open_stream rejected: offline render in progress (cancel or wait "
                 "for the render, then retry)"},
        GateCase{{"DeferSolvePdc"},
                 ControlLockMode::Defer,
                 "solve_and_apply_pdc",
                 "AudioEngine: solve_and_apply_pdc deferred — offline render in progress\n",
                 nullptr},
        GateCase{{"DeferUnderCallerName"},
                 ControlLockMode::Defer,
                 "create_plugin_node",
                 "AudioEngine: create_plugin_node deferred — offline render in progress\n",
                 nullptr}),
    test::CaseName{});

TEST(ControlLock, TheRenderThreadPassesTheGateAndTheLockNests) {
    AudioEngine engine;
    ASSERT_TRUE(engine.begin_offline_render());
    test::StderrCapture err;
    {
        const ControlLockGuard outer =
            engine.acquire_control_lock("open_stream", ControlLockMode::Reject);
        const ControlLockGuard inner =
            engine.acquire_control_lock("reconfigure_processing", ControlLockMode::Reject);
        EXPECT_TRUE(outer.proceed());
        EXPECT_TRUE(inner.proceed());
    }
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(engine.structural_ops_rejected(), 0u);
    engine.end_offline_render();
}

// Code of the render's caller on the rendering thread (its progress callable) passes the gate
// no more than another thread: gated calls are refused or deferred inside the scope, and the
// render's own calls pass again once it ends. Catches a callable that reconfigured the engine
// in the middle of its render because the gate admitted the rendering thread as a whole.
TEST(ControlLock, TheRenderThreadIsRefusedWhileItRunsItsCallersCode) {
    AudioEngine engine;
    ASSERT_TRUE(engine.begin_offline_render());
    test::StderrCapture err;
    {
        const RenderGate::CallerCode outer(&engine.render_gate());
        const RenderGate::CallerCode inner(&engine.render_gate());
        EXPECT_THROW(engine.reconfigure_processing(96000.0, 1024), std::runtime_error);
        EXPECT_FALSE(
            engine.acquire_control_lock("solve_and_apply_pdc", ControlLockMode::Defer).proceed());
    }
    EXPECT_EQ(engine.structural_ops_rejected(), 2u);
    EXPECT_EQ(err.text(),
              "AudioEngine: reconfigure_processing rejected — offline render in progress\n"
              "AudioEngine: solve_and_apply_pdc deferred — offline render in progress\n");
    EXPECT_TRUE(
        engine.acquire_control_lock("solve_and_apply_pdc", ControlLockMode::Defer).proceed());
    EXPECT_EQ(engine.sample_rate(), 44100.0);
    engine.end_offline_render();
}

// A test block runs the graph on the calling thread: during a render on another thread it is
// refused like every other reject-mode operation.
TEST(ControlLock, RenderTestBlockIsRejectedDuringARender) {
    AudioEngine engine;
    RenderThread render(engine);
    ASSERT_TRUE(render.opened());
    test::StderrCapture err;
    std::string what;
    try {
        engine.render_test_block(64);
    } catch (const std::runtime_error& e) {
        what = e.what();
    }
    EXPECT_EQ(what, "AudioEngine::render_test_block rejected: offline render in progress (cancel "
                    "or wait for the render, then retry)");
    EXPECT_EQ(engine.structural_ops_rejected(), 1u);
}

// Starting and stopping a multitrack recording take the control mutex before the graph lock,
// so neither runs beside another control operation (a stream close, a device-loss halt).
TEST(ControlLock, RecordingEdgesWaitForTheControlMutex) {
    AudioEngine engine;
    auto& mutex = const_cast<ControlMutex&>(engine.render_gate().mutex());
    std::unique_lock held(mutex);
    const std::uint64_t windows = engine.graph_lock_acquire_count();
    std::thread stopper([&] { engine.stop_multitrack_recording(); });
    // Only a missing wait shows within this time; a loaded machine can only hide it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (engine.graph_lock_acquire_count() == windows && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(engine.graph_lock_acquire_count(), windows);
    held.unlock();
    stopper.join();
    EXPECT_EQ(engine.graph_lock_acquire_count(), windows + 1);
}

TEST(ControlLock, DeferredGuardHoldsTheMutexUntilDropped) {
    AudioEngine engine;
    RenderThread render(engine);
    ASSERT_TRUE(render.opened());
    test::StderrCapture err;
    {
        const ControlLockGuard guard =
            engine.acquire_control_lock("flush_command_queue", ControlLockMode::Defer);
        EXPECT_FALSE(guard.proceed());
        EXPECT_FALSE(mutex_free_elsewhere(engine));
    }
    EXPECT_TRUE(mutex_free_elsewhere(engine));
}

TEST(ControlLock, SecondSessionIsRefusedUntilTheFirstEnds) {
    AudioEngine engine;
    EXPECT_FALSE(engine.offline_render_active());
    EXPECT_TRUE(engine.begin_offline_render());
    EXPECT_FALSE(engine.begin_offline_render());
    EXPECT_TRUE(engine.offline_render_active());
    EXPECT_EQ(engine.render_gate().render_thread(), current_thread_id());
    engine.end_offline_render();
    EXPECT_FALSE(engine.offline_render_active());
    EXPECT_EQ(engine.render_gate().render_thread(), 0u);
    EXPECT_TRUE(engine.begin_offline_render());
    engine.end_offline_render();
}

TEST(ControlLock, FlushesDeferDuringARenderElsewhere) {
    AudioEngine engine;
    engine.cmd_set_master_gain(0.5f);
    {
        RenderThread render(engine);
        ASSERT_TRUE(render.opened());
        test::StderrCapture err;
        EXPECT_FALSE(engine.flush_command_queue());
        engine.lock_audio_graph(GraphLockReason::ControlExplicit, "held");
        EXPECT_FALSE(engine.flush_command_queue_locked());
        engine.unlock_audio_graph();
        EXPECT_EQ(err.text(),
                  "AudioEngine: flush_command_queue deferred — offline render in progress\n"
                  "AudioEngine: flush_command_queue_locked deferred — offline render in "
                  "progress\n");
        EXPECT_FALSE(engine.command_queue_empty());
        EXPECT_EQ(engine.structural_ops_rejected(), 2u);
    }
    EXPECT_FALSE(engine.flush_command_queue_locked()); // graph lock not held
    EXPECT_FALSE(engine.command_queue_empty());
    engine.lock_audio_graph(GraphLockReason::ControlExplicit, "held");
    EXPECT_TRUE(engine.flush_command_queue_locked());
    engine.unlock_audio_graph();
    EXPECT_TRUE(engine.command_queue_empty());
}

TEST(ControlLock, HostedPluginNodesShareTheGate) {
    AudioEngine engine;
    PluginNode node;
    node.load_offline_placeholder("a.vst3", "", "", "", "", true, false);
    node.set_render_gate(&engine.render_gate());
    RenderThread render(engine);
    ASSERT_TRUE(render.opened());
    test::StderrCapture err;
    EXPECT_FALSE(node.flush_parameters());
    EXPECT_EQ(engine.structural_ops_rejected(), 1u);
}

// --- registry of active renders -----------------------------------------------------------

class StandInRender final : public ActiveRender {
public:
    void cancel() noexcept override { cancels.fetch_add(1); }
    std::atomic<int> cancels{0};
};

TEST(ActiveRenders, CancelReachesEveryRegisteredRender) {
    AudioEngine engine;
    engine.cancel_active_renders(); // none registered: nothing
    StandInRender a, b;
    engine.register_active_render(&a);
    engine.register_active_render(&b);
    engine.register_active_render(nullptr);
    engine.cancel_active_renders();
    EXPECT_EQ(a.cancels.load(), 1);
    EXPECT_EQ(b.cancels.load(), 1);
    engine.unregister_active_render(&a);
    engine.unregister_active_render(&b);
}

TEST(ActiveRenders, UnregisterRemovesEveryOccurrence) {
    AudioEngine engine;
    StandInRender a;
    engine.register_active_render(&a);
    engine.register_active_render(&a);
    engine.cancel_active_renders();
    EXPECT_EQ(a.cancels.load(), 2);
    engine.unregister_active_render(&a);
    engine.cancel_active_renders();
    EXPECT_EQ(a.cancels.load(), 2);
}

// Cancelling must not wait for the control mutex that a render holds for its whole run;
// catches a registry guarded by the control mutex.
TEST(ActiveRendersConcurrency, CancelWorksWhileTheControlMutexIsHeld) {
    AudioEngine engine;
    StandInRender a;
    engine.register_active_render(&a);
    std::promise<void> held, done;
    std::thread holder([&] {
        const ControlLockGuard guard =
            engine.acquire_control_lock("render", ControlLockMode::Reject);
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();
    auto cancelled = std::async(std::launch::async, [&] { engine.cancel_active_renders(); });
    EXPECT_EQ(cancelled.wait_for(seconds(10)), std::future_status::ready);
    done.set_value();
    holder.join();
    EXPECT_EQ(a.cancels.load(), 1);
    engine.unregister_active_render(&a);
}

} // namespace
} // namespace sorvel
