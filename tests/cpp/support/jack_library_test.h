#pragma once
// A fixture for tests of the audio library on a private JACK server: the server (started by
// the test), the library's holder (terminated as often as the test initialised it) and a
// StreamProbe, with the probed 48 kHz, 256-frame stereo output stream it opens. Each test runs
// in a process of its own under ctest; one that follows a test that set a stream aside skips.
#include "engine/devices/audio_library.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

namespace sorvel::test {

class JackLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (AudioLibrary::instance().backend_pinned())
            GTEST_SKIP() << "an earlier test in this process set a stream aside; ctest runs "
                            "each test in a process of its own";
        install_alsa_null_config(::testing::TempDir());
    }
    void TearDown() override {
        while (holder_.initialisations() > 0)
            AudioLibrary::instance().terminate(holder_);
        if (server_.running() || !server_.name().empty()) {
            EXPECT_TRUE(server_.stop()) << "a stream is still open on the server";
        }
    }

    void start_server() { ASSERT_TRUE(server_.start()) << server_.error(); }
    void init() { ASSERT_EQ(AudioLibrary::instance().initialize(holder_), audio_error::kNoError); }

    // Opens the output stream on the first JACK device with `probe` as its callback, its
    // finished notification counted; failures are test failures, the stream (or nullptr) is
    // the test's to close.
    static AudioStream* open_probed_jack_output(StreamProbe& probe) {
        auto& library = AudioLibrary::instance();
        const int device = jack_output_device();
        EXPECT_GE(device, 0);
        AudioStreamParameters out{device, 2, kSampleFormatFloat32, 0.0, nullptr};
        AudioStream* stream = nullptr;
        EXPECT_EQ(library.open_stream(&stream, nullptr, &out, 48000.0, 256, kStreamFlagClipOff,
                                      &StreamProbe::callback, &probe),
                  audio_error::kNoError);
        if (stream) {
            EXPECT_EQ(library.set_stream_finished_callback(stream, &StreamProbe::finished),
                      audio_error::kNoError);
        }
        return stream;
    }

    JackServer server_;
    AudioLibraryHolder holder_;
    StreamProbe probe_;
};

} // namespace sorvel::test
