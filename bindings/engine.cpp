// Registration group: positions 93 of the module's list.
#include "bindings/module_body.h"

namespace sorvel::bindings {

void bind_engine(pybind11::module_& /*m*/) {}

} // namespace sorvel::bindings
