// Parallel graph blocks against the serial loop (Baseline) on the same graph. Every node
// keeps its processor busy for a fixed time and adds a constant to its block, so the figures
// show the scheduler's speed-up and overhead, not the nodes' arithmetic. The executor's cost
// estimates are fixed (no timing hook runs) at the node's cost plus 10 us, so every variant
// takes the parallel path even where the engine's 500 us threshold would keep a small graph
// (64 nodes of 5 us) serial.
//
// Arguments: nodes, cost per node in microseconds, frames per block. Cost 0 selects the
// 32-track shape instead (nodes = tracks): each track a sampler, two inserts and a strip,
// eight tracks into each of four busses with one insert, the busses into a master strip.
// Variants WorkersN run the executor with N workers; speed-up = Baseline time / WorkersN time.
// The block thread joins the "Pro Audio" task at high priority in every variant, as the
// audio thread and the workers do. WakeLatency times how long a parked or a spinning worker
// takes to start its node once a block begins.
#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "engine/graph/executor/graph_executor.h"
#include "engine/graph/graph_chain.h"
#include "engine/graph/thread_buffers.h"
#include "engine/platform/clock.h"
#include "engine/platform/mmcss.h"
#include "engine/platform/thread.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace sorvel;

constexpr std::uint64_t kMaxFrames = 256;

class BusyNode : public AudioNode {
public:
    BusyNode(std::int32_t node_id, double cost_us)
        : ticks_(static_cast<std::uint64_t>(cost_us * 10.0)) {
        id = node_id;
        // The executor's estimate: a fixed moving average, kept while nodes are not timed.
        timing.add_cost_sample(ticks_ + 100);
    }
    void process(AudioBlock& block, std::uint64_t frames) override {
        const std::uint64_t end = qpc_now() + ticks_;
        while (qpc_now() < end) {
        }
        for (std::uint64_t i = 0; i < frames * 2; ++i)
            block.samples[i] += 1e-3f;
    }

private:
    std::uint64_t ticks_;
};

// The benchmark thread as an audio thread for the scope: the task and the thread role.
class ProAudioScope {
public:
    ProAudioScope() : registration_(mmcss_join_task("Pro Audio", MmcssPriority::High)) {}
    ~ProAudioScope() { mmcss_revert(registration_); }
    ProAudioScope(const ProAudioScope&) = delete;
    ProAudioScope& operator=(const ProAudioScope&) = delete;

private:
    MmcssRegistration registration_;
    ScopedThreadRole role_{ThreadRole::Audio};
};

struct BenchGraph {
    BenchGraph(std::int64_t nodes, std::int64_t cost_us) {
        if (cost_us > 0) {
            for (std::int32_t i = 0; i < nodes; ++i)
                add(100 + i, static_cast<double>(cost_us));
        } else {
            build_tracks(static_cast<std::int32_t>(nodes));
        }
        graph.prepare(kMaxFrames * kGraphChannels, PlanRebuildSite::ControlThread);
        scratch.allocate(kMaxFrames, kGraphChannels);
    }

    void add(std::int32_t id, double cost_us) {
        owned.push_back(std::make_unique<BusyNode>(id, cost_us));
        graph.add_node(owned.back().get());
    }

    void build_tracks(std::int32_t tracks) {
        constexpr std::int32_t kMaster = 1;
        add(kMaster, 5.0);
        for (std::int32_t bus = 0; bus < 4; ++bus) {
            const std::int32_t insert = 10 + 2 * bus, bus_node = 11 + 2 * bus;
            add(insert, 15.0);
            add(bus_node, 10.0);
            graph.connect(insert, bus_node);
            graph.connect(bus_node, kMaster);
        }
        for (std::int32_t t = 0; t < tracks; ++t) {
            const std::int32_t base = 100 + 4 * t;
            add(base, 20.0);     // sampler
            add(base + 1, 10.0); // insert
            add(base + 2, 10.0); // insert
            add(base + 3, 3.0);  // channel strip
            graph.connect(base, base + 1);
            graph.connect(base + 1, base + 2);
            graph.connect(base + 2, base + 3);
            graph.connect(base + 3, 10 + 2 * (t % 4)); // into its bus's insert
        }
    }

    AudioGraph graph;
    ThreadBuffers scratch;
    std::vector<std::unique_ptr<BusyNode>> owned;
    std::vector<float> output = std::vector<float>(kMaxFrames * 2);
};

void BM_executor_Baseline(benchmark::State& state) {
    BenchGraph g(state.range(0), state.range(1));
    const auto frames = static_cast<std::uint64_t>(state.range(2));
    AudioBlock block{g.output.data(), frames, kGraphChannels};
    ProAudioScope audio_thread;
    for (auto _ : state) {
        g.graph.process_block(block, frames, kGraphChannels, g.scratch);
        benchmark::ClobberMemory();
    }
}

