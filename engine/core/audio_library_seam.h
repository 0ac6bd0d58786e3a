#pragma once
// The engine's view of the audio library for its lifecycle: initialise and terminate the
// library, start, stop and close the stream it holds, and the library's error texts. The
// engine reaches the library only through this seam: each engine's default is
// facade_audio_library() (the process's device facade, with the engine's own count of
// initialisations); tests put doubles behind it.
#include <memory>
#include <string>

namespace sorvel {

struct PaWasapiRenderDiagnostics;
struct PaWasapiRealtimeThreadInfo;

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

    // WASAPI render diagnostics of an open stream. [control] The stream's host-interface type
    // id (0 when unknown); the others return the library's error codes and, by default, refuse
    // as for a stream of another host interface.
    virtual int stream_host_api_type(AudioStreamHandle stream) const;
    virtual int wasapi_render_diagnostics(AudioStreamHandle stream,
                                          PaWasapiRenderDiagnostics* record) const;
    virtual int wasapi_reset_render_diagnostics(AudioStreamHandle stream);
    virtual int wasapi_set_render_diagnostics_enabled(AudioStreamHandle stream, bool enabled);
    virtual int wasapi_arm_render_stall(AudioStreamHandle stream, int milliseconds);
    virtual int wasapi_realtime_thread_info(AudioStreamHandle stream,
                                            PaWasapiRealtimeThreadInfo* info) const;
};

// [control] A new holder of the process's device facade: its initialisations are counted
// apart from every other holder's. Stream handles are the facade's streams.
std::shared_ptr<AudioLibrarySeam> facade_audio_library();

} // namespace sorvel
