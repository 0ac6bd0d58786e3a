#pragma once
// Set-up shared by tests that run a stream on the simulated WASAPI host interface: a private
// device world (null ALSA devices, no JACK server) and a stepped render endpoint.
#include "engine/devices/audio_library.h"

#include <string>

namespace sorvel::test {

// [control] Points the audio library at null ALSA devices only and forbids reaching a JACK
// server (the variables stay set for the process).
void isolate_audio_library();

// [control] Resets the simulated world to stepped pacing with one render endpoint.
void reset_sim_world_with_render_endpoint(const std::string& id, const std::string& name);

// [control, library initialised] Opens a stopped 48 kHz, 256-frame stereo output stream on the
// WASAPI device named `name`; null (and a test failure) when there is none or the open fails.
AudioStream* open_sim_output_stream(const std::string& name, AudioStreamCallback callback,
                                    void* user_data);

} // namespace sorvel::test
