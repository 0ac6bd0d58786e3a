// Registration group: positions 30-39 of the module's list.
#include "bindings/module_body.h"

namespace sorvel::bindings {

void bind_report_classes(pybind11::module_& /*m*/) {}

} // namespace sorvel::bindings
