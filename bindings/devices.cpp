// Registration group: positions 20-29 of the module's list.
#include "bindings/interpreter_lock.h"
#include "bindings/module_body.h"
#include "engine/core/stream_records.h"
#include "engine/devices/audio_control_backend.h"
#include "engine/devices/device_lists.h"
#include "engine/devices/wasapi_render_diagnostics.h"

#include <pybind11/stl.h>

#include <memory>
#include <string>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// Like the other record binders here, this one only publishes C++ members as Python attributes: it
// computes nothing, converts no units and checks no values. A member added to the C++ struct stays
// invisible to Python until it gets its own line here. The compiler checks the member pointer but
// not the quoted name, so a misspelled name, or two members of one type swapped, still builds and
// shows up only when Python reads the attribute.
void bind_audio_host_api_info(py::module_& m) {
    using R = AudioHostApiInfo;
    // With no py::init, calling AudioHostApiInfo() from Python raises TypeError; instances come
    // from C++ only. An object made with __new__ alone has no C++ value, and once
    // refuse_unconstructed_instances has run, its first attribute read is refused too.
    // def_readonly installs no setter, so assigning to an attribute raises AttributeError.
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

// The host API is repeated in each device under prefixed names: what AudioHostApiInfo calls type
// and type_id is host_api_type and host_api_type_id here. Nothing in the binding follows
// host_api_index to the matching AudioHostApiInfo; Python has to do that lookup itself.
void bind_audio_device_info(py::module_& m) {
    using R = AudioDeviceInfo;
    // index and backend_device_index are separate members and either may be read, so callers must
    // not swap them; __repr__ prints index. C++ strings such as name become Python str by decoding
    // UTF-8, and bytes that are not valid UTF-8 make the read raise UnicodeDecodeError.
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
            // The first literal is joined to a std::string, which makes the whole chain string
            // concatenation; the number needs std::to_string to take part in it. A device with
            // name "Speakers", host_api_type "X" and index 3 gives <AudioDeviceInfo 'Speakers'
            // host=X idx=3>. The name goes in unescaped, so the text is for people to read and not
            // for parsing.
            return "<AudioDeviceInfo '" + r.name + "' host=" + r.host_api_type +
                   " idx=" + std::to_string(r.index) + ">";
        });
}

