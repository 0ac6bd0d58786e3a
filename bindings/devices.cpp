// Registration group: positions 20-29 of the module's list.
#include "bindings/module_body.h"
#include "engine/devices/audio_control_backend.h"
#include "engine/devices/device_lists.h"

#include <pybind11/stl.h>

#include <memory>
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

void bind_windows_endpoint_info(py::module_& m) {
    using R = WindowsEndpointInfo;
    py::class_<R>(m, "WindowsEndpointInfo")
        .def_readonly("stable_id", &R::stable_id)
        .def_readonly("friendly_name", &R::friendly_name)
        .def_readonly("flow", &R::flow)
        .def_readonly("state", &R::state)
        .def_readonly("default_console", &R::default_console)
        .def_readonly("default_multimedia", &R::default_multimedia)
        .def_readonly("default_communications", &R::default_communications)
        .def_readonly("mix_channels", &R::mix_channels)
        .def_readonly("mix_bits_per_sample", &R::mix_bits_per_sample)
        .def_readonly("mix_sample_rate", &R::mix_sample_rate)
        .def_readonly("default_period_100ns", &R::default_period_100ns)
        .def_readonly("minimum_period_100ns", &R::minimum_period_100ns)
        .def_readonly("native_error", &R::native_error);
}

void bind_windows_device_notification(py::module_& m) {
    using R = WindowsDeviceNotification;
    py::class_<R>(m, "WindowsDeviceNotification")
        .def_readonly("sequence", &R::sequence)
        .def_readonly("kind", &R::kind)
        .def_readonly("stable_id", &R::stable_id)
        .def_readonly("flow", &R::flow)
        .def_readonly("role", &R::role)
        .def_readonly("state", &R::state)
        .def_readonly("property_id", &R::property_id)
        .def_readonly("callback_thread_id", &R::callback_thread_id);
}

void bind_windows_notification_stats(py::module_& m) {
    using R = WindowsNotificationStats;
    py::class_<R>(m, "WindowsNotificationStats")
        .def_readonly("callback_count", &R::callback_count)
        .def_readonly("dropped_count", &R::dropped_count)
        .def_readonly("queued_count", &R::queued_count)
        .def_readonly("last_callback_thread_id", &R::last_callback_thread_id)
        .def_readonly("owner_thread_id", &R::owner_thread_id)
        .def_readonly("registered", &R::registered);
}

// Every call but the two properties releases the interpreter lock around the backend, whose
// owner check and Windows calls may wait; results are converted after it is taken back.
void bind_windows_audio_control_backend(py::module_& m) {
    using B = WindowsAudioControlBackend;
    using release = py::call_guard<py::gil_scoped_release>;
    py::class_<B>(m, "WindowsAudioControlBackend")
        .def(py::init([] {
            py::gil_scoped_release unlocked;
            return std::make_unique<B>();
        }))
        .def("host_apis", &B::host_apis, release())
        .def("devices", &B::devices, release())
        .def("endpoints", &B::endpoints, release())
        .def("drain_notifications", &B::drain_notifications, py::arg("maximum") = 128, release())
        .def("notification_stats", &B::notification_stats, release())
        .def("inject_notification_for_test", &B::inject_notification_for_test, py::arg("kind"),
             py::arg("stable_id") = "", py::arg("flow") = "render", py::arg("role") = "console",
             py::arg("state") = 0, py::arg("property_id") = 0, release())
        .def_property_readonly("owner_thread_id", &B::owner_thread_id)
        .def_property_readonly("apartment", &B::apartment)
        .def("shutdown", &B::shutdown, release());
}

} // namespace

void bind_device_classes(py::module_& m) {
    bind_audio_host_api_info(m);
    bind_audio_device_info(m);
    bind_windows_endpoint_info(m);
    bind_windows_device_notification(m);
    bind_windows_notification_stats(m);
    bind_windows_audio_control_backend(m);
    // 26-28 (stream results and the realtime-thread record) belong between here and 29.
}

} // namespace sorvel::bindings