void run_parallel(benchmark::State& state, std::int32_t workers) {
    BenchGraph g(state.range(0), state.range(1));
    const auto frames = static_cast<std::uint64_t>(state.range(2));
    GraphExecutor executor;
    executor.create();
    executor.start_for_test(kMaxFrames, kGraphChannels, workers);
    AudioBlock block{g.output.data(), frames, kGraphChannels};
    ProAudioScope audio_thread;
    for (auto _ : state) {
        executor.process_block(g.graph, block, frames, kGraphChannels);
        benchmark::ClobberMemory();
    }
    const GraphExecutorReport r = executor.report();
    if (r.blocks_run_parallel != r.blocks_run_inline + r.blocks_run_parallel)
        state.SkipWithError("a block did not run in parallel");
    const auto blocks = static_cast<double>(r.blocks_run_parallel);
    state.counters["worker_node_share"] =
        static_cast<double>(r.nodes_run_workers) /
        static_cast<double>(r.nodes_run_caller + r.nodes_run_workers);
    // Per block: wake-ups posted to parked workers (the other hand-overs went to spinning
    // workers) and nodes taken from another participant's queue.
    state.counters["posts_per_block"] = static_cast<double>(r.semaphore_posts) / blocks;
    state.counters["steals_per_block"] = static_cast<double>(r.steals) / blocks;
    executor.stop();
}

void BM_executor_Workers1(benchmark::State& state) {
    run_parallel(state, 1);
}
void BM_executor_Workers2(benchmark::State& state) {
    run_parallel(state, 2);
}
void BM_executor_Workers4(benchmark::State& state) {
    run_parallel(state, 4);
}
void BM_executor_Workers7(benchmark::State& state) {
    run_parallel(state, 7);
}

void shapes(benchmark::internal::Benchmark* b) {
    for (std::int64_t frames : {64, 256}) {
        for (std::int64_t nodes : {64, 256})
            for (std::int64_t cost : {1, 5, 20, 100})
                b->Args({nodes, cost, frames});
        b->Args({32, 0, frames});
    }
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_executor_Baseline)->Apply(shapes);
BENCHMARK(BM_executor_Workers1)->Apply(shapes);
BENCHMARK(BM_executor_Workers2)->Apply(shapes);
BENCHMARK(BM_executor_Workers4)->Apply(shapes);
BENCHMARK(BM_executor_Workers7)->Apply(shapes);

// Two ready nodes, one seeded to the block thread and one to the worker. On the block thread
// a node spins until the worker's node has started, so the worker must come in to run it
// (its node cannot be stolen meanwhile). The iteration time runs from the call of
// process_block (so it includes the block's set-up and the wake-up call) to the start of the
// worker's node.
class StampNode : public AudioNode {
public:
    StampNode(std::int32_t node_id, std::atomic<std::uint64_t>& worker_start)
        : worker_start_(worker_start) {
        id = node_id;
        timing.add_cost_sample(10000); // 1 ms estimate: always a parallel block
    }
    void process(AudioBlock&, std::uint64_t) override {
        if (thread_buffers != callback_set) {
            std::uint64_t none = 0; // the worker's first node of the block counts
            worker_start_.compare_exchange_strong(none, qpc_now(), std::memory_order_release);
            return;
        }
        const std::uint64_t give_up = qpc_now() + 10'000'000; // 1 s
        while (worker_start_.load(std::memory_order_acquire) == 0 && qpc_now() < give_up) {
        }
    }
    ThreadBuffers* callback_set = nullptr;

private:
    std::atomic<std::uint64_t>& worker_start_;
};

void BM_executor_WakeLatency(benchmark::State& state) {
    std::atomic<std::uint64_t> worker_start{0};
    AudioGraph graph;
    StampNode first(1, worker_start);
    StampNode second(2, worker_start);
    graph.add_node(&first);
    graph.add_node(&second);
    graph.prepare(kMaxFrames * kGraphChannels, PlanRebuildSite::ControlThread);
    GraphExecutor executor;
    executor.create();
    executor.start_for_test(kMaxFrames, kGraphChannels, 1);
    first.callback_set = second.callback_set = executor.probe_scratch();
    std::vector<float> out(kMaxFrames * 2);
    AudioBlock block{out.data(), 64, kGraphChannels};
    ProAudioScope audio_thread;
    const auto pause = std::chrono::microseconds(state.range(0));
    for (auto _ : state) {
        // A pause longer than an idle worker spins lets it settle into its park first;
        // without one the worker is spinning for the next block.
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        worker_start.store(0);
        const std::uint64_t start = qpc_now();
        executor.process_block(graph, block, 64, kGraphChannels);
        const std::uint64_t w = worker_start.load();
        state.SetIterationTime(w > start ? static_cast<double>(w - start) * 1e-7 : 0.0);
    }
    // The worker may also steal the block thread's node before that one starts.
    if (executor.report().nodes_run_workers < static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("the worker did not run a node in every block");
    executor.stop();
}

// Argument: the pause before each block in microseconds (300: a parked worker; 0: a spinning
// one).
BENCHMARK(BM_executor_WakeLatency)
    ->Arg(300)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
