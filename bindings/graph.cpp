// Registration group: positions 65-67 of the module's list.
#include "bindings/engine_object_call.h"
#include "bindings/engine_reads.h"
#include "bindings/interpreter_lock.h"
#include "bindings/module_body.h"
#include "bindings/node_references.h"
#include "engine/core/audio_engine.h"
#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// Node ids cross the boundary as unsigned 32-bit values; the engine keeps the same bit
// pattern in its signed field, so a value reads back as it was set.
std::int32_t to_node_id(std::uint32_t id) {
    return static_cast<std::int32_t>(id);
}

// The largest block Python may prepare a graph for, in floats: far beyond any device block
// (65536 frames of two channels), small enough that each node buffer stays allocatable.
constexpr std::uint64_t kMaxPrepareFloats = std::uint64_t{1} << 24;

std::uint32_t from_node_id(std::int32_t id) {
    return static_cast<std::uint32_t>(id);
}

// The Python object of an object that has one (one made in Python, or one handed out).
template <class T>
py::handle python_object_of(const T& object) {
    return py::detail::get_object_handle(
        &object, py::detail::get_type_info(typeid(T), /*throw_if_missing=*/true));
}

// A Python call on a graph: on the engine's own graph an engine object call
// (engine_object_call.h) labelled with the Python method's name; a graph made in Python is used
// as it is.
template <class Result, class... Args>
auto graph_call(const char* label, EngineObjectCall::Kind kind,
                Result (*call)(AudioGraph&, Args...)) {
    return [label, kind, call](AudioGraph& g, Args... args) {
        const EngineObjectCall lock(engine_of(g), label, kind);
        return call(g, args...);
    };
}

template <class Result, class... Args>
auto graph_edit(const char* label, Result (*edit)(AudioGraph&, Args...)) {
    return graph_call(label, EngineObjectCall::Kind::Edit, edit);
}

template <class Result, class... Args>
auto graph_read(const char* label, Result (*read)(AudioGraph&, Args...)) {
    return graph_call(label, EngineObjectCall::Kind::Read, read);
}

// Wraps AudioGraph::set_edge_*(source, dest, value) for ids given as unsigned 32-bit.
template <class Value>
auto edge_setter(const char* label, void (AudioGraph::*set)(std::int32_t, std::int32_t, Value)) {
    return [label, set](AudioGraph& g, std::uint32_t source, std::uint32_t dest, Value value) {
        const EngineObjectCall lock(engine_of(g), label, EngineObjectCall::Kind::Edit);
        (g.*set)(to_node_id(source), to_node_id(dest), value);
    };
}

// AudioGraph.add_node: the graph keeps a plain pointer, so it takes only a node that its
// Python object owns (made in Python) and keeps that object alive as long as the graph: the
// engine's object for the engine's own graph, the graph's object for one made in Python. An
// engine-owned node is refused, as the engine may destroy it while the graph holds it.
// None is ignored, as the graph ignores a null node.
void add_node(AudioGraph& g, AudioNode* node) {
    if (node == nullptr)
        return;
    const py::object node_object = py::cast(node, py::return_value_policy::reference);
    if (!reinterpret_cast<py::detail::instance*>(node_object.ptr())->owned)
        throw py::value_error("add_node: the node belongs to an engine; only a node made in "
                              "Python can be added");
    AudioEngine* engine = engine_of(g);
    const py::handle nurse = engine != nullptr ? python_object_of(*engine) : python_object_of(g);
    {
        const EngineObjectCall lock(engine, "AudioGraph.add_node", EngineObjectCall::Kind::Edit);
        g.add_node(node);
    }
    // Python is used only once the engine's locks are let go: their waits may have let the
    // interpreter lock go until then.
    py::detail::keep_alive_impl(nurse, node_object);
}

void bind_audio_node(py::module_& m) {
    py::class_<AudioNode>(m, "AudioNode")
        .def_property(
            "id", [](const AudioNode& n) { return from_node_id(n.id); },
            [](AudioNode& n, std::uint32_t id) { n.id = to_node_id(id); })
        .def_property_readonly("num_inputs", [](const AudioNode& n) { return n.num_inputs; })
        .def_property_readonly("num_outputs", [](const AudioNode& n) { return n.num_outputs; })
        .def_property_readonly(
            "local_latency",
            [](const AudioNode& n) { return n.local_latency.load(std::memory_order_relaxed); })
        .def_property_readonly("accumulated_latency", [](const AudioNode& n) {
            return n.accumulated_latency.load(std::memory_order_relaxed);
        });
}

void bind_connection(py::module_& m) {
    py::class_<Connection>(m, "Connection")
        .def_property_readonly("source_id",
                               [](const Connection& c) { return from_node_id(c.source_id); })
        .def_property_readonly("dest_id",
                               [](const Connection& c) { return from_node_id(c.dest_id); })
        .def_property_readonly("gain", [](const Connection& c) { return c.gain; })
        .def_property_readonly("comp_delay", [](const Connection& c) { return c.comp_delay; })
        .def_property_readonly("dest_input", [](const Connection& c) { return c.dest_input; })
        .def_property_readonly("source_output",
                               [](const Connection& c) { return c.source_output; });
}

