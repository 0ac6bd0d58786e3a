#pragma once
// JACK loopback helpers for tests on a private JACK server: a stream's outputs wired to its own
// inputs, the continuity probe's expected signal, and a duplex engine stream fixture.
#include "engine/core/audio_engine.h"
#include "engine/core/continuity_probe.h"
#include "engine/devices/audio_library.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvel::test {

// [control, JACK server running] Runs a JACK command-line tool (argv, no shell) against the
// test's server; true on exit 0.
bool run_tool(std::vector<std::string> args);

// [control, JACK server running] Wires each stream output port n to its input port n, instead
// of the server's capture ports; false with `why` set when the ports are not found or a
// connection fails.
bool loop_stream_back(std::string& why);

// [any] The continuity probe's signal from frame index `first` on, frame by frame.
std::vector<float> probe_signal(const ContinuityProbeSettings& s, double rate, std::uint64_t first,
                                std::uint64_t frames);

// A 48 kHz, 256-frame stereo stream on a private JACK server with the engine's callback,
// duplex (2 inputs through the identity map) when asked; open() creates the engine. The engine
// (and with it the stream) goes before the server stops.
class JackDuplexEngineTest : public ::testing::Test {
protected:
    // Skipped here, not in open(): a skip there would return only from open(), into a test body
    // without an engine.
    void SetUp() override {
        if (AudioLibrary::instance().backend_pinned())
            GTEST_SKIP() << "an earlier test in this process set a stream aside";
    }
    void open(bool duplex) {
        install_alsa_null_config(::testing::TempDir());
        ASSERT_TRUE(server_.start()) << server_.error();
        engine_ = std::make_unique<AudioEngine>();
        engine_->initialize();
        const int device = jack_output_device();
        ASSERT_GE(device, 0);
        if (duplex) {
            DeviceChannelLayout layout;
            layout.device_input_channels = 2;
            layout.input_channel_map = {0, 1};
            engine_->set_device_channel_layout(layout);
        }
        AudioStreamParameters out{device, 2, kSampleFormatFloat32, 0.0, nullptr};
        AudioStreamParameters in{device, 2, kSampleFormatFloat32, 0.0, nullptr};
        AudioStream* stream = nullptr;
        ASSERT_EQ(AudioLibrary::instance().open_stream(
                      &stream, duplex ? &in : nullptr, &out, 48000.0, 256, kStreamFlagClipOff,
                      &AudioEngine::pa_stream_callback, engine_.get()),
                  audio_error::kNoError);
        engine_->_attach_stream_for_test(stream);
    }
    void TearDown() override {
        engine_.reset();
        if (server_.running()) {
            EXPECT_TRUE(server_.stop()) << "a stream is still open on the server";
        }
    }
    void wait_callbacks(std::uint64_t n) {
        const std::uint64_t target = engine_->callback_epoch() + n;
        ASSERT_TRUE(
            StreamProbe::wait_until([&] { return engine_->callback_epoch() >= target; }, 30000));
    }

    JackServer server_;
    std::unique_ptr<AudioEngine> engine_;
};

} // namespace sorvel::test
