// Registration group: positions 1-19 of the module's list.
#include "bindings/module_body.h"

namespace sorvel::bindings {

void bind_midi_diagnostic_functions(pybind11::module_& /*m*/) {}

} // namespace sorvel::bindings
