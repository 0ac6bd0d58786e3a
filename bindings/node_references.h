#pragma once
// Python references to nodes that someone else owns (the engine). The engine may destroy such
// a node while Python still holds its object; the object then refuses every use with
// RuntimeError "node destroyed" (node_caster.h), and it never becomes the object of a new node
// that the allocator placed at the same address. A node that lives keeps one Python object,
// so identity holds (`e.graph.find_node(1) is e.master_strip`).
//
// Threads: [python] with the interpreter lock held.
#include "bindings/node_caster.h"

namespace sorvel::bindings {

// The Python object for `node` (None for null). The object keeps the owner (the engine, or an
// object that keeps the engine) alive (reference_internal), so no call on it, also one that
// lets go of the interpreter lock, outlives the engine.
pybind11::object node_reference(AudioNode* node, pybind11::handle owner);

// A method of the owner's class that returns the node an owner member gives, through
// node_reference. One form per member qualification the engine uses.
template <class Owner, class Node, class... Args>
auto node_method(Node* (Owner::*get)(Args...)) {
    return [get](pybind11::object self, Args... args) {
        return node_reference((self.cast<Owner&>().*get)(args...), self);
    };
}

template <class Owner, class Node, class... Args>
auto node_method(Node* (Owner::*get)(Args...) const noexcept) {
    return [get](pybind11::object self, Args... args) {
        return node_reference((self.cast<const Owner&>().*get)(args...), self);
    };
}

} // namespace sorvel::bindings
