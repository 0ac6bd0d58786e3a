// Registration group: positions 65-67 of the module's list.
#include "bindings/module_body.h"
#include "bindings/node_references.h"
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

// Wraps AudioGraph::set_edge_*(source, dest, value) for ids given as unsigned 32-bit.
template <class Value>
auto edge_setter(void (AudioGraph::*set)(std::int32_t, std::int32_t, Value)) {
    return [set](AudioGraph& g, std::uint32_t source, std::uint32_t dest, Value value) {
        (g.*set)(to_node_id(source), to_node_id(dest), value);
    };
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
        .def_property_readonly("node_count", &AudioGraph::node_count)
        .def_property_readonly("connections", [](const AudioGraph& g) { return g.connections(); })
        // The graph holds a plain pointer: the node's Python object must outlive the graph's.
        .def("add_node", &AudioGraph::add_node, py::arg("node"), py::keep_alive<1, 2>())
        .def(
            "connect",
            [](AudioGraph& g, Id source, Id dest) {
                g.connect(to_node_id(source), to_node_id(dest));
            },
            py::arg("source_id"), py::arg("dest_id"))
        .def(
            "disconnect",
            [](AudioGraph& g, Id source, Id dest) {
                g.disconnect(to_node_id(source), to_node_id(dest));
            },
            py::arg("source_id"), py::arg("dest_id"))
        .def("set_edge_gain", edge_setter(&AudioGraph::set_edge_gain), py::arg("source_id"),
             py::arg("dest_id"), py::arg("gain"))
        .def("set_edge_comp_delay", edge_setter(&AudioGraph::set_edge_comp_delay),
             py::arg("source_id"), py::arg("dest_id"), py::arg("delay"))
        .def("set_edge_dest_input", edge_setter(&AudioGraph::set_edge_dest_input),
             py::arg("source_id"), py::arg("dest_id"), py::arg("dest_input"))
        .def("set_edge_source_output", edge_setter(&AudioGraph::set_edge_source_output),
             py::arg("source_id"), py::arg("dest_id"), py::arg("source_output"))
        .def("apply_edge_compensation", &AudioGraph::apply_edge_compensation)
        // Returns the node's existing Python object when it has one, else a non-owning view
        // of its most-derived registered class (see node_references.h for a destroyed node).
        .def(
            "find_node",
            [](AudioGraph& g, Id id) { return node_reference(g.find_node(to_node_id(id))); },
            py::arg("node_id"))
        .def_property_readonly("is_dirty", &AudioGraph::is_dirty)
        .def_property_readonly("sort_count", &AudioGraph::sort_count)
        .def_property_readonly("last_sort_had_cycle", &AudioGraph::last_sort_had_cycle)
        .def("sort", &AudioGraph::sort)
        .def(
            "prepare",
            [](AudioGraph& g, std::uint64_t block_floats) {
                if (block_floats > kMaxPrepareFloats)
                    throw std::overflow_error("prepare: block_floats must be at most " +
                                              std::to_string(kMaxPrepareFloats) + " (got " +
                                              std::to_string(block_floats) + ")");
                g.prepare(block_floats, PlanRebuildSite::ControlThread);
            },
            py::arg("block_floats"))
        .def("plan_ready", &AudioGraph::plan_ready, py::arg("block_floats"))
        .def_property_readonly("plan_report", &AudioGraph::plan_report)
        .def_property_readonly("chain_report", &AudioGraph::chain_report)
        .def(
            "_set_skip_graph_process_for_test",
            [](AudioGraph& g, Id id, bool skip) {
                return g._set_skip_graph_process_for_test(to_node_id(id), skip);
            },
            py::arg("node_id"), py::arg("skip"))
        .def(
            "set_solo_node_ids",
            [](AudioGraph& g, const std::vector<Id>& ids) {
                if (!g.set_solo_node_ids(std::vector<std::int32_t>(ids.begin(), ids.end())))
                    throw py::value_error("set_solo_node_ids: at most " +
                                          std::to_string(AudioGraph::kMaxSoloIds) +
                                          " solo node ids");
            },
            py::arg("node_ids"))
        .def("clear_solo_node_ids", &AudioGraph::clear_solo_node_ids);
}

} // namespace

void bind_graph(py::module_& m) {
    bind_audio_node(m);
    bind_connection(m);
    bind_audio_graph(m);
}

} // namespace sorvel::bindings
