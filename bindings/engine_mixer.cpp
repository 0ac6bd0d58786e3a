// Members of AudioEngine: see engine_members.h for the groups. Mixer commands, and the
// forced-silence counters, callback telemetry, graph-lock windows and graph-operation scopes.
//
// Nothing here releases the interpreter lock: the mixer commands share the command ring's
// single producer with the transport commands, and the readers take no lock the audio thread
// could wait on (the telemetry ring is read lock-free, the window history under its own mutex).
#include "bindings/engine_members.h"

#include "engine/core/audio_engine.h"
#include "engine/core/graph_lock.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <string>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// {reason_name: {"windows": n, "silence_callbacks": n}} in ascending reason order, reasons
// without windows left out.
py::dict graph_lock_reason_totals(const AudioEngine& e) {
    // This builds Python objects, so it must run with the interpreter lock held, as it does when
    // called as a member. An engine without completed windows gives an empty dict, not None.
    py::dict totals;
    // The loop neither sorts nor filters. The order and the missing reasons come from the engine's
    // list, and a Python dict keeps the order of insertion.
    for (const GraphLockReasonStats& s : e.get_graph_lock_reason_stats()) {
        py::dict entry;
        entry["windows"] = s.windows;
        entry["silence_callbacks"] = s.silence_callbacks;
        // A stats row with 3 windows and 5 silence callbacks becomes {name: {"windows": 3,
        // "silence_callbacks": 5}}. The name is the key, so names must differ between reasons: a
        // repeated one would replace the earlier entry instead of adding to it.
        totals[AudioEngine::graph_lock_reason_name(s.reason)] = entry;
    }
    return totals;
}

} // namespace

// The engine methods are bound directly, so their own parameter types decide what pybind accepts.
// Adding a call guard that drops the interpreter lock would let two Python threads push into the
// command ring at once and break its single-producer rule. The width state is sent as one command
// with all six values, so a caller that changes one of them must supply the other five too; only
// the anchor slot has a command of its own.
void bind_engine_mixer_commands(EngineClass& cls) {
    cls.def("cmd_set_channel_gain", &AudioEngine::cmd_set_channel_gain, py::arg("track_index"),
            py::arg("gain"))
        .def("cmd_set_channel_pan", &AudioEngine::cmd_set_channel_pan, py::arg("track_index"),
             py::arg("pan"))
        .def("cmd_set_channel_mute", &AudioEngine::cmd_set_channel_mute, py::arg("track_index"),
             py::arg("muted"))
        .def("cmd_set_channel_solo", &AudioEngine::cmd_set_channel_solo, py::arg("track_index"),
             py::arg("solo"))
        .def("cmd_set_master_gain", &AudioEngine::cmd_set_master_gain, py::arg("gain"))
        .def("cmd_set_master_width_state", &AudioEngine::cmd_set_master_width_state,
             py::arg("enabled"), py::arg("width"), py::arg("mid_gain_db"), py::arg("side_gain_db"),
             py::arg("mono_maker_hz"), py::arg("anchor_slot"))
        .def("cmd_set_master_width_anchor_slot", &AudioEngine::cmd_set_master_width_anchor_slot,
             py::arg("anchor_slot"));
}

// The counters follow two rules. Deadline misses and the queue watermark start again at
// reset_audio_stats, while the silence and window totals only grow, so an interval is measured by
// subtraction: 120 before and 125 after means 5 callbacks. The two history readers are polled with
// the highest seq already seen: passing 40 returns records from 41 on. Both rings are bounded, so
// a slow reader loses the oldest records. With 64 windows kept and the newest at seq 200, a reader
// that stopped at 40 gets 137 to 200 if seq rises by one per window.
void bind_engine_lock_telemetry(EngineClass& cls) {
    cls.def_property_readonly("graph_lock_acquire_count", &AudioEngine::graph_lock_acquire_count)
        .def_property_readonly("deadline_miss_count", &AudioEngine::deadline_miss_count,
                               "Callbacks whose full duration exceeded their block budget since "
                               "the last reset_audio_stats() (the P2 gate referee).")
        .def_property_readonly("silence_callback_count", &AudioEngine::silence_callback_count,
                               "Forced-silence early-return callbacks, total since engine "
                               "creation. Monotonic; never reset.")
        .def_property_readonly("silence_frame_count", &AudioEngine::silence_frame_count,
                               "Exact frames zero-filled by graph-lock early returns, total "
                               "since engine creation. Monotonic; never reset.")
        .def_property_readonly("graph_lock_window_count", &AudioEngine::graph_lock_window_count,
                               "Completed forced-silence windows (outermost lock -> final "
                               "unlock). Monotonic; never reset.")
        .def_property_readonly("command_queue_depth_watermark",
                               &AudioEngine::command_queue_depth_watermark,
                               "Max UI->audio SPSC command-queue occupancy observed at push "
                               "since the last reset_audio_stats().")
        .def_property_readonly("callback_telemetry_count", &AudioEngine::callback_telemetry_count,
                               "Latest fully published callback-cadence record sequence.")
        .def_property("callback_telemetry_enabled", &AudioEngine::callback_telemetry_enabled,
                      &AudioEngine::set_callback_telemetry_enabled,
                      "A0 measurement switch; enabled by default. Disabling permits a "
                      "same-process callback-p99 overhead comparison.")
        .def_property_readonly("last_callback_frame_count", &AudioEngine::last_callback_frame_count,
                               "Actual frame_count supplied by the most recent PortAudio "
                               "callback.")
        .def("get_graph_lock_reason_totals", &graph_lock_reason_totals,
             "Per-reason completed-window totals: {reason_name: {'windows', "
             "'silence_callbacks'}}. Reasons with no windows are omitted.")
        .def("get_graph_lock_windows", &AudioEngine::get_graph_lock_windows,
             py::arg("since_seq") = 0,
             "Completed forced-silence windows with seq > since_seq (ascending; ring-bounded to "
             "the last 64). Each carries reason, exact silence-callback count, and held_ms.")
        .def("get_callback_telemetry", &AudioEngine::get_callback_telemetry,
             py::arg("since_seq") = 0,
             "A0 callback cadence records with seq > since_seq (ascending; ring-bounded to the "
             "last 4096). Control-thread readers only.")
        .def(
            "begin_graph_operation",
            // A str only: the text reaches the engine as UTF-8.
            [](AudioEngine& e, const py::str& operation_name, std::uint64_t correlation_id) {
                // A std::string parameter would also accept a bytes object with arbitrary content,
                // whereas py::str makes pybind refuse it with TypeError. The cast makes a copy for
                // the engine call. The returned id is the one to pass to end_graph_operation, on
                // the same thread, because the scope is thread-local. A caller should end the
                // scope even when the work in between raises, for example in a finally block, or
                // later operations on that thread will count as nested and inherit the old id.
                return e.begin_graph_operation(operation_name.cast<std::string>(), correlation_id);
            },
            py::arg("operation_name"), py::arg("correlation_id") = 0,
            "Begin a thread-local graph-operation scope and return its correlation id. Nested "
            "scopes inherit the initiating id.")
        .def("end_graph_operation", &AudioEngine::end_graph_operation, py::arg("correlation_id"),
             "End the matching thread-local graph-operation scope.")
        .def("consume_plugin_diagnostics", &AudioEngine::consume_plugin_diagnostics,
             "Drain pending plugin RT diagnostics; returns a list of '<plugin>: <diag>' strings "
             "(empty when nothing pending).");
}

} // namespace sorvel::bindings
