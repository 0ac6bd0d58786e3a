// Registration group: positions 79-84 of the module's list.
#include "bindings/module_body.h"
#include "bindings/plugin_node_class.h"
#include "engine/core/engine_command.h"
#include "engine/nodes/insert_chain.h"
#include "engine/plugins/plugin_info.h"
#include "engine/plugins/plugin_records.h"

#include <pybind11/stl.h>

#include <string>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// Registers the plug-in value types with pybind11, so Python can describe plug-ins, name the node
// in a slot and read parameter details. bind_plugins drives it: it hands the module handle to one
// helper after another, and the order of those calls is the order of registration. The helpers
// only record member pointers and lambdas; these run later, when Python creates an object, reads a
// property or asks for its repr.
std::string repr_plugin_info(const PluginInfo& info) {
    // Two-way choice: each format other than CLAP prints as VST3 and takes its id from
    // uid_string(), so a third enum value would need its own branch here.
    const bool clap = info.format == PluginFormat::CLAP;
    return "<PluginInfo '" + info.name + "' by " + info.vendor + (clap ? " CLAP" : " VST3") +
           " id=" + (clap ? info.clap_id : info.uid_string()) + ">";
}

// ---- Positions 79-80: PluginFormat, PluginInfo ------------------------------------------

void bind_plugin_descriptions(py::module_& m) {
    // Registered before PluginInfo, whose format property has this type, so the generated
    // signature there shows the Python name instead of the C++ one.
    py::enum_<PluginFormat>(m, "PluginFormat")
        .value("VST3", PluginFormat::VST3)
        .value("CLAP", PluginFormat::CLAP);

    // format and clap_id have no setter, so an object built in Python keeps the values its default
    // constructor gave them.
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

// ---- Positions 81-82: PluginSlot, ParameterInfoResult --------------------------------------

void bind_slot_and_parameter_info(py::module_& m) {
    py::class_<PluginSlot>(m, "PluginSlot")
        .def(py::init<>())
        .def(py::init([](std::uint32_t node_id, bool bypass) {
                 // Python passes an unsigned id, the struct holds a signed one. The cast must be
                 // explicit because braces reject narrowing; 4294967295 is stored as -1, and the
                 // node_id getter turns it back into 4294967295. A negative Python int fails the
                 // argument conversion.
                 return PluginSlot{static_cast<std::int32_t>(node_id), bypass};
             }),
             py::arg("node_id"), py::arg("bypass") = false)
        .def_property(
            "node_id", [](const PluginSlot& s) { return static_cast<std::uint32_t>(s.node_id); },
            [](PluginSlot& s, std::uint32_t id) { s.node_id = static_cast<std::int32_t>(id); })
        .def_readwrite("bypass", &PluginSlot::bypass)
        .def("__repr__", [](const PluginSlot& s) {
            // Casts back as the getter does, so the printed id equals slot.node_id even when the
            // stored value is negative.
            return "<PluginSlot node=" + std::to_string(static_cast<std::uint32_t>(s.node_id)) +
                   (s.bypass ? " bypassed>" : ">");
        });

    using P = ParameterInfoResult;
    py::class_<P>(m, "ParameterInfoResult")
        .def(py::init<>())
        .def_readonly("id", &P::id)
        .def_readonly("title", &P::title)
        .def_readonly("short_title", &P::short_title)
        .def_readonly("units", &P::units)
        .def_readonly("step_count", &P::step_count)
        .def_readonly("default_normalized_value", &P::default_normalized_value)
        .def_readonly("flags", &P::flags)
        .def_readonly("min", &P::min)
        .def_readonly("max", &P::max)
        .def_readonly("plain_value", &P::plain_value)
        .def_readonly("display_string", &P::display_string)
        .def("__repr__", [](const P& p) {
            return "<ParameterInfoResult id=" + std::to_string(p.id) + " '" + p.title + "'>";
        });
}

} // namespace

// Must run once per module: pybind11 raises an error when a type is registered a second time.
void bind_plugins(py::module_& m) {
    bind_plugin_descriptions(m);
    bind_slot_and_parameter_info(m);
    bind_plugin_node_class(m); // 83
    // Takes position 84, so it stays after the node class rather than beside the other enum in
    // bind_plugin_descriptions.
    py::enum_<PluginTarget>(m, "PluginTarget")
        .value("Master", PluginTarget::Master)
        .value("Bus", PluginTarget::Bus)
        .value("Channel", PluginTarget::Channel);
}

} // namespace sorvel::bindings
