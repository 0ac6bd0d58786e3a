#pragma once
// Opens the audio library's 48 kHz, 256-frame stereo output stream on the first JACK device of
// a private server, with a StreamProbe as its callback and its finished notification counted.
// Failures are test failures; the stream (or nullptr) is the caller's to close.
#include "engine/devices/audio_library.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

namespace sorvel::test {

inline AudioStream* open_probed_jack_output(StreamProbe& probe) {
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

} // namespace sorvel::test
