// Registration group: positions 68-78 of the module's list.
#include "bindings/module_body.h"

namespace sorvel::bindings {

void bind_nodes(pybind11::module_& /*m*/) {}

} // namespace sorvel::bindings
