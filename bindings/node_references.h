#pragma once
// Python references to nodes that someone else owns (the engine, a graph's owner). The engine
// may destroy such a node while Python still holds its object; the object then refuses every
// use with RuntimeError "node destroyed", and it never becomes the object of a new node that
// the allocator placed at the same address. A node that lives keeps one Python object, so
// identity holds (`e.graph.find_node(1) is e.master_strip`).
//
// Threads: [python] with the interpreter lock held.
#include <pybind11/pybind11.h>

namespace sorvel {
class AudioNode;
}

namespace sorvel::bindings {

// The Python object for `node` (None for null). With an owner, the object keeps the owner
// alive (reference_internal); without one it is a plain reference.
pybind11::object node_reference(AudioNode* node, pybind11::handle owner = pybind11::handle());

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

// Installs the "node destroyed" check on the module's node classes. Called once, after every
// class of the module is registered.
void guard_node_classes(pybind11::module_& m);

} // namespace sorvel::bindings
