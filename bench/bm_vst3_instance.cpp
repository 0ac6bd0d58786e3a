// The in-process VST 3 host's overhead per block around a pass-through plug-in (the recorder
// test bundle's PassThrough class, stereo in to stereo out), at 64 and 256 frames. Baseline:
// the plug-in's own process function called directly with a process record built once, so
// each ratio is the host's cost (edit drain, bus set-up, offset clamping, context) on top of
// the plug-in's. Events: the host path with four note and controller events and one
// parameter point per block. The plug-in is found beside this executable in the build tree.
#include "engine/plugins/vst3/vst3_instance.h"
#include "engine/plugins/vst3/vst3_module.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sorvel;
using namespace sorvel::vst3;

constexpr double kRate = 48000.0;
constexpr std::int32_t kMaxBlock = 256;
constexpr ParamID kCutoff = 10;

struct Fixture {
    VST3Module module;
    std::unique_ptr<VST3PluginInstance> instance;
    HostTransportSnapshot transport;

    Fixture() {
        const fs::path bundle = fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                "test_plugins" / "SorvelTestRecorder.vst3";
        if (!module.load(resolve_vst3_binary(bundle.string())))
            return;
        Uid cid;
        for (int32 i = 0; i < module.factory->countClasses(); ++i) {
            PClassInfo info{};
            if (module.factory->getClassInfo(i, &info) == kResultOk &&
                std::strcmp(info.name, "Sorvel Test Recorder PassThrough") == 0)
                std::memcpy(cid.bytes.data(), info.cid, 16);
        }
        auto made = std::make_unique<VST3PluginInstance>();
        transport.valid = true;
        transport.playing = true;
        made->transport = &transport;
        if (made->create_component(module.factory, cid.data()) && made->initialize_component() &&
            made->initialize_controller(module.factory) &&
            made->setup_processing(kRate, kMaxBlock, kRealtime) && made->activate())
            instance = std::move(made);
    }
};

// The prepared instance, or null after marking the benchmark as skipped.
VST3PluginInstance* instance_or_skip(benchmark::State& state) {
    static Fixture f;
    if (!f.instance)
        state.SkipWithError("the recorder test plug-in could not be loaded");
    return f.instance.get();
}

struct Stereo {
    explicit Stereo(std::int32_t frames)
        : in_l(frames, 0.25f), in_r(frames, -0.25f), out_l(frames),
          out_r(frames), in{in_l.data(), in_r.data()}, out{out_l.data(), out_r.data()} {}
    std::vector<float> in_l, in_r, out_l, out_r;
    float* in[2];
    float* out[2];
};

enum class Load : std::uint8_t { Audio, Events };

void host_process(benchmark::State& state, Load load) {
    VST3PluginInstance* instance = instance_or_skip(state);
    if (!instance)
        return;
    const auto frames = static_cast<std::int32_t>(state.range(0));
    Stereo io(frames);
    for (auto _ : state) {
        if (load == Load::Events) {
            instance->send_note_on(0, 60, 1.0f, 3, 1);
            instance->send_control_change(0, 7, 64, 10);
            instance->send_pitch_bend(0, 0, 64, 11);
            instance->send_note_off(0, 60, 0.0f, frames - 1, 1);
            instance->set_parameter(kCutoff, 0.5, true, 20);
        }
        instance->process(io.in, io.out, frames, nullptr, 0);
        benchmark::DoNotOptimize(io.out_l.data());
    }
}

void BM_Vst3Process_Baseline(benchmark::State& state) {
    VST3PluginInstance* instance = instance_or_skip(state);
    if (!instance)
        return;
    const auto frames = static_cast<std::int32_t>(state.range(0));
    Stereo io(frames);
    AudioBusBuffers input{2, 0, {io.in}};
    AudioBusBuffers output{2, 0, {io.out}};
    ProcessContext context{};
    context.sampleRate = kRate;
    ProcessData data{};
    data.processMode = kRealtime;
    data.symbolicSampleSize = kSample32;
    data.numSamples = frames;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &input;
    data.outputs = &output;
    data.processContext = &context;
    IAudioProcessor* processor = instance->processor;
    for (auto _ : state) {
        processor->process(data);
        benchmark::DoNotOptimize(io.out_l.data());
    }
}

void BM_Vst3Process_Host(benchmark::State& state) {
    host_process(state, Load::Audio);
}

void BM_Vst3Process_Events(benchmark::State& state) {
    host_process(state, Load::Events);
}

BENCHMARK(BM_Vst3Process_Baseline)->Arg(64)->Arg(256);
BENCHMARK(BM_Vst3Process_Host)->Arg(64)->Arg(256);
BENCHMARK(BM_Vst3Process_Events)->Arg(64)->Arg(256);

} // namespace

BENCHMARK_MAIN();
