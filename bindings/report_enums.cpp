// Registration group: positions 40-42 of the module's list.
#include "bindings/module_body.h"
#include "engine/core/graph_lock.h"
#include "engine/graph/graph_types.h"
#include "engine/plugins/plugin_node.h"

namespace py = pybind11;

namespace sorvel::bindings {

// Registers three engine enums as Python types, with one chained value call per enumerator. None
// of the chains ends in export_values, so a value is reached through its type, as in
// GraphLockReason.TempoChange, and adds no attribute to the module. An enumerator added in C++
// needs its own value call here to get a Python name.
void bind_report_enums(py::module_& m) {
    py::enum_<PlanRebuildSite>(m, "PlanRebuildSite")
        .value("ControlThread", PlanRebuildSite::ControlThread)
        .value("CallbackSafePoint", PlanRebuildSite::CallbackSafePoint);
    py::enum_<PluginSleepOverride>(m, "PluginSleepOverride")
        .value("Auto", PluginSleepOverride::Auto)
        .value("Never", PluginSleepOverride::Never)
        .value("Allow", PluginSleepOverride::Allow);
    // Exporting these values would put a TempoChange attribute on the module. The timeline
    // bindings register a record class under that name, and pybind11 refuses to register a class
    // under a name its scope already holds.
    py::enum_<GraphLockReason>(m, "GraphLockReason")
        .value("Unspecified", GraphLockReason::Unspecified)
        .value("DeviceReconfig", GraphLockReason::DeviceReconfig)
        .value("TempoChange", GraphLockReason::TempoChange)
        .value("TimelineSwap", GraphLockReason::TimelineSwap)
        .value("TrackSetup", GraphLockReason::TrackSetup)
        .value("SfzLoad", GraphLockReason::SfzLoad)
        .value("PluginInsert", GraphLockReason::PluginInsert)
        .value("PluginRemove", GraphLockReason::PluginRemove)
        .value("PluginRouting", GraphLockReason::PluginRouting)
        .value("PluginParamFlush", GraphLockReason::PluginParamFlush)
        .value("PluginStateRestore", GraphLockReason::PluginStateRestore)
        .value("PluginSandboxBlock", GraphLockReason::PluginSandboxBlock)
        .value("PdcSolve", GraphLockReason::PdcSolve)
        .value("RecordingEdge", GraphLockReason::RecordingEdge)
        .value("OfflineRender", GraphLockReason::OfflineRender)
        .value("ProjectBoundary", GraphLockReason::ProjectBoundary)
        .value("RoutingEdit", GraphLockReason::RoutingEdit)
        .value("PresetLoad", GraphLockReason::PresetLoad)
        .value("ControlExplicit", GraphLockReason::ControlExplicit);
}

} // namespace sorvel::bindings
