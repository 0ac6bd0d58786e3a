// Registration group: positions 105-126 of the module's list.
#include "bindings/checked_arg.h"
#include "bindings/interpreter_lock.h"
#include "bindings/module_body.h"

#include "engine/devices/device_lists.h"
#include "engine/dsp/sinc_resampler.h"
#include "engine/dsp/time_stretcher.h"
#include "engine/platform/crash_dump.h"
#include "engine/platform/fp_mode.h"
#include "engine/platform/process.h"
#include "engine/platform/scan_guard.h"
#include "engine/platform/window.h"
#include "engine/plugins/plugin_scanner.h"

#include <Python.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// Each channel of a stretcher holds about 1.6 MB of library state and buffers: a channel
// count from Python is limited to what a multichannel file can carry. Counts of 0 or below
// stay "impossible" values that give an empty result.
constexpr std::int32_t kMaxStretchChannels = 64;

void check_stretch_channels(std::int32_t channels) {
    if (channels > kMaxStretchChannels)
        throw py::value_error("channels must be at most " + std::to_string(kMaxStretchChannels) +
                              " (got " + std::to_string(channels) + ")");
}

// The input is read where Python holds it and the result written into the bytes object that is
// returned, so a stretch needs little memory beyond its input and its result. The parameters
// are converted here (checked_arg.h): a mismatch next to a large buffer raises a short
// TypeError.
py::bytes stretch_buffer_bytes(const Checked<py::bytes>& sample_bytes_arg,
                               const Checked<std::int32_t>& channels_arg,
                               const Checked<double>& sample_rate_arg,
                               const Checked<double>& ratio_arg,
                               const Checked<double>& semitones_arg,
                               const Checked<std::string>& mode_arg) {
    constexpr const char* kName = "stretch_buffer";
    const py::bytes sample_bytes = sample_bytes_arg.get(kName, "sample_bytes");
    const std::int32_t channels = channels_arg.get(kName, "channels");
    const double sample_rate = sample_rate_arg.get(kName, "sample_rate");
    const double ratio = ratio_arg.get(kName, "ratio");
    const double semitones = semitones_arg.get(kName, "semitones");
    const std::string mode = mode_arg.get(kName, "mode");
    check_stretch_channels(channels);
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(sample_bytes.ptr(), &data, &length) != 0)
        throw py::error_already_set();
    const bool varispeed = mode == "varispeed";
    if (channels <= 0 || (!varispeed && !(std::isfinite(sample_rate) && sample_rate > 0.0)))
        return py::bytes();
    // Whole samples only; a remainder of 1 to 3 bytes is not read.
    const auto count = static_cast<std::size_t>(length) / sizeof(float);
    const auto frames = static_cast<std::int64_t>(count / static_cast<std::size_t>(channels));
    const std::size_t out_count = static_cast<std::size_t>(stretch_output_frames(frames, ratio)) *
                                  static_cast<std::size_t>(channels);
    if (out_count == 0)
        return py::bytes();

    // Python's allocator aligns object storage far beyond a float's; a copy stands in should a
    // build of the interpreter ever place the bytes otherwise.
    std::vector<float> aligned_copy;
    const float* in = reinterpret_cast<const float*>(data);
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
        aligned_copy.resize(count);
        std::memcpy(aligned_copy.data(), data, count * sizeof(float));
        in = aligned_copy.data();
    }
    // A new bytes object is private to this call until it is returned; its storage has the
    // same alignment as the input's.
    py::bytes result(nullptr, out_count * sizeof(float));
    const std::span<float> out(reinterpret_cast<float*>(PyBytes_AS_STRING(result.ptr())),
                               out_count);
    bool written = false;
    {
        GilRelease unlocked;
        const std::span<const float> samples(in, count);
        written = varispeed ? varispeed_interleaved(samples, channels, ratio, out)
                            : stretch_interleaved(samples, channels, sample_rate, ratio, semitones,
                                                  mode == "cheaper", out);
    }
    return written ? result : py::bytes();
}

py::tuple stretch_latencies(std::int32_t channels, double sample_rate) {
    check_stretch_channels(channels);
    TimeStretcher stretcher;
    stretcher.configure(channels, sample_rate, StretchPreset::Default);
    const std::int32_t input = stretcher.input_latency();
    const std::int32_t output = stretcher.output_latency();
    return py::make_tuple(input, output);
}

// The hang dump is written without the interpreter lock; the dictionary is built with it.
py::dict hang_dump_result_to_dict() {
    NativeDumpResult result;
    {
        GilRelease unlocked;
        result = write_windows_hang_dump();
    }
    py::dict d;
    d["created"] = result.created;
    d["bytes"] = result.dump_bytes;
    d["win32_error"] = result.win32_error;
    return d;
}

} // namespace

