// Registration group: positions 43-47 of the module's list.
#include "bindings/module_body.h"
#include "engine/devices/loopback_monitor.h"

#include <memory>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

py::dict fault_dict(const WasapiLoopbackFault& f) {
    py::dict d;
    d["capture_frame"] = f.capture_frame;
    d["observed_interval_frames"] = f.observed_interval_frames;
    d["attributed_zero_frames"] = f.attributed_zero_frames;
    d["source_interval_frames"] = f.source_interval_frames;
    d["nearest_ruler_intervals"] = f.nearest_ruler_intervals;
    d["unattributed_error_frames"] = f.unattributed_error_frames;
    return d;
}

py::dict report_dict(const WasapiLoopbackReport& r) {
    py::dict d;
    d["supported"] = r.supported;
    d["ready"] = r.ready;
    d["running"] = r.running;
    d["stopped_cleanly"] = r.stopped_cleanly;
    d["endpoint_id"] = py::str(r.endpoint_id);
    d["error"] = py::str(r.error);
    d["sample_rate"] = r.sample_rate;
    d["channels"] = r.channels;
    d["bits_per_sample"] = r.bits_per_sample;
    d["ieee_float"] = r.ieee_float;
    d["packet_count"] = r.packet_count;
    d["capture_frames"] = r.capture_frames;
    d["silent_packet_frames"] = r.silent_packet_frames;
    d["data_discontinuity_flags"] = r.data_discontinuity_flags;
    d["timestamp_error_flags"] = r.timestamp_error_flags;
    d["device_position_regressions"] = r.device_position_regressions;
    d["device_position_gap_frames"] = r.device_position_gap_frames;
    d["peak"] = r.peak;
    d["zero_run_count"] = r.zero_run_count;
    d["zero_run_frames"] = r.zero_run_frames;
    d["marker_count"] = r.marker_count;
    d["marker_interval_count"] = r.marker_interval_count;
    d["marker_interval_fault_count"] = r.marker_interval_fault_count;
    d["positive_marker_interval_fault_count"] = r.positive_marker_interval_fault_count;
    d["negative_marker_interval_fault_count"] = r.negative_marker_interval_fault_count;
    d["positive_marker_interval_error_frames"] = r.positive_marker_interval_error_frames;
    d["negative_marker_interval_error_frames"] = r.negative_marker_interval_error_frames;
    d["signed_marker_interval_error_frames"] = r.signed_marker_interval_error_frames;
    d["markers_masked_or_missing"] = r.markers_masked_or_missing;
    d["max_abs_unattributed_interval_error_frames"] = r.max_abs_unattributed_interval_error_frames;
    d["first_marker_frame"] = r.first_marker_frame;
    d["last_marker_frame"] = r.last_marker_frame;
    py::list faults;
    for (const WasapiLoopbackFault& f : r.first_marker_faults)
        faults.append(fault_dict(f));
    d["first_marker_faults"] = faults;
    return d;
}

// The monitor never calls into Python, so start's wait and stop's join run without the
// interpreter lock; the report is copied under the monitor's lock and converted after it.
void bind_loopback_monitor(py::module_& m) {
    using M = WindowsWasapiLoopbackMonitor;
    py::class_<M>(m, "WindowsWasapiLoopbackMonitor")
        .def(py::init<>())
        .def("start", &M::start, py::arg("click_interval_frames"), py::arg("click_width_frames"),
             py::arg("click_half_period_frames"), py::arg("correlation_threshold") = 0.45,
             py::arg("interval_tolerance_frames") = 32, py::call_guard<py::gil_scoped_release>(),
             "Start a bounded WASAPI render-loopback continuity witness on the Windows default "
             "output endpoint.")
        .def("stop", &M::stop, py::call_guard<py::gil_scoped_release>())
        .def(
            "report", [](const M& monitor) { return report_dict(monitor.report()); },
            "Return counters and a bounded first-fault sample; no PCM is kept.");
}

} // namespace

void bind_lock_and_telemetry_classes(py::module_& m) {
    // 43-45 (graph-lock window, callback telemetry, continuity capture) precede the monitor.
    bind_loopback_monitor(m);
    // 47 (device events) follows it.
}

} // namespace sorvel::bindings
