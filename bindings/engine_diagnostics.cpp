// Members of AudioEngine: see engine_members.h for the groups. This group: statistics, the
// node profiler, critical path, idle gating, plan and executor reports and hooks, the device
// diagnostics of the open stream, and the continuity probe and capture.
#include "bindings/engine_members.h"
#include "bindings/interpreter_lock.h"

#include "engine/core/audio_engine.h"
#include "engine/graph/thread_buffers.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {
namespace {

using Release = py::call_guard<GilRelease>;

// The switch's setter is wrapped in its own cpp_function so that the lock release applies to the
// setter alone. Extras given to def_property itself would reach the getter as well, which has
// nothing to wait for.
void bind_statistics_and_profiler(EngineClass& cls) {
    // Each def returns the class, which is what lets the entries chain. Release belongs to the
    // single entry that names it: the two statistics calls keep the interpreter lock, while the
    // profile reset and report run without it. For a report, the guard covers only the C++ call,
    // and pybind11 builds the Python result after the lock is held again.
    cls.def("get_audio_stats", &AudioEngine::get_audio_stats,
            "Get current audio callback statistics (lock-free snapshot)")
        .def("reset_audio_stats", &AudioEngine::reset_audio_stats,
             "Reset audio statistics counters")
        // Switching on resets the profile, which waits for the control mutex: without the
        // interpreter lock.
        .def_property("node_profiling_enabled", &AudioEngine::node_profiling_enabled,
                      py::cpp_function(&AudioEngine::set_node_profiling_enabled, Release()),
                      "EF2 DSP attribution switch. Off by default; setting it True zeroes every "
                      "per-node/per-plugin cell and restarts the window.")
        .def("reset_node_profile", &AudioEngine::reset_node_profile, Release(),
             "Zero every EF2 per-node/per-plugin cell and restart the measurement window.")
        .def("node_profile_report", &AudioEngine::node_profile_report, Release(),
             "EF2 readout: the measured callback/graph/output-mix phase rows plus one row per "
             "graph node and one per plug-in instance.");
}

// Arming, disarming and the two bulk readouts release the interpreter lock, while the armed flag
// and the node id lists are read with it held. Results stay readable after disarming, so a caller
// can arm, let blocks run, disarm and then read; arming again clears them.
void bind_critical_path(EngineClass& cls) {
    cls.def(
           "arm_critical_path",
           [](AudioEngine& e, std::vector<std::uint32_t> ids, std::uint64_t trace_capacity) {
               // By now pybind11 has turned the Python list into a C++ vector, so nothing below
               // needs the interpreter. The guard is a local here and does the work of the call
               // guard used by the neighbouring entries: its destructor takes the lock back before
               // the return value is converted for Python.
               const GilRelease release;
               // The vector was taken by value and is not used again, so it can be moved into the
               // engine. A trace capacity of 0, the default, is passed on as it is.
               return e.arm_critical_path(std::move(ids), trace_capacity);
           },
           py::arg("live_source_node_ids"), py::arg("trace_capacity") = 0,
           "EF8: start measuring per-block T_cp / T_total / T_ahead / T_live. "
           "`live_source_node_ids` are the nodes that cannot be rendered ahead of the playhead; "
           "they and everything downstream of them are the live-only partition. Allocates the "
           "consecutive trace and clears every statistic. Control thread.")
        .def("disarm_critical_path", &AudioEngine::disarm_critical_path, Release(),
             "EF8: stop measuring. The statistics and trace stay readable.")
        .def_property_readonly("critical_path_armed", &AudioEngine::critical_path_armed)
        .def("critical_path_report", &AudioEngine::critical_path_report, Release(),
             "EF8 readout over every measured block.")
        .def("critical_path_trace", &AudioEngine::critical_path_trace, Release(),
             py::arg("start") = 0, py::arg("count") = 0,
             "EF8: `count` consecutive per-block samples from `start`. The capture fills once and "
             "stops, so these are consecutive blocks and not a ring that wrapped.")
        .def("critical_path_live_source_node_ids", &AudioEngine::critical_path_live_source_node_ids,
             "EF8: the exact live-source set the current partition used.")
        .def(
            "default_live_source_node_ids",
            [](const AudioEngine& e) {
                // The engine lists these ids as signed numbers, while arm_critical_path takes
                // unsigned ones. Converting here lets a caller hand this list straight back to the
                // arm call.
                std::vector<std::uint32_t> ids;
                // Order and duplicates are kept, and no ids give an empty list. A non-negative id
                // keeps its value: 7 stays 7.
                for (std::int32_t id : e.default_live_source_node_ids())
                    ids.push_back(static_cast<std::uint32_t>(id));
                return ids;
            },
            "EF8: the nodes this engine knows are live right now (the audio input while input is "
            "enabled). Offered, never applied silently.");
}

// The switch is bound without a guard, so setting it runs with the interpreter lock held. The
// reset and report entries for both idle gating and the plan release it. An entry added to this
// chain gets no release from its neighbours and must name Release itself.
void bind_idle_gating_and_plan(EngineClass& cls) {
    cls.def_property("idle_gating_enabled", &AudioEngine::idle_gating_enabled,
                     &AudioEngine::set_idle_gating_enabled,
                     "EF4 idle-gating switch. On by default; setting it zeroes the sleep counters "
                     "and restarts their window.")
        .def("reset_sleep_report", &AudioEngine::reset_sleep_report, Release(),
             "Zero the EF4 idle-gating counters and restart their window.")
        .def("sleep_report", &AudioEngine::sleep_report, Release(),
             "EF4 readout: graph blocks, nodes visited/slept, buffer clears and summing adds "
             "skipped, plus per-kind sampler/plug-in totals.")
        .def(
            "graph_plan_report", [](AudioEngine& e) { return e.graph_plan_report(); }, Release(),
            "EF5 readout: the flat plan's size (nodes, edges, leaves, arena bytes) and its two "
            "honesty counters - blocks refused because the plan was stale, and rebuilds that "
            "happened at the audio callback's safe point instead of under the graph lock.")
        .def(
            "reset_graph_plan_report", [](AudioEngine& e) { e.reset_graph_plan_report(); },
            Release(), "Zero the EF5 plan counters and restart their window.");
}

// Two routes meet here. The configuration properties, the latch and the pool start and stop call
// the engine, while the reports, probes and quiesce go through e.executor() to the executor
// directly. Starting and stopping the pool, like the reports, release the interpreter lock, so
// other Python threads are not held up while workers start or are joined. The two configuration
// properties, the latch and the fault hook keep it.
void bind_executor(EngineClass& cls) {
    cls.def_property("graph_worker_count", &AudioEngine::graph_worker_count,
                     &AudioEngine::set_graph_worker_count,
                     "EF6 configured graph workers (physical cores - 1 by default, clamped to "
                     "0..32). Set only while the stream is closed.")
        .def_property("parallel_graph_enabled", &AudioEngine::parallel_graph_enabled,
                      &AudioEngine::set_parallel_graph_enabled,
                      "EF7c shipping-default-on parallel graph preference. "
                      "SORVEL_SAFE_MODE/SORVEL_PARALLEL_GRAPH set the request; the "
                      "process-lifetime automatic serial fallback has final effective precedence.")
        .def("_latch_parallel_serial_policy_failure",
             &AudioEngine::_latch_parallel_serial_policy_failure,
             "CONTROL: latch serial execution for this process when the exact-ID serial plug-in "
             "policy cannot be applied.")
        .def(
            "_arm_automatic_serial_fallback_for_test",
            [](AudioEngine& e, std::uint32_t reason, bool in_flight) {
                // The reason crosses as a plain number and is not checked here, so accepting or
                // refusing it is left to the executor. Its answer is returned to the caller
                // unchanged.
                return e.executor().arm_guard_test_fault(reason, in_flight);
            },
            py::arg("reason"), py::arg("in_flight"),
            "DEV/TEST: with SORVEL_EF7C_GUARD_TEST enabled, schedule one executor fault at the "
            "next eligible graph-block boundary.")
        .def(
            "graph_executor_report", [](AudioEngine& e) { return e.executor().report(); },
            Release(),
            "EF6 always-on pool lifecycle, MMCSS/FP, inline/parallel and per-thread scratch "
            "accounting.")
        .def(
            "reset_graph_executor_report", [](AudioEngine& e) { e.executor().reset_report(); },
            Release(),
            "Zero the EF6 executor window while retaining live-worker baselines so a later close "
            "still reconciles starts and joins.")
        .def("_start_graph_executor_for_test", &AudioEngine::_start_graph_executor_for_test,
             Release(), py::arg("worker_count"),
             "DEV/TEST: start the parked EF6 pool without a device stream.")
        .def("_stop_graph_executor_for_test", &AudioEngine::_stop_graph_executor_for_test,
             Release(), "DEV/TEST: join a pool started by the device-free lifecycle seam.")
        .def(
            "_graph_scratch_addresses_for_test",
            [](AudioEngine& e) {
                // Addresses are widened to 64 bits so that Python sees the same integer type
                // whatever the pointer size. They are numbers to compare or test for alignment,
                // not references: they keep no buffer alive and may be stale once the pool
                // changes.
                std::vector<std::uint64_t> out;
                for (std::uintptr_t a : e.executor()._graph_scratch_addresses_for_test())
                    out.push_back(a);
                // The whole body runs without the interpreter lock, which is allowed because it
                // builds only a C++ vector. The Python list is made from it after the guard has
                // ended.
                return out;
            },
            Release(),
            "DEV/TEST: flattened addresses of all six buffers in every caller/worker scratch set.")
        .def(
            "_graph_scratch_sets_aligned_for_test",
            [](AudioEngine& e) { return e.executor()._graph_scratch_sets_aligned_for_test(); },
            Release(), "DEV/TEST: all current ThreadBuffers allocations are 64-byte aligned.")
        .def(
            "_graph_scratch_oversize_blocks_for_test",
            [](AudioEngine& e) { return e.executor()._graph_scratch_oversize_blocks_for_test(); },
            Release(), "DEV/TEST: aggregate refused scratch geometries in current sets.")
        .def(
            "_probe_graph_scratch_for_test",
            [](AudioEngine& e, std::uint64_t frames, std::int32_t channels) {
                // The executor may have no scratch set to offer, in which case this pointer is
                // null.
                ThreadBuffers* set = e.executor().probe_scratch();
                // The null test has to come first, since the right side is evaluated only when a
                // set exists. A missing set and a refused geometry both give False, so a caller
                // cannot tell them apart from this result.
                return set != nullptr && set->accepts(frames, channels);
            },
            Release(), py::arg("frames"), py::arg("channels"),
            "DEV/TEST: apply the graph's no-grow geometry check to slot 0.")
        .def(
            "_graph_worker_fp_modes_for_test",
            [](AudioEngine& e) { return e.executor()._graph_worker_fp_modes_for_test(); },
            Release(), "DEV/TEST: raw lifetime FP control word recorded by each worker.")
        .def(
            "_quiesce_graph_executor_for_test",
            [](AudioEngine& e) { return e.executor().quiesce(500); }, Release(),
            "DEV/TEST: run EF6's bounded worker-quiesce contract.");
}

} // namespace

