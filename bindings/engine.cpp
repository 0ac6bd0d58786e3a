// Registration group: positions 93 of the module's list.
#include "bindings/engine_members.h"
#include "bindings/module_body.h"

#include "engine/core/audio_engine.h"

#include <pybind11/stl.h>

#include <cstdint>

namespace py = pybind11;

namespace sorvel::bindings {

void bind_engine(py::module_& m) {
    // The Python object owns its engine and destroys it when released.
    EngineClass cls(m, "AudioEngine");
    cls.def(py::init<>());

    bind_engine_lifecycle_and_streams(cls);
    bind_engine_transport_and_timeline(cls);
    bind_engine_mixer_commands(cls);
    bind_engine_tracks(cls);
    bind_engine_mix_plan(cls);
    bind_engine_owned_objects(cls);
    bind_engine_recording(cls);
    bind_engine_diagnostics(cls);
    bind_engine_lock_telemetry(cls);
    bind_engine_midi(cls);
    bind_engine_plugins(cls);
    bind_engine_clips(cls); // ends the class's member list
}

} // namespace sorvel::bindings
