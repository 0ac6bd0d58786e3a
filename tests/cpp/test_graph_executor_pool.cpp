// The worker pool: start, stop, names, MMCSS and floating-point set-up, scratch sets, the
// report window, quiesce, and a worker stuck inside the graph.
#include "engine/graph/audio_node.h"
#include "engine/graph/executor/graph_executor.h"
#include "engine/graph/thread_buffers.h"
#include "engine/platform/fp_mode.h"
#include "engine/platform/mmcss.h"
#include "tests/cpp/fixtures/parallel_rig.h"
#include "tests/cpp/fixtures/pool_start.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/joining_thread.h"
#include "tests/cpp/support/scoped_env.h"
#include "tests/cpp/support/stderr_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace sorvel {
namespace {

using Clock = std::chrono::steady_clock;

using test::graph_worker_threads;

// Far beyond what any step below takes on a loaded machine, and below the test's time-out.
constexpr auto kLoadedMachineLimit = std::chrono::milliseconds(60000);

// Waits for pred for up to limit; returns its last value.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = kLoadedMachineLimit) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

class ExecutorPool : public ::testing::Test {
protected:
    void SetUp() override {
        workers_before = graph_worker_threads();
        executor.create();
    }
    GraphExecutor executor;
    test::ScopedEnv workers_env{"SORVEL_GRAPH_WORKERS", nullptr};
    test::ScopedEnv trace_env{"SORVEL_GRAPH_TRACE_SCHEDULER", nullptr};
    int workers_before = 0;
};

TEST_F(ExecutorPool, StartsNamedWorkersAndStopJoinsThemKeepingSetZero) {
    test::start_pool_for_test(executor, 256, 2, 3);
    GraphExecutorReport r = executor.report();
    EXPECT_EQ(r.worker_count, 3);
    EXPECT_EQ(r.participant_count, 4);
    EXPECT_EQ(r.threads_started, 3u);
    EXPECT_EQ(r.fp_env_entered, 3u);
    EXPECT_EQ(r.mmcss_registered, 3u); // registration stands even when SCHED_FIFO is refused
    EXPECT_EQ(r.mmcss_failed, 0u);
    EXPECT_FALSE(r.automatic_serial_fallback_latched);
    EXPECT_EQ(graph_worker_threads() - workers_before, 3);
    const std::uint64_t per_set = (4 * 256 + 2 * 256 * 2) * 4;
    EXPECT_EQ(r.scratch_bytes_per_thread, per_set);
    EXPECT_EQ(r.scratch_bytes_total, 4 * per_set);
    EXPECT_EQ(r.scheduler_capacity_nodes, 4096u);
    EXPECT_EQ(r.scheduler_bytes, 20480u + 4 * 4096 + 4 * (4 * 4096) + 192 * 4);
    const auto addresses = executor._graph_scratch_addresses_for_test();
    EXPECT_EQ(addresses.size(), 4u * 6);
    EXPECT_EQ(std::set<std::uintptr_t>(addresses.begin(), addresses.end()).size(), 24u);
    EXPECT_TRUE(executor._graph_scratch_sets_aligned_for_test());
    ThreadBuffers* set0 = executor.probe_scratch();

    EXPECT_THROW(executor.start_for_test(256, 2, 2), std::runtime_error);
    EXPECT_EQ(executor.report().worker_count, 3); // the first pool is untouched

    executor.stop();
    r = executor.report();
    // A worker that a loaded machine keeps from exiting within the stop's 500 ms deadline is
    // detached and counted as a time-out instead; it leaves on its own soon after.
    EXPECT_EQ(r.threads_joined + r.join_timeouts, 3u);
    EXPECT_EQ(r.worker_count, 0);
    EXPECT_TRUE(wait_for([&] { return graph_worker_threads() == workers_before; }));
    EXPECT_EQ(r.scratch_bytes_total, r.scratch_bytes_per_thread);
    EXPECT_EQ(r.scheduler_capacity_nodes, 0u);
    EXPECT_EQ(r.scheduler_bytes, 0u);
    EXPECT_EQ(executor._graph_scratch_addresses_for_test().size(), 6u);
    EXPECT_EQ(executor.probe_scratch(), set0);

    test::start_pool_for_test(executor, 256, 2, 1); // a stopped pool starts again
    EXPECT_EQ(executor.report().worker_count, 1);
}

TEST_F(ExecutorPool, StartMessageWhenAlreadyRunning) {
    test::start_pool_for_test(executor, 64, 2, 1);
    try {
        executor.start(64, 2);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GraphExecutor pool is already running");
    }
}

TEST_F(ExecutorPool, ZeroWorkersStartsNoThreadAndKeepsOneSet) {
    test::start_pool_for_test(executor, 64, 2, 0);
    const GraphExecutorReport r = executor.report();
    EXPECT_EQ(r.worker_count, 0);
    EXPECT_EQ(r.threads_started, 0u);
    EXPECT_EQ(r.scheduler_capacity_nodes, 0u);
    EXPECT_EQ(executor._graph_scratch_addresses_for_test().size(), 6u);
    EXPECT_EQ(graph_worker_threads(), workers_before);
}

TEST_F(ExecutorPool, WorkersRunWithFlushToZeroAndRoundToNearest) {
    test::start_pool_for_test(executor, 64, 2, 2);
    const auto modes = executor._graph_worker_fp_modes_for_test();
    ASSERT_EQ(modes.size(), 2u);
    for (std::uint32_t mode : modes) {
        EXPECT_EQ(mode & (kMxcsrFlushToZero | kMxcsrDenormalsAreZero),
                  kMxcsrFlushToZero | kMxcsrDenormalsAreZero);
        EXPECT_EQ(mode & 0x6000u, 0u);
    }
}

TEST_F(ExecutorPool, MissingMmcssLatchesReasonOneAtStart) {
    mmcss_set_library_missing_for_test(true);
    try {
        test::start_pool_for_test(executor, 64, 2, 2);
    } catch (...) {
        mmcss_set_library_missing_for_test(false);
        throw;
    }
    mmcss_set_library_missing_for_test(false);
    const GraphExecutorReport r = executor.report();
    EXPECT_EQ(r.worker_count, 2); // the pool runs, but every block is serial
    EXPECT_EQ(r.mmcss_failed, 2u);
    EXPECT_EQ(r.mmcss_registered, 0u);
    EXPECT_TRUE(r.automatic_serial_fallback_latched);
    EXPECT_EQ(r.automatic_serial_fallback_reason, 1u);
    EXPECT_EQ(r.automatic_serial_fallback_trigger_block, 0u);
    EXPECT_FALSE(r.automatic_serial_fallback_in_flight);
    executor.stop();
    test::start_pool_for_test(executor, 64, 2, 2); // a restart does not clear it
    EXPECT_TRUE(executor.report().automatic_serial_fallback_latched);
    EXPECT_FALSE(executor.parallel_enabled());
}

TEST_F(ExecutorPool, WorkerPreferenceChangesOnlyWhileStopped) {
    executor.set_worker_preference(40);
    EXPECT_EQ(executor.resolve_graph_worker_count(), 32);
    executor.set_worker_preference(3);
    EXPECT_EQ(executor.resolve_graph_worker_count(), 3);
    test::start_pool(executor, 64, 2);
    EXPECT_EQ(executor.report().worker_count, 3);
    try {
        executor.set_worker_preference(1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Graph worker preference requires a closed stream");
    }
    EXPECT_EQ(executor.resolve_graph_worker_count(), 3);
    executor.stop();
    {
        test::ScopedEnv env("SORVEL_GRAPH_WORKERS", "5");
        EXPECT_EQ(executor.resolve_graph_worker_count(), 5); // whatever the preference
    }
    executor.set_worker_preference(-7);
    const std::int32_t automatic = executor.resolve_graph_worker_count();
    EXPECT_GE(automatic, 0);
    EXPECT_LE(automatic, 32);
}

TEST_F(ExecutorPool, ConfigureScratchRebuildsOnlyForANewGeometry) {
    executor.configure_scratch(512, 2);
    const auto first = executor._graph_scratch_addresses_for_test();
    ASSERT_EQ(first.size(), 6u);
    ThreadBuffers* set0 = executor.probe_scratch();
    EXPECT_FALSE(set0->accepts(513, 2));
    EXPECT_EQ(executor._graph_scratch_oversize_blocks_for_test(), 1u);
    executor.configure_scratch(512, 2);
    EXPECT_EQ(executor._graph_scratch_addresses_for_test(), first);
    EXPECT_EQ(executor._graph_scratch_oversize_blocks_for_test(), 1u);
    executor.configure_scratch(512, 4);
    EXPECT_EQ(executor._graph_scratch_oversize_blocks_for_test(), 0u);
    EXPECT_EQ(executor.report().scratch_bytes_per_thread, (4 * 512 + 2 * 512 * 4) * 4u);
    EXPECT_THROW(executor.configure_scratch(0, 2), std::invalid_argument);
    EXPECT_EQ(executor.report().scratch_bytes_per_thread, (4 * 512 + 2 * 512 * 4) * 4u);
}

TEST_F(ExecutorPool, ResetReportKeepsRunningWorkersAccounted) {
    test::start_pool_for_test(executor, 64, 2, 4);
    executor.reset_report();
    GraphExecutorReport r = executor.report();
    EXPECT_EQ(r.threads_started, 4u);
    EXPECT_EQ(r.mmcss_registered, 4u);
    EXPECT_EQ(r.fp_env_entered, 4u);
    EXPECT_EQ(r.wakeups, 0u);
    executor.stop();
    r = executor.report();
    EXPECT_EQ(r.threads_joined + r.join_timeouts, 4u);
}

TEST_F(ExecutorPool, CallerScratchAndBlocksWithoutScratch) {
    AudioGraph graph;
    std::vector<float> out(128, 0.0f);
    AudioBlock block{out.data(), 64, 2};
    executor.process_block(graph, block, 64, 2); // no set yet: nothing happens
    EXPECT_EQ(executor.report().blocks_run_inline, 0u);
    executor.run_with_caller_scratch(nullptr, nullptr);
    EXPECT_EQ(executor.report().blocks_run_inline, 0u);

    executor.configure_scratch(64, 2);
    ThreadBuffers* seen = nullptr;
    executor.run_with_caller_scratch(
        [](void* context, ThreadBuffers& set) { *static_cast<ThreadBuffers**>(context) = &set; },
        &seen);
    EXPECT_EQ(seen, executor.probe_scratch());
    EXPECT_EQ(executor.report().blocks_run_inline, 1u);
}

// Catches an allocation or free on the block thread or a worker during parallel blocks.
TEST(ExecutorSteadyState, ParallelAndSerialBlocksAllocateNothing) {
    test::ParallelRig rig({64, 3, 0.1, 9}, 3);
    for (int b = 0; b < 20; ++b)
        rig.run_block(256, false);
    const std::uint64_t allocations = test::count_realtime_allocations([&] {
        for (int b = 0; b < 200; ++b)
            rig.run_block(1 + (b * 37) % 256, false);
        rig.executor.set_parallel_preference(false);
        for (int b = 0; b < 20; ++b)
            rig.run_block(256, false);
    });
    EXPECT_EQ(allocations, 0u);
    const GraphExecutorReport r = rig.executor.report();
    EXPECT_EQ(r.blocks_run_parallel, 220u);
    EXPECT_EQ(r.blocks_run_inline, 20u);
}

TEST_F(ExecutorPool, QuiesceWithoutAPoolReturnsAtOnce) {
    const auto start = Clock::now();
    EXPECT_TRUE(executor.quiesce(60000));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(30000)); // not the minute
}

// A node that, on a worker, reports itself stuck and blocks until released; on the block
// thread it waits (bounded) for a worker to get stuck, so that one surely does.
class StuckOnWorkerNode : public AudioNode {
public:
    StuckOnWorkerNode(std::int32_t node_id, std::atomic<int>& stuck, std::atomic<bool>& release)
        : stuck_(stuck), release_(release) {
        id = node_id;
    }
    void process(AudioBlock&, std::uint64_t) override {
        if (thread_buffers != callback_set) {
            stuck_.fetch_add(1);
            while (!release_.load())
                std::this_thread::yield();
        } else {
            wait_for([this] { return stuck_.load() > 0 || release_.load(); });
        }
    }
    ThreadBuffers* callback_set = nullptr;

private:
    std::atomic<int>& stuck_;
    std::atomic<bool>& release_;
};

// Catches a stop that returns, or detaches, while a worker still runs a node of the graph.
TEST_F(ExecutorPool, StopWaitsPastItsDeadlineForAWorkerInsideTheGraph) {
    std::atomic<int> stuck{0};
    std::atomic<bool> release{false};
    AudioGraph graph;
    std::vector<std::unique_ptr<StuckOnWorkerNode>> nodes;
    test::start_pool_for_test(executor, 64, 2, 1);
    for (int i = 0; i < 4; ++i) {
        nodes.push_back(std::make_unique<StuckOnWorkerNode>(10 + i, stuck, release));
        nodes.back()->callback_set = executor.probe_scratch();
        nodes.back()->timing.add_cost_sample(2000); // 200 us each: a parallel block
        graph.add_node(nodes.back().get());
    }
    graph.prepare(128, PlanRebuildSite::ControlThread);
    std::vector<float> out(128, 0.0f);
    // A failed assertion returns early: the stuck nodes are let go first, so that the block
    // and the stop end and both threads are joined.
    const auto let_go = [&] { release.store(true); };
    test::JoiningThread audio(let_go, [&] {
        AudioBlock block{out.data(), 64, 2};
        executor.process_block(graph, block, 64, 2);
    });

    ASSERT_TRUE(wait_for([&] { return stuck.load() > 0; }));
    const auto quiesce_start = Clock::now();
    EXPECT_FALSE(executor.quiesce(50));
    EXPECT_GE(Clock::now() - quiesce_start, std::chrono::milliseconds(50));

    const test::StderrCapture err;
    std::atomic<bool> stopped{false};
    test::JoiningThread stopper(let_go, [&] {
        executor.stop();
        stopped.store(true);
    });
    EXPECT_TRUE(wait_for([&] { return executor.report().join_timeouts == 1; }));
    // The first line comes one second after the 500 ms deadline; waiting for it rather than
    // for a time keeps the test independent of when the stopper thread gets a processor.
    const std::string line = "[sorvel] graph worker 0 still inside the graph";
    EXPECT_TRUE(wait_for([&] { return err.text().find(line) != std::string::npos; })) << err.text();
    EXPECT_FALSE(stopped.load());
    release.store(true);
    stopper.join();
    audio.join();

    const GraphExecutorReport r = executor.report();
    EXPECT_EQ(r.join_timeouts, 1u);
    EXPECT_GE(r.max_join_ms, 1500.0); // joined after the line
    // Stopping under a running block aborted it.
    EXPECT_EQ(r.automatic_serial_fallback_reason, 5u);
    EXPECT_TRUE(r.automatic_serial_fallback_in_flight);
    EXPECT_TRUE(executor.quiesce(0));
}

} // namespace
} // namespace sorvel
