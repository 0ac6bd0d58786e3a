// Registration group: positions 65-67 of the module's list.
#include "bindings/module_body.h"

namespace sorvel::bindings {

void bind_graph(pybind11::module_& /*m*/) {}

} // namespace sorvel::bindings
