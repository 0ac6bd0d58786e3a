// _sorvel_clip_test: a free-standing audio clip for pytest. Not part of the product module; the
// registration list of sorvel_engine is unaffected.
#include "engine/nodes/audio_file_node.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Owns what the engine would own for one clip: the tempo map, the transport and the node.
// [control] Every method runs on the calling Python thread, which also plays the audio
// thread's part.
class ClipRig {
public:
    ClipRig(double sample_rate, double bpm, std::uint32_t node_id)
        : tempo_map_(bpm), transport_(tempo_map_, sample_rate), node_(transport_, tempo_map_) {
        node_.id = static_cast<std::int32_t>(node_id);
    }

    sorvel::AudioFileNode& node() { return node_; }

    // Interleaved 32-bit float bytes, as read_audio_file returns them.
    void load(const py::bytes& samples, std::int32_t channels, std::int32_t sample_rate) {
        const std::string data = samples;
        auto buffer = std::make_shared<std::vector<float>>(data.size() / sizeof(float));
        std::memcpy(buffer->data(), data.data(), buffer->size() * sizeof(float));
        node_.set_source_buffer(std::move(buffer), channels, sample_rate);
    }

    bool set_clip_warp(const std::vector<std::pair<double, double>>& anchors, bool preserve_pitch,
                       double semitones) {
        std::vector<sorvel::WarpAnchor> list;
        for (const auto& [beat, sec] : anchors)
            list.push_back({beat, sec});
        return node_.set_clip_warp(list, preserve_pitch, semitones);
    }

    // Plays one block of frames from the transport's position, then advances the transport.
    // Returns the interleaved stereo output.
    std::vector<float> render(std::uint64_t frames) {
        std::vector<float> out(2 * frames, 0.0f);
        sorvel::AudioBlock block{out.data(), frames, 2};
        node_.process(block, frames);
        transport_.advance(frames);
        return out;
    }

    sorvel::Transport& transport() { return transport_; }

private:
    sorvel::TempoMap tempo_map_;
    sorvel::Transport transport_;
    sorvel::AudioFileNode node_;
};

} // namespace

PYBIND11_MODULE(_sorvel_clip_test, m) {
    py::module_::import("sorvel_engine"); // registers AudioFileNode
    py::class_<ClipRig>(m, "ClipRig")
        .def(py::init<double, double, std::uint32_t>(), py::arg("sample_rate") = 44100.0,
             py::arg("bpm") = 120.0, py::arg("node_id") = 1000)
        // The node lives inside the rig: the Python reference keeps the rig alive.
        .def_property_readonly("node", &ClipRig::node, py::return_value_policy::reference_internal)
        .def("load", &ClipRig::load, py::arg("samples"), py::arg("channels"),
             py::arg("sample_rate"))
        .def("set_clip_warp", &ClipRig::set_clip_warp, py::arg("anchors"),
             py::arg("preserve_pitch") = true, py::arg("semitones") = 0.0)
        .def("prime_warp",
             [](ClipRig& r) {
                 return r.node().prime_warp(r.transport().position_samples(),
                                            r.transport().sample_rate());
             })
        .def("swap_staged_warp", [](ClipRig& r) { r.node().swap_staged_warp(); })
        .def("set_audible", [](ClipRig& r, bool on) { r.node().set_audible(on); })
        .def("play", [](ClipRig& r) { r.transport().play(); })
        .def("stop", [](ClipRig& r) { r.transport().stop(); })
        .def("seek_to_beat", [](ClipRig& r, double beat) { r.transport().seek_to_beat(beat); })
        .def_property_readonly("position",
                               [](ClipRig& r) { return r.transport().position_samples(); })
        .def("render", &ClipRig::render, py::arg("frames"));
}