void bind_audio_graph(py::module_& m) {
    using Id = std::uint32_t;
    py::class_<AudioGraph>(m, "AudioGraph")
        .def(py::init<>())
        .def_property_readonly("node_count", graph_read(
                                                 "AudioGraph.node_count",
                                                 +[](AudioGraph& g) { return g.node_count(); }))
        .def_property_readonly("connections", graph_read(
                                                  "AudioGraph.connections",
                                                  +[](AudioGraph& g) { return g.connections(); }))
        .def("add_node", &add_node, py::arg("node"))
        .def("connect",
             graph_edit(
                 "AudioGraph.connect",
                 +[](AudioGraph& g, Id source, Id dest) {
                     g.connect(to_node_id(source), to_node_id(dest));
                 }),
             py::arg("source_id"), py::arg("dest_id"))
        .def("disconnect",
             graph_edit(
                 "AudioGraph.disconnect",
                 +[](AudioGraph& g, Id source, Id dest) {
                     g.disconnect(to_node_id(source), to_node_id(dest));
                 }),
             py::arg("source_id"), py::arg("dest_id"))
        .def("set_edge_gain", edge_setter("AudioGraph.set_edge_gain", &AudioGraph::set_edge_gain),
             py::arg("source_id"), py::arg("dest_id"), py::arg("gain"))
        .def("set_edge_comp_delay",
             edge_setter("AudioGraph.set_edge_comp_delay", &AudioGraph::set_edge_comp_delay),
             py::arg("source_id"), py::arg("dest_id"), py::arg("delay"))
        .def("set_edge_dest_input",
             edge_setter("AudioGraph.set_edge_dest_input", &AudioGraph::set_edge_dest_input),
             py::arg("source_id"), py::arg("dest_id"), py::arg("dest_input"))
        .def("set_edge_source_output",
             edge_setter("AudioGraph.set_edge_source_output", &AudioGraph::set_edge_source_output),
             py::arg("source_id"), py::arg("dest_id"), py::arg("source_output"))
        .def("apply_edge_compensation", graph_edit(
                                            "AudioGraph.apply_edge_compensation",
                                            +[](AudioGraph& g) { g.apply_edge_compensation(); }))
        // The node's Python object (see node_references.h); the object of an engine-owned node
        // keeps this graph's object, and so its engine, alive.
        .def(
            "find_node",
            [](py::object self, Id id) {
                auto& g = self.cast<AudioGraph&>();
                // The node is pinned under the engine's lock and wrapped after it is let go.
                NodeUse pin;
                AudioNode* node = nullptr;
                {
                    const EngineObjectCall lock(engine_of(g), "AudioGraph.find_node",
                                                EngineObjectCall::Kind::Read);
                    node = g.find_node(to_node_id(id));
                    pin = NodeUse::pin(node);
                }
                return node_reference(node, self);
            },
            py::arg("node_id"))
        .def_property_readonly("is_dirty", &AudioGraph::is_dirty)
        .def_property_readonly("sort_count", &AudioGraph::sort_count)
        .def_property_readonly("last_sort_had_cycle", &AudioGraph::last_sort_had_cycle)
        .def("sort", graph_edit(
                         "AudioGraph.sort", +[](AudioGraph& g) { g.sort(); }))
        .def("prepare",
             graph_edit(
                 "AudioGraph.prepare",
                 +[](AudioGraph& g, std::uint64_t block_floats) {
                     if (block_floats > kMaxPrepareFloats)
                         throw std::overflow_error("prepare: block_floats must be at most " +
                                                   std::to_string(kMaxPrepareFloats) + " (got " +
                                                   std::to_string(block_floats) + ")");
                     g.prepare(block_floats, PlanRebuildSite::ControlThread);
                 }),
             py::arg("block_floats"))
        .def("plan_ready",
             graph_read(
                 "AudioGraph.plan_ready",
                 +[](AudioGraph& g, std::uint64_t block_floats) {
                     return g.plan_ready(block_floats);
                 }),
             py::arg("block_floats"))
        .def_property_readonly("plan_report", graph_read(
                                                  "AudioGraph.plan_report",
                                                  +[](AudioGraph& g) { return g.plan_report(); }))
        .def_property_readonly("chain_report", graph_read(
                                                   "AudioGraph.chain_report",
                                                   +[](AudioGraph& g) { return g.chain_report(); }))
        .def("_set_skip_graph_process_for_test",
             graph_edit(
                 "AudioGraph._set_skip_graph_process_for_test",
                 +[](AudioGraph& g, Id id, bool skip) {
                     return g._set_skip_graph_process_for_test(to_node_id(id), skip);
                 }),
             py::arg("node_id"), py::arg("skip"))
        .def("set_solo_node_ids",
             graph_edit(
                 "AudioGraph.set_solo_node_ids",
                 +[](AudioGraph& g, const std::vector<Id>& ids) {
                     if (!g.set_solo_node_ids(std::vector<std::int32_t>(ids.begin(), ids.end())))
                         throw py::value_error("set_solo_node_ids: at most " +
                                               std::to_string(AudioGraph::kMaxSoloIds) +
                                               " solo node ids");
                 }),
             py::arg("node_ids"))
        .def("clear_solo_node_ids", graph_edit(
                                        "AudioGraph.clear_solo_node_ids",
                                        +[](AudioGraph& g) { g.clear_solo_node_ids(); }));
}

} // namespace

void bind_graph(py::module_& m) {
    bind_audio_node(m);
    bind_connection(m);
    bind_audio_graph(m);
}

} // namespace sorvel::bindings
