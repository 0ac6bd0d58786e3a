// Registration group: positions 93 of the module's list.
#include "bindings/engine_members.h"
#include "bindings/interpreter_lock.h"
#include "bindings/module_body.h"
#include "bindings/unlocked_delete.h"

#include "engine/core/audio_engine.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

void EngineRelease::operator()(AudioEngine* engine) const noexcept {
    // The wait for device callbacks and the teardown (which waits for sandbox workers) run
    // without the interpreter lock, so no other Python thread stops meanwhile; the engine touches
    // no Python object while it is deleted (callback references are dropped through the plug-in
    // bindings' deferred drops).
    const bool deleted = without_interpreter_lock([engine] {
        if (!engine->end_device_use())
            return false;
        delete engine;
        return true;
    });
    if (deleted)
        return;
    // A device callback returns into this engine whenever its block ends. The engine stays
    // reachable from here (so a leak checker at exit sees it held, not lost); guarded by the
    // interpreter lock.
    std::fputs("AudioEngine: a device callback is still running in the engine; its memory is "
               "kept\n",
               stderr);
    static auto* kept = new std::vector<AudioEngine*>;
    try {
        kept->push_back(engine);
    } catch (...) {
        // Unlisted, the engine is still never freed.
    }
}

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
