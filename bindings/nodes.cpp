// Registration group: positions 68-78 of the module's list.
#include "bindings/module_body.h"
#include "engine/nodes/sfizz_node.h"
#include "engine/timeline/scheduled_event.h"

#include <cstdint>
#include <string>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// ---- Position 71: SfizzNode -------------------------------------------------------------

void bind_sfizz_node(py::module_& m) {
    py::class_<SfizzNode, AudioNode>(m, "SfizzNode")
        .def(py::init<>())
        .def("load_sfz", &SfizzNode::load_sfz, py::arg("path"),
             "Load an SFZ file. Returns true on success.")
        .def("prepare", &SfizzNode::prepare, py::arg("max_frames"), py::arg("sample_rate"),
             "Prepare internal buffers and configure sample rate / block size.")
        .def_property("gain", &SfizzNode::gain, &SfizzNode::set_gain)
        .def("all_sound_off", &SfizzNode::all_sound_off, "Silence all voices immediately.")
        .def("handle_event", &SfizzNode::handle_event, py::arg("event"), py::arg("sample_offset"),
             "Queue a MIDI event for processing.")
        .def_property_readonly("is_loaded", &SfizzNode::is_loaded)
        .def_property_readonly("sfz_path", &SfizzNode::sfz_path)
        .def_property_readonly("idle_blocks", &SfizzNode::idle_blocks)
        .def_property_readonly("rendered_blocks", &SfizzNode::rendered_blocks)
        .def_property_readonly("quiet_frames", &SfizzNode::quiet_frames)
        .def_property_readonly("zero_frames", &SfizzNode::zero_frames)
        .def_property_readonly("render_skipped_blocks", &SfizzNode::render_skipped_blocks);
}

// ---- end of position 71 -------------------------------------------------------------------

} // namespace

void bind_nodes(py::module_& m) {
    // 68-70: LatencyTestNode, ChannelFxNode, Metronome
    bind_sfizz_node(m); // 71
    // 72-78: MasterStrip, resolve_width_anchor, ChannelStrip, RoutingEntry,
    // SidechainSourceType, BusSend, BusNode
}

} // namespace sorvel::bindings
