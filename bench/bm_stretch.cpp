// Cost of one stereo stream through the time stretcher (both presets) and through the
// varispeed reader, block by block as an audio clip runs them. Baseline: a plain copy loop of
// the same block. The rt_factor counter is seconds of audio produced per second of CPU time.
//
// Memory of a whole-buffer stretch (60 s of stereo at ratio 1.25, as stretch_buffer runs it):
// the peak resident memory beyond the input, in MB and as a multiple of the result's size
// (x_output). Its peer is the Rubber Band command-line tool stretching the same audio from a
// file, when `rubberband` is installed: its peak resident set in MB.
#include "engine/dsp/sinc_resampler.h"
#include "engine/dsp/time_stretcher.h"
#include "engine/files/render_writers.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern char** environ;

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

constexpr double kWholeSeconds = 60.0;
constexpr double kWholeRatio = 1.25;

// This process's resident set, or its peak since the last reset, in bytes (from
// /proc/self/status).
double resident_bytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::strtod(line.c_str() + key.size(), nullptr) * 1024.0;
    return 0.0;
}

// Restarts the peak resident set from the current one.
void reset_peak_resident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::vector<float> whole_input() {
    const auto frames = static_cast<std::size_t>(kWholeSeconds * kRate);
    std::vector<float> in(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        in[2 * i] = source()[i % kSourceFrames];
        in[2 * i + 1] = source()[kSourceFrames + i % kSourceFrames];
    }
    return in;
}

void BM_stretchmemory_Whole(benchmark::State& state) {
    const std::vector<float> in = whole_input();
    const auto out_count = static_cast<std::size_t>(sorvel::stretch_output_frames(
                               static_cast<std::int64_t>(in.size() / 2), kWholeRatio)) *
                           2;
    double extra = 0.0;
    for (auto _ : state) {
        // Left untouched until the stretch writes it, as a new bytes object is.
        std::unique_ptr<float[]> out(new float[out_count]);
        reset_peak_resident();
        const double before = resident_bytes("VmRSS");
        sorvel::stretch_interleaved(in, 2, kRate, kWholeRatio, 0.0, false, {out.get(), out_count});
        extra = resident_bytes("VmHWM") - before;
        benchmark::DoNotOptimize(out.get());
    }
    state.counters["peak_extra_MB"] = extra / 1e6;
    state.counters["x_output"] = extra / (static_cast<double>(out_count) * sizeof(float));
}

// The peer: the command-line tool stretching the same audio from a WAV file to another.
void BM_stretchmemory_RubberbandCli(benchmark::State& state) {
    if (system("command -v rubberband >/dev/null 2>&1") != 0) {
        state.SkipWithError("rubberband (Debian's rubberband-cli) is not installed");
        return;
    }
    char folder[] = "/tmp/sorvel_bm_stretch_XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string in_path = std::string(folder) + "/in.wav";
    const std::string out_path = std::string(folder) + "/out.wav";
    if (!sorvel::write_wav_file(in_path, whole_input(), 2, kRate, 32)) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    double peak = 0.0;
    for (auto _ : state) {
        const std::string ratio = std::to_string(kWholeRatio);
        std::vector<std::string> args = {"rubberband", "--fine", "-q",    "-t",
                                         ratio,        in_path,  out_path};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The tool reports on both streams whatever -q says.
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, "rubberband", &quiet, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) {
            state.SkipWithError("cannot start rubberband");
            break;
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
    }
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
    rmdir(folder);
    state.counters["peak_MB"] = peak / 1e6;
}

BENCHMARK(BM_stretch_Baseline)->Apply(ratio_args);
BENCHMARK(BM_stretch_Default)->Apply(ratio_args);
BENCHMARK(BM_stretch_Cheaper)->Apply(ratio_args);
BENCHMARK(BM_stretch_Varispeed)->Args({64, 200})->Args({256, 200});
BENCHMARK(BM_stretchmemory_Whole)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stretchmemory_RubberbandCli)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
