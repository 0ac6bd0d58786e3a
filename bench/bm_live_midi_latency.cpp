// Live-MIDI latency through a track's instrument on a real JACK graph: another JACK client
// plays a note at a chosen frame into the engine's selected MIDI input (through the JACK MIDI
// bridge), the armed, monitoring track's sampler sounds it, and the same client hears the
// engine's output. One iteration is one note; its manual time is the latency, from the JACK
// frame of the note to the first sounding output sample. The notes fall on every frame of the
// period in turn (a stride of 37 frames), so the spread shows how much the position of a note
// in its period changes its latency. Counters: min_frames, median_frames, max_frames.
//
// Our own jackd on its dummy driver (48000 Hz, 256-frame periods) is started inside this
// binary; the figures are printed, not checked.
#include "bench/jack_bench_main.h"
#include "engine/core/audio_engine.h"
#include "engine/core/midi_handles.h"
#include "engine/devices/audio_library.h"
#include "engine/midi/windows_midi_backend.h"
#include "engine/nodes/channel_strip.h"
#include "tests/cpp/fixtures/track_banks.h"
#include "tests/cpp/support/jack_keys.h"
#include "tests/cpp/support/jack_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using sorvel::AudioEngine;
using sorvel::test::JackKeysAndEars;

constexpr double kRate = 48000.0;
constexpr std::uint32_t kPeriod = 256;
constexpr int kNotes = 64;

using sorvel::bench::g_server;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An engine on the JACK server whose track 0 samples a looped constant and listens live.
struct LiveRig {
    sorvel::test::TrackBanks banks{1};
    std::unique_ptr<AudioEngine> engine = std::make_unique<AudioEngine>();
    JackKeysAndEars keys;
    std::string error;

    bool start() {
        AudioEngine& e = *engine;
        e.initialize();
        const int device = sorvel::test::jack_output_device();
        sorvel::AudioStreamParameters out{device, 2, sorvel::kSampleFormatFloat32, 0.0, nullptr};
        sorvel::AudioStream* stream = nullptr;
        if (device < 0 || sorvel::AudioLibrary::instance().open_stream(
                              &stream, nullptr, &out, kRate, kPeriod, sorvel::kStreamFlagClipOff,
                              &AudioEngine::pa_stream_callback, engine.get()) != 0)
            return fail("the JACK stream did not open");
        e._attach_stream_for_test(stream);
        e.set_channel_strip_count(1);
        e.channel_strip(0)->set_midi_channel(0);
        e.setup_track_nodes(1, {}, banks.paths());
        e.cmd_set_track_armed(0, true);
        e.cmd_set_track_monitor(0, 2);
        if (!keys.open() || !keys.listen_to_the_engine())
            return fail("the keys client: " + keys.error());
        e.start();
        auto backend = sorvel::WindowsMidiBackend::instance();
        std::uint64_t source = 0;
        wait_until(
            [&] {
                for (const auto& r : backend->endpoints())
                    if (r.input && r.available && r.name == JackKeysAndEars::kSourceName)
                        source = r.unique_id;
                return source != 0;
            },
            std::chrono::seconds(10));
        if (source == 0)
            return fail("the MIDI bridge never listed the keys");
        e.midi_input()->set_input(source);
        if (!wait_until([&] { return keys.keys_connected(); }, std::chrono::seconds(10)))
            return fail("the keys were never connected");
        return true;
    }
    bool fail(const std::string& why) {
        error = why;
        return false;
    }
    ~LiveRig() {
        if (engine->midi_input())
            engine->midi_input()->set_input(0);
        engine->stop();
        keys.close();
        engine.reset(); // the stream closes before the server stops
    }
};

void BM_live_midi_latency(benchmark::State& s) {
    if (!g_server) {
        s.SkipWithError("no JACK server");
        return;
    }
    LiveRig rig;
    if (!rig.start()) {
        s.SkipWithError(rig.error.c_str());
        return;
    }
    std::vector<std::int64_t> latencies;
    std::uint32_t frame = 0;
    for (auto _ : s) {
        if (!wait_until([&] { return rig.keys.period_peak() == 0.0f; }, std::chrono::seconds(5))) {
            s.SkipWithError("the output never fell silent");
            break;
        }
        rig.keys.request(JackKeysAndEars::Request::NoteOn, frame);
        if (!wait_until([&] { return rig.keys.heard_frame() >= 0; }, std::chrono::seconds(5))) {
            s.SkipWithError("a note never sounded");
            break;
        }
        const std::int64_t latency = rig.keys.heard_frame() - rig.keys.sent_frame();
        latencies.push_back(latency);
        s.SetIterationTime(static_cast<double>(latency) / kRate);
        rig.keys.request(JackKeysAndEars::Request::NoteOff);
        frame = (frame + 37) % kPeriod;
    }
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](std::size_t i) { return static_cast<double>(latencies[i]); };
    s.counters["min_frames"] = at(0);
    s.counters["median_frames"] = at(latencies.size() / 2);
    s.counters["max_frames"] = at(latencies.size() - 1);
    std::printf("live MIDI note to output through a track's sampler, %zu notes at %.0f Hz, "
                "%u-frame periods: min %.0f, median %.0f, max %.0f frames (%.2f / %.2f / %.2f "
                "ms)\n",
                latencies.size(), kRate, kPeriod, at(0), at(latencies.size() / 2),
                at(latencies.size() - 1), at(0) * 1e3 / kRate,
                at(latencies.size() / 2) * 1e3 / kRate, at(latencies.size() - 1) * 1e3 / kRate);
}

} // namespace

BENCHMARK(BM_live_midi_latency)->Iterations(kNotes)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return sorvel::bench::run_with_jack_server(argc, argv, "bm_live_midi_latency");
}
