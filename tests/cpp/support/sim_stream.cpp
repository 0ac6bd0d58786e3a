/*
 * Prepares a simulated device world and opens an output stream on it. Isolating the library and
 * adding the endpoint belong before the audio library initialises, because it takes its device
 * table then; the open looks the endpoint up in that table by name.
 */
#include "tests/cpp/support/sim_stream.h"

#include "engine/devices/device_lists.h"
#include "engine/platform/sim/audio_system.h"
#include "tests/cpp/support/jack_server.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sorvel::test {

void isolate_audio_library() {
    install_alsa_null_config(::testing::TempDir());
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    ::setenv("JACK_DEFAULT_SERVER", "sorvel-test-no-such-server", 1);
}

void reset_sim_world_with_render_endpoint(const std::string& id, const std::string& name) {
    auto& world = sim::AudioSystem::instance();
    world.reset();
    world.set_pacing(sim::Pacing::Stepped);
    sim::EndpointSpec spec;
    spec.id = id;
    spec.name = name;
    spec.flow = sim::DataFlow::Render;
    EXPECT_EQ(world.add_endpoint(spec), sim::kSOk);
}

AudioStream* open_sim_output_stream(const std::string& name, AudioStreamCallback callback,
                                    void* user_data) {
    int device = -1;
    // Name and host type must both match, as another host interface may list the same name. There
    // is no break, so the last match wins.
    for (const auto& d : enumerate_devices())
        if (d.name == name && d.host_api_type == "wasapi")
            device = d.index;
    EXPECT_GE(device, 0) << name;
    if (device < 0)
        return nullptr;
    sim::WasapiStreamInfo info{};
    info.size = sizeof(info);
    info.host_api_type = sim::kWasapiHostApiType;
    info.version = 1;
    AudioStreamParameters out{device, 2, kSampleFormatFloat32, 0.01, &info};
    AudioStream* stream = nullptr;
    // The null input parameters make this an output-only stream.
    const int err = AudioLibrary::instance().open_stream(&stream, nullptr, &out, 48000.0, 256, 0,
                                                         callback, user_data);
    EXPECT_EQ(err, audio_error::kNoError);
    return err == audio_error::kNoError ? stream : nullptr;
}

} // namespace sorvel::test
