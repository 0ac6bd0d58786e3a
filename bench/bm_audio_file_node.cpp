// Cost per block of one audio clip: plain playback, warped playback through the stretcher
// (the node's default preset, and the same chunk path on a cheaper-preset stretcher), and
// varispeed. A 44.1 kHz stereo file on a 48 kHz timeline, warped to 0.9x. Baseline: a plain
// copy loop of the same block. The rt_factor counter is seconds of audio per second of CPU.
#include "engine/dsp/time_stretcher.h"
#include "engine/nodes/audio_file_node.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

using namespace sorvel;

constexpr double kRate = 48000.0;
constexpr std::int32_t kFileRate = 44100;
constexpr std::size_t kSourceFrames = 40 * 44100;
constexpr double kClipBeats = 64.0; // 32 s at 120 bpm; the source runs out at 0.9x after 36 s
const std::vector<WarpAnchor> kWarp{{0.0, 0.0}, {kClipBeats, 0.9 * kClipBeats / 2.0}};

// Forty seconds of fixed-seed stereo noise, interleaved.
const std::shared_ptr<const std::vector<float>>& source() {
    static const auto noise = [] {
        std::mt19937 rng(424242);
        std::uniform_real_distribution<float> d(-0.5f, 0.5f);
        auto v = std::make_shared<std::vector<float>>(2 * kSourceFrames);
        for (float& x : *v)
            x = d(rng);
        return std::shared_ptr<const std::vector<float>>(std::move(v));
    }();
    return noise;
}

void set_counters(benchmark::State& state, std::int64_t block) {
    state.counters["rt_factor"] = benchmark::Counter(static_cast<double>(block) / kRate,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

void BM_AudioFileNode_Baseline(benchmark::State& state) {
    const auto block = static_cast<std::size_t>(state.range(0));
    const float* src = source()->data();
    std::vector<float> out(2 * block);
    std::size_t pos = 0;
    for (auto _ : state) {
        std::copy_n(src + 2 * pos, 2 * block, out.data());
        pos = pos + 2 * block >= kSourceFrames ? 0 : pos + block;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, block);
}

enum class Mode { Plain, Stretched, Varispeed };

// Plays one clip block after block; near the clip's end the transport jumps back to its start
// (a stretched clip then re-primes, once per ~30 s of audio).
void run_node(benchmark::State& state, Mode mode) {
    const auto block = static_cast<std::uint64_t>(state.range(0));
    TempoMap tempo(120.0);
    Transport transport(tempo, kRate);
    AudioFileNode node(transport, tempo);
    node.set_source_buffer(source(), 2, kFileRate);
    node.set_clip_info(0.0, kClipBeats, 0.0, 0.8f);
    node.set_fade_params(0.5, 0.5, 1, 0);
    if (mode != Mode::Plain) {
        node.set_clip_warp(kWarp, mode == Mode::Stretched, 0.0);
        node.prime_warp(0, kRate);
        node.swap_staged_warp();
    }
    transport.play();
    const auto end = static_cast<std::int64_t>(kClipBeats * 0.5 * kRate) - 2 * state.range(0);
    std::vector<float> out(2 * block);
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0.0f);
        AudioBlock b{out.data(), block, 2};
        node.process(b, block);
        transport.advance(block);
        if (transport.position_samples() >= end)
            transport.seek_to_beat(0.0);
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, static_cast<std::int64_t>(block));
}

void BM_AudioFileNode_Plain(benchmark::State& state) {
    run_node(state, Mode::Plain);
}
void BM_AudioFileNode_WarpedDefault(benchmark::State& state) {
    run_node(state, Mode::Stretched);
}
void BM_AudioFileNode_Varispeed(benchmark::State& state) {
    run_node(state, Mode::Varispeed);
}

// The node always stretches with the default preset; this runs its chunk path (priming,
// chunks, resampled input) on a cheaper-preset stretcher for comparison, control side only:
// that engine reallocates when its ratio moves, so it never runs on the audio thread.
void BM_AudioFileNode_WarpedCheaper(benchmark::State& state) {
    const auto block = static_cast<std::int64_t>(state.range(0));
    TempoMap tempo(120.0);
    ClipWarpState w;
    w.warp_map.set_anchors(kWarp);
    w.sinc_table = std::make_unique<SincTable>(build_sinc_table());
    w.stretch_channels = 2;
    w.stretcher = std::make_unique<TimeStretcher>();
    w.stretcher->configure(2, kRate, StretchPreset::Cheaper);
    w.prepare_stretcher(2, kRate, 0.0); // keeps the configured cheaper stretcher
    const ClipSource src{source()->data(), static_cast<std::int64_t>(kSourceFrames), 2,
                         static_cast<double>(kFileRate)};
    const ClipTimeline timeline{&tempo, kRate, 0.0};
    const auto end = static_cast<std::int64_t>(kClipBeats * 0.5 * kRate) - 2 * block;
    std::vector<float> out(static_cast<std::size_t>(2 * block));
    std::int64_t m = 0;
    w.prime(src, timeline, m);
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0.0f);
        for (std::int64_t i = 0; i < block;) {
            if (w.chunk_read_index >= w.chunk_length)
                w.make_chunk(src, timeline);
            const std::int64_t q =
                std::min<std::int64_t>(block - i, w.chunk_length - w.chunk_read_index);
            const float* left = w.output.data() + w.chunk_read_index;
            const float* right = left + kWarpChunkFrames;
            for (std::int64_t j = 0; j < q; ++j) {
                out[static_cast<std::size_t>(2 * (i + j))] += 0.8f * left[j];
                out[static_cast<std::size_t>(2 * (i + j) + 1)] += 0.8f * right[j];
            }
            w.chunk_read_index += static_cast<std::int32_t>(q);
            i += q;
        }
        m += block;
        if (m >= end) {
            m = 0;
            w.prime(src, timeline, m);
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, block);
}

