// Cost of the engine's device callback with an empty graph (only the built-in nodes), with
// callback telemetry on and off, against a bare callback that only zeroes its output.
//
// Two settings: called directly in a loop (BM_callback_*, BM_telemetry_*: warm caches, the
// pure cost), and on a real JACK stream (BM_jackcallback_*: our own jackd on its dummy driver
// at 48000 Hz and 256 frames, started inside this binary), where each iteration is one device
// callback timed inside the callback; the p50_us and p99_us counters are percentiles of those
// callbacks. The "allocs" counter counts operator new calls during the measured phases.
#include "bench/allocation_counter.h"
#include "bench/jack_bench_main.h"
#include "engine/core/audio_engine.h"
#include "engine/devices/audio_library.h"
#include "engine/devices/device_lists.h"
#include "engine/platform/clock.h"
#include "tests/cpp/support/jack_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

using sorvel::AudioEngine;
using sorvel::StreamCallbackFlags;
using sorvel::StreamTimeInfo;
using sorvel::bench::g_allocations;

constexpr int kChannels = 2;

// The baseline: what any callback must do, zero its output.
int bare_callback(const void*, void* output, unsigned long frames, const StreamTimeInfo*,
                  StreamCallbackFlags, void*) {
    std::memset(output, 0, frames * kChannels * sizeof(float));
    return sorvel::kStreamContinue;
}

double elapsed_seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// --- called directly --------------------------------------------------------------------

void BM_callback_Baseline(benchmark::State& s) {
    const auto frames = static_cast<unsigned long>(s.range(0));
    std::vector<float> out(frames * kChannels);
    const std::uint64_t allocs = g_allocations.load();
    for (auto _ : s) {
        const auto t = std::chrono::steady_clock::now();
        bare_callback(nullptr, out.data(), frames, nullptr, 0, nullptr);
        benchmark::ClobberMemory();
        s.SetIterationTime(elapsed_seconds(t));
    }
    s.counters["allocs"] = static_cast<double>(g_allocations.load() - allocs);
}

void engine_callback_direct(benchmark::State& s, bool telemetry) {
    const auto frames = static_cast<unsigned long>(s.range(0));
    auto engine = std::make_unique<AudioEngine>();
    engine->set_callback_telemetry_enabled(telemetry);
    std::vector<float> out(frames * kChannels);
    const StreamTimeInfo time{0.0, 0.0, 0.0};
    for (int i = 0; i < 8; ++i) // builds the plan
        AudioEngine::pa_stream_callback(nullptr, out.data(), frames, &time, 0, engine.get());
    const std::uint64_t allocs = g_allocations.load();
    for (auto _ : s) {
        const auto t = std::chrono::steady_clock::now();
        AudioEngine::pa_stream_callback(nullptr, out.data(), frames, &time, 0, engine.get());
        s.SetIterationTime(elapsed_seconds(t));
    }
    s.counters["allocs"] = static_cast<double>(g_allocations.load() - allocs);
}

void BM_callback_TelemetryOn(benchmark::State& s) {
    engine_callback_direct(s, true);
}
void BM_callback_TelemetryOff(benchmark::State& s) {
    engine_callback_direct(s, false);
}

// One telemetry record, against storing the same record into a plain ring without the
// sequence lock.
void BM_telemetry_Baseline(benchmark::State& s) {
    static std::array<sorvel::CallbackTelemetry, 4096> ring;
    std::uint64_t seq = 0;
    for (auto _ : s) {
        const auto t = std::chrono::steady_clock::now();
        sorvel::CallbackTelemetry& r = ring[++seq % ring.size()];
        r.seq = seq;
        r.steady_time_ns = sorvel::steady_now_ns();
        r.frame_count = 256;
        benchmark::ClobberMemory();
        s.SetIterationTime(elapsed_seconds(t));
    }
}

void BM_telemetry_Record(benchmark::State& s) {
    auto engine = std::make_unique<AudioEngine>();
    const StreamTimeInfo time{1.0, 2.0, 3.0};
    const std::uint64_t allocs = g_allocations.load();
    for (auto _ : s) {
        const auto t = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            engine->record_callback_telemetry(sorvel::steady_now_ns(), 256, &time, 0, false));
        s.SetIterationTime(elapsed_seconds(t));
    }
    s.counters["allocs"] = static_cast<double>(g_allocations.load() - allocs);
}

// --- on a JACK stream -------------------------------------------------------------------

using sorvel::bench::g_server;

// Times each callback of a stream and keeps the durations in a fixed array.
struct TimedCallback {
    static constexpr std::size_t kCapacity = 1 << 16;
    sorvel::AudioStreamCallback inner = nullptr;
    void* inner_user = nullptr;
    std::vector<double> durations_us = std::vector<double>(kCapacity);
    std::atomic<std::uint64_t> count{0};

    static int callback(const void* in, void* out, unsigned long frames, const StreamTimeInfo* time,
                        StreamCallbackFlags flags, void* user) {
        auto& self = *static_cast<TimedCallback*>(user);
        const std::uint64_t t0 = sorvel::steady_now_ns();
        self.inner(in, out, frames, time, flags, self.inner_user);
        const std::uint64_t t1 = sorvel::steady_now_ns();
        const std::uint64_t n = self.count.load(std::memory_order_relaxed); // only writer
        self.durations_us[n % kCapacity] = static_cast<double>(t1 - t0) / 1000.0;
        // Release pairs with the acquire loads in the benchmark loop: the duration is stored.
        self.count.store(n + 1, std::memory_order_release);
        return sorvel::kStreamContinue;
    }
};

