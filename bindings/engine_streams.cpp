// Members of AudioEngine: see engine_members.h for the groups. Construction, lifecycle,
// streams, device diagnostics, the stream frame counters, the test sine and the continuity
// probe.
//
// Entries that may block on the audio library, wait for callbacks or wait on sandbox workers
// release the interpreter lock around the engine call only: arguments are converted (and texts and
// lists copied) before, results converted after, both with the lock held. The engine serialises
// callers that meet there (control lock, graph lock).
#include "bindings/engine_members.h"
#include "bindings/interpreter_lock.h"

#include "engine/core/audio_engine.h"
#include "engine/core/continuity_capture_snapshot.h"
#include "engine/core/stream_records.h"
#include "engine/devices/wasapi_render_diagnostics.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// An engine frame counter that holds -1 until its event happens crosses as all ones.
std::uint64_t frame_counter(std::int64_t frame) {
    return static_cast<std::uint64_t>(frame);
}

// [control] Builds the engine without the interpreter lock (the construction may wait for the
// MIDI owner thread), so other Python threads keep running meanwhile.
EngineHolder create_offline() {
    const GilRelease release;
    return EngineHolder(new AudioEngine());
}

// [control] The eleven request arguments as the engine takes them (texts and lists copied here,
// with the interpreter lock held).
struct StreamRequest {
    StreamRequestArgs args;

    StreamRequest(std::int32_t device_index, double sample_rate, std::int32_t frames_per_buffer,
                  std::int32_t input_device_index, bool enable_input,
                  std::int32_t requested_input_channels, std::int32_t requested_output_channels,
                  std::string mode, std::vector<std::int32_t> output_channel_map,
                  std::vector<std::int32_t> input_channel_map, bool allow_polling_fallback)
        : args{device_index,
               sample_rate,
               frames_per_buffer,
               input_device_index,
               enable_input,
               requested_input_channels,
               requested_output_channels,
               std::move(mode),
               std::move(output_channel_map),
               std::move(input_channel_map),
               allow_polling_fallback} {}
};

// Registers one stream-request entry: `call` receives the engine and the converted request.
template <class Result, class Call>
void def_stream_request(EngineClass& cls, const char* name, Call call, const char* doc) {
    cls.def(
        name,
        [call](AudioEngine& e, std::int32_t device_index, double sample_rate,
               std::int32_t frames_per_buffer, std::int32_t input_device_index, bool enable_input,
               std::int32_t requested_input_channels, std::int32_t requested_output_channels,
               std::string mode, std::vector<std::int32_t> output_channel_map,
               std::vector<std::int32_t> input_channel_map, bool allow_polling_fallback) -> Result {
            const StreamRequest request(device_index, sample_rate, frames_per_buffer,
                                        input_device_index, enable_input, requested_input_channels,
                                        requested_output_channels, std::move(mode),
                                        std::move(output_channel_map), std::move(input_channel_map),
                                        allow_polling_fallback);
            return call(e, request.args);
        },
        py::arg("device_index") = -1, py::arg("sample_rate") = 44100.0,
        py::arg("frames_per_buffer") = 128, py::arg("input_device_index") = -1,
        py::arg("enable_input") = false, py::arg("requested_input_channels") = 0,
        py::arg("requested_output_channels") = 2, py::arg("mode") = "auto",
        py::arg("output_channel_map") = std::vector<std::int32_t>{},
        py::arg("input_channel_map") = std::vector<std::int32_t>{},
        py::arg("allow_polling_fallback") = false, doc);
}

// The open and the replace may wait on the audio library for a long time.
StreamOpenResult open_stream(AudioEngine& e, const StreamRequestArgs& args) {
    GilRelease release;
    return e.open_stream(args);
}

StreamOpenResult replace_stream(AudioEngine& e, const StreamRequestArgs& args) {
    GilRelease release;
    return e.replace_stream(args);
}

// The probe waits for the audio library, which another thread may hold while it waits on a JACK
// server (within its bounds).
StreamProbeResult probe_stream(AudioEngine& e, const StreamRequestArgs& args) {
    GilRelease release;
    return e.probe_stream(args);
}

} // namespace