// bind_engine_diagnostics does not call this function, so these entries reach the class only
// through a separate call; that is why it stands outside the unnamed namespace. None of them
// releases the interpreter lock, so each should remain a short call.
void bind_device_diagnostics(EngineClass& cls) {
    cls.def("realtime_thread_info", &AudioEngine::realtime_thread_info,
            "Prove the active WASAPI callback thread owns PortAudio's single MMCSS task and "
            "report its stop-time reversion state.")
        .def("set_wasapi_render_diagnostics_enabled",
             &AudioEngine::set_wasapi_render_diagnostics_enabled, py::arg("enabled"),
             "Opt in/out of same-render-stream WASAPI queue/clock counters. False means the "
             "active stream cannot provide the witness.")
        .def(
            "arm_wasapi_render_diagnostics_stall",
            [](AudioEngine& e, std::uint32_t milliseconds) {
                // The largest signed 32-bit value, 2147483647, is held as unsigned so that both
                // arguments of std::min have the same type.
                const std::uint32_t limit = std::numeric_limits<std::int32_t>::max();
                // Clamping before the cast keeps the value from turning negative: 3000000000
                // becomes 2147483647, while 250 passes unchanged. A negative Python number never
                // gets this far, because pybind11 refuses it for an unsigned parameter with a
                // TypeError.
                return e.arm_wasapi_render_diagnostics_stall(
                    static_cast<std::int32_t>(std::min(milliseconds, limit)));
            },
            py::arg("milliseconds"),
            "Arm the fixed 250 ms one-shot PortAudio render-thread stall at the "
            "pre-padding/pre-GetBuffer boundary; unsupported or unsafe states fail closed.")
        .def("reset_wasapi_render_diagnostics", &AudioEngine::reset_wasapi_render_diagnostics,
             "Reset the armed WASAPI render diagnostic interval. False means the active stream "
             "cannot provide the witness.")
        .def("wasapi_render_diagnostics", &AudioEngine::wasapi_render_diagnostics,
             "Read a coherent same-render-stream queue, clock and submitted-buffer fingerprint "
             "snapshot; unsupported fails closed.");
}

