// Registration group: positions 55-64 of the module's list.
#include "bindings/module_body.h"

namespace sorvel::bindings {

void bind_timeline(pybind11::module_& /*m*/) {}

} // namespace sorvel::bindings
