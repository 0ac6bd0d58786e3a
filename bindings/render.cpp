// Registration group: positions 94-104 of the module's list.
#include "bindings/interpreter_lock.h"
#include "bindings/module_body.h"
#include "bindings/printf_text.h"

#include "engine/core/audio_engine.h"
#include "engine/core/offline_render_factory.h"
#include "engine/render/offline_renderer.h"
#include "engine/render/render_records.h"

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {
namespace {

std::string repr_render_result(const RenderResult& r) {
    return printf_text("<RenderResult success=%d frames=%lld duration=%fs render_time=%fs "
                       "peak_db=%f>",
                       r.success ? 1 : 0, static_cast<long long>(r.total_frames),
                       r.duration_seconds, r.render_time_seconds, static_cast<double>(r.peak_db));
}

void bind_render_enums(py::module_& m) {
    py::enum_<RenderFormat>(m, "RenderFormat")
        .value("WAV", RenderFormat::WAV)
        .value("FLAC", RenderFormat::FLAC);
    py::enum_<RenderBitDepth>(m, "RenderBitDepth")
        .value("PCM16", RenderBitDepth::PCM16)
        .value("PCM24", RenderBitDepth::PCM24)
        .value("Float32", RenderBitDepth::Float32);
    py::enum_<DitherType>(m, "DitherType")
        .value("NONE", DitherType::NONE)
        .value("TPDF", DitherType::TPDF);
    py::enum_<RenderSource>(m, "RenderSource")
        .value("MasterMix", RenderSource::MasterMix)
        .value("Stems", RenderSource::Stems)
        .value("SelectedNodes", RenderSource::SelectedNodes);
    py::enum_<ResampleQuality>(m, "ResampleQuality")
        .value("Linear", ResampleQuality::Linear)
        .value("Sinc", ResampleQuality::Sinc);
    py::enum_<NormalizeMode>(m, "NormalizeMode")
        .value("NONE", NormalizeMode::NONE)
        .value("Peak", NormalizeMode::Peak);
}

// The Python RenderConfig: the request plus the stem lists that assignments replaced. A stem
// handed out by the stems getter refers into the list of its time and keeps the config alive,
// so the replaced lists are kept as long as the config: an old reference then edits a list
// that no render reads, instead of freed memory.
struct RenderConfigObject : RenderConfig {
    std::vector<std::unique_ptr<std::vector<StemDescriptor>>> replaced_stems;
};

py::list stems_of(py::object self) {
    auto& config = self.cast<RenderConfigObject&>();
    py::list out;
    for (StemDescriptor& stem : config.stems)
        out.append(py::cast(&stem, py::return_value_policy::reference_internal, self));
    return out;
}

void assign_stems(RenderConfigObject& config, std::vector<StemDescriptor> stems) {
    // A moved vector keeps its buffer, so the elements stay where the references point.
    config.replaced_stems.push_back(
        std::make_unique<std::vector<StemDescriptor>>(std::move(config.stems)));
    config.stems = std::move(stems);
}

void bind_render_records(py::module_& m) {
    py::class_<StemDescriptor>(m, "StemDescriptor")
        .def(py::init<>())
        .def_readwrite("name", &StemDescriptor::name)
        .def_readwrite("node_ids", &StemDescriptor::node_ids)
        .def_readwrite("midi_channels", &StemDescriptor::midi_channels)
        .def_readwrite("track_indices", &StemDescriptor::track_indices);

    py::class_<RenderConfigObject>(m, "RenderConfig")
        .def(py::init<>())
        .def_readwrite("output_path", &RenderConfig::output_path)
        .def_readwrite("format", &RenderConfig::format)
        .def_readwrite("bit_depth", &RenderConfig::bit_depth)
        .def_readwrite("sample_rate", &RenderConfig::sample_rate)
        .def_readwrite("channels", &RenderConfig::channels)
        .def_readwrite("dither", &RenderConfig::dither)
        .def_readwrite("start_beat", &RenderConfig::start_beat)
        .def_readwrite("end_beat", &RenderConfig::end_beat)
        .def_readwrite("tail_seconds", &RenderConfig::tail_seconds)
        .def_readwrite("include_metronome", &RenderConfig::include_metronome)
        .def_readwrite("source", &RenderConfig::source)
        .def_readwrite("selected_node_ids", &RenderConfig::selected_node_ids)
        .def_property("stems", &stems_of, &assign_stems)
        .def_readwrite("resample_quality", &RenderConfig::resample_quality)
        .def_readwrite("bypass_fx", &RenderConfig::bypass_fx)
        .def_readwrite("normalize", &RenderConfig::normalize)
        .def_readwrite("normalize_target_db", &RenderConfig::normalize_target_db)
        .def_readwrite("mono", &RenderConfig::mono);

    py::class_<RenderProgress>(m, "RenderProgress")
        .def(py::init<>())
        .def_readonly("frames_rendered", &RenderProgress::frames_rendered)
        .def_readonly("total_frames", &RenderProgress::total_frames)
        .def_readonly("percentage", &RenderProgress::percentage)
        .def_readonly("elapsed_seconds", &RenderProgress::elapsed_seconds)
        .def_readonly("estimated_total_seconds", &RenderProgress::estimated_total_seconds);

    py::class_<RenderResult>(m, "RenderResult")
        .def(py::init<>())
        .def_readonly("success", &RenderResult::success)
        .def_readonly("cancelled", &RenderResult::cancelled)
        .def_readonly("error", &RenderResult::error)
        .def_readonly("output_path", &RenderResult::output_path)
        .def_readonly("total_frames", &RenderResult::total_frames)
        .def_readonly("duration_seconds", &RenderResult::duration_seconds)
        .def_readonly("render_time_seconds", &RenderResult::render_time_seconds)
        .def_readonly("output_paths", &RenderResult::output_paths)
        .def_readonly("peak_db", &RenderResult::peak_db)
        .def("__repr__", &repr_render_result);
}

// Runs the render without the interpreter lock; the progress object is called with the lock
// taken, and what it raises ends the render and reaches the caller unchanged. The render reads
// a copy of the request, so another thread changing the config meanwhile cannot pull text or
// lists from under it. A pending signal (Ctrl-C) is noticed without a progress object too: the
// render asks about every 100 ms, taking the lock briefly to run the signal handlers; what a
// handler raises (KeyboardInterrupt) ends the render as cancel does, and is raised here once
// the render has given the engine back.
RenderResult render_offline_without_gil(OfflineRenderer& renderer,
                                        const RenderConfigObject& request,
                                        const py::object& progress_callback) {
    const RenderConfig config = request;
    OfflineRenderer::ProgressFn progress;
    if (!progress_callback.is_none()) {
        progress = [&progress_callback](const RenderProgress& report) {
            const GilAcquire gil(AtInterpreterExit::Stop, "the offline render's progress callback");
            progress_callback(py::cast(report, py::return_value_policy::copy));
        };
    }
    // Made and dropped with the lock held: declared before the release below.
    std::optional<py::error_already_set> raised;
    // Once the interpreter is ending (only a daemon thread still renders then), nobody can take
    // the render's result: it stops as a cancel does, so its temporaries go and the renderer is
    // free, and the thread stops for good only where it would take the lock back.
    const OfflineRenderer::InterruptFn interrupted = [&raised] {
        const GilAcquire gil(AtInterpreterExit::Skip, "the offline render's signal check");
        if (!gil.entered())
            return true;
        if (PyErr_CheckSignals() == 0)
            return false;
        raised.emplace(); // takes the handler's exception
        return true;
    };
    RenderResult result;
    {
        const GilRelease released;
        result = renderer.render(config, progress, interrupted);
    }
    if (raised)
        throw std::move(*raised);
    return result;
}

void bind_offline_renderer(py::module_& m) {
    py::class_<OfflineRenderer>(m, "OfflineRenderer")
        .def(py::init([](AudioEngine& engine) { return offline_renderer_from_engine(engine); }),
             py::arg("engine"), py::keep_alive<1, 2>(),
             "Create an OfflineRenderer from an AudioEngine")
        .def("disable_auto_pdc", &OfflineRenderer::disable_auto_pdc,
             "Skip the render-start PDC solve (pdc.md P3b): for a caller that has applied "
             "per-edge compensation by hand, so the solver does not override it.")
        .def("disable_leading_trim", &OfflineRenderer::disable_leading_trim,
             "Skip the render leading-latency trim (pdc.md P3c): render the RAW, untrimmed "
             "pipeline \u2014 for a caller that wants to observe the full pipeline latency in "
             "the bounce instead of having it trimmed off.")
        .def("render", &render_offline_without_gil, py::arg("config"),
             py::arg("progress_callback") = py::none(),
             "Render the mix to a file. Blocks until done or cancelled.")
        .def("cancel", &OfflineRenderer::cancel)
        .def_property_readonly("is_rendering", &OfflineRenderer::is_rendering);
}

} // namespace

void bind_render(py::module_& m) {
    bind_render_enums(m);
    bind_render_records(m);
    bind_offline_renderer(m);
}

} // namespace sorvel::bindings
