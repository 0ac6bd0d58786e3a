#pragma once
// The members of the Python AudioEngine class, one group per area of the engine. bind_engine
// creates the class and calls each group in the order below; a group adds only members
// (methods, properties) of AudioEngine, never module-level names, so the module's registration
// order is not affected by what a group holds.
#include "bindings/node_caster.h"
#include "bindings/unlocked_delete.h"

#include <pybind11/pybind11.h>

namespace sorvel {
class AudioEngine;
}

namespace sorvel::bindings {

// The Python object owns its engine; the engine is deleted without the interpreter lock (its
// teardown waits for sandbox workers and the audio library).
using EngineClass = pybind11::class_<AudioEngine, UnlockedHolder<AudioEngine>>;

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
