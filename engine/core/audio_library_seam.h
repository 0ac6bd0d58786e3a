#pragma once
// The engine's view of the audio library for its lifecycle: initialise and terminate the
// library, start, stop and close the stream it holds, and the library's error texts. The
// engine reaches the library only through this seam: each engine's default is
// facade_audio_library() (the process's device facade, with the engine's own count of
// initialisations); tests put doubles behind it.
#include "engine/platform/audio_stream_callback.h"

#include <memory>
#include <optional>
#include <string>

namespace sorvel {

struct AudioStreamParameters;
struct AudioStreamInfo;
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

    // Streams of the engine's own opening. [control] each; the finished callback gets the
    // user data of the open.
    virtual int is_format_supported(const AudioStreamParameters* input,
                                    const AudioStreamParameters* output, double sample_rate) = 0;
    virtual int open_stream(AudioStreamHandle* stream, const AudioStreamParameters* input,
                            const AudioStreamParameters* output, double sample_rate,
                            unsigned long frames_per_buffer, unsigned long flags,
                            AudioStreamCallback callback, void* user_data) = 0;
    virtual int set_stream_finished_callback(AudioStreamHandle stream,
                                             StreamFinishedCallback callback) = 0;
    // Stops at once, without waiting for queued buffers.
    virtual int abort_stream(AudioStreamHandle stream) = 0;
    virtual std::optional<AudioStreamInfo> stream_info(AudioStreamHandle stream) = 0;
    // The WASAPI host buffer sizes in frames; a negative error for other streams.
    virtual int wasapi_frames_per_host_buffer(AudioStreamHandle stream, unsigned int* input,
                                              unsigned int* output) = 0;
    // [control] True while a holder other than this one has the library initialised.
    virtual bool held_by_others() const = 0;
    // [control] True while a device callback or finished notification of a stream opened with
    // this user data still runs, also of a stream the library gave up on and set aside. By
    // default none does: a library whose close returns only after the last callback.
    virtual bool callbacks_running(const void* user_data) const;
    // [control] With no stream open, replaces a library that lost its audio server by a fresh,
    // initialised one; true when it did. By default there is nothing to renew.
    virtual bool renew_after_server_loss();
    // [control, initialised] With no stream open anywhere, reads the device tables anew, also
    // while others hold the library; true when the library is usable afterwards, false (changing
    // nothing) while a stream is open. By default the tables never change: true.
    virtual bool refresh_devices();
    // [control] Why the library cannot reach its audio server, or why the last stream open or
    // start of this thread failed, or empty.
    virtual std::string server_loss_text() const;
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