// Switching the probe and starting or stopping the capture release the interpreter lock;
// configuring, resetting and reading keep it. The capture is meant to be used in order: start with
// a frame limit, stop, then read. Like the device group, this one is not reached from
// bind_engine_diagnostics.
void bind_continuity_probe(EngineClass& cls) {
    cls.def(
           "configure_continuity_probe",
           [](AudioEngine& e, double tone_hz, float tone_amplitude,
              std::uint32_t click_interval_frames, float click_amplitude,
              std::uint32_t click_width_frames, std::uint32_t click_half_period_frames) {
               // The braces fill the configuration by position, so this order must follow the
               // order of the struct's fields. Two amplitudes share one type and three frame
               // counts share another, so swapping two of a kind would still compile and quietly
               // configure the wrong signal. Change the parameters, the names and this list
               // together.
               e.configure_continuity_probe({tone_hz, tone_amplitude, click_interval_frames,
                                             click_amplitude, click_width_frames,
                                             click_half_period_frames});
           },
           py::arg("tone_hz") = 997.0, py::arg("tone_amplitude") = 0.18f,
           py::arg("click_interval_frames") = 4093, py::arg("click_amplitude") = 0.45f,
           py::arg("click_width_frames") = 16, py::arg("click_half_period_frames") = 1,
           "Configure the continuity probe's tone and clicks.")
        .def("reset_continuity_probe", &AudioEngine::reset_continuity_probe,
             "Reset the continuity probe's phase and frame index.")
        .def_property(
            "continuity_probe_enabled", &AudioEngine::continuity_probe_enabled,
            [](AudioEngine& e, bool enabled) {
                // Releasing inside the setter's body limits the release to the setter, as the
                // wrapped cpp_function does for node_profiling_enabled. The flag is already a C++
                // bool here, so no Python object is needed until the guard ends.
                const GilRelease release;
                e.set_continuity_probe_enabled(enabled);
            },
            "Whether the continuity probe replaces the engine's output.")
        .def("start_continuity_capture", &AudioEngine::start_continuity_capture, Release(),
             py::arg("max_frames"), "Start retaining the callback's output and loopback input.")
        .def("stop_continuity_capture", &AudioEngine::stop_continuity_capture, Release(),
             "Stop the continuity capture.")
        .def_property_readonly("continuity_capture_active", &AudioEngine::continuity_capture_active)
        .def("get_continuity_capture", &AudioEngine::get_continuity_capture,
             "Read the retained callback capture after stop_continuity_capture().");
}

// The four helpers add to the same class object, and their order is the order in which the members
// are defined. None uses a result of another. Keep Python names unique across the groups: a second
// def with an existing name does not fail but becomes an overload of the first.
void bind_engine_diagnostics(EngineClass& cls) {
    bind_statistics_and_profiler(cls);
    bind_critical_path(cls);
    bind_idle_gating_and_plan(cls);
    bind_executor(cls);
}

} // namespace sorvel::bindings
