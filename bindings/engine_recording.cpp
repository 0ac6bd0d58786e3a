// Members of AudioEngine: see engine_members.h for the groups.
#include "bindings/engine_members.h"

#include "engine/core/audio_engine.h"
#include "engine/nodes/input_node.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// Any sequence but str and bytes; every item must be a RecordingTargetSpec, copied.
std::vector<RecordingTargetSpec> targets_from(const py::handle& seq) {
    if (py::isinstance<py::str>(seq) || py::isinstance<py::bytes>(seq) ||
        !py::isinstance<py::sequence>(seq))
        throw py::type_error("targets must be a sequence of RecordingTargetSpec");
    std::vector<RecordingTargetSpec> out;
    for (const py::handle item : py::reinterpret_borrow<py::sequence>(seq)) {
        if (!py::isinstance<RecordingTargetSpec>(item))
            throw py::type_error("targets must be a sequence of RecordingTargetSpec");
        out.push_back(item.cast<RecordingTargetSpec>());
    }
    return out;
}

std::int64_t latency_samples(double seconds, double rate) {
    return static_cast<std::int64_t>(seconds * rate);
}

} // namespace

void bind_engine_recording(EngineClass& cls) {
    cls.def("start_recording", &AudioEngine::start_recording, py::arg("path"))
        .def(
            "start_multitrack_recording",
            [](AudioEngine& e, const py::object& targets) {
                return e.start_multitrack_recording(targets_from(targets));
            },
            py::arg("targets"))
        .def("stop_recording", &AudioEngine::stop_recording)
        .def("stop_multitrack_recording", &AudioEngine::stop_multitrack_recording)
        .def_property_readonly("is_recording", &AudioEngine::is_recording)
        .def_property_readonly("recording_frames_written", &AudioEngine::recording_frames_written)
        .def_property_readonly("recording_file_path", &AudioEngine::recording_file_path)
        .def_property_readonly("last_recording_results", &AudioEngine::last_recording_results)
        .def(
            "set_input_monitoring",
            [](AudioEngine& e, bool enabled) {
                if (InputNode* n = e.input_node())
                    n->set_monitoring(enabled);
            },
            py::arg("enabled"))
        .def_property_readonly("input_monitoring",
                               [](const AudioEngine& e) {
                                   const InputNode* n = e.input_node();
                                   return n != nullptr && n->monitoring();
                               })
        .def(
            "set_input_gain",
            [](AudioEngine& e, float gain) {
                if (InputNode* n = e.input_node())
                    n->set_gain(gain);
            },
            py::arg("gain"))
        .def_property_readonly("input_gain",
                               [](const AudioEngine& e) {
                                   const InputNode* n = e.input_node();
                                   return n != nullptr ? n->gain() : 1.0f;
                               })
        .def_property_readonly(
            "input_node", [](const AudioEngine& e) { return e.input_node(); },
            py::return_value_policy::reference_internal)
        .def_property_readonly("input_enabled", &AudioEngine::input_enabled)
        .def_property_readonly("input_channels", &AudioEngine::input_channels)
        .def_property_readonly("input_latency_seconds", &AudioEngine::input_latency_seconds)
        .def_property_readonly("output_latency_seconds", &AudioEngine::output_latency_seconds)
        .def_property_readonly("input_latency_samples",
                               [](const AudioEngine& e) {
                                   return latency_samples(e.input_latency_seconds(),
                                                          e.sample_rate());
                               })
        .def_property_readonly("output_latency_samples",
                               [](const AudioEngine& e) {
                                   return latency_samples(e.output_latency_seconds(),
                                                          e.sample_rate());
                               })
        .def_property_readonly("recording_start_sample", &AudioEngine::recording_start_sample)
        .def("cmd_set_punch", &AudioEngine::cmd_set_punch, py::arg("in_beat"), py::arg("out_beat"),
             py::arg("enabled"))
        .def_property_readonly("punch_enabled", &AudioEngine::punch_enabled)
        .def_property_readonly("punch_in_beat", &AudioEngine::punch_in_beat)
        .def_property_readonly("punch_out_beat", &AudioEngine::punch_out_beat);
}

} // namespace sorvel::bindings
