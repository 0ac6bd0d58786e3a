// Registration group: positions 20-29 of the module's list.
#include "bindings/module_body.h"
#include "engine/devices/device_lists.h"

#include <string>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

void bind_audio_host_api_info(py::module_& m) {
    using R = AudioHostApiInfo;
    py::class_<R>(m, "AudioHostApiInfo")
        .def_readonly("index", &R::index)
        .def_readonly("type_id", &R::type_id)
        .def_readonly("type", &R::type)
        .def_readonly("name", &R::name)
        .def_readonly("device_count", &R::device_count)
        .def_readonly("default_input_device", &R::default_input_device)
        .def_readonly("default_output_device", &R::default_output_device)
        .def_readonly("is_default", &R::is_default);
}

void bind_audio_device_info(py::module_& m) {
    using R = AudioDeviceInfo;
    py::class_<R>(m, "AudioDeviceInfo")
        .def_readonly("index", &R::index)
        .def_readonly("name", &R::name)
        .def_readonly("max_input_channels", &R::max_input_channels)
        .def_readonly("max_output_channels", &R::max_output_channels)
        .def_readonly("default_sample_rate", &R::default_sample_rate)
        .def_readonly("is_default_input", &R::is_default_input)
        .def_readonly("is_default_output", &R::is_default_output)
        .def_readonly("host_api_index", &R::host_api_index)
        .def_readonly("host_api_type_id", &R::host_api_type_id)
        .def_readonly("host_api_type", &R::host_api_type)
        .def_readonly("host_api_name", &R::host_api_name)
        .def_readonly("backend_device_index", &R::backend_device_index)
        .def_readonly("default_low_input_latency", &R::default_low_input_latency)
        .def_readonly("default_low_output_latency", &R::default_low_output_latency)
        .def_readonly("default_high_input_latency", &R::default_high_input_latency)
        .def_readonly("default_high_output_latency", &R::default_high_output_latency)
        .def_readonly("stable_id", &R::stable_id)
        .def_readonly("endpoint_state", &R::endpoint_state)
        .def_readonly("endpoint_flow", &R::endpoint_flow)
        .def_readonly("endpoint_form_factor", &R::endpoint_form_factor)
        .def_readonly("mix_channels", &R::mix_channels)
        .def_readonly("mix_bits_per_sample", &R::mix_bits_per_sample)
        .def_readonly("mix_sample_rate", &R::mix_sample_rate)
        .def_readonly("default_period_100ns", &R::default_period_100ns)
        .def_readonly("minimum_period_100ns", &R::minimum_period_100ns)
        .def_readonly("native_error", &R::native_error)
        .def("__repr__", [](const R& r) {
            return "<AudioDeviceInfo '" + r.name + "' host=" + r.host_api_type +
                   " idx=" + std::to_string(r.index) + ">";
        });
}

} // namespace

void bind_device_classes(py::module_& m) {
    bind_audio_host_api_info(m);
    bind_audio_device_info(m);
    // 22-29: registered here, in list order, by the audio control backend and stream issues.
}

} // namespace sorvel::bindings
