// Compiled by the thread-safety pass's own check (scripts/check_thread_safety_pass.py) with the
// pass's flags, three times: as it is, it reads the engine's plug-in node list, its graph's
// dependency chain and its scheduler's events without the control mutex and must be refused;
// with SORVEL_READ_WITHOUT_HOLD it holds the control mutex but no structure-access hold, which
// the audio thread's drain and plan rebuild ignore, and must be refused too; with
// SORVEL_READ_UNDER_LOCK it takes what a Python read takes and must compile. So the pass can
// never pass by checking nothing: a lost annotation, a flag that no longer turns the analysis
// on, or a compiler that ignores it fails the check.
#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"

#include <cstdint>

#if defined(SORVEL_READ_UNDER_LOCK)
#define SORVEL_PROBE_LOCKS const sorvel::StructureRead read(engine)
#elif defined(SORVEL_READ_WITHOUT_HOLD)
#define SORVEL_PROBE_LOCKS                                                                         \
    const sorvel::RuledLock<sorvel::ControlMutex> control(engine.control_mutex())
#else
#define SORVEL_PROBE_LOCKS static_cast<void>(0)
#endif

std::uint64_t plugin_count(sorvel::AudioEngine& engine) {
    SORVEL_PROBE_LOCKS;
    return engine.plugin_node_count();
}

// What offline renders and publications change: the chain a publication rebuilds, the list a
// render plays.
std::uint64_t chain_and_events(sorvel::AudioEngine& engine) {
    SORVEL_PROBE_LOCKS;
    return engine.graph().chain().nodes().size() + engine.event_scheduler().event_count();
}
