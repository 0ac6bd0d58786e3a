// Registration group: positions 105-126 of the module's list.
#include "bindings/module_body.h"

namespace sorvel::bindings {

void bind_module_functions(pybind11::module_& /*m*/) {}

} // namespace sorvel::bindings
