// Cost of one serial graph block against a hand-written loop doing the same arithmetic on
// the same buffers: a constant source feeding a chain of N gain nodes, mixed to the output.
// Arguments: N gain nodes, frames per block (stereo). The "per_node" counter is the time
// per gain node per block.
#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "engine/graph/thread_buffers.h"
#include "engine/platform/thread.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace sorvel;

// Both benchmarks use these two constants, so each gain node scales the 0.5 source once more:
// 0.4995 after one node.
constexpr float kSource = 0.5f;
constexpr float kGain = 0.999f;

class SourceNode : public AudioNode {
public:
    explicit SourceNode(std::int32_t node_id) { id = node_id; }
    // Adds to the block instead of overwriting it, so the result depends on what the buffer held.
    // `frames * 2` covers interleaved stereo.
    void process(AudioBlock& block, std::uint64_t frames) override {
        for (std::uint64_t i = 0; i < frames * 2; ++i)
            block.samples[i] += kSource;
    }
};

class GainNode : public AudioNode {
public:
    explicit GainNode(std::int32_t node_id) { id = node_id; }
    void process(AudioBlock& block, std::uint64_t frames) override {
        for (std::uint64_t i = 0; i < frames * 2; ++i)
            block.samples[i] *= kGain;
    }
};

struct ChainGraph {
    ChainGraph(std::int32_t gains, std::uint64_t frames) : output(2 * frames) {
        nodes.push_back(std::make_unique<SourceNode>(0));
        // The graph gets a raw pointer while `nodes` keeps ownership. Growth of the vector moves
        // only the `unique_ptr`s, so the registered addresses stay valid.
        graph.add_node(nodes.back().get());
        for (std::int32_t i = 1; i <= gains; ++i) {
            nodes.push_back(std::make_unique<GainNode>(i));
            graph.add_node(nodes.back().get());
            // Ids follow insertion order, source 0 and gains 1 to N, so three gains give 0-1-2-3.
            graph.connect(i - 1, i);
        }
        scratch.allocate(frames, kGraphChannels);
        // Takes a count of floats, whereas `allocate` above takes frames and channels separately.
        graph.prepare(2 * frames, PlanRebuildSite::ControlThread);
    }
    AudioGraph graph;
    ThreadBuffers scratch;
    std::vector<std::unique_ptr<AudioNode>> nodes;
    std::vector<float> output;
};

void set_counters(benchmark::State& state) {
    // The inverted rate is elapsed time / (iterations * N): 0.2 s for 1000 iterations of 200 gains
    // gives 1 us. The source and the final mix are included in that time.
    state.counters["per_node"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_graph_Baseline(benchmark::State& state) {
    const auto gains = static_cast<std::int32_t>(state.range(0));
    const auto frames = static_cast<std::uint64_t>(state.range(1));
    // Built only to borrow its buffers; the loop below never calls `process_block`.
    ChainGraph chain(gains, frames);
    // The two arena buffers the serial chain alternates between.
    float* buffers[2] = {chain.graph.plan().arena().buffer(0),
                         chain.graph.plan().arena().buffer(1)};
    const std::uint64_t floats = 2 * frames;
    for (auto _ : state) {
        float* out = buffers[0];
        std::memset(out, 0, floats * sizeof(float));
        for (std::uint64_t i = 0; i < floats; ++i)
            out[i] += kSource;
        for (std::int32_t n = 1; n <= gains; ++n) {
            // Parity keeps input and output apart: node 1 reads buffer 0 and writes 1, node 2 the
            // reverse. Clearing `out` therefore cannot erase the input.
            const float* in = buffers[(n - 1) & 1];
            out = buffers[n & 1];
            // Without this, the sum would include samples left from two nodes earlier.
            std::memset(out, 0, floats * sizeof(float));
            for (std::uint64_t i = 0; i < floats; ++i)
                out[i] += in[i];
            for (std::uint64_t i = 0; i < floats; ++i)
                out[i] *= kGain;
        }
        // `out` still points at the last gain's buffer, `buffers[gains & 1]`. The output is never
        // cleared here, so it accumulates over iterations.
        for (std::uint64_t i = 0; i < floats; ++i)
            chain.output[i] += out[i];
        benchmark::DoNotOptimize(chain.output.data());
        benchmark::ClobberMemory();
    }
    set_counters(state);
}

void BM_graph_Serial(benchmark::State& state) {
    const auto gains = static_cast<std::int32_t>(state.range(0));
    const auto frames = static_cast<std::uint64_t>(state.range(1));
    ChainGraph chain(gains, frames);
    AudioBlock block{chain.output.data(), frames, kGraphChannels};
    ScopedThreadRole role(ThreadRole::Audio);
    for (auto _ : state) {
        chain.graph.process_block(block, frames, kGraphChannels, chain.scratch);
        benchmark::DoNotOptimize(chain.output.data());
        benchmark::ClobberMemory();
    }
    // An empty render would otherwise pass for a very fast one.
    if (chain.graph.plan_report().buffer_blocks == 0)
        state.SkipWithError("the graph rendered no block");
    set_counters(state);
}

// Argument order must match `range(0)` for gains and `range(1)` for frames.
void block_sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t gains : {50, 200, 1000})
        for (std::int64_t frames : {64, 256})
            b->Args({gains, frames});
}

BENCHMARK(BM_graph_Baseline)->Apply(block_sizes);
BENCHMARK(BM_graph_Serial)->Apply(block_sizes);

} // namespace

BENCHMARK_MAIN();