void bind_module_functions(py::module_& m) {
    // The device lists keep the interpreter lock: they only read the library's tables.
    m.def("enumerate_host_apis", &enumerate_host_apis,
          "List PortAudio host APIs with stable type classification");
    m.def("default_host_api", &default_host_api, "Get the default PortAudio host API index");
    m.def("enumerate_devices", &enumerate_devices, "List all available audio devices");
    m.def("default_output_device", &default_output_device, "Get default output device index");
    m.def("default_input_device", &default_input_device, "Get default input device index");
    m.def(
        "asio_compiled", [] { return false; },
        "Whether this exact engine was built with the licensed ASIO backend");

    // A handle is an X11 window id; any value that names no window of this process is False.
    m.def("native_view_handle_valid", &native_view_handle_valid, py::arg("view_handle"),
          "Validate the native editor parent: a real NSView on macOS or a live same-process HWND "
          "on Windows. Invalid handles are never passed to in-process plug-in code.");
    m.def("set_native_view_clips_to_bounds", &set_native_view_clips_to_bounds,
          py::arg("view_handle"),
          "Make a native view clip its subviews/child HWNDs so an embedded plugin editor can't "
          "paint over host chrome. Returns False when the handle is not a valid NSView or "
          "host-owned HWND.");

    // The scans keep the interpreter lock: a scan child runs nothing else meanwhile.
    m.def("scan_vst3_plugins", &scan_vst3_plugins,
          "Scan all VST3 search paths and return PluginInfo for each found plugin.");
    m.def("scan_clap_plugins", &scan_clap_plugins,
          "Scan all CLAP search paths and return PluginInfo for each found plugin.");
    m.def("scan_all_plugins", &scan_all_plugins,
          "Scan VST3 and CLAP search paths, return combined sorted PluginInfo list.");
    m.def("list_vst3_paths", &list_vst3_paths,
          "List discovered .vst3 bundle paths without loading them.");
    m.def("list_clap_paths", &list_clap_paths,
          "List discovered .clap bundle paths without loading them.");
    m.def("scan_bundle", &scan_bundle, py::arg("path"),
          "Scan exactly one plugin bundle (.vst3/.clap), returning its PluginInfo list. "
          "Dispatches by extension; metadata-only.");
    m.def("install_scan_crash_guard", &install_scan_crash_guard,
          "Install a fatal-signal handler that _exit()s the current process (scan child only) "
          "so a crashing plugin writes no macOS crash report.");

    m.def("install_windows_crash_handler", &install_windows_crash_handler, py::arg("directory"),
          py::arg("role"), py::arg("max_dump_bytes"),
          "Install the process-local Windows unhandled-exception minidump handler. Returns False "
          "outside Windows or for invalid storage.");
    m.def("write_windows_hang_dump", &hang_dump_result_to_dict,
          "Write a hang minidump and its JSON sidecar of this living process (watchdog use; "
          "never from an audio callback). Returns {'created', 'bytes', 'win32_error'}.");
    m.def(
        "inject_windows_native_crash_for_test",
        [](const std::string& token) {
            GilRelease unlocked;
            inject_windows_native_crash_for_test(token);
        },
        py::arg("token"),
        "Test only: raise an unhandled native Windows exception. Requires the exact test token "
        "and terminates the process.");

    m.def("read_current_fp_mode", &read_current_fp_mode,
          "Return the calling thread's raw FP control word (aarch64 FPCR / x86 MXCSR); bit 24 "
          "(aarch64) / bit 15 (x86) set == flush-to-zero on.");
    m.def("process_rss_bytes", &process_rss_bytes,
          "Current resident set size of THIS process in bytes; 0 if unavailable.");

    m.def("stretch_buffer", &stretch_buffer_bytes, py::arg("sample_bytes"), py::arg("channels"),
          py::arg("sample_rate"), py::arg("ratio"), py::arg("semitones") = 0.0,
          py::arg("mode") = "stretch",
          "Whole-buffer offline stretch (WP1 test surface). Interleaved float32 bytes in/out; "
          "output = round(input_frames * ratio) frames. mode: 'stretch' (phase vocoder, pitch "
          "preserved, + semitones transpose), 'cheaper' (lower-CPU preset), 'varispeed' "
          "(windowed-sinc tape-style read: pitch shifts by exactly 1/ratio; semitones ignored).");
    m.def("stretch_latencies", &stretch_latencies, py::arg("channels") = 2,
          py::arg("sample_rate") = 44100.0,
          "(input_latency, output_latency) in samples for the default stretch preset at the given "
          "rate \u2014 the exact accessors WP2's node-internal compensation relies on.");
}

} // namespace sorvel::bindings
