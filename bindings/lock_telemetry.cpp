// Registration group: positions 43-47 of the module's list.
#include "bindings/module_body.h"

namespace sorvel::bindings {

void bind_lock_and_telemetry_classes(pybind11::module_& /*m*/) {}

} // namespace sorvel::bindings
