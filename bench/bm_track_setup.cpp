// Track set-up and bank loading. setup_track_nodes rewires 1, 16 and 64 tracks (samplers
// reused, no bank) on a stopped engine. The default General MIDI bank is loaded into a fresh
// sampler cold (no other sampler holds its samples, so the shared cache reads them again) and
// warm (another sampler holds them: every sample is a shared-cache hit), against reading the
// same sample files whole with libsndfile alone (Baseline). The bank is found under the
// working directory (resources/sfz/default_gm.sfz, written by scripts/gen_default_gm.py) or
// under $SORVEL_SOURCE_DIR.
#include "engine/core/audio_engine.h"
#include "engine/nodes/sfizz_node.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <sndfile.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sorvel::AudioEngine;
using sorvel::SfizzNode;

std::string default_bank() {
    const char* root = std::getenv("SORVEL_SOURCE_DIR");
    const fs::path base = root && *root ? fs::path(root) : fs::current_path();
    const fs::path bank = base / "resources/sfz/default_gm.sfz";
    return fs::exists(bank) ? bank.string() : std::string();
}

std::vector<std::string> bank_samples(const std::string& bank) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(fs::path(bank).parent_path() / "samples"))
        if (entry.path().extension() == ".wav")
            files.push_back(entry.path().string());
    return files;
}

void BM_SetupTrackNodes(benchmark::State& state) {
    const auto tracks = static_cast<std::uint64_t>(state.range(0));
    AudioEngine engine;
    engine.set_channel_strip_count(tracks);
    engine.setup_track_nodes(tracks, {}, {});
    for (auto _ : state)
        engine.setup_track_nodes(tracks, {}, {});
    state.counters["tracks"] = static_cast<double>(tracks);
}
BENCHMARK(BM_SetupTrackNodes)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

void load_bank(benchmark::State& state, bool warm) {
    const std::string bank = default_bank();
    if (bank.empty()) {
        state.SkipWithError("resources/sfz/default_gm.sfz not found");
        return;
    }
    SfizzNode holder;
    if (warm && !holder.load_sfz(bank)) {
        state.SkipWithError("the default bank did not load");
        return;
    }
    for (auto _ : state) {
        SfizzNode node;
        if (!node.load_sfz(bank))
            state.SkipWithError("the default bank did not load");
        benchmark::DoNotOptimize(node.live_synth());
    }
}

void BM_DefaultBankCold(benchmark::State& state) {
    load_bank(state, false);
}
BENCHMARK(BM_DefaultBankCold)->Unit(benchmark::kMillisecond);

void BM_DefaultBankWarm(benchmark::State& state) {
    load_bank(state, true);
}
BENCHMARK(BM_DefaultBankWarm)->Unit(benchmark::kMillisecond);

// Baseline: every sample file of the bank opened and read whole with libsndfile.
void BM_DefaultBankLibsndfileBaseline(benchmark::State& state) {
    const std::string bank = default_bank();
    if (bank.empty()) {
        state.SkipWithError("resources/sfz/default_gm.sfz not found");
        return;
    }
    const std::vector<std::string> files = bank_samples(bank);
    std::vector<float> data;
    for (auto _ : state) {
        for (const std::string& file : files) {
            SF_INFO info{};
            SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
            if (!f)
                continue;
            data.resize(static_cast<std::size_t>(info.frames) * info.channels);
            sf_readf_float(f, data.data(), info.frames);
            sf_close(f);
            benchmark::DoNotOptimize(data.data());
        }
    }
    state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_DefaultBankLibsndfileBaseline)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
