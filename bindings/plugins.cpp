// Registration group: positions 79-84 of the module's list.
#include "bindings/module_body.h"
#include "engine/plugins/plugin_info.h"

#include <pybind11/stl.h>

#include <string>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

std::string repr_plugin_info(const PluginInfo& info) {
    const bool clap = info.format == PluginFormat::CLAP;
    return "<PluginInfo '" + info.name + "' by " + info.vendor + (clap ? " CLAP" : " VST3") +
           " id=" + (clap ? info.clap_id : info.uid_string()) + ">";
}

// ---- Positions 79-80: PluginFormat, PluginInfo ------------------------------------------

void bind_plugin_descriptions(py::module_& m) {
    py::enum_<PluginFormat>(m, "PluginFormat")
        .value("VST3", PluginFormat::VST3)
        .value("CLAP", PluginFormat::CLAP);

    py::class_<PluginInfo>(m, "PluginInfo")
        .def(py::init<>())
        .def_readwrite("name", &PluginInfo::name)
        .def_readwrite("vendor", &PluginInfo::vendor)
        .def_readwrite("category", &PluginInfo::category)
        .def_readwrite("subcategories", &PluginInfo::subcategories)
        .def_readwrite("module_path", &PluginInfo::module_path)
        .def_readwrite("is_instrument", &PluginInfo::is_instrument)
        .def_readonly("format", &PluginInfo::format)
        .def_readonly("clap_id", &PluginInfo::clap_id)
        .def_readwrite("architecture", &PluginInfo::architecture)
        .def_readwrite("version", &PluginInfo::version)
        .def_readwrite("ok", &PluginInfo::ok)
        .def_readwrite("error", &PluginInfo::error)
        .def_property_readonly("uid_string", &PluginInfo::uid_string)
        .def("__repr__", &repr_plugin_info);
}

} // namespace

void bind_plugins(py::module_& m) {
    bind_plugin_descriptions(m);
}

} // namespace sorvel::bindings
