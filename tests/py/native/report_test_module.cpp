// _sorvel_report_test: builds engine report records with chosen fields, so pytest can check
// how the product module's classes convert them (values no running engine produces on demand:
// invalid UTF-8, counters above 2^63, a zero sample rate). Not part of the product module.
#include "engine/core/audio_stats.h"
#include "engine/core/continuity_capture_snapshot.h"
#include "engine/core/graph_lock.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// [control]
sorvel::GraphLockWindow graph_lock_window(std::uint64_t seq, std::uint8_t reason,
                                          std::uint64_t silence_callbacks,
                                          std::uint64_t silence_frames, double sample_rate,
                                          double held_ms, std::uint64_t operation_id,
                                          const py::bytes& operation_name,
                                          std::uint64_t nested_reason_mask) {
    // The caller chooses the fields under test; the remaining ones get fixed values here, so a
    // test can compare the converted record against known constants.
    sorvel::GraphLockWindow w;
    w.seq = seq;
    // The number is cast without a range check, so a test can build a record with any reason from
    // 0 to 255, whether or not an enumerator names it.
    w.reason = static_cast<sorvel::GraphLockReason>(reason);
    w.silence_callbacks = silence_callbacks;
    w.silence_frames = silence_frames;
    w.sample_rate = sample_rate;
    w.held_ms = held_ms;
    w.operation_id = operation_id;
    // Copies the raw bytes with their length and no decoding, so invalid UTF-8 and embedded zero
    // bytes reach the record unchanged.
    w.operation_name = std::string(operation_name);
    w.lock_site = "site";
    w.nested_reason_mask = nested_reason_mask;
    w.acquisition_count = 2;
    // Two ids, to agree with the acquisition count of 2 and the two names and sites below. An
    // operation_id of 7 gives {7, 8}; the largest 64-bit id wraps, giving 0 as the second.
    w.participant_operation_ids = {operation_id, operation_id + 1};
    w.participant_operation_names = {"a", "b"};
    w.participant_lock_sites = {"s1", "s2"};
    return w;
}

// [control]
sorvel::AudioStats audio_stats(double utilization, std::uint64_t xruns, double avg_us) {
    sorvel::AudioStats s;
    s.buffer_utilization = utilization;
    s.xrun_count = xruns;
    s.callback_avg_us = avg_us;
    // Maximum and p99 scale from the average so that the three differ and cannot be swapped
    // unnoticed: an avg_us of 100 gives 200 and 150. With the default average of 0 all three are
    // 0.
    s.callback_max_us = 2.0 * avg_us;
    s.callback_p99_us = 1.5 * avg_us;
    s.deadline_miss_count = 3;
    s.last_callback_frame_count = 256;
    return s;
}

// [control]
sorvel::ContinuityCaptureSnapshot continuity_snapshot(const std::vector<float>& internal,
                                                      const std::vector<float>& loopback,
                                                      float tone_amplitude, float click_amplitude) {
    sorvel::ContinuityCaptureSnapshot s;
    s.internal_output = internal;
    s.loopback_input = loopback;
    // Derived, not passed in: an empty loopback list stands for a capture without loopback.
    s.loopback_available = !loopback.empty();
    s.sample_rate = 48000.0;
    // Counts one float as one frame and follows the internal list alone: 480 internal and 10
    // loopback values give 480.
    s.total_frames = internal.size();
    s.tone_amplitude = tone_amplitude;
    s.click_amplitude = click_amplitude;
    return s;
}

} // namespace

PYBIND11_MODULE(_sorvel_report_test, m) {
    py::module_::import("sorvel_engine"); // registers the report classes
    m.def("graph_lock_window", &graph_lock_window, py::arg("seq") = 1, py::arg("reason") = 4,
          py::arg("silence_callbacks") = 0, py::arg("silence_frames") = 0,
          py::arg("sample_rate") = 48000.0, py::arg("held_ms") = 0.0, py::arg("operation_id") = 0,
          py::arg("operation_name") = py::bytes(""), py::arg("nested_reason_mask") = 0);
    m.def("audio_stats", &audio_stats, py::arg("utilization"), py::arg("xruns") = 0,
          py::arg("avg_us") = 0.0);
    // Leaving loopback out passes an empty vector, so the default snapshot has loopback_available
    // false.
    m.def("continuity_snapshot", &continuity_snapshot, py::arg("internal"),
          py::arg("loopback") = std::vector<float>{}, py::arg("tone_amplitude") = 0.18F,
          py::arg("click_amplitude") = 0.45F);
}
