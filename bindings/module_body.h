#pragma once
// The registration body of the sorvel_engine module and its registration groups.
//
// The module's attribute order is its registration order, so the body calls one function
// per group, in the order below; each group registers its entries in list order, every class
// followed at once by all of its members. Positions refer to the module's 126-entry list.
#include "bindings/node_caster.h"

#include <pybind11/pybind11.h>

namespace sorvel::bindings {

void bind_engine_module(pybind11::module_& m);

void bind_midi_diagnostic_functions(pybind11::module_& m);  // 1-19
void bind_device_classes(pybind11::module_& m);             // 20-29
void bind_report_classes(pybind11::module_& m);             // 30-39
void bind_report_enums(pybind11::module_& m);               // 40-42
void bind_lock_and_telemetry_classes(pybind11::module_& m); // 43-47
void bind_recording_and_midi_classes(pybind11::module_& m); // 48-54
void bind_timeline(pybind11::module_& m);                   // 55-64
void bind_graph(pybind11::module_& m);                      // 65-67
void bind_nodes(pybind11::module_& m);                      // 68-78
void bind_plugins(pybind11::module_& m);                    // 79-84
void bind_input_and_files(pybind11::module_& m);            // 85-92
void bind_engine(pybind11::module_& m);                     // 93
void bind_render(pybind11::module_& m);                     // 94-104
void bind_module_functions(pybind11::module_& m);           // 105-126

// Makes every class of the module refuse, with TypeError, an object whose constructor never
// ran (one made by Class.__new__(Class)). Called once, after every class is registered.
void refuse_unconstructed_instances(pybind11::module_& m);

} // namespace sorvel::bindings