int jack_output_device() {
    for (const auto& d : sorvel::enumerate_devices())
        if (d.host_api_type == "jack" && d.max_output_channels >= kChannels)
            return d.index;
    return -1;
}

// Runs one JACK stream whose callbacks are `inner`; one iteration per callback.
void run_jack_stream(benchmark::State& s, sorvel::AudioStreamCallback inner, void* inner_user,
                     AudioEngine* engine) {
    auto& library = sorvel::AudioLibrary::instance();
    const int device = jack_output_device();
    if (device < 0) {
        s.SkipWithError("no JACK output device");
        return;
    }
    TimedCallback timed;
    timed.inner = inner;
    timed.inner_user = inner_user;
    sorvel::AudioStreamParameters out{device, kChannels, sorvel::kSampleFormatFloat32, 0.0,
                                      nullptr};
    sorvel::AudioStream* stream = nullptr;
    if (library.open_stream(&stream, nullptr, &out, 48000.0, 256, sorvel::kStreamFlagClipOff,
                            &TimedCallback::callback, &timed) != 0) {
        s.SkipWithError("the JACK stream did not open");
        return;
    }
    if (engine)
        engine->_attach_stream_for_test(stream);
    const bool started = engine ? (engine->start(), true) : library.start_stream(stream) == 0;
    std::uint64_t seen = 0;
    auto wait_next = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (timed.count.load(std::memory_order_acquire) <= seen) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        seen = timed.count.load(std::memory_order_acquire);
        return true;
    };
    for (int i = 0; started && i < 16; ++i) // settles the stream and builds the plan
        wait_next();
    const std::uint64_t first = seen;
    const std::uint64_t allocs = g_allocations.load();
    for (auto _ : s) {
        if (!wait_next()) {
            s.SkipWithError("callbacks stopped arriving");
            break;
        }
        s.SetIterationTime(timed.durations_us[(seen - 1) % TimedCallback::kCapacity] / 1e6);
    }
    // Only the callbacks' phase counts: what follows allocates on this thread.
    s.counters["allocs"] = static_cast<double>(g_allocations.load() - allocs);
    const std::uint64_t last = std::min(seen, first + TimedCallback::kCapacity);
    std::vector<double> d(timed.durations_us.begin() + static_cast<std::ptrdiff_t>(first),
                          timed.durations_us.begin() + static_cast<std::ptrdiff_t>(last));
    if (engine) {
        engine->close_stream();
    } else {
        library.stop_stream(stream);
        library.close_stream(stream);
    }
    if (!d.empty()) {
        std::sort(d.begin(), d.end());
        s.counters["p50_us"] = d[d.size() / 2];
        s.counters["p99_us"] = d[std::min(d.size() - 1, d.size() * 99 / 100)];
        s.counters["callbacks"] = static_cast<double>(d.size());
    }
}

bool have_server(benchmark::State& s) {
    if (g_server && g_server->running())
        return true;
    s.SkipWithError("no JACK server");
    return false;
}

void BM_jackcallback_Baseline(benchmark::State& s) {
    if (!have_server(s))
        return;
    sorvel::AudioLibraryHolder holder;
    if (sorvel::AudioLibrary::instance().initialize(holder) != 0) {
        s.SkipWithError("the audio library did not initialise");
        return;
    }
    run_jack_stream(s, &bare_callback, nullptr, nullptr);
    sorvel::AudioLibrary::instance().terminate(holder);
}

void jack_engine(benchmark::State& s, bool telemetry) {
    if (!have_server(s))
        return;
    auto engine = std::make_unique<AudioEngine>();
    engine->initialize();
    engine->set_callback_telemetry_enabled(telemetry);
    run_jack_stream(s, &AudioEngine::pa_stream_callback, engine.get(), engine.get());
}

void BM_jackcallback_TelemetryOn(benchmark::State& s) {
    jack_engine(s, true);
}
void BM_jackcallback_TelemetryOff(benchmark::State& s) {
    jack_engine(s, false);
}

// Each JACK iteration waits for a real callback (5.3 ms apart), so the count is fixed.
constexpr int kJackCallbacks = 1500;

} // namespace

BENCHMARK(BM_callback_Baseline)->Arg(64)->Arg(256)->UseManualTime();
BENCHMARK(BM_callback_TelemetryOn)->Arg(64)->Arg(256)->UseManualTime();
BENCHMARK(BM_callback_TelemetryOff)->Arg(64)->Arg(256)->UseManualTime();
BENCHMARK(BM_telemetry_Baseline)->UseManualTime();
BENCHMARK(BM_telemetry_Record)->UseManualTime();
BENCHMARK(BM_jackcallback_Baseline)->Arg(256)->Iterations(kJackCallbacks)->UseManualTime();
BENCHMARK(BM_jackcallback_TelemetryOn)->Arg(256)->Iterations(kJackCallbacks)->UseManualTime();
BENCHMARK(BM_jackcallback_TelemetryOff)->Arg(256)->Iterations(kJackCallbacks)->UseManualTime();

int main(int argc, char** argv) {
    return sorvel::bench::run_with_jack_server(argc, argv, "bm_device_callback");
}
