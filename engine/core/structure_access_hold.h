#pragma once
// A structure-access hold for a scope: while any hold exists the audio thread postpones its
// command drain, so the engine's mix lists stay still for the holder's reads.
#include "engine/core/audio_engine.h"
#include "engine/platform/thread_annotations.h"

namespace sorvel {

class SCOPED_CAPABILITY StructureAccessHold {
public:
    // [control] Waits only while a drain is in progress; never blocks the audio thread. Not
    // checked inside: the analysis cannot tie the member reference to the argument.
    explicit StructureAccessHold(AudioEngine& engine) noexcept
        ACQUIRE_SHARED(engine.structure_access()) NO_THREAD_SAFETY_ANALYSIS : engine_(engine) {
        engine_.begin_structure_access();
    }
    // [control] Ends the hold, also while an exception leaves the scope.
    ~StructureAccessHold() RELEASE() NO_THREAD_SAFETY_ANALYSIS { engine_.end_structure_access(); }
    StructureAccessHold(const StructureAccessHold&) = delete;
    StructureAccessHold& operator=(const StructureAccessHold&) = delete;

private:
    AudioEngine& engine_;
};

// The control mutex and a structure-access hold for a scope, in that order: what a read of the
// structures needs on a control thread that does not hold the control lock already. Calls
// without the interpreter lock (a destroy, a sandboxed creation, a track set-up) change them
// under the mutex, and the audio thread's drain changes the mix lists unless a hold is counted.
// The mutex keeps the interpreter rule itself: its wait lets the interpreter lock go.
class SCOPED_CAPABILITY StructureRead {
public:
    // [control, render] Not checked inside: the mutex and the hold are held by the members.
    explicit StructureRead(AudioEngine& engine) ACQUIRE(engine.control_mutex())
        ACQUIRE_SHARED(engine.structure_access()) NO_THREAD_SAFETY_ANALYSIS
        : control_(engine.control_mutex()),
          hold_(engine) {}
    ~StructureRead() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}
    StructureRead(const StructureRead&) = delete;
    StructureRead& operator=(const StructureRead&) = delete;

private:
    RuledLock<ControlMutex> control_;
    StructureAccessHold hold_;
};

} // namespace sorvel
