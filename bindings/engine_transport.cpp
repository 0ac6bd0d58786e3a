// Members of AudioEngine: see engine_members.h for the groups.
#include "bindings/engine_members.h"

#include "engine/core/audio_engine.h"

namespace py = pybind11;

namespace sorvel::bindings {

void bind_engine_transport_and_timeline(EngineClass& cls) {
    static_cast<void>(cls);
}

} // namespace sorvel::bindings
