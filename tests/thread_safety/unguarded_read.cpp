// Compiled by the thread-safety pass's own check (scripts/check_thread_safety_pass.py) with the
// pass's flags, three times: as it is, it reads the engine's plug-in node list without the
// control mutex and must be refused; with SORVEL_READ_WITHOUT_HOLD it holds the control mutex
// but no structure-access hold, which the audio thread's drain ignores, and must be refused
// too; with SORVEL_READ_UNDER_LOCK it takes what a Python read takes and must compile. So the pass
// can never pass by checking nothing: a lost annotation, a flag that no longer turns the analysis
// on, or a compiler that ignores it fails the check.
#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"

#include <cstdint>

std::uint64_t plugin_count(sorvel::AudioEngine& engine) {
#if defined(SORVEL_READ_UNDER_LOCK)
    const sorvel::StructureRead read(engine);
#elif defined(SORVEL_READ_WITHOUT_HOLD)
    const sorvel::RuledLock<sorvel::ControlMutex> control(engine.control_mutex());
#endif
    return engine.plugin_node_count();
}
