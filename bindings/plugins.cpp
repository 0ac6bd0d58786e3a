// Registration group: positions 79-84 of the module's list.
#include "bindings/module_body.h"

namespace sorvel::bindings {

void bind_plugins(pybind11::module_& /*m*/) {}

} // namespace sorvel::bindings