void bind_engine_lifecycle_and_streams(EngineClass& cls) {
    cls.def_static("create_offline", &create_offline,
                   "Create an isolated engine without starving Python's UI thread")
        .def("initialize", &AudioEngine::initialize, py::call_guard<GilRelease>())
        .def("shutdown", &AudioEngine::shutdown, py::call_guard<GilRelease>())
        .def_property_readonly("is_initialized", &AudioEngine::is_initialized);
    def_stream_request<StreamOpenResult>(
        cls, "open_stream", &open_stream,
        "Open a pre-probed audio stream and return requested/effective state.");
    def_stream_request<StreamProbeResult>(
        cls, "probe_stream", &probe_stream,
        "Probe a complete stream format without replacing a live stream.");
    def_stream_request<StreamOpenResult>(
        cls, "replace_stream", &replace_stream,
        "Transactionally replace a stream and restore the old one on failure.");
    cls.def("stream_state", &AudioEngine::stream_state,
            "Return requested and actual state for the current stream.");
    // The device diagnostics' members (engine_diagnostics.cpp) stand here in the list.
    bind_device_diagnostics(cls);
    cls.def_property_readonly("stream_frame_clock", &AudioEngine::stream_frame_clock,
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
        .def("inject_stream_open_failures_for_test",
             &AudioEngine::inject_stream_open_failures_for_test, py::arg("count"),
             "DEV/TEST: fail the next N internal PortAudio open attempts.")
        .def("show_asio_control_panel", &AudioEngine::show_asio_control_panel,
             py::arg("device_index"), py::arg("owner_window") = 0, py::call_guard<GilRelease>(),
             "Show a licensed ASIO driver panel only while no stream/take is open.")
        .def("close_stream", &AudioEngine::close_stream, py::call_guard<GilRelease>())
        .def("start", &AudioEngine::start, py::call_guard<GilRelease>())
        .def("stop", &AudioEngine::stop, py::call_guard<GilRelease>())
        .def_property_readonly("is_running", &AudioEngine::is_running)
        .def_property_readonly("sample_rate", &AudioEngine::sample_rate)
        // Reactivates every plug-in: a sandboxed one waits on its worker (up to 30 s).
        .def("reconfigure_processing", &AudioEngine::reconfigure_processing, py::arg("sample_rate"),
             py::arg("frames_per_buffer"), py::call_guard<GilRelease>(),
             "Reconfigure processing while stopped, including the full hosted plug-in "
             "deactivate/configure/reactivate lifecycle. This is also available headlessly for "
             "non-PortAudio backends and verification.")
        .def("get_device_events", &AudioEngine::get_device_events,
             "RS17: lock-free snapshot of the device-robustness event flags (stream died / "
             "device gone / default output changed / sample rate changed).")
        .def("clear_device_events", &AudioEngine::clear_device_events,
             "RS17: clear all device-event flags (a fresh open_stream also clears them).")
        .def_property_readonly("callback_epoch", &AudioEngine::callback_epoch,
                               "Monotonic audio-callback counter \u2014 the watchdog's liveness "
                               "signal (stalls when the device dies).")
        .def("halt_stream_after_device_loss", &AudioEngine::halt_stream_after_device_loss,
             py::call_guard<GilRelease>(),
             "RS17: safe stop for a (possibly) dead device \u2014 settles any live recording, "
             "then Pa_AbortStream (never Pa_StopStream, which waits on buffers a dead device "
             "will never play). GIL released for the potentially blocking backend call.")
        .def(
            "inject_device_event_for_test",
            [](AudioEngine& e, const std::string& kind, double value) {
                e.inject_device_event_for_test(kind, value);
            },
            py::arg("kind"), py::arg("value") = 0.0,
            "DEV/TEST ONLY: set one device-event flag exactly as the real listener threads "
            "would ('stream_died' | 'device_gone' | 'default_output_changed' | "
            "'sample_rate_changed' [+ value = new rate]). The RS17 gate simulates device loss "
            "with this.")
        .def("refresh_device_list", &AudioEngine::refresh_device_list, py::call_guard<GilRelease>(),
             "RS18: re-enumerate audio devices via a Pa_Terminate/Pa_Initialize cycle "
             "(PortAudio's device table is frozen at init, so post-unplug recovery must refresh "
             "before it can see the new default). Requires the stream closed; returns False and "
             "stays retryable on failure. GIL released \u2014 the CoreAudio rescan can take a "
             "few hundred ms.")
        .def_property("sine_enabled", &AudioEngine::sine_enabled, &AudioEngine::set_sine_enabled)
        .def_property_readonly(
            "sine_generator", [](AudioEngine& e) -> SineGenerator& { return e.sine_generator(); },
            py::return_value_policy::reference_internal);
    // The continuity probe's members (engine_diagnostics.cpp) stand here in the list.
    bind_continuity_probe(cls);
}

} // namespace sorvel::bindings
