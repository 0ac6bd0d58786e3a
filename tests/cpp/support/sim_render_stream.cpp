/*
 * Lets a test run the engine on a simulated render endpoint. The test first prepares the endpoint,
 * which resets the simulated audio system, and then starts the engine under the same endpoint
 * name. The stream is looked up by that name in the device list and opened with the probe's
 * callback. Failures come back as false or a null stream.
 */
#include "tests/cpp/support/sim_render_stream.h"

#include "engine/core/audio_engine.h"
#include "engine/devices/device_lists.h"
#include "engine/platform/sim/audio_system.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sorvel::test {

// Both variables replace earlier values and are not restored here, unlike those set through
// ScopedEnv.
void isolate_audio_library() {
    install_alsa_null_config(::testing::TempDir());
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    ::setenv("JACK_DEFAULT_SERVER", "sorvel-test-no-such-server", 1);
}

bool prepare_stepped_render_endpoint(const std::string& id, const std::string& name) {
    isolate_audio_library();
    auto& world = sim::AudioSystem::instance();
    world.reset();
    world.set_pacing(sim::Pacing::Stepped);
    sim::EndpointSpec spec;
    spec.id = id;
    spec.name = name;
    spec.flow = sim::DataFlow::Render;
    return world.add_endpoint(spec) == sim::kSOk;
}

AudioStream* open_sim_render_stream(const std::string& name, AudioStreamCallback callback,
                                    void* user_data) {
    // Stays negative when no listed device matches; with several matches the last one wins.
    int device = -1;
    for (const auto& d : enumerate_devices())
        if (d.name == name && d.host_api_type == "wasapi")
            device = d.index;
    if (device < 0)
        return nullptr;
    sim::WasapiStreamInfo info{};
    info.size = sizeof(info);
    info.host_api_type = sim::kWasapiHostApiType;
    info.version = 1;
    AudioStreamParameters out{device, 2, kSampleFormatFloat32, 0.01, &info};
    AudioStream* stream = nullptr;
    if (AudioLibrary::instance().open_stream(&stream, nullptr, &out, 48000.0, 256, 0, callback,
                                             user_data) != audio_error::kNoError)
        return nullptr;
    return stream;
}

bool start_engine_on_sim_render_stream(AudioEngine& engine, const std::string& name,
                                       StreamProbe& probe) {
    engine.initialize();
    // The stream gets a bare pointer to the probe, so the probe has to outlive its callbacks.
    AudioStream* stream = open_sim_render_stream(name, &StreamProbe::callback, &probe);
    if (!stream)
        return false;
    engine._attach_stream_for_test(stream);
    engine.start();
    // The result of start() is read from the engine's state, so a start that did not take gives
    // false.
    return engine.is_running();
}

} // namespace sorvel::test
