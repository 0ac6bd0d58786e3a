/*
 * Fills the new module object group by group; a standard exception from any call skips the rest
 * and reaches PyInit_sorvel_engine, which reports it as ImportError.
 */
#include "bindings/module_body.h"
#include "bindings/interpreter_lock.h"
#include "bindings/shared_singletons.h"

namespace sorvel::bindings {

void bind_engine_module(pybind11::module_& m) {
    // The entry point creates the module with a null docstring, so the text is set here.
    m.attr("__doc__") = pybind11::str("sorvel_studio C++ audio engine");
    share_process_singletons();
    bind_midi_diagnostic_functions(m);
    bind_device_classes(m);
    bind_report_classes(m);
    bind_report_enums(m);
    bind_lock_and_telemetry_classes(m);
    bind_recording_and_midi_classes(m);
    bind_timeline(m);
    bind_graph(m);
    bind_nodes(m);
    bind_plugins(m);
    bind_input_and_files(m);
    bind_engine(m);
    bind_render(m);
    bind_module_functions(m);
    refuse_unconstructed_instances(m);
    install_interpreter_exit_hook();
}

} // namespace sorvel::bindings
