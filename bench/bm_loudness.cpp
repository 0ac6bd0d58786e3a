// The loudness meter's cost (momentary, short-term, integrated and 4x oversampled true peak)
// against libebur128 measuring the same audio with the same modes (Baseline), fed in 64- and
// 256-frame blocks. The audio is 6 s of 48 kHz stereo: tones and filtered noise whose level
// moves, with a quiet passage the gates drop. lu_diff and tp_db_diff are the meter's integrated
// loudness and true peak minus libebur128's on that audio.
#include "engine/dsp/loudness_meter.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

using sorvel::LoudnessMeter;

constexpr double kRate = 48000.0;
constexpr int kSeconds = 6;
constexpr unsigned kSeed = 52001;
constexpr int kPeerModes =
    EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM;

std::vector<float> make_audio() {
    const int frames = static_cast<int>(kRate) * kSeconds;
    std::vector<float> audio(2 * static_cast<std::size_t>(frames));
    std::mt19937 rng(kSeed);
    std::normal_distribution<double> noise(0.0, 1.0);
    double low_l = 0.0, low_r = 0.0;
    for (int f = 0; f < frames; ++f) {
        const double t = f / kRate;
        // A slow swell over the piece, and a second at -30 dB where the relative gate acts.
        const double level = (t >= 3.0 && t < 4.0) ? 0.03 : 0.25 + 0.2 * std::sin(0.9 * t);
        low_l += 0.05 * (noise(rng) - low_l);
        low_r += 0.05 * (noise(rng) - low_r);
        const double tones = std::sin(2 * std::numbers::pi * 220.0 * t) +
                             0.5 * std::sin(2 * std::numbers::pi * 3150.0 * t + 0.3) +
                             0.25 * std::sin(2 * std::numbers::pi * 11025.0 * t);
        audio[2 * f] = static_cast<float>(level * (0.6 * tones + 1.5 * low_l));
        audio[2 * f + 1] = static_cast<float>(level * (0.6 * tones + 1.5 * low_r));
    }
    return audio;
}

const std::vector<float>& audio() {
    static const std::vector<float> a = make_audio();
    return a;
}

std::size_t audio_frames() {
    return audio().size() / 2;
}

void feed_meter(LoudnessMeter& m, std::size_t block) {
    const float* data = audio().data();
    for (std::size_t at = 0; at < audio_frames(); at += block)
        m.process(data + 2 * at, std::min(block, audio_frames() - at));
}

void feed_peer(ebur128_state* st, std::size_t block) {
    const float* data = audio().data();
    for (std::size_t at = 0; at < audio_frames(); at += block)
        ebur128_add_frames_float(st, data + 2 * at, std::min(block, audio_frames() - at));
}

double peer_true_peak(ebur128_state* st) {
    double left = 0.0, right = 0.0;
    ebur128_true_peak(st, 0, &left);
    ebur128_true_peak(st, 1, &right);
    return std::max(left, right);
}

void set_rate_counter(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(audio_frames()) / kRate, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_loudness_Baseline(benchmark::State& state) {
    const auto block = static_cast<std::size_t>(state.range(0));
    ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(kRate), kPeerModes);
    double integrated = 0.0;
    for (auto _ : state) {
        feed_peer(st, block);
        ebur128_loudness_global(st, &integrated);
        benchmark::DoNotOptimize(integrated);
        benchmark::DoNotOptimize(peer_true_peak(st));
    }
    ebur128_destroy(&st);
    set_rate_counter(state);
}
BENCHMARK(BM_loudness_Baseline)->Arg(64)->Arg(256);

void BM_loudness_Meter(benchmark::State& state) {
    const auto block = static_cast<std::size_t>(state.range(0));
    LoudnessMeter m;
    m.set_sample_rate(kRate);
    for (auto _ : state) {
        feed_meter(m, block);
        benchmark::DoNotOptimize(m.integrated());
        benchmark::DoNotOptimize(m.true_peak());
    }
    set_rate_counter(state);

    // Agreement on one pass over the audio, from a fresh start on both sides.
    LoudnessMeter once;
    once.set_sample_rate(kRate);
    feed_meter(once, block);
    ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(kRate), kPeerModes);
    feed_peer(st, block);
    double integrated = 0.0;
    ebur128_loudness_global(st, &integrated);
    state.counters["lu_diff"] = once.integrated() - integrated;
    state.counters["tp_db_diff"] = 20.0 * std::log10(once.true_peak() / peer_true_peak(st));
    ebur128_destroy(&st);
}
BENCHMARK(BM_loudness_Meter)->Arg(64)->Arg(256);

} // namespace

BENCHMARK_MAIN();
