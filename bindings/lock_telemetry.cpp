// Registration group: positions 43-47 of the module's list.
#include "bindings/interpreter_lock.h"
#include "bindings/module_body.h"
#include "bindings/printf_text.h"
#include "engine/core/callback_telemetry.h"
#include "engine/core/continuity_capture_snapshot.h"
#include "engine/core/graph_lock.h"
#include "engine/core/stream_records.h"
#include "engine/devices/loopback_monitor.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// Bit n of the mask stands for the reason whose enum value is n, so the names come out by rising
// enum value, whatever order the reasons were met in. A mask of 5 (binary 101) yields the names of
// values 0 and 2; a zero mask yields an empty list. Bits at or above kGraphLockReasonCount are
// dropped without a sign.
std::vector<std::string> nested_reason_names(std::uint64_t mask) {
    std::vector<std::string> names;
    // The mask has 64 bits and shifting it by 64 or more is undefined, so kGraphLockReasonCount
    // must stay at 64 or below. The cast in the body also needs the reasons to be numbered from
    // zero without gaps.
    for (std::size_t n = 0; n < kGraphLockReasonCount; ++n)
        if ((mask >> n) & 1U)
            names.emplace_back(graph_lock_reason_name(static_cast<GraphLockReason>(n)));
    return names;
}

// Frames over rate gives seconds, then times 1000: 480 frames at 48000 Hz make 10 ms. A zero,
// negative or NaN rate fails the test and yields 0.0 rather than a division by zero, so 0.0 can
// mean an unknown rate as well as no silence.
double silence_ms(const GraphLockWindow& w) {
    return w.sample_rate > 0.0 ? static_cast<double>(w.silence_frames) / w.sample_rate * 1000.0
                               : 0.0;
}

void bind_graph_lock_window(py::module_& m) {
    using W = GraphLockWindow;
    // Without a py::init Python cannot construct one, and no property has a setter. The reason
    // goes out twice, as a plain integer and as its name, so the enum itself needs no Python type;
    // pybind11 turns std::uint8_t into an int, not a character. The integer is also the bit
    // position that nested_reason_names uses for that reason.
    py::class_<W>(m, "GraphLockWindow")
        .def_readonly("seq", &W::seq)
        .def_property_readonly("reason",
                               [](const W& w) { return static_cast<std::uint8_t>(w.reason); })
        .def_property_readonly("reason_name",
                               [](const W& w) { return graph_lock_reason_name(w.reason); })
        .def_readonly("silence_callbacks", &W::silence_callbacks)
        .def_readonly("silence_frames", &W::silence_frames)
        .def_readonly("held_ms", &W::held_ms)
        .def_readonly("sample_rate", &W::sample_rate)
        .def_property_readonly("silence_ms", &silence_ms)
        .def_readonly("callback_seq_start", &W::callback_seq_start)
        .def_readonly("callback_seq_end", &W::callback_seq_end)
        .def_readonly("operation_id", &W::operation_id)
        .def_readonly("operation_name", &W::operation_name)
        .def_readonly("lock_site", &W::lock_site)
        .def_readonly("nested_reason_mask", &W::nested_reason_mask)
        .def_property_readonly("nested_reason_names",
                               [](const W& w) { return nested_reason_names(w.nested_reason_mask); })
        .def_readonly("acquisition_count", &W::acquisition_count)
        .def_readonly("participant_operation_ids", &W::participant_operation_ids)
        .def_readonly("participant_operation_names", &W::participant_operation_names)
        .def_readonly("participant_lock_sites", &W::participant_lock_sites)
        .def("__repr__", [](const W& w) {
            // The texts go in as Python str so that invalid UTF-8 raises when decoded.
            return py::str("<GraphLockWindow #{} {} silence={} frames={} op={}:{} held={}ms>")
                .format(w.seq, graph_lock_reason_name(w.reason), w.silence_callbacks,
                        w.silence_frames, w.operation_id, py::str(w.operation_name),
                        printf_text("%f", w.held_ms));
        });
}

void bind_callback_telemetry(py::module_& m) {
    using T = CallbackTelemetry;
    // Fields are listed by hand: one added to the struct stays invisible to Python until it gets a
    // line here, and one renamed in C++ keeps its Python name as long as the string is left alone.
    py::class_<T>(m, "CallbackTelemetry")
        .def_readonly("seq", &T::seq)
        .def_readonly("steady_time_ns", &T::steady_time_ns)
        .def_readonly("frame_count", &T::frame_count)
        .def_readonly("sample_rate", &T::sample_rate)
        .def_readonly("inter_arrival_us", &T::inter_arrival_us)
        .def_readonly("expected_period_us", &T::expected_period_us)
        .def_readonly("status_flags", &T::status_flags)
        .def_readonly("time_info_valid", &T::time_info_valid)
        .def_readonly("input_buffer_adc_time", &T::input_buffer_adc_time)
        .def_readonly("current_time", &T::current_time)
        .def_readonly("output_buffer_dac_time", &T::output_buffer_dac_time)
        .def_readonly("graph_locked", &T::graph_locked)
        .def_readonly("graph_window_seq", &T::graph_window_seq)
        .def_readonly("operation_id", &T::operation_id);
}

