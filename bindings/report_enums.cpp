// Registration group: positions 40-42 of the module's list.
#include "bindings/module_body.h"
#include "engine/graph/graph_types.h"

namespace py = pybind11;

namespace sorvel::bindings {

void bind_report_enums(py::module_& m) {
    py::enum_<PlanRebuildSite>(m, "PlanRebuildSite")
        .value("ControlThread", PlanRebuildSite::ControlThread)
        .value("CallbackSafePoint", PlanRebuildSite::CallbackSafePoint);
}

} // namespace sorvel::bindings
