// Registration group: positions 48-54 of the module's list.
#include "bindings/module_body.h"

#include "engine/core/recording.h"

#include <string>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

std::string repr_target_spec(const RecordingTargetSpec& s) {
    return "<RecordingTargetSpec track=" + std::to_string(s.track_index) +
           " in=" + std::to_string(s.input_channel) + " ch=" + std::to_string(s.channels) +
           " path='" + s.path + "'>";
}

std::string repr_target_result(const RecordingTargetResult& r) {
    return "<RecordingTargetResult track=" + std::to_string(r.track_index) +
           " in=" + std::to_string(r.input_channel) + " ch=" + std::to_string(r.channels) +
           " frames=" + std::to_string(r.frames_written) + " ok=" + (r.ok ? "true" : "false") + ">";
}

} // namespace

void bind_recording_and_midi_classes(py::module_& m) {
    using Spec = RecordingTargetSpec;
    py::class_<Spec>(m, "RecordingTargetSpec") // 48
        .def(py::init<>())
        .def(py::init([](std::int32_t track_index, std::int32_t input_channel,
                         std::int32_t channels, std::string path) {
                 return Spec{track_index, input_channel, channels, std::move(path)};
             }),
             py::arg("track_index"), py::arg("input_channel"), py::arg("channels"), py::arg("path"))
        .def_readwrite("track_index", &Spec::track_index)
        .def_readwrite("input_channel", &Spec::input_channel)
        .def_readwrite("channels", &Spec::channels)
        .def_readwrite("path", &Spec::path)
        .def("__repr__", &repr_target_spec);

    using Result = RecordingTargetResult;
    py::class_<Result>(m, "RecordingTargetResult") // 49
        .def(py::init<>())
        .def_readonly("track_index", &Result::track_index)
        .def_readonly("input_channel", &Result::input_channel)
        .def_readonly("channels", &Result::channels)
        .def_readonly("path", &Result::path)
        .def_readonly("frames_written", &Result::frames_written)
        .def_readonly("ok", &Result::ok)
        .def("__repr__", &repr_target_result);
}

} // namespace sorvel::bindings
