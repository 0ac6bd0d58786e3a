// _sorvel_engine_probe: reads an AudioEngine's timeline and takes its graph lock on request,
// so pytest can see what the product module's members handed the engine. Not part of the
// product module.
#include "engine/core/audio_engine.h"
#include "engine/core/graph_lock.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/timeline/tempo_map.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace {

using TempoRows = std::vector<std::tuple<double, double, bool>>;
using MeterRows = std::vector<std::tuple<double, std::int32_t, std::int32_t>>;

// [control, no publication running] The live tempo map's default and stored lists.
std::tuple<double, TempoRows, MeterRows> timeline(sorvel::AudioEngine& e) {
    const sorvel::TempoMap& map = e.tempo_map();
    TempoRows tempo;
    for (const sorvel::TempoChange& c : map.tempo_changes())
        tempo.emplace_back(c.beat, c.bpm, c.ramp);
    MeterRows meter;
    for (const sorvel::MeterChange& c : map.meter_changes())
        meter.emplace_back(c.beat, c.numerator, c.denominator);
    return {map.default_bpm(), tempo, meter};
}

// [control] One graph-lock window of the given reason number and label.
void lock_window(sorvel::AudioEngine& e, std::uint8_t reason, const std::string& label) {
    e.lock_audio_graph(static_cast<sorvel::GraphLockReason>(reason), label);
    e.unlock_audio_graph();
}

} // namespace

PYBIND11_MODULE(_sorvel_engine_probe, m) {
    py::module_::import("sorvel_engine"); // registers AudioEngine
    m.def("timeline", &timeline, py::arg("engine"));
    m.def(
        "event_count", [](sorvel::AudioEngine& e) { return e.event_scheduler().event_count(); },
        py::arg("engine"));
    m.def("lock_window", &lock_window, py::arg("engine"), py::arg("reason"), py::arg("label"),
          py::call_guard<py::gil_scoped_release>());
}
