// Cost per block of one audio clip: plain playback, warped playback through the stretcher
// (the node's default preset, and the same chunk path on a cheaper-preset stretcher), and
// varispeed. A 44.1 kHz stereo file on a 48 kHz timeline, warped to 0.9x. Baseline: a plain
// copy loop of the same block. The rt_factor counter is seconds of audio per second of CPU.
#include "engine/dsp/time_stretcher.h"
#include "engine/nodes/audio_file_node.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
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

// One block after a seek, which re-primes the stretcher on the audio thread: arguments are the
// block, the transposition in semitones and the warp's speed-up. The budget counter is the
// block's cost as a fraction of its duration (1.0 = the whole block budget).
void BM_AudioFileNode_Reprime(benchmark::State& state) {
    const auto block = static_cast<std::uint64_t>(state.range(0));
    const auto semitones = static_cast<double>(state.range(1));
    const auto speed = static_cast<double>(state.range(2));
    TempoMap tempo(120.0);
    Transport transport(tempo, kRate);
    AudioFileNode node(transport, tempo);
    node.set_source_buffer(source(), 2, kFileRate);
    node.set_clip_info(0.0, kClipBeats, 0.0, 0.8f);
    node.set_clip_warp(std::vector<WarpAnchor>{{0.0, 0.0}, {kClipBeats, speed * kClipBeats / 2.0}},
                       true, semitones);
    node.prime_warp(0, kRate);
    node.swap_staged_warp();
    transport.play();
    std::vector<float> out(2 * block);
    double beat = 1.0;
    for (auto _ : state) {
        beat = beat == 1.0 ? 1.5 : 1.0; // a jump every block: every block re-primes
        transport.seek_to_beat(beat);
        std::fill(out.begin(), out.end(), 0.0f);
        AudioBlock b{out.data(), block, 2};
        node.process(b, block);
        transport.advance(block);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["budget"] = benchmark::Counter(static_cast<double>(block) / kRate,
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

BENCHMARK(BM_AudioFileNode_Baseline)->Arg(64)->Arg(256);
BENCHMARK(BM_AudioFileNode_Plain)->Arg(64)->Arg(256);
BENCHMARK(BM_AudioFileNode_WarpedDefault)->Arg(64)->Arg(256);
BENCHMARK(BM_AudioFileNode_WarpedCheaper)->Arg(64)->Arg(256);
BENCHMARK(BM_AudioFileNode_Varispeed)->Arg(64)->Arg(256);
BENCHMARK(BM_AudioFileNode_Reprime)
    ->Args({256, 0, 1})
    ->Args({256, 3, 1})
    ->Args({256, 3, 4})
    ->Args({256, 3, 16})
    ->Args({256, -12, 16})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
