// Registration group: positions 30-39 of the module's list.
#include "bindings/module_body.h"
#include "bindings/printf_text.h"
#include "engine/core/audio_stats.h"
#include "engine/core/node_profile_report.h"
#include "engine/graph/critical_path_report.h"
#include "engine/graph/executor/graph_executor_report.h"
#include "engine/graph/graph_chain.h"
#include "engine/graph/graph_plan_report.h"

#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// The load figure: utilization x 100 cut toward zero, held to the signed 32-bit range; NaN
// gives 0.
std::int32_t load_percent(double utilization) {
    // The checks below look at the product and not at the input, so a finite utilization that
    // grows past the range in this multiply is caught too. For example 0.257 gives about 25.7,
    // passes the three checks and comes out as 25.
    const double load = utilization * 100.0;
    // NaN compares false with both limits below, so without this test it would reach the cast, and
    // converting NaN to an integer is undefined behaviour.
    if (std::isnan(load))
        return 0;
    // Both limits are whole numbers that a double holds exactly, so the comparisons have no
    // rounding of their own. A utilization of 30000000.0 gives 3000000000.0 and returns
    // 2147483647, as positive infinity does.
    if (load >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    // The lower limit also catches negative infinity. A product exactly at the limit returns the
    // same number that the cast would give.
    if (load <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    // Only products strictly between the two limits arrive here, so the cast is defined. It drops
    // the fraction: 99.99 shows as 99, and -0.5 shows as 0.
    return static_cast<std::int32_t>(load);
}

// Gives Python a read-only face on the stats record. No constructor is registered, so calling
// AudioStats() from Python raises TypeError; an instance has to come from C++ code that returns
// one.
void bind_audio_stats(py::module_& m) {
    using S = AudioStats;
    // Each def_readonly keeps a member pointer and reads the field when the attribute is read, so
    // nothing is computed or cached here. The string is the name Python callers use: changing it
    // breaks them even though the C++ still compiles.
    py::class_<S>(m, "AudioStats")
        .def_readonly("callback_avg_us", &S::callback_avg_us)
        .def_readonly("callback_max_us", &S::callback_max_us)
        .def_readonly("xrun_count", &S::xrun_count)
        .def_readonly("buffer_utilization", &S::buffer_utilization)
        .def_readonly("callback_p95_us", &S::callback_p95_us)
        .def_readonly("callback_p99_us", &S::callback_p99_us)
        .def_readonly("callback_p999_us", &S::callback_p999_us)
        .def_readonly("callback_p9999_us", &S::callback_p9999_us)
        .def_readonly("callback_max_since_reset_us", &S::callback_max_since_reset_us)
        .def_readonly("callback_count", &S::callback_count)
        .def_readonly("deadline_miss_count", &S::deadline_miss_count)
        .def_readonly("budget_us", &S::budget_us)
        .def_readonly("silence_callback_count", &S::silence_callback_count)
        .def_readonly("silence_frame_count", &S::silence_frame_count)
        .def_readonly("graph_lock_window_count", &S::graph_lock_window_count)
        .def_readonly("callback_telemetry_count", &S::callback_telemetry_count)
        .def_readonly("last_callback_frame_count", &S::last_callback_frame_count)
        .def_readonly("command_queue_depth_watermark", &S::command_queue_depth_watermark)
        .def("__repr__", [](const S& s) {
            // The counts are cast to unsigned long long because %llu expects exactly that type.
            // load_percent supplies the int for %d, and the doubled percent sign prints as one, so
            // a buffer_utilization of 0.257 ends the text with load=25%.
            return printf_text("<AudioStats avg=%fus max=%fus p99=%fus xruns=%llu misses=%llu "
                               "load=%d%%>",
                               s.callback_avg_us, s.callback_max_us, s.callback_p99_us,
                               static_cast<unsigned long long>(s.xrun_count),
                               static_cast<unsigned long long>(s.deadline_miss_count),
                               load_percent(s.buffer_utilization));
        });
}

// A new list of the records inside a report: each element is the record in place (the same
// Python object while one is alive) and keeps the report alive.
template <class Record>
py::list record_list(const py::object& report, const std::vector<Record>& records) {
    // An empty vector gives an empty list, not None. The list is separate from the vector, so
    // appending to it or sorting it in Python leaves the report unchanged.
    py::list out;
    // The loop variable has to be a reference. The cast wraps the address it is given, and with a
    // loop by value that would be the address of a local copy that is gone after each pass. The
    // addresses also hold only while the vector is neither resized nor replaced: keeping the
    // report alive does not keep its elements in place.
    for (const Record& record : records)
        out.append(py::cast(&record, py::return_value_policy::reference_internal, report));
    // Ownership runs from the list to its elements and from each element to the report. A single
    // element kept in Python therefore stays readable after the list and the caller's own report
    // variable are gone.
    return out;
}

// node_id goes through a lambda because it is cast to an unsigned 32-bit number before it reaches
// Python; the other fields are read directly. The text form applies the same cast, so the id
// printed there equals the property.
void bind_node_profile_row(py::module_& m) {
    using R = NodeProfileRow;
    py::class_<R>(m, "NodeProfileRow")
        .def_property_readonly("node_id",
                               [](const R& r) { return static_cast<std::uint32_t>(r.node_id); })
        .def_readonly("kind", &R::kind)
        .def_readonly("label", &R::label)
        .def_readonly("kind_index", &R::kind_index)
        .def_readonly("blocks", &R::blocks)
        .def_readonly("total_us", &R::total_us)
        .def_readonly("mean_us", &R::mean_us)
        .def_readonly("ema_us", &R::ema_us)
        .def_readonly("min_us", &R::min_us)
        .def_readonly("max_us", &R::max_us)
        .def_readonly("sd_us", &R::sd_us)
        .def_readonly("sd_valid", &R::sd_valid)
        .def("__repr__", [](const R& r) {
            // Through Python strings, so a label that is not UTF-8 raises as its property does.
            const py::str kind = py::cast(r.kind);
            // The label is converted even when it is empty, which gives an empty Python string.
            // Whether it is shown is decided further down.
            const py::str label = py::cast(r.label);
            // The text is built in pieces. With id 7, kind "synth", label "Lead" and 3 blocks it
            // begins as "<NodeProfileRow id=7 synth", then gains " 'Lead'", then " n=3 mean=" and
            // the mean.
            std::string text =
                "<NodeProfileRow id=" + std::to_string(static_cast<std::uint32_t>(r.node_id)) +
                " " + kind.cast<std::string>();
            // Without a label the quotes are left out as well, so the kind is followed directly by
            // the block count.
            if (!r.label.empty())
                text += " '" + label.cast<std::string>() + "'";
            // Only the numbers pass through the format string. The kind and the label are joined
            // by plain concatenation, so a percent sign in a label is printed as it is and not
            // read as a conversion.
            return text + printf_text(" n=%llu mean=%fus>",
                                      static_cast<unsigned long long>(r.blocks), r.mean_us);
        });
}

// The nodes and plugins getters take self as a Python object and not as a C++ reference, because
// record_list needs the Python report as the parent that each element keeps alive. The remaining
// fields need no such handle in this code, since def_readonly passes the parent along itself.
void bind_node_profile_report(py::module_& m) {
    using R = NodeProfileReport;
    // def_readonly returns with the reference_internal policy, so a field whose type is a bound
    // class is handed out in place and keeps the report alive. That is the same lifetime rule that
    // record_list applies to the rows.
    py::class_<R>(m, "NodeProfileReport")
        .def_readonly("enabled", &R::enabled)
        .def_readonly("window_seconds", &R::window_seconds)
        .def_readonly("sample_rate", &R::sample_rate)
        .def_readonly("frames_per_buffer", &R::frames_per_buffer)
        .def_readonly("block_budget_us", &R::block_budget_us)
        .def_readonly("clock_resolution_us", &R::clock_resolution_us)
        .def_readonly("callback", &R::callback)
        .def_readonly("graph", &R::graph)
        .def_readonly("graph_output_mix", &R::graph_output_mix)
        .def_property_readonly(
            "nodes", [](py::object self) { return record_list(self, self.cast<const R&>().nodes); })
        .def_property_readonly("plugins", [](py::object self) {
            // The cast to a const reference borrows the report that self holds. A cast to a value
            // would make a temporary, and record_list would then wrap addresses inside a vector
            // that is destroyed at the end of this statement.
            return record_list(self, self.cast<const R&>().plugins);
        });
}

// The counters are exposed as they are stored, with no ratio worked out here. A caller that wants
// a share of slept nodes divides nodes_slept by nodes_visited and has to handle zero visited nodes
// itself.
void bind_sleep_report(py::module_& m) {
    using R = SleepReport;
    py::class_<R>(m, "SleepReport")
        .def_readonly("enabled", &R::enabled)
        .def_readonly("blocks", &R::blocks)
        .def_readonly("nodes_visited", &R::nodes_visited)
        .def_readonly("nodes_slept", &R::nodes_slept)
        .def_readonly("clears_skipped", &R::clears_skipped)
        .def_readonly("edge_sums_skipped", &R::edge_sums_skipped)
        .def_readonly("leaf_sums_skipped", &R::leaf_sums_skipped)
        .def_readonly("silent_outputs", &R::silent_outputs)
        .def_readonly("sampler_blocks", &R::sampler_blocks)
        .def_readonly("sampler_blocks_slept", &R::sampler_blocks_slept)
        .def_readonly("sampler_render_skipped", &R::sampler_render_skipped)
        .def_readonly("plugin_blocks", &R::plugin_blocks)
        .def_readonly("plugin_blocks_slept", &R::plugin_blocks_slept)
        .def_readonly("strip_meter_fast_blocks", &R::strip_meter_fast_blocks)
        .def("__repr__", [](const R& r) {
            // The slashes separate two raw counts, so zero totals need no special case. With 100
            // blocks, 30 of 400 nodes slept and 5 of 20 sampler blocks slept, the text is
            // "<SleepReport blocks=100 nodes_slept=30/400 sampler=5/20>".
            return "<SleepReport blocks=" + std::to_string(r.blocks) +
                   " nodes_slept=" + std::to_string(r.nodes_slept) + "/" +
                   std::to_string(r.nodes_visited) +
                   " sampler=" + std::to_string(r.sampler_blocks_slept) + "/" +
                   std::to_string(r.sampler_blocks) + ">";
        });
}

// Flat read-only access to the plan's figures. The peak fields come in two sets, one plain and one
// with the last_block prefix, and the text form uses the plain one.
void bind_graph_plan_report(py::module_& m) {
    using R = GraphPlanReport;
    py::class_<R>(m, "GraphPlanReport")
        .def_readonly("valid", &R::valid)
        .def_readonly("generation", &R::generation)
        .def_readonly("rebuilds", &R::rebuilds)
        .def_readonly("rebuilds_at_safe_point", &R::rebuilds_at_safe_point)
        .def_readonly("arena_resizes", &R::arena_resizes)
        .def_readonly("stale_blocks", &R::stale_blocks)
        .def_readonly("unresolved_edges", &R::unresolved_edges)
        .def_readonly("nodes", &R::nodes)
        .def_readonly("edges", &R::edges)
        .def_readonly("leaves", &R::leaves)
        .def_readonly("solo_taps", &R::solo_taps)
        .def_readonly("block_floats", &R::block_floats)
        .def_readonly("stride_floats", &R::stride_floats)
        .def_readonly("arena_bytes", &R::arena_bytes)
        .def_readonly("pool_buffers", &R::pool_buffers)
        .def_readonly("peak_live_buffers", &R::peak_live_buffers)
        .def_readonly("peak_live_bytes", &R::peak_live_bytes)
        .def_readonly("last_block_peak_live_buffers", &R::last_block_peak_live_buffers)
        .def_readonly("last_block_peak_live_bytes", &R::last_block_peak_live_bytes)
        .def_readonly("buffer_blocks", &R::buffer_blocks)
        .def_readonly("buffer_acquires", &R::buffer_acquires)
        .def_readonly("buffer_releases", &R::buffer_releases)
        .def_readonly("buffer_acquire_failures", &R::buffer_acquire_failures)
        .def_readonly("buffer_release_errors", &R::buffer_release_errors)
        .def_readonly("buffer_unbalanced_blocks", &R::buffer_unbalanced_blocks)
        .def_readonly("buffer_reference_underflows", &R::buffer_reference_underflows)
        .def_readonly("live_buffers", &R::live_buffers)
        .def_readonly("output_holds", &R::output_holds)
        .def_readonly("arena_aligned", &R::arena_aligned)
        .def("__repr__", [](const R& r) {
            // Some labels are shorter than the fields behind them: live_peak is peak_live_buffers,
            // a number of buffers and not of bytes, stale is stale_blocks, and rt_rebuilds is
            // rebuilds_at_safe_point and not the rebuilds total. The arena size is printed in
            // bytes without scaling, so 65536 shows as arena=65536B.
            return "<GraphPlanReport nodes=" + std::to_string(r.nodes) +
                   " edges=" + std::to_string(r.edges) + " arena=" + std::to_string(r.arena_bytes) +
                   "B live_peak=" + std::to_string(r.peak_live_buffers) +
                   " stale=" + std::to_string(r.stale_blocks) +
                   " rt_rebuilds=" + std::to_string(r.rebuilds_at_safe_point) + ">";
        });
}

// Counts and slots are never negative; node ids cross as their unsigned 32-bit pattern.
template <std::int32_t GraphChainNode::*Field>
std::uint32_t unsigned_field(const GraphChainNode& n) {
    // The conversion to unsigned is modulo 2 to the 32nd: 5 stays 5, while an id stored as -1
    // reaches Python as 4294967295. Code that compares ids has to use that unsigned form.
    return static_cast<std::uint32_t>(n.*Field);
}

// Each unsigned_field instantiation is an ordinary function with the member fixed at compile time,
// so its address can serve as a getter. The template accepts only std::int32_t members: if one of
// these five fields changes its type, this code stops compiling instead of converting it silently.
void bind_graph_chain_node(py::module_& m) {
    using N = GraphChainNode;
    // The properties have no setters, so assigning to one from Python raises AttributeError. A
    // node reached through a report's list is the record itself and not a copy, so read-only
    // access here also protects the report.
    py::class_<N>(m, "GraphChainNode")
        .def_property_readonly("slot", &unsigned_field<&N::slot>)
        .def_property_readonly("node_id", &unsigned_field<&N::node_id>)
        .def_property_readonly("init_refcount", &unsigned_field<&N::init_refcount>)
        .def_property_readonly("first_downstream", &unsigned_field<&N::first_downstream>)
        .def_property_readonly("downstream_count", &unsigned_field<&N::downstream_count>)
        .def_readonly("profile_blocks", &N::profile_blocks)
        .def_readonly("weight_us", &N::weight_us)
        .def_readonly("bottom_level_us", &N::bottom_level_us)
        .def_readonly("terminal", &N::terminal)
        .def_readonly("callback_thread_only", &N::callback_thread_only);
}

// The text form and the count properties come from stored counters, while the nodes property walks
// the vector at each read. With pybind11/stl.h included, a field that is a standard vector is
// turned into a new Python list at each read, so a loop does better to read it once into a local
// variable.
void bind_graph_chain_report(py::module_& m) {
    using R = GraphChainReport;
    py::class_<R>(m, "GraphChainReport")
        .def_readonly("valid", &R::valid)
        .def_readonly("source_graph_had_cycle", &R::source_graph_had_cycle)
        .def_readonly("generation", &R::generation)
        .def_readonly("node_count", &R::node_count)
        .def_readonly("dependency_count", &R::dependency_count)
        .def_readonly("terminal_count", &R::terminal_count)
        .def_readonly("excluded_edges", &R::excluded_edges)
        .def_readonly("topology_errors", &R::topology_errors)
        // A new list at every read; its elements are the records inside this report (the
        // same object while one is alive), each keeping the report alive.
        .def_property_readonly("nodes",
                               [](py::object self) {
                                   // Borrowed, not copied: r has to name the report inside self,
                                   // because the list elements will point into its vector.
                                   const R& r = self.cast<const R&>();
                                   return record_list(self, r.nodes);
                               })
        .def_readonly("downstream_indices", &R::downstream_indices)
        .def_readonly("terminal_indices", &R::terminal_indices)
        .def_readonly("ready_indices", &R::ready_indices)
        .def_readonly("priority_downstream_indices", &R::priority_downstream_indices)
        .def("__repr__", [](const R& r) {
            // The figures are the report's own counters and not the length of the nodes vector.
            // With 12 nodes, 15 dependencies, 2 terminals and generation 4 the text is
            // "<GraphChainReport nodes=12 deps=15 terminals=2 generation=4>".
            return "<GraphChainReport nodes=" + std::to_string(r.node_count) +
                   " deps=" + std::to_string(r.dependency_count) +
                   " terminals=" + std::to_string(r.terminal_count) +
                   " generation=" + std::to_string(r.generation) + ">";
        });
}

// The parallel property is worked out from flags at each read and has no storage of its own. The
// raw flags value is exposed beside it, so Python can also see bits that have no named property
// here.
void bind_critical_path_sample(py::module_& m) {
    using S = CriticalPathSample;
    py::class_<S>(m, "CriticalPathSample")
        .def_readonly("sequence", &S::sequence)
        .def_readonly("graph_us", &S::graph_us)
        .def_readonly("total_us", &S::total_us)
        .def_readonly("cp_us", &S::cp_us)
        .def_readonly("ahead_us", &S::ahead_us)
        .def_readonly("live_us", &S::live_us)
        .def_property_readonly("nodes",
                               [](const S& s) { return static_cast<std::uint32_t>(s.nodes); })
        .def_property_readonly("flags",
                               [](const S& s) { return static_cast<std::uint32_t>(s.flags); })
        .def_property_readonly(
            "parallel", [](const S& s) { return (s.flags & kCriticalPathParallelFlag) != 0; })
        .def("__repr__", [](const S& s) {
            // The times are cast to double to match %f, whatever floating-point width the sample
            // stores them in. ahead_us and live_us are left out of the text and have to be read as
            // properties.
            return printf_text("<CriticalPathSample seq=%llu cp=%fus total=%fus graph=%fus>",
                               static_cast<unsigned long long>(s.sequence),
                               static_cast<double>(s.cp_us), static_cast<double>(s.total_us),
                               static_cast<double>(s.graph_us));
        });
}

// The trace appears here only as trace_capacity, trace_count and trace_full. This class has no
// property for the samples themselves.
void bind_critical_path_report(py::module_& m) {
    using R = CriticalPathReport;
    py::class_<R>(m, "CriticalPathReport")
        .def_readonly("armed", &R::armed)
        .def_readonly("est_sized", &R::est_sized)
        .def_readonly("generation", &R::generation)
        .def_readonly("blocks", &R::blocks)
        .def_readonly("skipped_blocks", &R::skipped_blocks)
        .def_readonly("aborted_blocks", &R::aborted_blocks)
        .def_readonly("parallel_blocks", &R::parallel_blocks)
        .def_readonly("live_source_count", &R::live_source_count)
        .def_readonly("live_only_slots", &R::live_only_slots)
        .def_readonly("ahead_slots", &R::ahead_slots)
        .def_readonly("classified_slots", &R::classified_slots)
        .def_readonly("clock_resolution_us", &R::clock_resolution_us)
        .def_readonly("cp_mean_us", &R::cp_mean_us)
        .def_readonly("cp_max_us", &R::cp_max_us)
        .def_readonly("cp_p50_us", &R::cp_p50_us)
        .def_readonly("cp_p90_us", &R::cp_p90_us)
        .def_readonly("cp_p99_us", &R::cp_p99_us)
        .def_readonly("cp_p999_us", &R::cp_p999_us)
        .def_readonly("total_mean_us", &R::total_mean_us)
        .def_readonly("total_max_us", &R::total_max_us)
        .def_readonly("total_p50_us", &R::total_p50_us)
        .def_readonly("total_p99_us", &R::total_p99_us)
        .def_readonly("graph_mean_us", &R::graph_mean_us)
        .def_readonly("graph_max_us", &R::graph_max_us)
        .def_readonly("graph_p50_us", &R::graph_p50_us)
        .def_readonly("graph_p99_us", &R::graph_p99_us)
        .def_readonly("ahead_mean_us", &R::ahead_mean_us)
        .def_readonly("live_mean_us", &R::live_mean_us)
        .def_readonly("histogram_bucket_us", &R::histogram_bucket_us)
        .def_readonly("cp_overflow_blocks", &R::cp_overflow_blocks)
        .def_readonly("total_overflow_blocks", &R::total_overflow_blocks)
        .def_readonly("graph_overflow_blocks", &R::graph_overflow_blocks)
        .def_readonly("trace_capacity", &R::trace_capacity)
        .def_readonly("trace_count", &R::trace_count)
        .def_readonly("trace_full", &R::trace_full)
        .def("__repr__", [](const R& r) {
            // %d expects an int, so the armed state is turned into 1 or 0 first and prints as
            // armed=1 or armed=0. The time shown is the cp_p99_us field, read as it stands and not
            // computed from the histogram here.
            return printf_text("<CriticalPathReport armed=%d blocks=%llu cp_p99=%fus skipped=%llu>",
                               r.armed ? 1 : 0, static_cast<unsigned long long>(r.blocks),
                               r.cp_p99_us, static_cast<unsigned long long>(r.skipped_blocks));
        });
}

// Nothing ties the Python name in a string to the member pointer beside it. A line copied with the
// wrong pointer still compiles and shows another counter under this name, so check both halves
// when adding a field.
void bind_graph_executor_report(py::module_& m) {
    using R = GraphExecutorReport;
    // A field whose type is a class that was never registered also compiles here, and raises
    // TypeError only when Python reads it. A new field of such a type needs its own binding first.
    py::class_<R>(m, "GraphExecutorReport")
        .def_readonly("worker_count", &R::worker_count)
        .def_readonly("threads_started", &R::threads_started)
        .def_readonly("threads_joined", &R::threads_joined)
        .def_readonly("join_timeouts", &R::join_timeouts)
        .def_readonly("max_join_ms", &R::max_join_ms)
        .def_readonly("wakeups", &R::wakeups)
        .def_readonly("blocks_run_inline", &R::blocks_run_inline)
        .def_readonly("blocks_run_parallel", &R::blocks_run_parallel)
        .def_readonly("workers_in_graph_peak", &R::workers_in_graph_peak)
        .def_readonly("mmcss_registered", &R::mmcss_registered)
        .def_readonly("mmcss_failed", &R::mmcss_failed)
        .def_readonly("fp_env_entered", &R::fp_env_entered)
        .def_readonly("scratch_bytes_per_thread", &R::scratch_bytes_per_thread)
        .def_readonly("scratch_bytes_total", &R::scratch_bytes_total)
        .def_readonly("parallel_graph_requested", &R::parallel_graph_requested)
        .def_readonly("parallel_graph_enabled", &R::parallel_graph_enabled)
        .def_readonly("automatic_serial_fallback_latched", &R::automatic_serial_fallback_latched)
        .def_readonly("automatic_serial_fallback_reason", &R::automatic_serial_fallback_reason)
        .def_readonly("automatic_serial_fallback_count", &R::automatic_serial_fallback_count)
        .def_readonly("automatic_serial_fallback_trigger_block",
                      &R::automatic_serial_fallback_trigger_block)
        .def_readonly("automatic_serial_fallback_in_flight",
                      &R::automatic_serial_fallback_in_flight)
        .def_readonly("post_fallback_blocks_inline", &R::post_fallback_blocks_inline)
        .def_readonly("post_fallback_blocks_parallel", &R::post_fallback_blocks_parallel)
        .def_readonly("serial_threshold_us", &R::serial_threshold_us)
        .def_readonly("blocks_serial_threshold", &R::blocks_serial_threshold)
        .def_readonly("blocks_serial_unprofiled", &R::blocks_serial_unprofiled)
        .def_readonly("parallel_fallbacks", &R::parallel_fallbacks)
        .def_readonly("nodes_run_caller", &R::nodes_run_caller)
        .def_readonly("nodes_run_workers", &R::nodes_run_workers)
        .def_readonly("local_pops", &R::local_pops)
        .def_readonly("steals", &R::steals)
        .def_readonly("semaphore_posts", &R::semaphore_posts)
        .def_readonly("node_fp_resets", &R::node_fp_resets)
        .def_readonly("max_active_tasks", &R::max_active_tasks)
        .def_readonly("scheduler_capacity_nodes", &R::scheduler_capacity_nodes)
        .def_readonly("scheduler_bytes", &R::scheduler_bytes)
        .def_readonly("ready_queue_overflows", &R::ready_queue_overflows)
        .def_readonly("dependency_underflows", &R::dependency_underflows)
        .def_readonly("parallel_failures", &R::parallel_failures)
        .def_readonly("callback_affinity_nodes_run", &R::callback_affinity_nodes_run)
        .def_readonly("participant_count", &R::participant_count)
        .def_readonly("active_thread_count", &R::active_thread_count)
        .def_readonly("participant_work_us", &R::participant_work_us)
        .def_readonly("participant_load_pct", &R::participant_load_pct)
        .def_readonly("participant_nodes", &R::participant_nodes)
        .def_readonly("max_worker_entry_us", &R::max_worker_entry_us)
        .def_readonly("max_callback_idle_us", &R::max_callback_idle_us)
        .def_readonly("max_parallel_block_us", &R::max_parallel_block_us)
        .def_readonly("worst_block_setup_us", &R::worst_block_setup_us)
        .def_readonly("worst_block_callback_work_us", &R::worst_block_callback_work_us)
        .def_readonly("worst_block_callback_idle_us", &R::worst_block_callback_idle_us)
        .def_readonly("worst_block_worker_work_us", &R::worst_block_worker_work_us)
        .def_readonly("worst_block_worker_span_us", &R::worst_block_worker_span_us)
        .def_readonly("worst_block_worker_entry_us", &R::worst_block_worker_entry_us)
        .def_readonly("worst_block_finish_us", &R::worst_block_finish_us)
        .def_readonly("worst_block_participant_count", &R::worst_block_participant_count)
        .def_readonly("worst_block_participant_work_us", &R::worst_block_participant_work_us)
        .def_readonly("worst_block_participant_span_us", &R::worst_block_participant_span_us)
        .def_readonly("worst_block_participant_entry_us", &R::worst_block_participant_entry_us)
        .def_readonly("worst_block_participant_nodes", &R::worst_block_participant_nodes)
        .def_readonly("worst_block_top_node_count", &R::worst_block_top_node_count)
        .def_readonly("worst_block_top_node_slots", &R::worst_block_top_node_slots)
        .def_readonly("worst_block_top_node_ids", &R::worst_block_top_node_ids)
        .def_readonly("worst_block_top_node_us", &R::worst_block_top_node_us)
        .def("__repr__", [](const R& r) {
            // worker_count goes to %d without a cast, so it has to stay an int-sized type;
            // widening it means changing the format as well. The other four numbers are cast and
            // can change width freely. The two string literals join into one format.
            return printf_text(
                "<GraphExecutorReport workers=%d started=%llu joined=%llu timeouts=%llu "
                "scratch=%lluB>",
                r.worker_count, static_cast<unsigned long long>(r.threads_started),
                static_cast<unsigned long long>(r.threads_joined),
                static_cast<unsigned long long>(r.join_timeouts),
                static_cast<unsigned long long>(r.scratch_bytes_total));
        });
}

} // namespace

// Registers the ten report classes on the module, one helper for each. It has to run once per
// module, because pybind11 raises an error when a class name is registered again in the same
// scope. No helper calls another; what they share is record_list, which the two reports with node
// lists use.
void bind_report_classes(py::module_& m) {
    bind_audio_stats(m);
    // The row comes before the report by arrangement, not need. record_list looks up the Python
    // type of a record when a list is read, so the element class has to be registered by that time
    // and not when the property is defined.
    bind_node_profile_row(m);
    bind_node_profile_report(m);
    bind_sleep_report(m);
    bind_graph_plan_report(m);
    // As with the profile rows, the record class has to exist before Python first reads a list of
    // such records.
    bind_graph_chain_node(m);
    bind_graph_chain_report(m);
    bind_critical_path_sample(m);
    bind_critical_path_report(m);
    bind_graph_executor_report(m);
}

} // namespace sorvel::bindings
