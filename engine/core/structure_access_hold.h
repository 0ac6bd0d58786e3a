#pragma once
// A structure-access hold for a scope: while any hold exists the audio thread postpones its
// command drain, so the engine's mix lists stay still for the holder's reads.
#include "engine/core/audio_engine.h"

namespace sorvel {

class StructureAccessHold {
public:
    // [control] Waits only while a drain is in progress; never blocks the audio thread.
    explicit StructureAccessHold(AudioEngine& engine) noexcept : engine_(engine) {
        engine_.begin_structure_access();
    }
    // [control] Ends the hold, also while an exception leaves the scope.
    ~StructureAccessHold() { engine_.end_structure_access(); }
    StructureAccessHold(const StructureAccessHold&) = delete;
    StructureAccessHold& operator=(const StructureAccessHold&) = delete;

private:
    AudioEngine& engine_;
};

} // namespace sorvel
