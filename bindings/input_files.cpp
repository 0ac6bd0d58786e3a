// Registration group: positions 85-92 of the module's list.
#include "bindings/module_body.h"

namespace sorvel::bindings {

void bind_input_and_files(pybind11::module_& /*m*/) {}

} // namespace sorvel::bindings
