#pragma once
// Inside the audio-library facade: PortAudio's side, shared by audio_library.cpp (loading,
// initialisation, lists) and audio_library_streams.cpp (streams, the watchdog). With
// audio_library.cpp, the only files of the project that see <portaudio.h>.
#include "engine/devices/audio_library_state.h"
#include "engine/devices/jack_server_watch.h"
#include "engine/platform/shared_library.h"

#include <portaudio.h>

#include <type_traits>

namespace sorvel {

// The PortAudio calls the facade makes, each taken from the loaded copy by its own name.
#define SORVEL_PORTAUDIO_CALLS(X)                                                                  \
    X(Pa_Initialize)                                                                               \
    X(Pa_Terminate)                                                                                \
    X(Pa_GetErrorText)                                                                             \
    X(Pa_GetHostApiCount)                                                                          \
    X(Pa_GetDefaultHostApi)                                                                        \
    X(Pa_GetHostApiInfo)                                                                           \
    X(Pa_HostApiDeviceIndexToDeviceIndex)                                                          \
    X(Pa_GetDeviceCount)                                                                           \
    X(Pa_GetDefaultInputDevice)                                                                    \
    X(Pa_GetDefaultOutputDevice)                                                                   \
    X(Pa_GetDeviceInfo)                                                                            \
    X(Pa_IsFormatSupported)                                                                        \
    X(Pa_OpenStream)                                                                               \
    X(Pa_SetStreamFinishedCallback)                                                                \
    X(Pa_StartStream)                                                                              \
    X(Pa_StopStream)                                                                               \
    X(Pa_AbortStream)                                                                              \
    X(Pa_CloseStream)                                                                              \
    X(Pa_IsStreamActive)                                                                           \
    X(Pa_GetStreamInfo)

// One loaded copy of PortAudio. The calls are the copy's own; the copy is never unloaded, so a
// call given up on may finish in it at any later time.
struct PortAudioInstance {
    void* handle = nullptr;
#define SORVEL_PA_DECLARE(name) decltype(&::name) name = nullptr;
    SORVEL_PORTAUDIO_CALLS(SORVEL_PA_DECLARE)
#undef SORVEL_PA_DECLARE

    // Guarded by the facade mutex.
    bool initialised = false;
    // A call was given up on or a stream set aside: the copy is never terminated (PortAudio
    // would close those streams and hang, or assert on its dead JACK client) and is replaced
    // once no stream is open.
    bool spoilt = false;
    JackServerWatch watch;

    // [any] The copy's JACK side is gone or may be inside a call that never returns.
    bool lost() const {
        return spoilt || watch.lost();
    }

    // [control] Fills the calls from the library `handle`; false when one is missing.
    bool bind(void* library) {
        handle = library;
        bool ok = true;
        auto take = [&](auto& call, const char* name) {
            call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(
                shared_library_symbol(library, name));
            ok = ok && call != nullptr;
        };
#define SORVEL_PA_BIND(name) take(name, #name);
        SORVEL_PORTAUDIO_CALLS(SORVEL_PA_BIND)
#undef SORVEL_PA_BIND
        return ok;
    }
};

namespace portaudio_side {

// [control, facade mutex] The copy whose lists and calls are in use, when initialised.
PortAudioInstance* ready(const AudioLibrary::State& s);
// [control, facade mutex] Closes every stream still open, as the last holder leaves; streams
// whose server is paused or gone are set aside.
void close_all_streams(AudioLibrary::State& s);

} // namespace portaudio_side

} // namespace sorvel
