#include "bindings/node_references.h"
#include "bindings/interpreter_lock.h"

#include "engine/graph/audio_node.h"
#include "engine/graph/node_lifetime.h"

#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// The node a handed-out Python object was made for, and the destruction mark its address had
// then (node_lifetime.h).
struct HandedOut {
    const AudioNode* node = nullptr;
    std::uint64_t mark = 0;
};

// Keyed by the Python object; an entry leaves when its object dies (a weak reference's
// callback). Guarded by the interpreter lock. Never destroyed: objects may die during the
// interpreter's shutdown, after this file's statics.
std::unordered_map<PyObject*, HandedOut>& handed_out() {
    static auto* const table = new std::unordered_map<PyObject*, HandedOut>();
    return *table;
}

// Cuts the object off its C++ address: pybind11 no longer finds it for that address (so a new
// node there gets an object of its own), and its value is cleared, so even a call through the
// class (`PluginNode.is_loaded.fget(p)`) reaches no memory: the module refuses a valueless
// object (construction_guard.cpp).
void detach(PyObject* object) {
    auto* inst = reinterpret_cast<py::detail::instance*>(object);
    for (py::detail::value_and_holder& v_h : py::detail::values_and_holders(inst)) {
        if (!v_h)
            continue;
        if (v_h.instance_registered()) {
            py::detail::deregister_instance(inst, v_h.value_ptr(), v_h.type);
            v_h.set_instance_registered(false);
        }
        v_h.value_ptr() = nullptr;
    }
}

// Detaches every object handed out for an earlier node at this node's address.
void detach_stale_objects(const AudioNode* node, std::uint64_t mark) {
    auto& instances = py::detail::get_internals().registered_instances;
    const auto range = instances.equal_range(dynamic_cast<const void*>(node));
    std::vector<PyObject*> stale;
    for (auto it = range.first; it != range.second; ++it) {
        auto* object = reinterpret_cast<PyObject*>(it->second);
        const auto found = handed_out().find(object);
        if (found != handed_out().end() && found->second.mark != mark)
            stale.push_back(object);
    }
    for (PyObject* object : stale)
        detach(object);
}

// Drops the object's entry when it dies.
void forget_at_death(py::handle object) {
    PyObject* key = object.ptr();
    py::cpp_function forget([key](py::handle weak) {
        handed_out().erase(key);
        weak.dec_ref();
    });
    // The weak reference owns itself until the callback runs.
    py::weakref(object, forget).release();
}

// The object that owns the node when Python made it, else null.
py::object owning_object(const AudioNode* node) {
    const auto& instances = py::detail::get_internals().registered_instances;
    const auto range = instances.equal_range(dynamic_cast<const void*>(node));
    for (auto it = range.first; it != range.second; ++it)
        if (it->second->owned)
            return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(it->second));
    return py::object();
}

} // namespace

py::object node_reference(AudioNode* node, py::handle owner) {
    if (node == nullptr)
        return py::none();
    // A node made in Python (a graph's own node) is returned as its object, with no hold on
    // the owner: that object may be what keeps the owner alive.
    if (py::object own = owning_object(node))
        return own;
    const std::uint64_t mark = node_destruction_mark(node);
    detach_stale_objects(node, mark);
    py::object object = py::cast(node, py::return_value_policy::reference_internal, owner);
    if (handed_out().emplace(object.ptr(), HandedOut{node, mark}).second)
        forget_at_death(object);
    return object;
}

NodeUse& NodeUse::operator=(NodeUse&& other) noexcept {
    if (this != &other) {
        end();
        node_ = other.node_;
        other.node_ = nullptr;
    }
    return *this;
}

NodeUse::~NodeUse() {
    end();
}

void NodeUse::end() noexcept {
    if (node_ == nullptr)
        return;
    const PendingNodeRelease release = end_node_use(node_);
    node_ = nullptr;
    if (!release)
        return;
    // The call that used the node is over and the engine destroyed the node meanwhile: it is
    // freed here. Freeing may wait (a plug-in's deactivation, a sandbox worker), so other
    // Python threads run meanwhile; callbacks the free makes take the interpreter lock
    // themselves.
    if (PyGILState_Check() == 0) {
        release.run();
        return;
    }
    const GilRelease unlocked;
    release.run();
}

NodeUse NodeUse::of(py::handle object) {
    const auto found = handed_out().find(object.ptr());
    if (found == handed_out().end())
        return NodeUse();
    if (!begin_node_use(found->second.node, found->second.mark)) {
        detach(object.ptr());
        throw std::runtime_error("node destroyed");
    }
    return NodeUse(found->second.node);
}

NodeUse NodeUse::pin(const AudioNode* node) {
    if (node == nullptr)
        return NodeUse();
    if (!begin_node_use(node, node_destruction_mark(node)))
        throw std::runtime_error("node destroyed");
    return NodeUse(node);
}

} // namespace sorvel::bindings
