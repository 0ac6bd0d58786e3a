// Members of AudioEngine: see engine_members.h for the groups. Construction, lifecycle,
// streams, device diagnostics, the stream frame counters, the test sine and the continuity
// probe.
//
// Entries that may block on the audio library or wait for callbacks release the interpreter
// lock around the engine call only: arguments are converted (and texts and lists copied)
// before, results converted after, both with the lock held. The engine serialises callers
// that meet there (control lock, graph lock).
#include "bindings/engine_members.h"
#include "bindings/unavailable_member.h"

#include "engine/core/audio_engine.h"
#include "engine/core/continuity_capture_snapshot.h"
#include "engine/devices/wasapi_render_diagnostics.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// An engine frame counter that holds -1 until its event happens crosses as all ones.
std::uint64_t frame_counter(std::int64_t frame) {
    return static_cast<std::uint64_t>(frame);
}

// [control] Builds the engine without the interpreter lock (the construction may wait for the
// MIDI owner thread), so other Python threads keep running meanwhile.
std::unique_ptr<AudioEngine> create_offline() {
    py::gil_scoped_release release;
    return std::make_unique<AudioEngine>();
}

} // namespace

void bind_engine_lifecycle_and_streams(EngineClass& cls) {
    cls.def_static("create_offline", &create_offline,
                   "Create an isolated engine without starving Python's UI thread")
        .def("initialize", &AudioEngine::initialize)
        .def("shutdown", &AudioEngine::shutdown)
        .def_property_readonly("is_initialized", &AudioEngine::is_initialized)
        // stream requests: open_stream, probe_stream, replace_stream, stream_state
        .def(
            "realtime_thread_info",
            [](AudioEngine&) -> RealtimeThreadInfo { refuse_unavailable("realtime_thread_info"); },
            "Prove the active WASAPI callback thread owns PortAudio's single MMCSS task and "
            "report its stop-time reversion state.")
        .def(
            "set_wasapi_render_diagnostics_enabled",
            [](AudioEngine&, bool) -> bool {
                refuse_unavailable("set_wasapi_render_diagnostics_enabled");
            },
            py::arg("enabled"),
            "Opt in/out of same-render-stream WASAPI queue/clock counters. False means the "
            "active stream cannot provide the witness.")
        .def(
            "arm_wasapi_render_diagnostics_stall",
            [](AudioEngine&, std::uint32_t) -> bool {
                refuse_unavailable("arm_wasapi_render_diagnostics_stall");
            },
            py::arg("milliseconds"),
            "Arm the fixed 250 ms one-shot PortAudio render-thread stall at the "
            "pre-padding/pre-GetBuffer boundary; unsupported or unsafe states fail closed.")
        .def(
            "reset_wasapi_render_diagnostics",
            [](AudioEngine&) -> bool { refuse_unavailable("reset_wasapi_render_diagnostics"); },
            "Reset the armed WASAPI render diagnostic interval. False means the active stream "
            "cannot provide the witness.")
        .def(
            "wasapi_render_diagnostics",
            [](AudioEngine&) -> WasapiRenderDiagnostics {
                refuse_unavailable("wasapi_render_diagnostics");
            },
            "Read a coherent same-render-stream queue, clock and submitted-buffer fingerprint "
            "snapshot; unsupported fails closed.")
        .def_property_readonly("stream_frame_clock", &AudioEngine::stream_frame_clock,
                               "WP10: stream-relative processed-frame counter for physical "
                               "evidence.")
        .def_property_readonly(
            "last_sine_start_frame",
            [](const AudioEngine& e) { return frame_counter(e.last_sine_start_frame()); },
            "WP10: exact stream frame of the last phase-zero sine rising edge.")
        .def_property_readonly(
            "recording_first_stream_frame",
            [](const AudioEngine& e) { return frame_counter(e.recording_first_stream_frame()); },
            "WP10: exact stream frame corresponding to frame zero of a take.")
        .def_property_readonly(
            "recording_last_stream_frame",
            [](const AudioEngine& e) { return frame_counter(e.recording_last_stream_frame()); },
            "WP10: exclusive end frame of the last input block written to a take.")
        // stream test and ASIO entries: inject_stream_open_failures_for_test,
        // show_asio_control_panel
        .def("close_stream", &AudioEngine::close_stream)
        .def("start", &AudioEngine::start)
        .def("stop", &AudioEngine::stop)
        .def_property_readonly("is_running", &AudioEngine::is_running)
        .def_property_readonly("sample_rate", &AudioEngine::sample_rate)
        // processing and device events: reconfigure_processing, get_device_events,
        // clear_device_events
        .def_property_readonly("callback_epoch", &AudioEngine::callback_epoch,
                               "Monotonic audio-callback counter \u2014 the watchdog's liveness "
                               "signal (stalls when the device dies).")
        // device loss: halt_stream_after_device_loss, inject_device_event_for_test,
        // refresh_device_list
        .def_property("sine_enabled", &AudioEngine::sine_enabled, &AudioEngine::set_sine_enabled)
        .def_property_readonly(
            "sine_generator", [](AudioEngine& e) -> SineGenerator& { return e.sine_generator(); },
            py::return_value_policy::reference_internal)
        .def(
            "configure_continuity_probe",
            [](AudioEngine&, double, float, std::uint32_t, float, std::uint32_t, std::uint32_t) {
                refuse_unavailable("configure_continuity_probe");
            },
            py::arg("tone_hz") = 997.0, py::arg("tone_amplitude") = 0.18F,
            py::arg("click_interval_frames") = 4093, py::arg("click_amplitude") = 0.45F,
            py::arg("click_width_frames") = 16, py::arg("click_half_period_frames") = 1)
        .def("reset_continuity_probe",
             [](AudioEngine&) { refuse_unavailable("reset_continuity_probe"); })
        .def_property("continuity_probe_enabled", &AudioEngine::continuity_probe_enabled,
                      [](AudioEngine&, bool) { refuse_unavailable("continuity_probe_enabled"); })
        .def(
            "start_continuity_capture",
            [](AudioEngine&, std::uint64_t) { refuse_unavailable("start_continuity_capture"); },
            py::arg("max_frames"))
        .def("stop_continuity_capture",
             [](AudioEngine&) { refuse_unavailable("stop_continuity_capture"); })
        .def_property_readonly(
            "continuity_capture_active",
            [](const AudioEngine&) -> bool { refuse_unavailable("continuity_capture_active"); })
        .def(
            "get_continuity_capture",
            [](AudioEngine&) -> ContinuityCaptureSnapshot {
                refuse_unavailable("get_continuity_capture");
            },
            "Read the retained callback capture after stop_continuity_capture().");
}

} // namespace sorvel::bindings
