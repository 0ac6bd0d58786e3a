// Members of AudioEngine: see engine_members.h for the groups.
#include "bindings/engine_members.h"
#include "bindings/node_references.h"

#include "engine/core/audio_engine.h"
#include "engine/nodes/input_node.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// Any sequence but str and bytes; every item must be a RecordingTargetSpec, copied.
std::vector<RecordingTargetSpec> targets_from(const py::handle& seq) {
    // str and bytes are sequences to Python too, so they are ruled out first; otherwise an empty
    // str would pass as an empty target list. Sets and generators lack the sequence protocol and
    // are refused by the last test.
    if (py::isinstance<py::str>(seq) || py::isinstance<py::bytes>(seq) ||
        !py::isinstance<py::sequence>(seq))
        throw py::type_error("targets must be a sequence of RecordingTargetSpec");
    // An empty sequence gives an empty vector, which goes to the engine as it is. If a later item
    // is wrong, the exception drops the targets gathered so far and the engine is not called.
    std::vector<RecordingTargetSpec> out;
    for (const py::handle item : py::reinterpret_borrow<py::sequence>(seq)) {
        // Also refuses None. Without this test the cast below would fail with pybind11's cast
        // error, which Python sees as a RuntimeError and not a TypeError.
        if (!py::isinstance<RecordingTargetSpec>(item))
            throw py::type_error("targets must be a sequence of RecordingTargetSpec");
        out.push_back(item.cast<RecordingTargetSpec>());
    }
    return out;
}

// Cuts the fraction off instead of rounding: 0.0029 s at 44100 Hz is 127.89 and gives 127. The
// product has to be finite and fit 64 bits, since the conversion is undefined otherwise.
std::int64_t latency_samples(double seconds, double rate) {
    return static_cast<std::int64_t>(seconds * rate);
}

} // namespace

// Registers the recording members and, between them, three groups defined in other functions. The
// chain on `cls` is broken off for each of those calls and taken up again after it, which keeps
// the members in this order.
void bind_engine_recording(EngineClass& cls) {
    cls.def("start_recording", &AudioEngine::start_recording, py::arg("path"))
        .def(
            "start_multitrack_recording",
            [](AudioEngine& e, const py::object& targets) {
                // The argument is taken as a plain object so that targets_from can raise its own
                // short TypeError; a vector parameter would fail in pybind11's overload matching
                // instead. The targets are C++ copies by the time recording starts.
                return e.start_multitrack_recording(targets_from(targets));
            },
            py::arg("targets"))
        .def("stop_recording", &AudioEngine::stop_recording)
        .def("stop_multitrack_recording", &AudioEngine::stop_multitrack_recording)
        .def_property_readonly("is_recording", &AudioEngine::is_recording)
        .def_property_readonly("recording_frames_written", &AudioEngine::recording_frames_written)
        .def_property_readonly("recording_file_path", &AudioEngine::recording_file_path)
        .def_property_readonly("last_recording_results", &AudioEngine::last_recording_results)
        .def("set_input_monitoring", &AudioEngine::set_input_monitoring, py::arg("enabled"))
        .def_property_readonly("input_monitoring", &AudioEngine::input_monitoring)
        .def("set_input_gain", &AudioEngine::set_input_gain, py::arg("gain"))
        .def_property_readonly("input_gain", &AudioEngine::input_gain)
        .def_property_readonly("input_node", node_method(&AudioEngine::input_node))
        .def_property_readonly("input_enabled", &AudioEngine::input_enabled)
        .def_property_readonly("input_channels", &AudioEngine::input_channels)
        .def_property_readonly("input_latency_seconds", &AudioEngine::input_latency_seconds)
        .def_property_readonly("output_latency_seconds", &AudioEngine::output_latency_seconds)
        .def_property_readonly("input_latency_samples",
                               [](const AudioEngine& e) {
                                   // Derived on each read from the latency in seconds and the
                                   // engine's current sample rate, so the figure follows a change
                                   // of either.
                                   return latency_samples(e.input_latency_seconds(),
                                                          e.sample_rate());
                               })
        .def_property_readonly("output_latency_samples",
                               [](const AudioEngine& e) {
                                   return latency_samples(e.output_latency_seconds(),
                                                          e.sample_rate());
                               })
        .def_property_readonly("recording_start_sample", &AudioEngine::recording_start_sample);
    bind_engine_pdc_steps(cls);
    // The plug-in polling members, process_plugin_block among them, reach the class through this
    // call; bind_engine_plugins does not add them.
    bind_engine_plugin_polling(cls);
    cls.def(
        "_set_host_transport_snapshot",
        [](AudioEngine& e, bool valid, bool playing, double sample_rate,
           std::int64_t position_samples, double ppq_position, double tempo_bpm,
           std::int32_t time_sig_numerator, std::int32_t time_sig_denominator, bool loop_active,
           double loop_start_ppq, double loop_end_ppq) {
            // Fields are set by name because the parameters come in another order than the
            // assignments. pybind11 matches the py::arg names to the parameters by position, so
            // the two lists must stay in step: swapping two doubles in only one of them compiles
            // and silently sends each value to the wrong field.
            HostTransportSnapshot s;
            s.valid = valid;
            s.playing = playing;
            s.loop_active = loop_active;
            s.sample_rate = sample_rate;
            s.position_samples = position_samples;
            s.ppq_position = ppq_position;
            s.tempo_bpm = tempo_bpm;
            s.time_sig_numerator = time_sig_numerator;
            s.time_sig_denominator = time_sig_denominator;
            s.loop_start_ppq = loop_start_ppq;
            s.loop_end_ppq = loop_end_ppq;
            // The engine gets the whole snapshot in one call, after every argument has been
            // stored.
            e._set_host_transport_snapshot(s);
        },
        py::arg("valid"), py::arg("playing"), py::arg("sample_rate"), py::arg("position_samples"),
        py::arg("ppq_position"), py::arg("tempo_bpm"), py::arg("time_sig_numerator"),
        py::arg("time_sig_denominator"), py::arg("loop_active"), py::arg("loop_start_ppq"),
        py::arg("loop_end_ppq"));
    bind_engine_pdc_figures(cls);
    // One command sets both beats and the flag together; the three properties after it are
    // read-only, so changing one value from Python means passing all three again.
    cls.def("cmd_set_punch", &AudioEngine::cmd_set_punch, py::arg("in_beat"), py::arg("out_beat"),
            py::arg("enabled"))
        .def_property_readonly("punch_enabled", &AudioEngine::punch_enabled)
        .def_property_readonly("punch_in_beat", &AudioEngine::punch_in_beat)
        .def_property_readonly("punch_out_beat", &AudioEngine::punch_out_beat);
}

} // namespace sorvel::bindings
