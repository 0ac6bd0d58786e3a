// Registration group: positions 1-19 of the module's list.
//
// Module functions over the process-wide MIDI backend. Each call that needs the backend takes
// the shared reference (creating a backend when none lives, with the interpreter lock held)
// and drops it before returning, with the lock held again; when it held the only reference,
// dropping it shuts the backend down. The `_for_test` functions of the burst and logic groups
// work on call-local structures and never touch the shared backend.
#include "bindings/interpreter_lock.h"
#include "bindings/midi_dicts.h"
#include "bindings/module_body.h"
#include "engine/midi/windows_midi_backend.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

std::shared_ptr<WindowsMidiBackend> backend() {
    return WindowsMidiBackend::instance();
}

py::dict output_clock() {
    py::dict d;
    d["now"] = py::int_(query_qpc_counter()); // counter first, then frequency
    d["frequency"] = py::int_(query_qpc_frequency());
    return d;
}

// One new dict per record, in the records' order.
template <class Record>
py::list dict_list(const std::vector<Record>& records, py::dict (*build)(const Record&)) {
    py::list out;
    for (const Record& r : records)
        out.append(build(r));
    return out;
}

py::list drain_output_capture() {
    return dict_list(backend()->drain_ump_test_capture(), &capture_dict);
}

py::list endpoints() {
    return dict_list(backend()->endpoints(), &endpoint_dict);
}

// The most items one burst hook delivers: far beyond every ring it fills, and few enough that
// the call ends within a second.
constexpr std::uint64_t kMaxBurstItems = 1'000'000;

std::uint64_t bounded_burst(std::uint64_t count, const char* hook) {
    if (count > kMaxBurstItems)
        throw py::value_error(std::string(hook) + ": at most " + std::to_string(kMaxBurstItems) +
                              " items per burst (got " + std::to_string(count) + ")");
    return count;
}

py::dict callback_burst(WindowsMidiQueueStats (*burst)(std::uint64_t), std::uint64_t packets) {
    WindowsMidiQueueStats stats;
    {
        GilRelease unlocked; // the ring is private to this call
        stats = burst(packets);
    }
    return queue_stats_dict(stats);
}

bool inject_raw(const std::vector<std::uint8_t>& bytes) {
    std::shared_ptr<WindowsMidiBackend> b = backend(); // created with the lock held
    bool taken = false;
    {
        GilRelease unlocked; // waits up to 2 s for the owner thread
        taken = b->inject_raw_for_test(bytes);
    }
    return taken; // `b` is dropped with the lock held
}

py::dict inject_burst(std::uint64_t packets) {
    bounded_burst(packets, "windows_midi_inject_burst_for_test");
    std::shared_ptr<WindowsMidiBackend> b = backend();
    WindowsMidiQueueStats stats;
    {
        GilRelease unlocked;
        stats = b->inject_burst_for_test(packets);
    }
    return queue_stats_dict(stats);
}

py::list deduplicate(const py::list& items) {
    return dict_list(deduplicate_midi_endpoints(dedup_endpoints_from_list(items)),
                     &deduplicated_endpoint_dict);
}

std::vector<std::string> shutdown_trace() {
    std::shared_ptr<WindowsMidiBackend> b = backend();
    {
        GilRelease unlocked; // joins the owner thread
        b->shutdown();
    }
    return b->shutdown_trace();
}

} // namespace

void bind_midi_diagnostic_functions(py::module_& m) {
    using Words = std::vector<std::uint32_t>;
    using Stamps = std::vector<std::uint64_t>;

    m.def("windows_midi_runtime_info",
          []() -> py::dict { return runtime_info_dict(backend()->runtime_info()); });
    m.def("windows_midi_endpoints", &endpoints);
    m.def("windows_midi_queue_stats",
          []() -> py::dict { return queue_stats_dict(backend()->queue_stats()); });
    m.def("windows_midi_output_stats",
          []() -> py::dict { return output_stats_dict(backend()->output_stats()); });
    m.def("windows_midi_output_clock", &output_clock);
    m.def("windows_midi_test_output_id", &windows_midi_test_output_id);
    m.def("windows_midi_drain_output_capture_for_test", &drain_output_capture);
    m.def("windows_midi_resolve_capability_for_test", [](const py::dict& d) -> py::dict {
        return runtime_info_dict(WindowsMidiBackend::resolve_mode(runtime_state_from_dict(d)));
    });
    m.def(
        "windows_midi_callback_burst_for_test",
        [](std::uint64_t packets) {
            return callback_burst(&winmm_callback_burst_for_test,
                                  bounded_burst(packets, "windows_midi_callback_burst_for_test"));
        },
        py::arg("packets"));
    m.def(
        "windows_midi_services_callback_burst_for_test",
        [](std::uint64_t packets) {
            return callback_burst(
                &midi_services_callback_burst_for_test,
                bounded_burst(packets, "windows_midi_services_callback_burst_for_test"));
        },
        py::arg("packets"));
    m.def(
        "windows_midi_inventory_delta_burst_for_test",
        [](std::uint64_t deltas) -> py::dict {
            return inventory_delta_dict(inventory_delta_burst_for_test(
                bounded_burst(deltas, "windows_midi_inventory_delta_burst_for_test")));
        },
        py::arg("deltas"));
    m.def(
        "windows_midi_timestamp_sequence_for_test",
        [](const Stamps& native, const Stamps& arrival, std::uint64_t native_frequency,
           std::uint64_t qpc_frequency, bool wraps_at_32_bits) -> py::dict {
            return timestamp_sequence_dict(timestamp_sequence_for_test(
                native, arrival, native_frequency, qpc_frequency, wraps_at_32_bits));
        },
        py::arg("native_timestamps"), py::arg("arrival_qpc"), py::arg("native_frequency"),
        py::arg("qpc_frequency"), py::arg("wraps_at_32_bits") = false);
    m.def(
        "windows_midi_decode_ump_for_test",
        [](const Words& words, std::uint64_t host_time) {
            return windows_midi_decode_ump_for_test(words, host_time);
        },
        py::arg("words"), py::arg("host_time") = 1);
    m.def("windows_midi_test_input_id", &windows_midi_test_input_id);
    m.def("windows_midi_inject_raw_for_test", &inject_raw, py::arg("bytes"));
    m.def("windows_midi_inject_burst_for_test", &inject_burst, py::arg("packets"));
    m.def("windows_midi_deduplicate_for_test", &deduplicate);
    m.def(
        "windows_midi_resolve_selection_for_test",
        [](const py::list& endpoints, const std::string& stable_identity) -> py::dict {
            return selection_dict(WindowsMidiBackend::resolve_selection(
                selection_endpoints_from_list(endpoints), stable_identity));
        },
        py::arg("endpoints"), py::arg("stable_identity"));
    m.def("windows_midi_shutdown_trace_for_test", &shutdown_trace);
}

} // namespace sorvel::bindings
