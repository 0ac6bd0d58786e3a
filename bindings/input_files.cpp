// Registration group: positions 85-92 of the module's list.
#include "bindings/module_body.h"
#include "engine/nodes/input_node.h"

#include "engine/nodes/audio_file_reader.h"

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

std::string repr_audio_file_info(const AudioFileInfo& info) {
    return "<AudioFileInfo ch=" + std::to_string(info.channels) +
           " sr=" + std::to_string(info.sample_rate) +
           " frames=" + std::to_string(info.total_frames) + ">";
}

py::tuple read_audio_file_to_tuple(const std::string& path) {
    std::vector<float> samples;
    AudioFileInfo info;
    if (!decode_audio_file(path, samples, info))
        throw std::runtime_error("Failed to read audio file: " + path);
    py::bytes bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
    return py::make_tuple(std::move(bytes), py::cast(info));
}

AudioFileInfo audio_file_info_of(const std::string& path) {
    AudioFileInfo info;
    if (!read_audio_file_info(path, info))
        throw std::runtime_error("Failed to read audio file info: " + path);
    return info;
}

void bind_input_node(py::module_& m) {
    py::class_<InputNode, AudioNode>(m, "InputNode")
        .def_property("monitoring", &InputNode::monitoring, &InputNode::set_monitoring)
        .def_property("gain", &InputNode::gain, &InputNode::set_gain)
        .def_property_readonly("peak_left", &InputNode::peak_left)
        .def_property_readonly("peak_right", &InputNode::peak_right)
        .def("reset_peaks", &InputNode::reset_peaks)
        .def_property_readonly("input_channels", &InputNode::channels);
}

} // namespace

void bind_input_and_files(py::module_& m) {
    bind_input_node(m); // 85
    // 86 RecordWriter: registered here by the recording issue.

    py::enum_<AudioFileFormat>(m, "AudioFileFormat")
        .value("Unknown", AudioFileFormat::Unknown)
        .value("WAV", AudioFileFormat::WAV)
        .value("FLAC", AudioFileFormat::FLAC)
        .value("MP3", AudioFileFormat::MP3);

    py::class_<AudioFileInfo>(m, "AudioFileInfo")
        .def(py::init<>())
        .def_readonly("channels", &AudioFileInfo::channels)
        .def_readonly("sample_rate", &AudioFileInfo::sample_rate)
        .def_readonly("total_frames", &AudioFileInfo::total_frames)
        .def_readonly("bits_per_sample", &AudioFileInfo::bits_per_sample)
        .def_readonly("format", &AudioFileInfo::format)
        .def("__repr__", &repr_audio_file_info);

    m.def("read_audio_file", &read_audio_file_to_tuple, py::arg("path"),
          "Read an audio file (WAV, FLAC or MP3) and return (sample_bytes, AudioFileInfo).");
    m.def("audio_file_info", &audio_file_info_of, py::arg("path"),
          "Read audio file metadata without loading samples.");

    // 91 AudioFileNode, 92 PreparedPluginNode: registered here by the audio-clip and plug-in
    // issues.
}

} // namespace sorvel::bindings
