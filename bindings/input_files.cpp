// Registration group: positions 85-92 of the module's list.
#include "bindings/engine_object_call.h"
#include "bindings/module_body.h"
#include "bindings/unlocked_delete.h"
#include "engine/core/prepared_plugin_node.h"
#include "engine/nodes/input_node.h"

#include "engine/files/audio_file_reader.h"
#include "engine/nodes/audio_file_node.h"
#include "engine/record/record_writer.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

std::string repr_audio_file_info(const AudioFileInfo& info) {
    return "<AudioFileInfo ch=" + std::to_string(info.channels) +
           " sr=" + std::to_string(info.sample_rate) +
           " frames=" + std::to_string(info.total_frames) + ">";
}

// RuntimeError with the whole text: a path may hold a NUL byte, which a C++ exception's
// what() would cut off.
[[noreturn]] void raise_reader_failure(const std::string& text) {
    PyErr_SetObject(PyExc_RuntimeError, py::str(text).ptr());
    throw py::error_already_set();
}

py::tuple read_audio_file_to_tuple(const std::string& path) {
    std::vector<float> samples;
    AudioFileInfo info;
    if (!decode_audio_file(path, samples, info))
        raise_reader_failure("Failed to read audio file: " + path);
    py::bytes bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
    return py::make_tuple(std::move(bytes), py::cast(info));
}

AudioFileInfo audio_file_info_of(const std::string& path) {
    AudioFileInfo info;
    if (!read_audio_file_info(path, info))
        raise_reader_failure("Failed to read audio file info: " + path);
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

namespace {

// Position 91. AudioFileNode has no Python constructor and no Python base: the engine hands
// its clip nodes out as references that keep the engine alive. The node plays on the audio
// thread and in offline renders, and its warp state is swapped in by a publication: its edits
// and warp reads are engine object calls (engine_object_call.h); its other fields are relaxed
// atomics, read without a lock.
void bind_audio_file_node(py::module_& m) {
    using Node = AudioFileNode;
    py::class_<Node>(m, "AudioFileNode")
        .def_property_readonly("is_loaded", &Node::is_loaded)
        .def_property_readonly("file_channels", &Node::file_channels)
        .def_property_readonly("file_sample_rate", &Node::file_sample_rate)
        .def_property_readonly("total_frames", &Node::total_frames)
        .def_property_readonly("start_beat", &Node::start_beat)
        .def_property_readonly("duration_beats", &Node::duration_beats)
        .def_property_readonly("source_offset_sec", &Node::source_offset_sec)
        .def_property_readonly("gain", &Node::gain)
        .def_property_readonly("fade_in_beats", &Node::fade_in_beats)
        .def_property_readonly("fade_out_beats", &Node::fade_out_beats)
        .def_property_readonly("fade_in_type", &Node::fade_in_type)
        .def_property_readonly("fade_out_type", &Node::fade_out_type)
        .def_property_readonly("track_index", &Node::track_index)
        .def_property_readonly("audible", &Node::audible)
        .def("_begin_audibility_transition_for_test",
             engine_edit("AudioFileNode._begin_audibility_transition_for_test",
                         &Node::_begin_audibility_transition_for_test),
             py::arg("audible"), "TEST ONLY: begin the P11f 64-sample resident gain transition.")
        .def("set_clip_info", engine_edit("AudioFileNode.set_clip_info", &Node::set_clip_info),
             py::arg("start_beat"), py::arg("duration_beats"), py::arg("source_offset_sec"),
             py::arg("gain"))
        .def("set_fade_params",
             engine_edit("AudioFileNode.set_fade_params", &Node::set_fade_params),
             py::arg("fade_in_beats"), py::arg("fade_out_beats"), py::arg("fade_in_type"),
             py::arg("fade_out_type"))
        .def_property_readonly("has_warp", engine_read("AudioFileNode.has_warp", &Node::has_warp))
        .def_property_readonly(
            "warp_preserve_pitch",
            engine_read("AudioFileNode.warp_preserve_pitch", &Node::warp_preserve_pitch))
        .def_property_readonly(
            "warp_pitch_semitones",
            engine_read("AudioFileNode.warp_pitch_semitones", &Node::warp_pitch_semitones))
        .def_property_readonly("warp_anchor_count",
                               [](const Node& n) {
                                   const EngineObjectCall call(engine_of(n),
                                                               "AudioFileNode.warp_anchor_count",
                                                               EngineObjectCall::Kind::Read);
                                   return static_cast<std::int32_t>(n.warp_anchor_count());
                               })
        .def(
            "warp_anchors",
            [](const Node& n) {
                std::vector<WarpAnchor> anchors;
                {
                    const EngineObjectCall call(engine_of(n), "AudioFileNode.warp_anchors",
                                                EngineObjectCall::Kind::Read);
                    anchors = n.warp_anchors();
                }
                // Python objects are made once the engine's mutex is let go.
                py::list out;
                for (const WarpAnchor& a : anchors)
                    out.append(py::make_tuple(a.clip_beat, a.source_sec));
                return out;
            },
            "Normalized warp anchors [(clip_beat, source_sec)], ends included; empty when warp "
            "is off.")
        .def("__repr__", [](const Node& n) {
            return "<AudioFileNode id=" + std::to_string(static_cast<std::uint32_t>(n.id)) +
                   " loaded=" + (n.is_loaded() ? "true" : "false") +
                   " start=" + std::to_string(n.start_beat()) +
                   " dur=" + std::to_string(n.duration_beats()) + ">";
        });
}

} // namespace

void bind_input_and_files(py::module_& m) {
    bind_input_node(m); // 85
    // 86: no entry of the module hands a writer out; the class is there for the type.
    py::class_<RecordWriter>(m, "RecordWriter")
        .def_property_readonly("is_recording", &RecordWriter::is_recording)
        .def_property_readonly("frames_written", &RecordWriter::frames_written)
        .def_property_readonly("file_path", &RecordWriter::file_path);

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

    bind_audio_file_node(m); // 91

    // 92: handles come only from the engine's prepare entries; the Python object owns one and
    // deletes a node it still holds without the interpreter lock.
    py::class_<PreparedPluginNode, UnlockedHolder<PreparedPluginNode>>(m, "PreparedPluginNode")
        .def_property_readonly("valid", &PreparedPluginNode::valid);
}

} // namespace sorvel::bindings
