// Offline render speed of a 16-track project as a multiple of real time. The project: twelve
// sampler tracks on the default General MIDI bank playing a seeded note pattern, four tracks
// of generated clips, four busses fed by sends. Baseline renders with no graph workers;
// WorkersN with a pool of N workers started beside it. Counter x_realtime = rendered audio
// seconds / wall seconds. SetUp renders a single block with no workers: its time is the
// render's fixed cost (taking the engine, reloading the samplers whole, giving everything
// back). The default bank's samples must have been generated
// (scripts/gen_default_gm.py); without them the sampler tracks stay silent.
#include "engine/core/audio_engine.h"
#include "engine/core/offline_render_factory.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace sorvel;

constexpr std::uint64_t kTracks = 16;
constexpr std::uint64_t kSamplerTracks = 12;
constexpr double kRate = 44100.0;
constexpr double kSamplesPerBeat = kRate / 2.0; // 120 bpm
constexpr double kBeats = 8.0;
constexpr std::uint32_t kSeed = 1234;

// The bench binary lives in <root>/build/<preset>/bench.
std::string default_bank_path() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path() / "../../../resources/sfz/default_gm.sfz").lexically_normal();
}

ScheduledEvent note_event(EventType type, double beat, std::int32_t track, std::uint8_t key,
                          std::uint8_t velocity) {
    ScheduledEvent e;
    e.type = type;
    e.beat_position = beat;
    e.sample_position = static_cast<std::int64_t>(std::llround(beat * kSamplesPerBeat));
    e.track_index = track;
    e.data1 = key;
    e.data2 = velocity;
    return e;
}

void build_project(AudioEngine& engine) {
    const std::string bank = default_bank_path();
    std::vector<std::uint8_t> mask(kTracks, 0);
    std::fill_n(mask.begin(), kSamplerTracks, 1);
    engine.set_channel_strip_count(kTracks);
    engine.setup_track_nodes(kTracks, mask, std::vector<std::string>(kTracks, bank));
    for (std::int32_t bus = 0; bus < 4; ++bus) {
        engine.cmd_create_bus(101 + bus);
        for (std::uint32_t t = 0; t < kTracks; t += 4)
            engine.cmd_set_bus_send_level(t + static_cast<std::uint32_t>(bus), 101 + bus, 0.3f);
    }
    engine.flush_command_queue();

    std::mt19937 gen(kSeed);
    std::vector<ScheduledEvent> events;
    for (std::int32_t t = 0; t < static_cast<std::int32_t>(kSamplerTracks); ++t) {
        ScheduledEvent program = note_event(EventType::ProgramChange, 0.0, t,
                                            static_cast<std::uint8_t>((t * 11) % 128), 0);
        events.push_back(program);
        for (double beat = 0.0; beat < kBeats; beat += 0.5) {
            const auto key = static_cast<std::uint8_t>(36 + gen() % 48);
            events.push_back(note_event(EventType::NoteOn, beat, t, key, 100));
            events.push_back(note_event(EventType::NoteOff, beat + 0.4, t, key, 0));
        }
    }
    engine.event_scheduler().add_events(events);
    for (std::uint64_t t = kSamplerTracks; t < kTracks; ++t) {
        std::vector<float> clip(2 * static_cast<std::size_t>(kRate * 2.0));
        const double hz = 110.0 * static_cast<double>(t - kSamplerTracks + 1);
        for (std::size_t i = 0; i < clip.size() / 2; ++i)
            clip[2 * i] = clip[2 * i + 1] = static_cast<float>(
                0.2 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / kRate));
        for (double beat = 0.0; beat < kBeats; beat += 4.0)
            engine.create_audio_file_node(clip, 2, 44100, beat, 4.0, 0.0, 0.8f,
                                          static_cast<std::int32_t>(t));
    }
}

void render_project(benchmark::State& state, std::int32_t workers, double end_beat = kBeats) {
    AudioEngine engine;
    build_project(engine);
    if (workers > 0)
        engine._start_graph_executor_for_test(workers);
    auto renderer = offline_renderer_from_engine(engine);
    RenderConfig config;
    config.output_path = "/tmp/sorvel_bm_offline_render_" + std::to_string(getpid()) + ".wav";
    config.end_beat = end_beat;
    config.tail_seconds = 0.0;
    double audio_seconds = 0.0;
    double wall_seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const RenderResult result = renderer->render(config, {});
        wall_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result.success) {
            state.SkipWithError(result.error.c_str());
            break;
        }
        audio_seconds += result.duration_seconds;
    }
    std::remove(config.output_path.c_str());
    state.counters["x_realtime"] = wall_seconds > 0.0 ? audio_seconds / wall_seconds : 0.0;
}

void BM_OfflineRender_Baseline(benchmark::State& state) {
    render_project(state, 0);
}
void BM_OfflineRender_SetUp(benchmark::State& state) {
    render_project(state, 0, 512.0 / kSamplesPerBeat);
}
void BM_OfflineRender_Workers1(benchmark::State& state) {
    render_project(state, 1);
}
void BM_OfflineRender_Workers2(benchmark::State& state) {
    render_project(state, 2);
}
void BM_OfflineRender_Workers4(benchmark::State& state) {
    render_project(state, 4);
}
void BM_OfflineRender_Workers8(benchmark::State& state) {
    render_project(state, 8);
}

BENCHMARK(BM_OfflineRender_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OfflineRender_SetUp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OfflineRender_Workers1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OfflineRender_Workers2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OfflineRender_Workers4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OfflineRender_Workers8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
