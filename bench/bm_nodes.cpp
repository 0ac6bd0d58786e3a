// Cost per block of the mixer nodes against a plain gain loop over the same buffer: a channel
// strip (gain and pan, meters), a bus (compensation line without delay, gain and balance,
// meters) and the master strip (gain glide and meters, with and without the loudness meter).
// Argument: frames per block (stereo). The "ns_per_frame" counter is the time per frame.
// Denormals are flushed as on the audio thread, so the decaying in-place signal keeps a
// constant cost.
#include "engine/nodes/bus_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/master_strip.h"
#include "engine/platform/fp_mode.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace sorvel;

constexpr float kGain = 0.999f;
constexpr unsigned kSeed = 20240611;

std::vector<float> noise_block(std::int64_t frames) {
    std::mt19937 rng(kSeed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(static_cast<std::size_t>(2 * frames));
    for (float& s : v)
        s = d(rng);
    return v;
}

void set_counters(benchmark::State& state, std::int64_t frames) {
    state.counters["ns_per_frame"] = benchmark::Counter(
        static_cast<double>(frames) * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class Node>
void run_node(benchmark::State& state, Node& node) {
    const std::int64_t frames = state.range(0);
    std::vector<float> buf = noise_block(frames);
    AudioBlock block{buf.data(), static_cast<std::uint64_t>(frames), 2};
    ScopedFlushDenormals ftz;
    node.input_silent = false;
    for (auto _ : state) {
        node.process(block, block.frames);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, frames);
}

void BM_nodes_Baseline(benchmark::State& state) {
    const std::int64_t frames = state.range(0);
    std::vector<float> buf = noise_block(frames);
    ScopedFlushDenormals ftz;
    for (auto _ : state) {
        float* x = buf.data();
        for (std::int64_t i = 0; i < 2 * frames; ++i)
            x[i] *= kGain;
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, frames);
}

void BM_nodes_ChannelStrip(benchmark::State& state) {
    ChannelStrip strip;
    strip.set_gain(kGain);
    strip.set_pan(0.2f);
    run_node(state, strip);
}

void BM_nodes_Bus(benchmark::State& state) {
    BusNode bus;
    bus.compensation().resize(16384);
    bus.set_gain(kGain);
    bus.set_pan(-0.3f);
    run_node(state, bus);
}

void BM_nodes_Master(benchmark::State& state) {
    MasterStrip master;
    master.set_sample_rate(48000.0);
    master.set_gain(kGain);
    run_node(state, master);
}

void BM_nodes_MasterLoudness(benchmark::State& state) {
    MasterStrip master;
    master.set_sample_rate(48000.0);
    master.set_gain(kGain);
    master.set_loudness_enabled(true);
    run_node(state, master);
}

BENCHMARK(BM_nodes_Baseline)->Arg(64)->Arg(256);
BENCHMARK(BM_nodes_ChannelStrip)->Arg(64)->Arg(256);
BENCHMARK(BM_nodes_Bus)->Arg(64)->Arg(256);
BENCHMARK(BM_nodes_Master)->Arg(64)->Arg(256);
BENCHMARK(BM_nodes_MasterLoudness)->Arg(64)->Arg(256);

} // namespace

BENCHMARK_MAIN();
