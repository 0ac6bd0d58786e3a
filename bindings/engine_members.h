#pragma once
// The members of the Python AudioEngine class, one group per area of the engine. bind_engine
// creates the class and calls each group in the order below; a group adds only members
// (methods, properties) of AudioEngine, never module-level names, so the module's registration
// order is not affected by what a group holds.
#include "bindings/node_caster.h"
#include "bindings/unlocked_delete.h"

#include <pybind11/pybind11.h>

#include <memory>

namespace sorvel {
class AudioEngine;
}

namespace sorvel::bindings {

// [python] How a Python AudioEngine is destroyed: the engine ends its device use without the
// interpreter lock, and is then deleted, or kept for the life of the process when a device
// callback still runs inside it (AudioEngine::end_device_use).
struct EngineRelease {
    void operator()(AudioEngine* engine) const noexcept;
};
using EngineHolder = std::unique_ptr<AudioEngine, EngineRelease>;
using EngineClass = pybind11::class_<AudioEngine, EngineHolder>;

void bind_engine_lifecycle_and_streams(EngineClass& cls);  // lifecycle, probe, open, replace
void bind_engine_transport_and_timeline(EngineClass& cls); // transport, tempo, timeline
void bind_engine_mixer_commands(EngineClass& cls);         // mixer commands and graph lock
void bind_engine_tracks(EngineClass& cls);                 // tracks and banks
void bind_engine_mix_plan(EngineClass& cls);               // busses, sends, routing
// The engine-owned objects and the track samplers, which the list places after the busses.
void bind_engine_owned_objects(EngineClass& cls);
void bind_engine_clips(EngineClass& cls);     // audio-file and latency-test nodes
void bind_engine_recording(EngineClass& cls); // recording and inputs
void bind_engine_diagnostics(EngineClass& cls);
// Diagnostics members that the list places among the stream members.
void bind_device_diagnostics(EngineClass& cls);
void bind_continuity_probe(EngineClass& cls);      // statistics, profiling, reports
void bind_engine_lock_telemetry(EngineClass& cls); // silence, telemetry, lock windows
void bind_engine_midi(EngineClass& cls);           // MIDI entries
void bind_engine_plugins(EngineClass& cls);        // plug-in nodes and chains
// Delay-compensation members of the mix plan that the list places among the recording group's;
// bind_engine_recording calls them.
void bind_engine_pdc_steps(EngineClass& cls);
void bind_engine_pdc_figures(EngineClass& cls);
// Plug-in polling, flush, in-place processing and reactivation members, which the list also
// places among the recording group's; bind_engine_recording calls it.
void bind_engine_plugin_polling(EngineClass& cls);

} // namespace sorvel::bindings
