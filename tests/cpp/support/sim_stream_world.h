#pragma once
// A small simulated Windows audio world for stream-request tests: two render endpoints (stereo
// and four-channel, 48 kHz), two capture endpoints (a 48 kHz mono microphone and a 44.1 kHz
// stereo line input), stepped pacing, with the stereo speakers and the microphone as defaults.
// The audio library takes its device table when it is first initialised, so the world is built
// before the engine initialises.
#include "engine/core/audio_engine.h"
#include "engine/devices/audio_library.h"
#include "engine/devices/device_lists.h"
#include "engine/platform/sim/audio_system.h"
#include "tests/cpp/support/sim_render_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace sorvel::test {

inline constexpr const char* kSimSpeakersId = "{sim-speakers}";
inline constexpr const char* kSimQuadId = "{sim-quad}";
inline constexpr const char* kSimMicId = "{sim-mic}";
inline constexpr const char* kSimLineId = "{sim-line-44k}";

// [control] Builds the world; false when an endpoint was refused. With `defaults` false no
// default endpoint is set.
inline bool build_sim_stream_world(bool defaults = true) {
    isolate_audio_library();
    auto& world = sim::AudioSystem::instance();
    world.reset();
    world.set_pacing(sim::Pacing::Stepped);
    auto add = [&world](const char* id, const char* name, sim::DataFlow flow,
                        std::uint16_t channels, std::uint32_t rate) {
        sim::EndpointSpec spec;
        spec.id = id;
        spec.name = name;
        spec.flow = flow;
        spec.mix_channels = channels;
        spec.mix_sample_rate = rate;
        if (flow == sim::DataFlow::Capture)
            spec.form_factor = sim::FormFactor::Microphone;
        return world.add_endpoint(spec) == sim::kSOk;
    };
    if (!add(kSimSpeakersId, "Sim Speakers", sim::DataFlow::Render, 2, 48000) ||
        !add(kSimQuadId, "Sim Quad", sim::DataFlow::Render, 4, 48000) ||
        !add(kSimMicId, "Sim Mic", sim::DataFlow::Capture, 1, 48000) ||
        !add(kSimLineId, "Sim Line 44k", sim::DataFlow::Capture, 2, 44100))
        return false;
    if (!defaults)
        return true;
    for (auto role : {sim::Role::Console, sim::Role::Multimedia, sim::Role::Communications}) {
        world.set_default_endpoint(sim::DataFlow::Render, role, kSimSpeakersId);
        world.set_default_endpoint(sim::DataFlow::Capture, role, kSimMicId);
    }
    return true;
}

// [control, library initialised] The global index of the first device whose name and host
// interface type match; -1 when none does.
inline int device_index_named(const std::string& name, const std::string& host_type = "wasapi") {
    for (const auto& d : enumerate_devices())
        if (d.name == name && d.host_api_type == host_type)
            return d.index;
    return -1;
}

// [control, library initialised] The first device of the host interface type with inputs.
inline int first_input_device_of(const std::string& host_type) {
    for (const auto& d : enumerate_devices())
        if (d.host_api_type == host_type && d.max_input_channels > 0)
            return d.index;
    return -1;
}

// A fixture: the world, an initialised engine and the indices of its endpoints' devices. Every
// stream is closed by the end of a test. The engine starts no graph workers when it adopts a
// stream: these tests are about streams, and a worker pool's start has a fixed 500 ms deadline
// that a loaded machine can miss (the pool has tests of its own).
class SimStreamEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(build_sim_stream_world());
        engine_ = std::make_unique<AudioEngine>();
        engine_->set_graph_worker_count(0);
        engine_->initialize();
        speakers_ = device_index_named("Sim Speakers");
        quad_ = device_index_named("Sim Quad");
        mic_ = device_index_named("Sim Mic");
        ASSERT_GE(speakers_, 0);
        ASSERT_GE(quad_, 0);
        ASSERT_GE(mic_, 0);
    }
    void TearDown() override {
        engine_.reset();
        EXPECT_EQ(AudioLibrary::instance().open_stream_count(), 0);
        sim::AudioSystem::instance().reset();
    }
    // A 48 kHz stereo request on the device.
    StreamRequestArgs args(int device, std::int32_t frames = 256) const {
        StreamRequestArgs a;
        a.device_index = device;
        a.sample_rate = 48000.0;
        a.frames_per_buffer = frames;
        return a;
    }

    std::unique_ptr<AudioEngine> engine_;
    int speakers_ = -1, quad_ = -1, mic_ = -1;
};

} // namespace sorvel::test
