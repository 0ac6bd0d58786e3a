// Cost per command of the control-to-audio command ring: pushing and draining a batch through
// a plain SPSC ring of the same 32-byte record (Baseline), through the engine's CommandRing
// (drop and depth counters), and through AudioEngine's pusher and block drain (at most 8 per
// drain, the structure-access handshake, applying a master-gain store). The "allocs" counter
// counts operator new calls inside the measured phases; it must stay 0.
#include "bench/allocation_counter.h"
#include "engine/core/audio_engine.h"
#include "engine/core/command_ring.h"
#include "engine/nodes/master_strip.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

using sorvel::CommandKind;
using sorvel::EngineCommand;
using sorvel::bench::g_allocations;

// The minimal ring: 256 records, two indices, release on publish and acquire on read.
class PlainRing {
public:
    bool push(const EngineCommand& cmd) noexcept {
        const std::size_t w = write_.load(std::memory_order_relaxed);
        const std::size_t next = (w + 1) & 255;
        if (next == read_.load(std::memory_order_acquire))
            return false;
        slots_[w] = cmd;
        write_.store(next, std::memory_order_release);
        return true;
    }
    bool pop(EngineCommand& out) noexcept {
        const std::size_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire))
            return false;
        out = slots_[r];
        read_.store((r + 1) & 255, std::memory_order_release);
        return true;
    }

private:
    alignas(64) std::atomic<std::size_t> read_{0};
    alignas(64) std::atomic<std::size_t> write_{0};
    alignas(64) std::array<EngineCommand, 256> slots_{};
};

enum class Phase { Push, Drain };

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Runs batches of push-then-drain; reports the time of one phase per batch.
template <class PushFn, class DrainFn>
void run_batches(benchmark::State& state, Phase phase, PushFn push, DrainFn drain) {
    const auto batch = static_cast<int>(state.range(0));
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        const auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i)
            push(static_cast<float>(i));
        const auto t1 = Clock::now();
        drain(batch);
        const auto t2 = Clock::now();
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        state.SetIterationTime(phase == Phase::Push ? seconds_between(t0, t1)
                                                    : seconds_between(t1, t2));
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["ns_per_cmd"] =
        benchmark::Counter(static_cast<double>(state.iterations() * batch),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs"] = static_cast<double>(allocations);
}

// The two rings differ only in type; the drain applies the same store.
template <class Ring>
void ring_only(benchmark::State& state, Phase phase) {
    auto ring = std::make_unique<Ring>();
    std::atomic<float> gain{0.0f};
    run_batches(
        state, phase,
        [&](float v) { ring->push(sorvel::make_command(CommandKind::SetMasterGain, v)); },
        [&](int) {
            EngineCommand cmd;
            while (ring->pop(cmd)) {
                sorvel::CommandReader args(cmd);
                gain.store(args.next<float>(), std::memory_order_relaxed);
            }
        });
    benchmark::DoNotOptimize(gain.load());
}

void engine(benchmark::State& state, Phase phase) {
    auto e = std::make_unique<sorvel::AudioEngine>();
    run_batches(
        state, phase, [&](float v) { e->cmd_set_master_gain(v); },
        [&](int) {
            while (!e->command_queue_empty())
                e->drain_commands(sorvel::DrainMode::AudioThread);
        });
    benchmark::DoNotOptimize(e->master_strip()->gain());
}

void BM_cmdpush_Baseline(benchmark::State& s) {
    ring_only<PlainRing>(s, Phase::Push);
}
void BM_cmdpush_CommandRing(benchmark::State& s) {
    ring_only<sorvel::CommandRing>(s, Phase::Push);
}
void BM_cmdpush_Engine(benchmark::State& s) {
    engine(s, Phase::Push);
}
void BM_cmddrain_Baseline(benchmark::State& s) {
    ring_only<PlainRing>(s, Phase::Drain);
}
void BM_cmddrain_CommandRing(benchmark::State& s) {
    ring_only<sorvel::CommandRing>(s, Phase::Drain);
}
void BM_cmddrain_Engine(benchmark::State& s) {
    engine(s, Phase::Drain);
}

// Batches of one block's worth (8) and of most of the ring (200).
BENCHMARK(BM_cmdpush_Baseline)->Arg(8)->Arg(200)->UseManualTime();
BENCHMARK(BM_cmdpush_CommandRing)->Arg(8)->Arg(200)->UseManualTime();
BENCHMARK(BM_cmdpush_Engine)->Arg(8)->Arg(200)->UseManualTime();
BENCHMARK(BM_cmddrain_Baseline)->Arg(8)->Arg(200)->UseManualTime();
BENCHMARK(BM_cmddrain_CommandRing)->Arg(8)->Arg(200)->UseManualTime();
BENCHMARK(BM_cmddrain_Engine)->Arg(8)->Arg(200)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
