#pragma once
// Opaque byte blobs (plug-in state) between Python bytes objects and engine byte lists.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace sorvel::bindings {

// [control, interpreter lock held] A copy of the object's bytes, of exactly its length.
inline std::vector<std::uint8_t> byte_list(const pybind11::bytes& data) {
    char* buffer = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) != 0)
        throw pybind11::error_already_set();
    const auto* first = reinterpret_cast<const std::uint8_t*>(buffer);
    return std::vector<std::uint8_t>(first, first + length);
}

// [control, interpreter lock held] A new bytes object holding the list.
inline pybind11::bytes bytes_of(const std::vector<std::uint8_t>& data) {
    return pybind11::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

} // namespace sorvel::bindings
