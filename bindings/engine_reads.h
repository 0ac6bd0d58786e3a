#pragma once
// Python reads of engine state that calls without the interpreter lock change: the plug-in
// node list and chains, the tracks and their nodes, the busses and routing, the clips. Those
// calls (a plug-in node's destruction, a sandboxed plug-in's creation, a track set-up off the
// interpreter lock) make their changes under the engine's control mutex, so holding the interpreter
// lock alone is not enough for a read: it takes the control mutex too, and a structure-access
// hold, which keeps the audio thread's command drain still. The result is built before the
// locks are let go (a copy for a list), so no read sees a change half-made.
//
// Lock order: the control mutex is waited for without the interpreter lock, then the
// structure-access hold is taken. No Python is entered while either is held: a node
// to be wrapped is pinned under them (node_lifetime.h) and wrapped after.
//
// Threads: [python] with the interpreter lock held.
#include "bindings/node_caster.h"
#include "bindings/node_references.h"

#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"

#include <pybind11/pybind11.h>

#include <mutex>

namespace sorvel::bindings {

// The control mutex and a structure-access hold for a scope, in that order. The mutex keeps the
// interpreter rule itself (render_gate.h): its wait lets the interpreter lock go, and the
// interpreter lock is never waited for while it is held.
class EngineStructureRead {
public:
    explicit EngineStructureRead(AudioEngine& engine)
        : mutex_(engine.render_gate().mutex()), hold_(engine) {}
    EngineStructureRead(const EngineStructureRead&) = delete;
    EngineStructureRead& operator=(const EngineStructureRead&) = delete;

private:
    std::unique_lock<ControlMutex> mutex_;
    StructureAccessHold hold_;
};

// read(engine) under an EngineStructureRead. The result is a value (a list is copied) made
// before the locks are let go.
template <class Read>
auto read_engine(AudioEngine& engine, Read read) {
    const EngineStructureRead lock(engine);
    return read(engine);
}

// The Python object of the node find(engine) gives under an EngineStructureRead (None for
// null). The node is pinned before the locks are let go, so a destroy on another thread before
// the object is made only cuts it off (the object raises RuntimeError "node destroyed"); its
// free waits for the pin to end.
template <class Find>
pybind11::object engine_node_reference(pybind11::object self, Find find) {
    auto& engine = self.cast<AudioEngine&>();
    NodeUse pin;
    AudioNode* node = nullptr;
    {
        const EngineStructureRead lock(engine);
        node = find(engine);
        pin = NodeUse::pin(node);
    }
    return node_reference(node, self);
}

// A method of AudioEngine that returns, through engine_node_reference, the node a member gives.
template <class Node, class... Args>
auto engine_node_method(Node* (AudioEngine::*get)(Args...)) {
    return [get](pybind11::object self, Args... args) {
        return engine_node_reference(self,
                                     [&](AudioEngine& engine) { return (engine.*get)(args...); });
    };
}

template <class Node, class... Args>
auto engine_node_method(Node* (AudioEngine::*get)(Args...) const noexcept) {
    return [get](pybind11::object self, Args... args) {
        return engine_node_reference(self,
                                     [&](AudioEngine& engine) { return (engine.*get)(args...); });
    };
}

} // namespace sorvel::bindings
