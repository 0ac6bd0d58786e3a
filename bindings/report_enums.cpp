// Registration group: positions 40-42 of the module's list.
#include "bindings/module_body.h"

namespace sorvel::bindings {

void bind_report_enums(pybind11::module_& /*m*/) {}

} // namespace sorvel::bindings
