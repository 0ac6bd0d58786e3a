#pragma once
// Python calls on the objects an engine owns and hands out by reference: its graph, event
// scheduler, tempo map and transport, and its audio-clip nodes. The engine changes them without
// the interpreter lock (the audio thread plays them and applies publications at its block
// boundaries, an offline render on another thread drives them, a sandboxed plug-in's creation
// or a track set-up edits the graph), so a Python call on one of them is an engine call:
//
//   - a read takes the control mutex, under which every change on a control thread is made (a
//     publication that the audio thread applies is applied while its publisher holds it), and
//     a structure-access hold, which keeps the audio thread's drain and plan rebuild off;
//   - a read that the object's contract reserves for a stopped stream also holds the graph lock
//     for the call while a stream runs, as an edit does;
//   - an edit passes the offline-render gate: during a render of the engine (on another thread,
//     or from the render's own progress callback) it is refused with the gate's RuntimeError, so
//     a render plays the timeline and graph it started with and never meets what an edit frees.
//     While a stream runs it holds the graph lock for the call (nesting in one its caller holds,
//     labelled with the Python method's name), so the audio thread never meets it half-made.
//
// An object made in Python is used as it is: Python alone uses it, under the interpreter lock.
//
// Threads: [python] with the interpreter lock held; the control mutex is waited for without it
// (its own rule), and no Python is entered while the call holds it.
#include "engine/core/control_lock.h"
#include "engine/core/structure_access_hold.h"

#include <mutex>
#include <optional>

namespace sorvel {
class AudioEngine;
class AudioFileNode;
class AudioGraph;
class EventScheduler;
class TempoMap;
class Transport;
} // namespace sorvel

namespace sorvel::bindings {

// [python] The engine whose own object this is (it handed the object's Python object out, which
// keeps the engine alive), or null for an object made in Python.
AudioEngine* engine_of(const AudioGraph& graph);
AudioEngine* engine_of(const EventScheduler& scheduler);
AudioEngine* engine_of(const TempoMap& map);
AudioEngine* engine_of(const Transport& transport);
AudioEngine* engine_of(const AudioFileNode& clip);

// The engine's locks for one Python call on one of its objects, held for the guard's scope.
class EngineObjectCall {
public:
    enum class Kind {
        Read,         // the control mutex and a structure-access hold
        ReservedRead, // and, while a stream runs, the graph lock
        Edit,         // the render gate's admission (refused: RuntimeError) and the same
    };
    // How long an edit holds the graph lock.
    enum class GraphLock {
        WhileRunning, // only when a stream runs as the call begins
        Always,       // also without a stream: a call that lets the control mutex go in the
                      // middle (for a callback into Python) keeps a stream started meanwhile
                      // out of the object
    };

    // [python] Takes nothing for a null engine. `label` names the call in the render gate's
    // refusal and the graph lock's window; it must outlive the guard.
    EngineObjectCall(AudioEngine* engine, const char* label, Kind kind,
                     GraphLock graph_lock = GraphLock::WhileRunning);
    ~EngineObjectCall();
    EngineObjectCall(const EngineObjectCall&) = delete;
    EngineObjectCall& operator=(const EngineObjectCall&) = delete;

    // The engine whose locks the guard holds; null for an object made in Python.
    AudioEngine* engine() const noexcept { return engine_; }
    // The guard holds the graph lock: the audio thread is out of the engine's graph and
    // timeline until it ends.
    bool graph_locked() const noexcept { return graph_locked_; }
    // [python, Edit guard held] Throws the render gate's RuntimeError when a render of the
    // engine has begun since the guard was taken (a call that let the control mutex go meanwhile
    // must not touch the object again then); nothing for a null engine.
    void check_still_admitted() const;

private:
    AudioEngine* engine_ = nullptr;
    const char* label_;
    std::unique_lock<ControlMutex> mutex_;
    std::optional<StructureAccessHold> hold_;
    std::optional<ControlLockGuard> control_;
    bool graph_locked_ = false;
};

// A method of T as a Python call of `kind` on its engine's object, labelled with the Python
// method's name (noexcept methods convert to these forms).
template <class T, class Result, class... Args>
auto engine_object_call(const char* label, EngineObjectCall::Kind kind,
                        Result (T::*method)(Args...)) {
    return [label, kind, method](T& object, Args... args) -> Result {
        const EngineObjectCall call(engine_of(object), label, kind);
        return (object.*method)(args...);
    };
}

template <class T, class Result, class... Args>
auto engine_object_call(const char* label, EngineObjectCall::Kind kind,
                        Result (T::*method)(Args...) const) {
    return [label, kind, method](const T& object, Args... args) -> Result {
        const EngineObjectCall call(engine_of(object), label, kind);
        return (object.*method)(args...);
    };
}

// The common forms: an edit, and a read, of an engine's object.
template <class Method>
auto engine_edit(const char* label, Method method) {
    return engine_object_call(label, EngineObjectCall::Kind::Edit, method);
}

template <class Method>
auto engine_read(const char* label, Method method) {
    return engine_object_call(label, EngineObjectCall::Kind::Read, method);
}

} // namespace sorvel::bindings
