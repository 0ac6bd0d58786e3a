#pragma once
// The engine's view of the audio library for its lifecycle: initialise and terminate the
// library, start, stop and close the stream it holds, and the library's error texts. The
// engine reaches the library only through this seam, so the device facade and test doubles
// plug in behind it.
//
// Until the device facade is linked into this seam, the engine's default is
// unavailable_audio_library(): initialising it fails with an error text that says so, and
// no stream can exist.
#include <memory>
#include <string>

namespace sorvel {

// An open stream of the library, opaque to the engine.
using AudioStreamHandle = void*;

class AudioLibrarySeam {
public:
    virtual ~AudioLibrarySeam() = default;
    // [control] 0 on success, else the library's error code. Each call pairs with a terminate.
    virtual int initialize() = 0;
    // [control] Results are ignored by the engine.
    virtual int terminate() = 0;
    virtual int start_stream(AudioStreamHandle stream) = 0;
    virtual int stop_stream(AudioStreamHandle stream) = 0;
    virtual int close_stream(AudioStreamHandle stream) = 0;
    // [any] The library's text for an error code.
    virtual std::string error_text(int code) const = 0;
};

// [any] A library that cannot be initialised and holds no stream.
std::shared_ptr<AudioLibrarySeam> unavailable_audio_library();

} // namespace sorvel
