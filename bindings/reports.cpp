// Registration group: positions 30-39 of the module's list.
#include "bindings/module_body.h"
#include "engine/graph/graph_chain.h"
#include "engine/graph/graph_plan_report.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <string>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

void bind_graph_plan_report(py::module_& m) {
    using R = GraphPlanReport;
    py::class_<R>(m, "GraphPlanReport")
        .def_readonly("valid", &R::valid)
        .def_readonly("generation", &R::generation)
        .def_readonly("rebuilds", &R::rebuilds)
        .def_readonly("rebuilds_at_safe_point", &R::rebuilds_at_safe_point)
        .def_readonly("arena_resizes", &R::arena_resizes)
        .def_readonly("stale_blocks", &R::stale_blocks)
        .def_readonly("unresolved_edges", &R::unresolved_edges)
        .def_readonly("nodes", &R::nodes)
        .def_readonly("edges", &R::edges)
        .def_readonly("leaves", &R::leaves)
        .def_readonly("solo_taps", &R::solo_taps)
        .def_readonly("block_floats", &R::block_floats)
        .def_readonly("stride_floats", &R::stride_floats)
        .def_readonly("arena_bytes", &R::arena_bytes)
        .def_readonly("pool_buffers", &R::pool_buffers)
        .def_readonly("peak_live_buffers", &R::peak_live_buffers)
        .def_readonly("peak_live_bytes", &R::peak_live_bytes)
        .def_readonly("last_block_peak_live_buffers", &R::last_block_peak_live_buffers)
        .def_readonly("last_block_peak_live_bytes", &R::last_block_peak_live_bytes)
        .def_readonly("buffer_blocks", &R::buffer_blocks)
        .def_readonly("buffer_acquires", &R::buffer_acquires)
        .def_readonly("buffer_releases", &R::buffer_releases)
        .def_readonly("buffer_acquire_failures", &R::buffer_acquire_failures)
        .def_readonly("buffer_release_errors", &R::buffer_release_errors)
        .def_readonly("buffer_unbalanced_blocks", &R::buffer_unbalanced_blocks)
        .def_readonly("buffer_reference_underflows", &R::buffer_reference_underflows)
        .def_readonly("live_buffers", &R::live_buffers)
        .def_readonly("output_holds", &R::output_holds)
        .def_readonly("arena_aligned", &R::arena_aligned)
        .def("__repr__", [](const R& r) {
            return "<GraphPlanReport nodes=" + std::to_string(r.nodes) +
                   " edges=" + std::to_string(r.edges) + " arena=" + std::to_string(r.arena_bytes) +
                   "B live_peak=" + std::to_string(r.peak_live_buffers) +
                   " stale=" + std::to_string(r.stale_blocks) +
                   " rt_rebuilds=" + std::to_string(r.rebuilds_at_safe_point) + ">";
        });
}

// Counts and slots are never negative; node ids cross as their unsigned 32-bit pattern.
template <std::int32_t GraphChainNode::*Field>
std::uint32_t unsigned_field(const GraphChainNode& n) {
    return static_cast<std::uint32_t>(n.*Field);
}

void bind_graph_chain_node(py::module_& m) {
    using N = GraphChainNode;
    py::class_<N>(m, "GraphChainNode")
        .def_property_readonly("slot", &unsigned_field<&N::slot>)
        .def_property_readonly("node_id", &unsigned_field<&N::node_id>)
        .def_property_readonly("init_refcount", &unsigned_field<&N::init_refcount>)
        .def_property_readonly("first_downstream", &unsigned_field<&N::first_downstream>)
        .def_property_readonly("downstream_count", &unsigned_field<&N::downstream_count>)
        .def_readonly("profile_blocks", &N::profile_blocks)
        .def_readonly("weight_us", &N::weight_us)
        .def_readonly("bottom_level_us", &N::bottom_level_us)
        .def_readonly("terminal", &N::terminal)
        .def_readonly("callback_thread_only", &N::callback_thread_only);
}

void bind_graph_chain_report(py::module_& m) {
    using R = GraphChainReport;
    py::class_<R>(m, "GraphChainReport")
        .def_readonly("valid", &R::valid)
        .def_readonly("source_graph_had_cycle", &R::source_graph_had_cycle)
        .def_readonly("generation", &R::generation)
        .def_readonly("node_count", &R::node_count)
        .def_readonly("dependency_count", &R::dependency_count)
        .def_readonly("terminal_count", &R::terminal_count)
        .def_readonly("excluded_edges", &R::excluded_edges)
        .def_readonly("topology_errors", &R::topology_errors)
        // A new list at every read; its elements are the records inside this report (the
        // same object while one is alive), each keeping the report alive.
        .def_property_readonly(
            "nodes",
            [](py::object self) {
                const R& r = self.cast<const R&>();
                py::list out;
                for (const GraphChainNode& n : r.nodes)
                    out.append(py::cast(&n, py::return_value_policy::reference_internal, self));
                return out;
            })
        .def_readonly("downstream_indices", &R::downstream_indices)
        .def_readonly("terminal_indices", &R::terminal_indices)
        .def_readonly("ready_indices", &R::ready_indices)
        .def_readonly("priority_downstream_indices", &R::priority_downstream_indices)
        .def("__repr__", [](const R& r) {
            return "<GraphChainReport nodes=" + std::to_string(r.node_count) +
                   " deps=" + std::to_string(r.dependency_count) +
                   " terminals=" + std::to_string(r.terminal_count) +
                   " generation=" + std::to_string(r.generation) + ">";
        });
}

} // namespace

void bind_report_classes(py::module_& m) {
    bind_graph_plan_report(m);
    bind_graph_chain_node(m);
    bind_graph_chain_report(m);
}

} // namespace sorvel::bindings
