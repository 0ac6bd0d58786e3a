// The sampler node's cost per block with 0, 16 and 64 sounding voices (looped noise at 44.1
// kHz played at 48 kHz), dry (Voices) and with the reverb and a four-voice chorus on
// (Effects), at 64 and 256 frames. Baseline: a plain gain loop over the same stereo block, so
// each ratio is the node's cost in units of the cheapest possible per-block work. With 0
// voices the node has skipped its sampler after 200 ms of silence, as an idle sampler does.
#include "engine/nodes/sfizz_node.h"
#include "engine/sfz/sfizz.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sndfile.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sorvel::AudioBlock;
using sorvel::SfizzNode;

constexpr double kRate = 48000.0;
constexpr int kFileRate = 44100;
constexpr unsigned kSeed = 987654;
constexpr std::uint32_t kSampleFrames = 8000; // inside the preloaded head: never streams

struct Fixture {
    std::string dir, bank;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "sorvel_bm_node_XXXXXX").string();
        dir = mkdtemp(pattern.data()) ? pattern : std::string();
        std::mt19937 rng(kSeed);
        std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
        std::vector<float> noise(kSampleFrames);
        for (float& v : noise)
            v = uniform(rng);
        SF_INFO info{};
        info.channels = 1;
        info.samplerate = kFileRate;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open((dir + "/noise.wav").c_str(), SFM_WRITE, &info);
        sf_writef_float(f, noise.data(), kSampleFrames);
        sf_close(f);
        bank = dir + "/noise.sfz";
        std::ofstream(bank) << "<region> sample=noise.wav loop_mode=loop_continuous "
                               "pitch_keycenter=60\n";
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_sfizznode_Baseline(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    std::vector<float> in(2 * frames), out(2 * frames);
    std::mt19937 rng(kSeed);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    for (float& v : in)
        v = uniform(rng);
    float gain = 0.7f;
    benchmark::DoNotOptimize(gain);
    for (auto _ : state) {
        for (std::size_t i = 0; i < in.size(); ++i)
            out[i] = in[i] * gain;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void run_node(benchmark::State& state, bool effects) {
    const auto frames = static_cast<std::uint64_t>(state.range(0));
    const auto voices = static_cast<int>(state.range(1));
    SfizzNode node;
    node.prepare(frames, kRate);
    if (!node.load_sfz(fixture().bank)) {
        state.SkipWithError("bank did not load");
        return;
    }
    if (effects) {
        sorvel::SendEffectParams p;
        p.enabled = true;
        p.reverb_send = 0.5f;
        p.reverb_level = 0.3f;
        p.chorus_enabled = true;
        p.chorus_level = 0.3f;
        node.set_send_effect_params(p);
    }
    for (int v = 0; v < voices; ++v) {
        sorvel::ScheduledEvent e;
        e.type = sorvel::EventType::NoteOn;
        e.data1 = static_cast<std::uint8_t>(30 + v);
        e.data2 = 100;
        node.handle_event(e, 0);
    }
    std::vector<float> out(2 * frames);
    AudioBlock block{out.data(), frames, 2};
    // Past the 200 ms idle threshold, so an idle node has settled into skipping.
    for (std::uint64_t done = 0; done < 12000; done += frames)
        node.process(block, frames);
    if (sfizz_get_num_active_voices(node.live_synth()) != voices) {
        state.SkipWithError("voices did not start");
        return;
    }
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0.0f);
        node.process(block, frames);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_sfizznode_Voices(benchmark::State& state) {
    run_node(state, false);
}

void BM_sfizznode_Effects(benchmark::State& state) {
    run_node(state, true);
}

BENCHMARK(BM_sfizznode_Baseline)->ArgsProduct({{64, 256}, {0, 16, 64}});
BENCHMARK(BM_sfizznode_Voices)->ArgsProduct({{64, 256}, {0, 16, 64}});
BENCHMARK(BM_sfizznode_Effects)->ArgsProduct({{64, 256}, {0, 16, 64}});

} // namespace

BENCHMARK_MAIN();
