// _sorvel_engine_probe: reads an AudioEngine's timeline and takes its graph lock or holds its
// control mutex on request, so pytest can see what the product module's members handed the
// engine and what they wait for. Not part of the product module.
#include "engine/core/audio_engine.h"
#include "engine/core/graph_lock.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/timeline/tempo_map.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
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

// One hold of an engine's control mutex at a time, as an engine call that let go of the
// interpreter lock holds it, until release_control_mutex or the time limit.
struct ControlMutexHold {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;         // under mutex
    std::atomic<bool> held{false}; // relaxed: read by the test, ordered by the engine mutex
};

ControlMutexHold& control_hold() {
    static ControlMutexHold hold;
    return hold;
}

// [control, without the interpreter lock] True when released before the limit.
bool hold_control_mutex(sorvel::AudioEngine& e, double limit_seconds) {
    ControlMutexHold& h = control_hold();
    const std::lock_guard<sorvel::ControlMutex> control(e.render_gate().mutex());
    std::unique_lock<std::mutex> lock(h.mutex);
    h.released = false;
    h.held.store(true, std::memory_order_relaxed);
    const bool released = h.released_cv.wait_for(lock, std::chrono::duration<double>(limit_seconds),
                                                 [&h] { return h.released; });
    // Cleared before the engine mutex is let go: whoever takes it next reads false.
    h.held.store(false, std::memory_order_relaxed);
    return released;
}

void release_control_mutex() {
    ControlMutexHold& h = control_hold();
    const std::lock_guard<std::mutex> lock(h.mutex);
    h.released = true;
    h.released_cv.notify_all();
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
    m.def("hold_control_mutex", &hold_control_mutex, py::arg("engine"), py::arg("limit_seconds"),
          py::call_guard<py::gil_scoped_release>());
    m.def("release_control_mutex", &release_control_mutex,
          py::call_guard<py::gil_scoped_release>());
    m.def("control_mutex_held", [] { return control_hold().held.load(std::memory_order_relaxed); });
}