// The stable_id, mix_*, *_period_100ns and native_error attributes carry the same names as in
// AudioDeviceInfo, so Python helpers can read them from either record. Renaming one here without
// the other breaks such shared code at run time, not at build time.
void bind_windows_endpoint_info(py::module_& m) {
    using R = WindowsEndpointInfo;
    // The period members pass through unscaled. In units of 100 ns, as their suffix says, a value
    // of 100000 is 10 ms, so Python divides by 10000 to get milliseconds. The name is
    // friendly_name here but name in AudioDeviceInfo, and flow and state lack the endpoint_ prefix
    // used there.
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

// This is a plain data record: reading it calls nothing in the backend and needs no interpreter
// lock release. Apart from sequence and callback_thread_id, its attributes have the same names as
// the parameters of inject_notification_for_test, so a test can compare what it passed in with
// what it reads back.
void bind_windows_device_notification(py::module_& m) {
    using R = WindowsDeviceNotification;
    // Every attribute is present whatever the kind, because the binding does not look at kind to
    // decide which members apply. Python code must check kind itself before giving a meaning to
    // role, state or property_id.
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

// owner_thread_id can be had in two ways: here as a stored member, and on
// WindowsAudioControlBackend as a property that calls into the backend each time.
void bind_windows_notification_stats(py::module_& m) {
    using R = WindowsNotificationStats;
    // The getters run with the interpreter lock held and read one member each. Python that
    // compares callback_count, dropped_count and queued_count should take all three from one
    // record, since separate notification_stats() calls can be separated by further callbacks.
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
    using release = py::call_guard<GilRelease>;
    // The guard covers only the C++ call: arguments are converted before it and an exception is
    // translated after it has unwound. While it is active, other Python threads can enter the same
    // object, so the interpreter lock does not serialise these methods. The two properties run
    // under the lock and must therefore return without waiting, or every Python thread stalls.
    // drain_notifications() with no argument passes 128; inject_notification_for_test needs only
    // kind, and fills in flow "render", role "console" and state 0.
    py::class_<B>(m, "WindowsAudioControlBackend")
        .def(py::init([] {
            // The release sits inside the factory rather than in a call_guard on py::init, because
            // a guard there would also cover pybind11 storing the new pointer and holder in the
            // Python instance, which needs the lock. Here the lock is back as soon as the lambda
            // returns, and also when the constructor throws, before the exception becomes a Python
            // one.
            GilRelease unlocked;
            // The unique_ptr becomes the Python object's holder, so the backend is destroyed when
            // the last reference goes, on whichever thread drops it and with the interpreter lock
            // held. Calling shutdown() first does that work with the lock released. The Python
            // object outlives shutdown() and its methods can still be called.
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

// Keep the attribute names equal to the member names: with a list this long, a reader matches a
// Python value to its C++ counter by name alone. Repeating a quoted name raises no error; the
// later property silently replaces the earlier one.
void bind_wasapi_render_diagnostics(py::module_& m) {
    using R = WasapiRenderDiagnostics;
    // No getter consults supported, stream_open, clock_available or coverage_valid. Every
    // attribute can be read whatever those flags hold, so Python has to test the flag before
    // relying on the numbers that go with it.
    py::class_<R>(m, "WasapiRenderDiagnostics")
        .def_readonly("supported", &R::supported)
        .def_readonly("stream_open", &R::stream_open)
        .def_readonly("wasapi", &R::wasapi)
        .def_readonly("portaudio_error", &R::portaudio_error)
        .def_readonly("size", &R::size)
        .def_readonly("version", &R::version)
        .def_readonly("enabled", &R::enabled)
        .def_readonly("stream_running", &R::stream_running)
        .def_readonly("event_driven", &R::event_driven)
        .def_readonly("shared_mode", &R::shared_mode)
        .def_readonly("reset_generation", &R::reset_generation)
        .def_readonly("buffer_size_frames", &R::buffer_size_frames)
        .def_readonly("block_align_bytes", &R::block_align_bytes)
        .def_readonly("last_padding_frames", &R::last_padding_frames)
        .def_readonly("min_padding_frames", &R::min_padding_frames)
        .def_readonly("max_padding_frames", &R::max_padding_frames)
        .def_readonly("padding_sample_count", &R::padding_sample_count)
        .def_readonly("get_current_padding_calls", &R::get_current_padding_calls)
        .def_readonly("get_current_padding_failures", &R::get_current_padding_failures)
        .def_readonly("get_buffer_calls", &R::get_buffer_calls)
        .def_readonly("get_buffer_failures", &R::get_buffer_failures)
        .def_readonly("get_buffer_too_large", &R::get_buffer_too_large)
        .def_readonly("get_buffer_too_large_skips", &R::get_buffer_too_large_skips)
        .def_readonly("get_buffer_null_skips", &R::get_buffer_null_skips)
        .def_readonly("release_buffer_calls", &R::release_buffer_calls)
        .def_readonly("release_buffer_failures", &R::release_buffer_failures)
        .def_readonly("frames_released", &R::frames_released)
        .def_readonly("bytes_released", &R::bytes_released)
        .def_readonly("fingerprint_lane1", &R::fingerprint_lane1)
        .def_readonly("fingerprint_lane2", &R::fingerprint_lane2)
        .def_readonly("fingerprint_bytes", &R::fingerprint_bytes)
        .def_readonly("stall_armed", &R::stall_armed)
        .def_readonly("stall_in_progress", &R::stall_in_progress)
        .def_readonly("stall_completed", &R::stall_completed)
        .def_readonly("stall_requested_milliseconds", &R::stall_requested_milliseconds)
        .def_readonly("stall_boundary", &R::stall_boundary)
        .def_readonly("stall_safe_boundary", &R::stall_safe_boundary)
        .def_readonly("stall_render_buffer_held_at_trigger",
                      &R::stall_render_buffer_held_at_trigger)
        .def_readonly("stall_trigger_thread_id", &R::stall_trigger_thread_id)
        .def_readonly("stall_arm_count", &R::stall_arm_count)
        .def_readonly("stall_trigger_count", &R::stall_trigger_count)
        .def_readonly("stall_completion_count", &R::stall_completion_count)
        .def_readonly("stall_observed_qpc_ticks", &R::stall_observed_qpc_ticks)
        .def_readonly("stall_qpc_frequency", &R::stall_qpc_frequency)
        .def_readonly("stall_observed_microseconds", &R::stall_observed_microseconds)
        .def_readonly("stall_padding_calls_at_trigger", &R::stall_padding_calls_at_trigger)
        .def_readonly("stall_get_buffer_calls_at_trigger", &R::stall_get_buffer_calls_at_trigger)
        .def_readonly("stall_release_buffer_calls_at_trigger",
                      &R::stall_release_buffer_calls_at_trigger)
        .def_readonly("zero_padding_observations", &R::zero_padding_observations)
        .def_readonly("queue_depletion_events", &R::queue_depletion_events)
        .def_readonly("event_wait_timeouts", &R::event_wait_timeouts)
        .def_readonly("unexpected_stream_stops", &R::unexpected_stream_stops)
        .def_readonly("clock_available", &R::clock_available)
        .def_readonly("clock_get_position_calls", &R::clock_get_position_calls)
        .def_readonly("clock_get_position_failures", &R::clock_get_position_failures)
        .def_readonly("clock_frequency", &R::clock_frequency)
        .def_readonly("last_clock_position", &R::last_clock_position)
        .def_readonly("last_clock_qpc_position", &R::last_clock_qpc_position)
        .def_readonly("clock_position_regressions", &R::clock_position_regressions)
        .def_readonly("clock_qpc_regressions", &R::clock_qpc_regressions)
        .def_readonly("coverage_valid", &R::coverage_valid)
        .def_readonly("coverage_baseline_position", &R::coverage_baseline_position)
        .def_readonly("coverage_baseline_padding_frames", &R::coverage_baseline_padding_frames)
        .def_readonly("coverage_deficit_events", &R::coverage_deficit_events)
        .def_readonly("current_coverage_deficit_frames", &R::current_coverage_deficit_frames)
        .def_readonly("max_coverage_deficit_frames", &R::max_coverage_deficit_frames)
        .def_readonly("clock_correlation_samples", &R::clock_correlation_samples)
        .def_readonly("last_clock_correlation_error_100ns", &R::last_clock_correlation_error_100ns)
        .def_readonly("max_abs_clock_correlation_error_100ns",
                      &R::max_abs_clock_correlation_error_100ns)
        .def_readonly("last_get_current_padding_hresult", &R::last_get_current_padding_hresult)
        .def_readonly("last_get_buffer_hresult", &R::last_get_buffer_hresult)
        .def_readonly("last_release_buffer_hresult", &R::last_release_buffer_hresult)
        .def_readonly("last_clock_hresult", &R::last_clock_hresult);
}

// A refused probe is reported through the record and not by an exception from this binding: Python
// must look at supported, then at error_code and error_message.
void bind_stream_probe_result(py::module_& m) {
    using R = StreamProbeResult;
    // A standard container member is converted by pybind11/stl.h into a new Python object on every
    // read. Changing a list obtained that way leaves the C++ record as it was, and a loop should
    // read the attribute once and keep the result.
    py::class_<R>(m, "StreamProbeResult")
        .def_readonly("supported", &R::supported)
        .def_readonly("error_code", &R::error_code)
        .def_readonly("error_message", &R::error_message)
        .def_readonly("portaudio_error", &R::portaudio_error)
        .def_readonly("requested_output_device", &R::requested_output_device)
        .def_readonly("requested_input_device", &R::requested_input_device)
        .def_readonly("output_device", &R::output_device)
        .def_readonly("input_device", &R::input_device)
        .def_readonly("requested_sample_rate", &R::requested_sample_rate)
        .def_readonly("device_sample_rate", &R::device_sample_rate)
        .def_readonly("requested_frames_per_buffer", &R::requested_frames_per_buffer)
        .def_readonly("output_channels", &R::output_channels)
        .def_readonly("input_channels", &R::input_channels)
        .def_readonly("output_stream_channels", &R::output_stream_channels)
        .def_readonly("input_stream_channels", &R::input_stream_channels)
        .def_readonly("output_channel_map", &R::output_channel_map)
        .def_readonly("input_channel_map", &R::input_channel_map)
        .def_readonly("host_api_type", &R::host_api_type)
        .def_readonly("host_api_name", &R::host_api_name)
        .def_readonly("mode", &R::mode)
        .def_readonly("wasapi_flags", &R::wasapi_flags)
        .def_readonly("event_driven", &R::event_driven)
        .def_readonly("polling", &R::polling)
        .def_readonly("auto_convert", &R::auto_convert)
        .def_readonly("exclusive", &R::exclusive)
        .def_readonly("rate_negotiated", &R::rate_negotiated)
        .def_readonly("asio_enabled", &R::asio_enabled);
}

// This record overlaps StreamProbeResult but does not replace it. It has success instead of
// supported, and lacks requested_output_device, requested_input_device and device_sample_rate, so
// code that accepts both kinds gets AttributeError if it reads those from an open result.
void bind_stream_open_result(py::module_& m) {
    using R = StreamOpenResult;
    // Requested and effective values are separate members and the binding never compares them. If
    // 44100 was requested and 48000 is effective, both numbers reach Python unchanged, and it is
    // for the caller to notice the difference.
    py::class_<R>(m, "StreamOpenResult")
        .def_readonly("success", &R::success)
        .def_readonly("is_open", &R::is_open)
        .def_readonly("is_running", &R::is_running)
        .def_readonly("used_parallel_open", &R::used_parallel_open)
        .def_readonly("previous_stream_preserved", &R::previous_stream_preserved)
        .def_readonly("previous_stream_restored", &R::previous_stream_restored)
        .def_readonly("callback_geometry_pending", &R::callback_geometry_pending)
        .def_readonly("error_code", &R::error_code)
        .def_readonly("error_message", &R::error_message)
        .def_readonly("portaudio_error", &R::portaudio_error)
        .def_readonly("output_device", &R::output_device)
        .def_readonly("input_device", &R::input_device)
        .def_readonly("requested_sample_rate", &R::requested_sample_rate)
        .def_readonly("effective_sample_rate", &R::effective_sample_rate)
        .def_readonly("requested_frames_per_buffer", &R::requested_frames_per_buffer)
        .def_readonly("effective_frames_per_buffer", &R::effective_frames_per_buffer)
        .def_readonly("host_input_frames", &R::host_input_frames)
        .def_readonly("host_output_frames", &R::host_output_frames)
        .def_readonly("output_channels", &R::output_channels)
        .def_readonly("input_channels", &R::input_channels)
        .def_readonly("output_stream_channels", &R::output_stream_channels)
        .def_readonly("input_stream_channels", &R::input_stream_channels)
        .def_readonly("output_channel_map", &R::output_channel_map)
        .def_readonly("input_channel_map", &R::input_channel_map)
        .def_readonly("input_latency_seconds", &R::input_latency_seconds)
        .def_readonly("output_latency_seconds", &R::output_latency_seconds)
        .def_readonly("host_api_type", &R::host_api_type)
        .def_readonly("host_api_name", &R::host_api_name)
        .def_readonly("mode", &R::mode)
        .def_readonly("wasapi_flags", &R::wasapi_flags)
        .def_readonly("event_driven", &R::event_driven)
        .def_readonly("polling", &R::polling)
        .def_readonly("polling_reason", &R::polling_reason)
        .def_readonly("auto_convert", &R::auto_convert)
        .def_readonly("exclusive", &R::exclusive)
        .def_readonly("rate_negotiated", &R::rate_negotiated)
        .def_readonly("app_resampling_active", &R::app_resampling_active)
        .def_readonly("asio_enabled", &R::asio_enabled);
}

// The callback_matches_* flags are members filled in by C++; they are not worked out here from the
// thread ids beside them.
void bind_realtime_thread_info(py::module_& m) {
    using R = RealtimeThreadInfo;
    // Attempted and succeeded are separate flags, for registration as for revert, so Python can
    // tell a step that was not tried from one that failed: False and False against True and False.
    py::class_<R>(m, "RealtimeThreadInfo")
        .def_readonly("supported", &R::supported)
        .def_readonly("stream_open", &R::stream_open)
        .def_readonly("callback_thread_id", &R::callback_thread_id)
        .def_readonly("portaudio_thread_id", &R::portaudio_thread_id)
        .def_readonly("mmcss_thread_id", &R::mmcss_thread_id)
        .def_readonly("mmcss_task", &R::mmcss_task)
        .def_readonly("requested_priority", &R::requested_priority)
        .def_readonly("registration_attempted", &R::registration_attempted)
        .def_readonly("registration_succeeded", &R::registration_succeeded)
        .def_readonly("mmcss_handle_active", &R::mmcss_handle_active)
        .def_readonly("revert_attempted", &R::revert_attempted)
        .def_readonly("revert_succeeded", &R::revert_succeeded)
        .def_readonly("callback_matches_portaudio", &R::callback_matches_portaudio)
        .def_readonly("callback_matches_mmcss", &R::callback_matches_mmcss);
}

} // namespace

// The order of these ten calls, not the order of the definitions above, sets positions 20 to 29:
// the first call is 20 and the last 20 + 9 = 29. Run it once per module, since pybind11 throws
// when a C++ type is registered again. It must come before refuse_unconstructed_instances, which
// patches only the types already registered when it runs.
void bind_device_classes(py::module_& m) {
    bind_audio_host_api_info(m);
    bind_audio_device_info(m);
    bind_windows_endpoint_info(m);
    bind_windows_device_notification(m);
    bind_windows_notification_stats(m);
    // pybind11 writes a method's signature text when the method is defined. Records registered
    // before this call appear there under their Python names; one registered later would still
    // convert at call time, but the text would show its C++ name.
    bind_windows_audio_control_backend(m);
    bind_stream_probe_result(m);
    bind_stream_open_result(m);
    bind_realtime_thread_info(m);
    // Registered last although its function stands right after the backend's; moving this call
    // would shift the positions of the classes it passes.
    bind_wasapi_render_diagnostics(m);
}

} // namespace sorvel::bindings
