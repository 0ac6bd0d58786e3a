// Latency of the engine's graph lock: an outermost lock and its final unlock on an engine
// whose stream runs on a private JACK server (48000 Hz, 256-frame blocks), a nested lock into
// a window that is already quiet, and a lock and unlock without a stream. The baseline is one
// block period of that stream measured in the same run (the wait for its next callback), so
// the ratios read as multiples of the block period; the "periods" counter gives the same
// against the nominal 256 / 48000 s.
#include "engine/core/audio_engine.h"
#include "engine/devices/audio_library.h"
#include "tests/cpp/support/jack_server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using sorvel::AudioEngine;
using sorvel::GraphLockReason;
using Clock = std::chrono::steady_clock;

constexpr double kBlockSeconds = 256.0 / 48000.0;

// An engine running a 48 kHz, 256-frame output stream on its own JACK server; built on first
// use, torn down (stream before server) after the run.
struct JackRig {
    sorvel::test::JackServer server;
    std::unique_ptr<AudioEngine> engine;
    std::string error;

    bool start() {
        if (!server.start()) {
            error = "no JACK server: " + server.error();
            return false;
        }
        engine = std::make_unique<AudioEngine>();
        engine->initialize();
        const int device = sorvel::test::jack_output_device();
        if (device < 0) {
            error = "no JACK device";
            return false;
        }
        sorvel::AudioStreamParameters out{device, 2, sorvel::kSampleFormatFloat32, 0.0, nullptr};
        sorvel::AudioStream* stream = nullptr;
        if (sorvel::AudioLibrary::instance().open_stream(
                &stream, nullptr, &out, 48000.0, 256, sorvel::kStreamFlagClipOff,
                &AudioEngine::pa_stream_callback, engine.get()) != sorvel::audio_error::kNoError) {
            error = "stream open failed";
            return false;
        }
        engine->_attach_stream_for_test(stream);
        engine->start();
        const auto limit = Clock::now() + std::chrono::seconds(20);
        while (engine->callback_epoch() < 10 && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (engine->callback_epoch() < 10) {
            error = "no callbacks";
            return false;
        }
        return true;
    }
    void stop() {
        engine.reset();
        if (server.running())
            server.stop();
    }
};

JackRig* g_rig = nullptr;

AudioEngine* running_engine(benchmark::State& state) {
    if (!g_rig) {
        g_rig = new JackRig;
        g_rig->start();
    }
    if (!g_rig->error.empty()) {
        state.SkipWithError(g_rig->error.c_str());
        return nullptr;
    }
    return g_rig->engine.get();
}

template <class Body>
void timed(benchmark::State& state, Body body) {
    double total = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        body();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    if (state.iterations() > 0)
        state.counters["periods"] = total / static_cast<double>(state.iterations()) / kBlockSeconds;
}

// One block period of the running stream: the wait for its next callback.
void BM_graphlock_Baseline(benchmark::State& state) {
    AudioEngine* engine = running_engine(state);
    if (!engine)
        return;
    // Start on a block boundary, so that every iteration measures a whole period.
    std::uint64_t epoch = engine->callback_epoch();
    while (engine->callback_epoch() == epoch)
        std::this_thread::yield();
    timed(state, [&] {
        epoch = engine->callback_epoch();
        while (engine->callback_epoch() == epoch)
            std::this_thread::yield();
    });
}

// Outermost lock (two callbacks, then idle workers) and final unlock on the running stream.
void BM_graphlock_Stream(benchmark::State& state) {
    AudioEngine* engine = running_engine(state);
    if (!engine)
        return;
    timed(state, [&] {
        engine->lock_audio_graph(GraphLockReason::ControlExplicit, "bench");
        engine->unlock_audio_graph();
    });
}

// A nested lock and unlock inside a quiet window of the running stream.
void BM_graphlock_Nested(benchmark::State& state) {
    AudioEngine* engine = running_engine(state);
    if (!engine)
        return;
    engine->lock_audio_graph(GraphLockReason::ControlExplicit, "bench_outer");
    timed(state, [&] {
        engine->lock_audio_graph(GraphLockReason::PdcSolve, "bench_nested");
        engine->unlock_audio_graph();
    });
    engine->unlock_audio_graph();
}

// The engine without a stream. Every engine keeps a MIDI client on the JACK server the
// environment names (the rig's, once it runs), so it is closed by main before that server
// stops rather than when the process exits.
std::unique_ptr<AudioEngine> g_idle_engine;

// Lock and unlock of an engine without a stream: no callback to wait for.
void BM_graphlock_NoStream(benchmark::State& state) {
    if (!g_idle_engine)
        g_idle_engine = std::make_unique<AudioEngine>();
    AudioEngine& engine = *g_idle_engine;
    timed(state, [&] {
        engine.lock_audio_graph(GraphLockReason::ControlExplicit, "bench");
        engine.unlock_audio_graph();
    });
}

BENCHMARK(BM_graphlock_Baseline)->UseManualTime();
BENCHMARK(BM_graphlock_Stream)->UseManualTime();
BENCHMARK(BM_graphlock_Nested)->UseManualTime();
BENCHMARK(BM_graphlock_NoStream)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    g_idle_engine.reset(); // its clients go before any server
    if (g_rig) {
        g_rig->stop();
        delete g_rig;
    }
    benchmark::Shutdown();
    return 0;
}
