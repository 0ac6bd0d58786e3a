// Cost of reading the engine clock against a raw clock_gettime call.
#include "engine/platform/clock.h"

#include <benchmark/benchmark.h>
#include <ctime>

namespace {

void BM_clock_Baseline(benchmark::State& state) {
    for (auto _ : state) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_clock_Baseline);

void BM_clock_QpcNow(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(sorvel::qpc_now());
}
BENCHMARK(BM_clock_QpcNow);

} // namespace

BENCHMARK_MAIN();
