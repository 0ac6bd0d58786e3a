// Registration group: positions 30-39 of the module's list.
#include "bindings/module_body.h"
#include "engine/graph/graph_plan_report.h"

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

} // namespace

void bind_report_classes(py::module_& m) {
    bind_graph_plan_report(m);
}

} // namespace sorvel::bindings
