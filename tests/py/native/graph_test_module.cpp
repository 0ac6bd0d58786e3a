// _sorvel_graph_test: test nodes for pytest and a serial block runner. Not part of the
// product module; the registration list of sorvel_engine is unaffected.
#include "engine/graph/audio_graph.h"
#include "engine/graph/critical_path_profiler.h"
#include "engine/graph/executor/graph_executor.h"
#include "engine/graph/graph_chain.h"
#include "engine/graph/thread_buffers.h"
#include "engine/platform/thread.h"
#include "tests/cpp/fixtures/pool_start.h"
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
    sorvel::ScopedThreadRole role(sorvel::ThreadRole::Audio);
    graph.process_block(block, frames, sorvel::kGraphChannels, scratch);
    return out;
}

// [control] The report of an executor with workers started (then stopped); a start that
// misses its deadline on a loaded machine is made again.
sorvel::GraphExecutorReport executor_report(std::int32_t workers) {
    sorvel::GraphExecutor executor;
    executor.create();
    sorvel::test::start_pool_for_test(executor, 256, sorvel::kGraphChannels, workers);
    sorvel::GraphExecutorReport report = executor.report();
    executor.stop();
    return report;
}

// [control] A profiler fed one block per critical-path length (microseconds) over a chain of
// two nodes; odd blocks count as parallel. A profiler that is not armed measures nothing.
// Returns its report and its trace.
std::pair<sorvel::CriticalPathReport, std::vector<sorvel::CriticalPathSample>>
critical_path_profile(const std::vector<double>& cp_us, std::uint64_t trace_capacity, bool arm) {
    sorvel::test::ConstantNode a(1, 1.0f), b(2, 1.0f);
    sorvel::AudioGraph graph;
    graph.add_node(&a);
    graph.add_node(&b);
    graph.connect(1, 2);
    graph.sort();
    sorvel::CriticalPathProfiler profiler;
    profiler.classify_slots(graph.chain());
    if (arm)
        profiler.arm(trace_capacity);
    for (std::size_t i = 0; i < cp_us.size(); ++i) {
        const auto ticks = static_cast<std::uint64_t>(cp_us[i] * 10.0);
        profiler.begin_block(2, graph.chain().generation(), i % 2 == 1);
        profiler.node_finished(0, ticks, graph.chain());
        profiler.end_block(ticks);
    }
    return {profiler.report(), profiler.trace(0, cp_us.size())};
}

// [control] One sample with the given fields, for conversion tests.
sorvel::CriticalPathSample critical_path_sample(std::uint64_t sequence, float cp_us, float total_us,
                                                float graph_us, std::int32_t flags) {
    sorvel::CriticalPathSample sample;
    sample.sequence = sequence;
    sample.cp_us = cp_us;
    sample.total_us = total_us;
    sample.graph_us = graph_us;
    sample.flags = flags;
    sample.nodes = 3;
    return sample;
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
    m.def("executor_report", &executor_report, py::arg("workers"));
    m.def("critical_path_profile", &critical_path_profile, py::arg("cp_us"),
          py::arg("trace_capacity"), py::arg("arm") = true);
    m.def("critical_path_sample", &critical_path_sample, py::arg("sequence"), py::arg("cp_us"),
          py::arg("total_us"), py::arg("graph_us"), py::arg("flags"));
}
