// _sorvel_graph_test: test nodes for pytest and a serial block runner. Not part of the
// product module; the registration list of sorvel_engine is unaffected.
#include "engine/graph/audio_graph.h"
#include "engine/graph/thread_buffers.h"
#include "tests/cpp/fixtures/test_nodes.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

namespace py = pybind11;

namespace {

// Counts live test nodes so tests can see when Python destroys one.
int g_live_nodes = 0;

// A test node whose life the module counts; constructed from an unsigned 32-bit id.
template <class Base>
class Counted : public Base {
public:
    Counted(std::uint32_t node_id, float initial)
        : Base(static_cast<std::int32_t>(node_id), initial) {
        ++g_live_nodes;
    }
    ~Counted() override { --g_live_nodes; }
};

using PyConstantNode = Counted<sorvel::test::ConstantNode>;
using PyGainNode = Counted<sorvel::test::GainNode>;

// [control] Runs one serial block of frames (stereo) and returns the interleaved output.
std::vector<float> run_block(sorvel::AudioGraph& graph, std::uint64_t frames) {
    sorvel::ThreadBuffers scratch;
    scratch.allocate(frames > 0 ? frames : 1, sorvel::kGraphChannels);
    std::vector<float> out(2 * frames, 0.0f);
    sorvel::AudioBlock block{out.data(), frames, sorvel::kGraphChannels};
    graph.process_block(block, frames, sorvel::kGraphChannels, scratch);
    return out;
}

} // namespace

PYBIND11_MODULE(_sorvel_graph_test, m) {
    py::module_::import("sorvel_engine"); // registers the AudioNode base
    py::class_<PyConstantNode, sorvel::AudioNode>(m, "ConstantNode")
        .def(py::init<std::uint32_t, float>(), py::arg("node_id"), py::arg("value"))
        .def_readwrite("value", &PyConstantNode::value);
    py::class_<PyGainNode, sorvel::AudioNode>(m, "GainNode")
        .def(py::init<std::uint32_t, float>(), py::arg("node_id"), py::arg("gain"));
    m.def("run_block", &run_block, py::arg("graph"), py::arg("frames"));
    m.def("live_nodes", [] { return g_live_nodes; });
}
