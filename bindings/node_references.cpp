#include "bindings/node_references.h"

#include "engine/graph/audio_node.h"
#include "engine/graph/node_lifetime.h"

#include <cstdint>
#include <cstring>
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

// True when the object may be used: it was not handed out by node_reference, or its node is
// still the one it was made for. Otherwise detaches it and sets RuntimeError.
bool node_alive(PyObject* self) {
    const auto found = handed_out().find(self);
    if (found == handed_out().end() ||
        node_destruction_mark(found->second.node) == found->second.mark)
        return true;
    detach(self);
    PyErr_SetString(PyExc_RuntimeError, "node destroyed");
    return false;
}

// Special names (__class__, __dict__ ...) stay readable on a dead node: isinstance and repr
// consult them, and none of them reaches the C++ object.
bool is_special_name(PyObject* name) {
    const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::strncmp(text, "__", 2) == 0;
}

PyObject* guarded_getattro(PyObject* self, PyObject* name) {
    if (!is_special_name(name) && !node_alive(self))
        return nullptr;
    return PyObject_GenericGetAttr(self, name);
}

int guarded_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (!is_special_name(name) && !node_alive(self))
        return -1;
    return PyObject_GenericSetAttr(self, name, value);
}

void guard_class(py::handle type) {
    auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
    t->tp_getattro = &guarded_getattro;
    t->tp_setattro = &guarded_setattro;
    PyType_Modified(t);
}

} // namespace

py::object node_reference(AudioNode* node, py::handle owner) {
    if (node == nullptr)
        return py::none();
    const std::uint64_t mark = node_destruction_mark(node);
    detach_stale_objects(node, mark);
    py::object object = owner ? py::cast(node, py::return_value_policy::reference_internal, owner)
                              : py::cast(node, py::return_value_policy::reference);
    if (handed_out().emplace(object.ptr(), HandedOut{node, mark}).second)
        forget_at_death(object);
    return object;
}

void guard_node_classes(py::module_& m) {
    const py::handle base = m.attr("AudioNode");
    guard_class(m.attr("AudioFileNode"));
    for (const auto& item : m.attr("__dict__").cast<py::dict>()) {
        const py::handle value = item.second;
        if (PyType_Check(value.ptr()) && PyObject_IsSubclass(value.ptr(), base.ptr()) == 1)
            guard_class(value);
    }
}

} // namespace sorvel::bindings
