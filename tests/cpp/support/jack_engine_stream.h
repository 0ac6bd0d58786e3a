#pragma once
// A fixture for tests that run an engine's callback on a private JACK server: the server, an
// initialised engine and a 48 kHz, 256-frame stereo output stream attached to it (not
// started). A paused server is resumed before the stream closes, and the server stops only
// after the engine (and with it the stream) is gone.
#include "engine/core/audio_engine.h"
#include "engine/devices/audio_library.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <memory>

namespace sorvel::test {

class JackEngineStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (AudioLibrary::instance().backend_pinned())
            GTEST_SKIP() << "an earlier test in this process set a stream aside";
        install_alsa_null_config(::testing::TempDir());
        ASSERT_TRUE(server_.start()) << server_.error();
        engine_ = std::make_unique<AudioEngine>();
        before_initialize();
        engine_->initialize();
        const int device = jack_output_device();
        ASSERT_GE(device, 0);
        AudioStreamParameters out{device, 2, kSampleFormatFloat32, 0.0, nullptr};
        AudioStream* stream = nullptr;
        ASSERT_EQ(AudioLibrary::instance().open_stream(
                      &stream, nullptr, &out, 48000.0, 256, kStreamFlagClipOff,
                      &AudioEngine::pa_stream_callback, engine_.get()),
                  audio_error::kNoError);
        engine_->_attach_stream_for_test(stream);
    }
    void TearDown() override {
        if (server_.running())
            server_.resume(); // a paused server must run again before its stream closes
        before_engine_reset();
        engine_.reset();
        if (server_.running()) {
            EXPECT_TRUE(server_.stop()) << "a stream is still open on the server";
        }
    }
    // Hooks for what a derived fixture builds around the engine.
    virtual void before_initialize() {}
    virtual void before_engine_reset() {}

    void start_and_wait_for_callbacks() {
        engine_->start();
        ASSERT_TRUE(
            StreamProbe::wait_until([&] { return engine_->callback_epoch() >= 10; }, 20000));
    }

    JackServer server_;
    std::unique_ptr<AudioEngine> engine_;
};

} // namespace sorvel::test