// A new, self-owned array on every read: writing to it never reaches the snapshot.
py::array_t<float> sample_array(const std::vector<float>& samples) {
    // The constructor allocates a one-dimensional float32 array without filling it, so the copy
    // below has to cover every element: 3 samples give shape (3,) and 12 bytes. The cast is there
    // because NumPy sizes are signed.
    py::array_t<float> out(static_cast<py::ssize_t>(samples.size()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes. The result is then an array of length 0, not None.
    if (!samples.empty())
        std::memcpy(out.mutable_data(), samples.data(), samples.size() * sizeof(float));
    return out;
}

void bind_continuity_capture_snapshot(py::module_& m) {
    using S = ContinuityCaptureSnapshot;
    // The two sample buffers go through sample_array because a plain def_readonly would use the
    // pybind11/stl.h conversion and build a Python list, one float object per sample. Each access
    // copies the whole buffer, so a script that loops over samples should fetch the array once and
    // keep it.
    py::class_<S>(m, "ContinuityCaptureSnapshot")
        .def_property_readonly("internal_output",
                               [](const S& s) { return sample_array(s.internal_output); })
        .def_property_readonly("loopback_input",
                               [](const S& s) { return sample_array(s.loopback_input); })
        .def_readonly("sample_rate", &S::sample_rate)
        .def_readonly("capacity_frames", &S::capacity_frames)
        .def_readonly("total_frames", &S::total_frames)
        .def_readonly("retained_start_frame", &S::retained_start_frame)
        .def_readonly("dropped_frames", &S::dropped_frames)
        .def_readonly("loopback_available", &S::loopback_available)
        .def_readonly("callback_seq_start", &S::callback_seq_start)
        .def_readonly("callback_seq_end", &S::callback_seq_end)
        .def_readonly("probe_start_frame", &S::probe_start_frame)
        .def_readonly("tone_hz", &S::tone_hz)
        .def_readonly("tone_amplitude", &S::tone_amplitude)
        .def_readonly("click_interval_frames", &S::click_interval_frames)
        .def_readonly("click_amplitude", &S::click_amplitude)
        .def_readonly("click_width_frames", &S::click_width_frames)
        .def_readonly("click_half_period_frames", &S::click_half_period_frames);
}

void bind_device_events(py::module_& m) {
    using D = DeviceEvents;
    py::class_<D>(m, "DeviceEvents")
        .def_readonly("stream_died", &D::stream_died)
        .def_readonly("device_gone", &D::device_gone)
        .def_readonly("default_output_changed", &D::default_output_changed)
        .def_readonly("sample_rate_changed", &D::sample_rate_changed)
        .def_readonly("new_sample_rate", &D::new_sample_rate)
        .def("__repr__", [](const D& d) {
            // Both results are string literals, which live as long as the program, so returning a
            // bare pointer is fine.
            const auto digit = [](bool flag) { return flag ? "1" : "0"; };
            // The std::string has to come first, since two C strings cannot be joined with +. With
            // only stream_died and sample_rate_changed set the text is <DeviceEvents died=1 gone=0
            // default=0 rate=1>; rate is the change flag, not new_sample_rate.
            return std::string("<DeviceEvents died=") + digit(d.stream_died) +
                   " gone=" + digit(d.device_gone) + " default=" + digit(d.default_output_changed) +
                   " rate=" + digit(d.sample_rate_changed) + ">";
        });
}

// Needs the interpreter lock, as does report_dict, its caller. The keys are plain strings that no
// compiler checks, so a changed key shows up only as a KeyError in the script that reads it.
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
    // py::str decodes the bytes as UTF-8 and throws on invalid input, so a bad endpoint_id or
    // error text makes the whole report call raise instead of returning a partial dict.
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
    // Set even when there are no faults, as an empty list, so callers can iterate without testing
    // for the key. The faults keep the order they have in the report.
    d["first_marker_faults"] = faults;
    return d;
}

// The monitor never calls into Python, so start's wait and stop's join run without the
// interpreter lock; the report is copied under the monitor's lock and converted after it.
void bind_loopback_monitor(py::module_& m) {
    using M = WindowsWasapiLoopbackMonitor;
    // GilRelease is built after the arguments are converted and destroyed before the result is, so
    // only the C++ call runs unlocked; if the interpreter began to exit meanwhile, its destructor
    // stops the thread there. The report binding must not get the same guard: it would span
    // report_dict too, which creates Python objects.
    py::class_<M>(m, "WindowsWasapiLoopbackMonitor")
        .def(py::init<>())
        .def("start", &M::start, py::arg("click_interval_frames"), py::arg("click_width_frames"),
             py::arg("click_half_period_frames"), py::arg("correlation_threshold") = 0.45,
             py::arg("interval_tolerance_frames") = 32, py::call_guard<GilRelease>(),
             "Start a bounded WASAPI render-loopback continuity witness on the Windows default "
             "output endpoint.")
        .def("stop", &M::stop, py::call_guard<GilRelease>())
        .def(
            "report", [](const M& monitor) { return report_dict(monitor.report()); },
            "Return counters and a bounded first-fault sample; no PCM is kept.");
}

} // namespace

// Must run once per module, as pybind11 throws when a type is registered a second time, which
// would fail the import.
void bind_lock_and_telemetry_classes(py::module_& m) {
    bind_graph_lock_window(m);
    bind_callback_telemetry(m);
    bind_continuity_capture_snapshot(m);
    // The calls follow the module's list, not the order of the definitions above: the monitor
    // comes fourth, at position 46, and the device events last, at 47.
    bind_loopback_monitor(m);
    bind_device_events(m);
}

} // namespace sorvel::bindings
