// Cost of one stereo stream through the time stretcher (both presets) and through the
// varispeed reader, block by block as an audio clip runs them. Baseline: a plain copy loop of
// the same block. The rt_factor counter is seconds of audio produced per second of CPU time.
#include "engine/dsp/sinc_resampler.h"
#include "engine/dsp/time_stretcher.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kSourceFrames = 10 * 48000;

// Ten seconds of fixed-seed stereo noise, planar.
const std::vector<float>& source() {
    static const std::vector<float> noise = [] {
        std::mt19937 rng(424242);
        std::uniform_real_distribution<float> d(-0.5f, 0.5f);
        std::vector<float> v(2 * kSourceFrames);
        for (float& x : v)
            x = d(rng);
        return v;
    }();
    return noise;
}

void set_counters(benchmark::State& state, std::int64_t block) {
    state.counters["rt_factor"] = benchmark::Counter(static_cast<double>(block) / kRate,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

// Arguments: block frames, stretch ratio (output duration / input duration) in percent.
void BM_stretch_Baseline(benchmark::State& state) {
    const std::int64_t block = state.range(0);
    const float* src = source().data();
    std::vector<float> out(static_cast<std::size_t>(2 * block));
    std::size_t pos = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < block; ++i) {
            out[static_cast<std::size_t>(2 * i)] = src[pos];
            out[static_cast<std::size_t>(2 * i + 1)] = src[kSourceFrames + pos];
            pos = pos + 1 == kSourceFrames ? 0 : pos + 1;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, block);
}

void run_stretcher(benchmark::State& state, sorvel::StretchPreset preset) {
    const std::int64_t block = state.range(0);
    const double rate = 100.0 / static_cast<double>(state.range(1)); // input per output frame
    sorvel::TimeStretcher st;
    st.configure(2, kRate, preset);
    const float* src = source().data();
    const float* ins[2] = {src, src + kSourceFrames};
    st.reset(ins, st.output_latency_at_ratio(rate), rate);
    std::vector<float> left(static_cast<std::size_t>(block)), right(left.size());
    float* outs[2] = {left.data(), right.data()};
    double wanted = 0.0;
    std::int64_t fed = 0;
    for (auto _ : state) {
        wanted += static_cast<double>(block) * rate;
        const std::int64_t k = std::llround(wanted) - fed;
        const auto at =
            static_cast<std::int64_t>(fed % static_cast<std::int64_t>(kSourceFrames / 2));
        const float* blk[2] = {ins[0] + at, ins[1] + at};
        st.process(blk, k, outs, block);
        fed += k;
        benchmark::DoNotOptimize(left.data());
    }
    set_counters(state, block);
}

void BM_stretch_Default(benchmark::State& state) {
    run_stretcher(state, sorvel::StretchPreset::Default);
}
void BM_stretch_Cheaper(benchmark::State& state) {
    run_stretcher(state, sorvel::StretchPreset::Cheaper);
}

void BM_stretch_Varispeed(benchmark::State& state) {
    const std::int64_t block = state.range(0);
    const double step = 100.0 / static_cast<double>(state.range(1));
    const sorvel::SincTable table = sorvel::build_sinc_table();
    std::vector<float> interleaved(2 * kSourceFrames);
    for (std::size_t i = 0; i < kSourceFrames; ++i) {
        interleaved[2 * i] = source()[i];
        interleaved[2 * i + 1] = source()[kSourceFrames + i];
    }
    std::vector<float> out(static_cast<std::size_t>(2 * block));
    double position = 0.0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < block; ++i) {
            for (int c = 0; c < 2; ++c)
                out[static_cast<std::size_t>(2 * i + c)] = sorvel::sinc_interpolate(
                    table, interleaved.data(), kSourceFrames, 2, c, position, step);
            position += step;
            if (position >= static_cast<double>(kSourceFrames))
                position = 0.0;
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, block);
}

void ratio_args(benchmark::internal::Benchmark* b) {
    for (std::int64_t block : {64, 256})
        for (std::int64_t percent : {50, 100, 200})
            b->Args({block, percent});
}

BENCHMARK(BM_stretch_Baseline)->Apply(ratio_args);
BENCHMARK(BM_stretch_Default)->Apply(ratio_args);
BENCHMARK(BM_stretch_Cheaper)->Apply(ratio_args);
BENCHMARK(BM_stretch_Varispeed)->Args({64, 200})->Args({256, 200});

} // namespace

BENCHMARK_MAIN();
