#include "bindings/engine_object_call.h"

#include "engine/core/audio_engine.h"
#include "engine/nodes/audio_file_node.h"

#include <pybind11/pybind11.h>

#include <typeinfo>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// The engine among the keep-alive patients of `object` for which owns(engine) holds, looked
// for `depth` steps deep: an object the engine handed out keeps the engine itself, and one that
// the engine's graph handed out (AudioGraph.find_node) keeps the graph's object, which keeps
// the engine.
template <class Owns>
AudioEngine* patient_engine(py::handle object, const Owns& owns, int depth) {
    const auto& patients = py::detail::get_internals().patients;
    const auto found = patients.find(object.ptr());
    if (found == patients.end())
        return nullptr;
    for (PyObject* patient : found->second) {
        const py::handle candidate(patient);
        if (py::isinstance<AudioEngine>(candidate)) {
            auto& engine = candidate.cast<AudioEngine&>();
            if (owns(engine))
                return &engine;
        } else if (depth > 1) {
            if (AudioEngine* engine = patient_engine(candidate, owns, depth - 1))
                return engine;
        }
    }
    return nullptr;
}

// The engine that handed out the Python object of `object`, when owns(engine) confirms it.
template <class T, class Owns>
AudioEngine* handed_out_by(const T& object, const Owns& owns, int depth) {
    const py::handle handle = py::detail::get_object_handle(
        &object, py::detail::get_type_info(typeid(T), /*throw_if_missing=*/true));
    if (!handle)
        return nullptr;
    return patient_engine(handle, owns, depth);
}

} // namespace

AudioEngine* engine_of(const AudioGraph& graph) {
    return handed_out_by(
        graph, [&graph](AudioEngine& e) { return &e.owned_graph() == &graph; }, 1);
}

AudioEngine* engine_of(const EventScheduler& scheduler) {
    return handed_out_by(
        scheduler,
        [&scheduler](AudioEngine& e) { return &e.owned_event_scheduler() == &scheduler; }, 1);
}

AudioEngine* engine_of(const TempoMap& map) {
    return handed_out_by(
        map, [&map](AudioEngine& e) { return &e.owned_tempo_map() == &map; }, 1);
}

AudioEngine* engine_of(const Transport& transport) {
    return handed_out_by(
        transport, [&transport](AudioEngine& e) { return &e.transport() == &transport; }, 1);
}

AudioEngine* engine_of(const AudioFileNode& clip) {
    // Only an engine hands clips out: the engine, or its graph, is the object's patient.
    return handed_out_by(
        clip, [](AudioEngine&) { return true; }, 2);
}

EngineObjectCall::EngineObjectCall(AudioEngine* engine, const char* label, Kind kind,
                                   GraphLock graph_lock)
    : engine_(engine), label_(label) {
    if (engine_ == nullptr)
        return;
    // The control mutex (one recursion of it) keeps the interpreter rule itself: it is never
    // waited for with the interpreter lock held.
    if (kind == Kind::Edit)
        control_.emplace(engine_->acquire_control_lock(label, ControlLockMode::Reject));
    else {
        mutex_ = std::unique_lock<ControlMutex>(engine_->render_gate().mutex());
        hold_.emplace(*engine_);
    }
    if (kind == Kind::Read)
        return;
    // A stream cannot start meanwhile: its start waits for the control mutex held here.
    if (engine_->is_running() || graph_lock == GraphLock::Always) {
        engine_->lock_audio_graph(GraphLockReason::ControlExplicit, label);
        graph_locked_ = true;
    }
}

EngineObjectCall::~EngineObjectCall() {
    if (graph_locked_)
        engine_->unlock_audio_graph();
}

void EngineObjectCall::check_still_admitted() const {
    if (engine_ != nullptr)
        static_cast<void>(engine_->acquire_control_lock(label_, ControlLockMode::Reject));
}

} // namespace sorvel::bindings