// Restarting a stretched clip after a seek: arguments are the block, the transposition in
// semitones and the warp's speed-up. The budget counter is a block's cost as a fraction of its
// duration (1.0 = the whole block budget).
const ClipSource& clip_source() {
    static const ClipSource src{source()->data(), static_cast<std::int64_t>(kSourceFrames), 2,
                                static_cast<double>(kFileRate)};
    return src;
}

std::vector<WarpAnchor> speed_warp(double speed) {
    return {{0.0, 0.0}, {kClipBeats, speed * kClipBeats / 2.0}};
}

void set_budget(benchmark::State& state, std::int64_t block) {
    state.counters["budget"] = benchmark::Counter(static_cast<double>(block) / kRate,
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

// CPU time of the calling thread, so that a loaded machine's preemptions do not count as the
// node's cost.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The node after a seek, block by block until it plays: the iteration's time is the costliest
// of those blocks (manual time, thread CPU). lead_blocks counts the silent blocks before it
// plays.
void BM_AudioFileNode_Reprime(benchmark::State& state) {
    const auto block = static_cast<std::uint64_t>(state.range(0));
    TempoMap tempo(120.0);
    Transport transport(tempo, kRate);
    AudioFileNode node(transport, tempo);
    node.set_source_buffer(source(), 2, kFileRate);
    node.set_clip_info(0.0, kClipBeats, 0.0, 0.8f);
    node.set_clip_warp(speed_warp(static_cast<double>(state.range(2))), true,
                       static_cast<double>(state.range(1)));
    node.prime_warp(0, kRate);
    node.swap_staged_warp();
    transport.play();
    std::vector<float> out(2 * block);
    double beat = 1.0;
    std::uint64_t silent_blocks = 0;
    for (auto _ : state) {
        beat = beat == 1.0 ? 3.0 : 1.0; // far enough apart for every warm-up to end between
        transport.seek_to_beat(beat);
        const std::uint64_t primes = node.active_warp().prime_count;
        double worst = 0.0;
        for (bool played = false; !played;) {
            played = node.active_warp().prime_count != primes;
            silent_blocks += !played;
            std::fill(out.begin(), out.end(), 0.0f);
            AudioBlock b{out.data(), block, 2};
            const double t0 = thread_cpu_seconds();
            node.process(b, block);
            worst = std::max(worst, thread_cpu_seconds() - t0);
            transport.advance(block);
            benchmark::DoNotOptimize(out.data());
        }
        state.SetIterationTime(worst);
    }
    state.counters["lead_blocks"] =
        benchmark::Counter(static_cast<double>(silent_blocks), benchmark::Counter::kAvgIterations);
    set_budget(state, static_cast<std::int64_t>(block));
}

// Baseline: the restart in one go that the first block after a seek used to do on the audio
// thread, followed by that block's chunk (manual time, thread CPU).
void BM_AudioFileNode_ReprimeInOneGo(benchmark::State& state) {
    const auto block = static_cast<std::int64_t>(state.range(0));
    TempoMap tempo(120.0);
    const double speed = static_cast<double>(state.range(2));
    ClipWarpState w;
    w.warp_map.set_anchors(speed_warp(speed));
    w.sinc_table = std::make_unique<SincTable>(build_sinc_table());
    w.stretch_channels = 2;
    w.prepare_stretcher(2, kRate, static_cast<double>(state.range(1)));
    const ClipTimeline timeline{&tempo, kRate, 0.0};
    std::int64_t m = 0;
    for (auto _ : state) {
        m = m == 24000 ? 72000 : 24000; // beats 1 and 3
        const double t0 = thread_cpu_seconds();
        w.prime(clip_source(), timeline, m);
        for (std::int64_t i = 0; i < block; i += kWarpChunkFrames)
            w.make_chunk(clip_source(), timeline);
        state.SetIterationTime(thread_cpu_seconds() - t0);
        benchmark::DoNotOptimize(w.output.data());
    }
    set_budget(state, block);
}

BENCHMARK(BM_AudioFileNode_Baseline)->Arg(64)->Arg(256);
BENCHMARK(BM_AudioFileNode_Plain)->Arg(64)->Arg(256);
BENCHMARK(BM_AudioFileNode_WarpedDefault)->Arg(64)->Arg(256);
BENCHMARK(BM_AudioFileNode_WarpedCheaper)->Arg(64)->Arg(256);
BENCHMARK(BM_AudioFileNode_Varispeed)->Arg(64)->Arg(256);
// Block, transposition, speed-up.
void reprime_args(benchmark::internal::Benchmark* b) {
    for (const std::int64_t block : {64, 256})
        for (const auto& [semitones, speed] : {std::pair{0, 1}, {3, 1}, {3, 4}, {3, 16}, {-12, 16}})
            b->Args({block, semitones, speed});
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_AudioFileNode_ReprimeInOneGo)->Apply(reprime_args)->UseManualTime();
BENCHMARK(BM_AudioFileNode_Reprime)->Apply(reprime_args)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
