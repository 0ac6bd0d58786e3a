// Objects made by Class.__new__(Class) skip their constructor: pybind11 would then hand the
// C++ side fresh, unconstructed storage the first time such an object is used as self or as
// an argument. Every class of the module routes that first use to a refusal instead.
#include "bindings/module_body.h"

#include <pybind11/detail/internals.h>

#include <cstddef>
#include <string>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// pybind11 calls a type's operator_new only to give storage to an instance whose constructor
// never ran (a constructed instance, or a reference to a C++ object, always has its value).
void* refuse_unconstructed(std::size_t) {
    throw py::type_error("this object was made without its constructor (__init__ never ran) "
                         "and cannot be used");
}

} // namespace

void refuse_unconstructed_instances(py::module_& m) {
    const std::string module_name = py::str(m.attr("__name__"));
    for (auto& [type, infos] : py::detail::get_internals().registered_types_py) {
        // Classes of this module only; another module's types keep their own behaviour.
        const py::handle t(reinterpret_cast<PyObject*>(type));
        if (!py::hasattr(t, "__module__") ||
            py::str(t.attr("__module__")).cast<std::string>() != module_name)
            continue;
        for (py::detail::type_info* info : infos)
            info->operator_new = &refuse_unconstructed;
    }
}

} // namespace sorvel::bindings
