// The module's only exported symbol. The entry point refuses an interpreter whose version
// differs from the one the module was built for, creates the module object (single-phase
// initialisation, API version 1013) and runs the registration body.
#include "bindings/module_body.h"

#include <pybind11/pybind11.h>

#include <cctype>
#include <cstring>

#define SORVEL_STRINGIFY_(x) #x
#define SORVEL_STRINGIFY(x) SORVEL_STRINGIFY_(x)

#ifndef SORVEL_EXPECTED_PYTHON_VERSION
#define SORVEL_EXPECTED_PYTHON_VERSION                                                             \
    SORVEL_STRINGIFY(PY_MAJOR_VERSION) "." SORVEL_STRINGIFY(PY_MINOR_VERSION)
#endif

namespace py = pybind11;

namespace {

// The version text must begin with the expected "major.minor" and the next character must not
// be a digit, so that "3.1" never accepts "3.13".
bool interpreter_version_matches(const char* expected, const char* actual) {
    const std::size_t n = std::strlen(expected);
    return std::strncmp(actual, expected, n) == 0 &&
           !std::isdigit(static_cast<unsigned char>(actual[n]));
}

PyModuleDef g_module_def;

} // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_sorvel_engine() {
    const char* expected = SORVEL_EXPECTED_PYTHON_VERSION;
    const char* actual = Py_GetVersion();
    if (!interpreter_version_matches(expected, actual)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     expected, actual);
        return nullptr;
    }
    py::detail::get_internals();
    try {
        // On failure the module object is released with `m`.
        auto m = py::module_::create_extension_module("sorvel_engine", nullptr, &g_module_def);
        sorvel::bindings::bind_engine_module(m);
        return m.release().ptr();
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}
