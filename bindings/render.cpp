// Registration group: positions 94-104 of the module's list.
#include "bindings/module_body.h"

namespace sorvel::bindings {

void bind_render(pybind11::module_& /*m*/) {}

} // namespace sorvel::bindings
