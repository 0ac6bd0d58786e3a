#pragma once
// Python reads of engine state that calls without the interpreter lock change: the plug-in
// node list and chains, the tracks and their nodes, the busses and routing, the clips. Those
// calls (a plug-in node's destruction, a sandboxed plug-in's creation, a track set-up off the
// interpreter lock) make their changes under the engine's control mutex, so holding the
// interpreter lock alone is not enough for a read: it holds a StructureRead (the control mutex
// and a structure-access hold, structure_access_hold.h) in its own body, where the
// thread-safety analysis sees it beside the read, and builds its result (a copy for a list)
// before the locks are let go, so no read sees a change half-made.
//
// Lock order: the control mutex is waited for without the interpreter lock, then the
// structure-access hold is taken. No Python is entered while either is held: a node to be
// wrapped is pinned under them (node_lifetime.h) and wrapped after.
//
// Threads: [python] with the interpreter lock held.
#include "bindings/node_caster.h"
#include "bindings/node_references.h"

#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"

#include <pybind11/pybind11.h>

#include <utility>

namespace sorvel::bindings {

// A node found under a StructureRead, pinned before the read's locks are let go: a destroy on
// another thread before the Python object is made only cuts the object off (it raises
// RuntimeError "node destroyed"); the node's free waits for the pin to end.
struct FoundNode {
    AudioNode* node = nullptr;
    NodeUse pin;
};

// [python, StructureRead held] Pins the node (null: nothing).
inline FoundNode found_node(AudioNode* node) {
    return FoundNode{node, NodeUse::pin(node)};
}

// The Python object (None for null) of the node find(engine) returns; find holds its own
// StructureRead around the lookup and returns found_node(...).
template <class Find>
pybind11::object engine_node_reference(pybind11::object self, Find find) {
    const FoundNode found = find(self.cast<AudioEngine&>());
    return node_reference(found.node, self);
}

} // namespace sorvel::bindings
