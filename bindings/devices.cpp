// Registration group: positions 20-29 of the module's list.
#include "bindings/module_body.h"

namespace sorvel::bindings {

void bind_device_classes(pybind11::module_& /*m*/) {}

} // namespace sorvel::bindings
