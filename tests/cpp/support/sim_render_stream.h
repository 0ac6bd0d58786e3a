#pragma once
// A stepped simulated render endpoint and a stream of the facade on it, for tests that drive a
// device callback block by block without real audio.
#include "engine/devices/audio_library.h"

#include <string>

namespace sorvel {
class AudioEngine;
}

namespace sorvel::test {

class StreamProbe;

// [control] Points the audio library at null ALSA devices only and forbids reaching a JACK
// server (the variables stay set for the process).
void isolate_audio_library();

// [control] Isolates the audio library, then resets the simulated world to stepped pacing with one
// render endpoint of this id and name. False when the endpoint was refused.
bool prepare_stepped_render_endpoint(const std::string& id, const std::string& name);

// [control, library initialised] Opens a 48000 Hz, 256-frame stereo output stream on the
// endpoint named `name` with the callback; null when there is no such device or the open
// failed.
AudioStream* open_sim_render_stream(const std::string& name, AudioStreamCallback callback,
                                    void* user_data);

// [control] Initialises the engine, opens a stream on the endpoint named `name` with the probe's
// callback (open_sim_render_stream), attaches it to the engine and starts it; false when the
// open failed or the engine does not run.
bool start_engine_on_sim_render_stream(AudioEngine& engine, const std::string& name,
                                       StreamProbe& probe);

} // namespace sorvel::test
