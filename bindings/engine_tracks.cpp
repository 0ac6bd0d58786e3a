// Members of AudioEngine: see engine_members.h for the groups. Tracks, sampler banks and the
// engine-owned objects: every node or object handed out is a non-owning reference that keeps
// the Python engine alive (reference_internal) and is never deleted by Python.
#include "bindings/engine_members.h"
#include "bindings/engine_reads.h"
#include "bindings/interpreter_lock.h"

#include "engine/core/audio_engine.h"
#include "engine/dsp/send_effects.h"
#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/master_strip.h"
#include "engine/nodes/metronome.h"
#include "engine/nodes/sfizz_node.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {
namespace {

using Mask = std::vector<std::uint8_t>;
using Paths = std::vector<std::string>;
using release = py::call_guard<GilRelease>;
// Spelled out for the four objects bound straight from a member function: transport, tempo map,
// graph and event scheduler. Nodes take the other route, through engine_node_reference or
// node_method, because their lookup may need a lock or may find nothing.
constexpr auto kRef = py::return_value_policy::reference_internal;

// Registers the set-up entries, which differ in who holds the interpreter lock. Those marked
// release() run wholly without it, so other Python threads go on meanwhile. The rest keep it for
// the whole call, except setup_track_nodes_offline, which lets it go by hand after a check.
// Prepared nodes are meant to be built first, then consumed by a set-up call that matches, and
// discard_prepared_sfz_nodes drops what is left over.
void bind_track_setup(EngineClass& cls) {
    // Each def returns the class, so the whole body is one chained statement. With release(),
    // pybind11 converts the arguments before the guard is made and converts the result after it
    // ends, so the engine sees plain C++ vectors and strings and touches no Python object while
    // unlocked. An sfz_mask entry must fit in 8 bits: 255 converts, 256 raises TypeError before
    // the engine is called.
    cls.def("set_channel_strip_count", &AudioEngine::set_channel_strip_count, py::arg("count"))
        .def("prepare_track_nodes", &AudioEngine::prepare_track_nodes, py::arg("count"),
             py::arg("sfz_mask") = Mask{}, py::arg("sfz_paths") = Paths{},
             py::arg("effect_sfz_paths") = Paths{}, release(),
             "A1a: build prospective sampled track nodes and strip growth objects off-graph; "
             "matching setup_track_nodes consumes them.")
        .def("discard_prepared_sfz_nodes", &AudioEngine::discard_prepared_sfz_nodes, release(),
             "Discard detached/retired A1 SFZ generations on the control thread.")
        .def(
            "setup_track_nodes",
            [](AudioEngine& e, std::uint64_t count, const Mask& mask, const Paths& paths) {
                // One Python name serves both states: a running engine takes the cmd_ route, a
                // stopped one is set up directly. Neither branch returns a value, so Python gets
                // None either way. The interpreter lock stays held, which also means a long direct
                // set-up stalls other Python threads; the offline variant exists for that case.
                if (e.is_running())
                    e.cmd_setup_track_nodes(count, mask, paths);
                else
                    e.setup_track_nodes(count, mask, paths);
            },
            py::arg("count"), py::arg("sfz_mask") = Mask{}, py::arg("sfz_paths") = Paths{})
        .def(
            "setup_track_nodes_offline",
            [](AudioEngine& e, std::uint64_t count, const Mask& mask, const Paths& paths) {
                // Tested while the interpreter lock is still held, and only once. A running engine
                // gives a RuntimeError with nothing changed. After this the caller must keep the
                // engine stopped until the call returns, since other Python threads can run during
                // the set-up.
                if (e.is_running())
                    throw std::runtime_error("setup_track_nodes_offline requires a stopped engine");
                // Placed after the throw so that only the set-up itself runs unlocked. count, mask
                // and paths are already C++ values here; code added below this line must not use
                // Python objects.
                GilRelease unlocked;
                e.setup_track_nodes(count, mask, paths);
            },
            py::arg("count"), py::arg("sfz_mask") = Mask{}, py::arg("sfz_paths") = Paths{},
            "Set up tracks on a stopped, worker-owned engine while releasing the GIL")
        .def("cmd_setup_track_nodes", &AudioEngine::cmd_setup_track_nodes, py::arg("count"),
             py::arg("sfz_mask") = Mask{}, py::arg("sfz_paths") = Paths{})
        .def("cmd_ensure_track_sfizz", &AudioEngine::cmd_ensure_track_sfizz, py::arg("track_index"),
             py::arg("sfz_path") = std::string(),
             "memory_efficiency.md S1: lazily (re)create + load the track's fallback SfizzNode "
             "from the selected bank and wire it as the track's source (unless an instrument "
             "plugin holds that role). Call when a track switches back to GM. S4: a non-empty "
             "sfz_path overrides the global bank (thin per-track bank) and reloads a node "
             "serving a different path.")
        .def("cmd_ensure_preview_sfizz", &AudioEngine::cmd_ensure_preview_sfizz,
             "S2: recreate the selected-bank fallback only when no per-track routing exists. "
             "Returns False for a routed project.")
        .def("cmd_select_sfz_bank", &AudioEngine::cmd_select_sfz_bank, py::arg("path"),
             "S2: select a readable bank before track setup without creating a global synth. "
             "Returns False after routing exists.")
        .def_property_readonly("select_sfz_bank_refusal", &AudioEngine::select_sfz_bank_refusal,
                               "Why the last cmd_select_sfz_bank returned False; empty after a "
                               "success. 'tracks_already_exist' means load the bank instead of "
                               "treating it as unusable (backlog #21).")
        .def_property_readonly("channel_strip_count",
                               [](AudioEngine& e) {
                                   // The named local keeps the structure locked until the count
                                   // has been copied into the return value; an unnamed temporary
                                   // would end on this very line. The number can be out of date
                                   // once Python has it, if another thread sets up tracks.
                                   const StructureRead read(e);
                                   return e.channel_strip_count();
                               })
        .def(
            "channel_strip",
            [](py::object self, std::uint64_t index) {
                // self is taken as a Python object, not as AudioEngine&, because the returned node
                // must be tied to the engine's Python object. The lookup is passed in as a
                // callback, with index captured by value.
                return engine_node_reference(std::move(self), [index](AudioEngine& e) {
                    // Covers the lookup and found_node together, as the return value is built
                    // before this local is destroyed. Moving the lookup out of this scope would
                    // leave a bare pointer that a concurrent set-up could make stale.
                    const StructureRead read(e);
                    return found_node(e.channel_strip(index));
                });
            },
            py::arg("index"))
        .def(
            "channel_fx_node",
            [](py::object self, std::uint64_t index) {
                // Same pattern as channel_strip. The index goes to the engine unchanged, and
                // Python's negative indexing does not apply: -1 cannot convert to an unsigned
                // value and raises TypeError.
                return engine_node_reference(std::move(self), [index](AudioEngine& e) {
                    const StructureRead read(e);
                    return found_node(e.channel_fx_node(index));
                });
            },
            py::arg("index"));
}

} // namespace

// The metronome and the master strip live as long as the engine and are read as they are; the
// track nodes and the preview sampler change under the control mutex, also without the
// interpreter lock (a track set-up off it), so their reads take it (engine_reads.h).
void bind_engine_owned_objects(EngineClass& cls) {
    // These first four are handed out without a StructureRead. Locking for the graph happens
    // later, call by call: its edits in graph.cpp each take an EngineObjectCall on the engine that
    // owns it.
    cls.def_property_readonly("transport", &AudioEngine::transport, kRef)
        .def_property_readonly("tempo_map", &AudioEngine::owned_tempo_map, kRef)
        .def_property_readonly("graph", &AudioEngine::owned_graph, kRef)
        .def_property_readonly("event_scheduler", &AudioEngine::owned_event_scheduler, kRef)
        .def_property_readonly("metronome", node_method(&AudioEngine::metronome))
        .def_property_readonly(
            "sfizz_node",
            [](py::object self) {
                // Looked up afresh on each access, so a caller that stored an earlier result does
                // not see the property turn to None once tracks have their own routing.
                return engine_node_reference(std::move(self), [](AudioEngine& e) {
                    const StructureRead read(e);
                    return found_node(e.sfizz_node());
                });
            },
            "Zero-track preview SfizzNode, or None after per-track routing "
            "exists.")
        .def_property_readonly("selected_sfz_path", &AudioEngine::selected_sfz_path,
                               "The selected source bank even after the global preview node is "
                               "retired.")
        .def(
            "track_sfizz_node",
            [](py::object self, std::uint64_t index) {
                // cmd_load_sfz_bank publishes replacement nodes under the same ids, so fetch the
                // node again after a bank load instead of keeping an old reference.
                return engine_node_reference(std::move(self), [index](AudioEngine& e) {
                    // Holding the interpreter lock is not enough here: cmd_load_sfz_bank runs
                    // without it, so another Python thread may be replacing nodes during this
                    // lookup.
                    const StructureRead read(e);
                    return found_node(e.track_sfizz_node(index));
                });
            },
            py::arg("index"), "Get the per-track SfizzNode by track index (for preview routing).")
        .def(
            "track_effect_sfizz_node",
            [](py::object self, std::uint64_t index) {
                // The result follows the effect calls below: cmd_set_track_effect_sfz creates the
                // node and cmd_clear_track_effect_sfz removes it, after which this gives None.
                return engine_node_reference(std::move(self), [index](AudioEngine& e) {
                    const StructureRead read(e);
                    return found_node(e.track_effect_sfizz_node(index));
                });
            },
            py::arg("index"), "E3: the track's effect SfizzNode (GP5 effectChannel), or None.")
        .def("prepare_track_effect_sfz", &AudioEngine::prepare_track_effect_sfz,
             py::arg("track_index"), py::arg("path"), release(),
             "A1: parse a detached effect SfizzNode for later publication.")
        .def("cmd_set_track_effect_sfz", &AudioEngine::cmd_set_track_effect_sfz,
             py::arg("track_index"), py::arg("path"),
             "E3: lazily create/load the track's effect SfizzNode and wire it into the track's "
             "channel chain. Same-path calls are cheap no-ops. Returns False if the load failed "
             "or the track does not exist.")
        .def("cmd_clear_track_effect_sfz", &AudioEngine::cmd_clear_track_effect_sfz,
             py::arg("track_index"),
             "E3: tear down the track's effect SfizzNode (no-op if absent).")
        .def(
            "cmd_set_track_space",
            [](AudioEngine& e, std::uint64_t track_index, bool enabled, float reverb_send,
               float reverb_level, float reverb_room, float reverb_damp, float reverb_width,
               bool chorus_enabled, float chorus_level, float chorus_depth_ms, float chorus_rate_hz,
               std::int32_t chorus_voices) {
                // Filled by position, so the order must match the fields of SendEffectParams.
                // Swapping two neighbouring floats, such as reverb_room and reverb_damp, would
                // still compile and send the wrong values. The py::arg names below pair by
                // position with the lambda's parameters too. None has a default, so each call
                // passes the complete set of eleven settings and not a partial update.
                const SendEffectParams params{enabled,        reverb_send,  reverb_level,
                                              reverb_room,    reverb_damp,  reverb_width,
                                              chorus_enabled, chorus_level, chorus_depth_ms,
                                              chorus_rate_hz, chorus_voices};
                return e.cmd_set_track_space(track_index, params);
            },
            py::arg("track_index"), py::arg("enabled"), py::arg("reverb_send"),
            py::arg("reverb_level"), py::arg("reverb_room"), py::arg("reverb_damp"),
            py::arg("reverb_width"), py::arg("chorus_enabled"), py::arg("chorus_level"),
            py::arg("chorus_depth_ms"), py::arg("chorus_rate_hz"), py::arg("chorus_voices"),
            "E5: set the track's sfizz space layer (Freeverb reverb + optional chorus) on the "
            "main AND effect SfizzNodes. Non-structural; cheap no-op when unchanged. Returns "
            "False if the track does not exist.")
        .def("load_default_sfz", &AudioEngine::load_default_sfz, py::arg("base_dir"),
             "Load the bundled default GM SFZ from resources/sfz/default_gm.sfz.")
        .def("cmd_load_sfz_bank", &AudioEngine::cmd_load_sfz_bank, py::arg("path"),
             py::arg("sfz_paths") = Paths{}, release(),
             "A1b/L2/S2: prepare replacement sampled nodes off-graph and publish same-ID "
             "pointers at a callback boundary without forced silence. Returns False (bank "
             "unchanged) when a render session is active or preparation fails.")
        .def_property_readonly("sfz_publication_generation",
                               &AudioEngine::sfz_publication_generation,
                               "Completed A1 callback-boundary SFZ generations.")
        .def_property_readonly("master_strip", node_method(&AudioEngine::master_strip));
}

// Adds only the set-up group. bind_engine_owned_objects is a separate entry point that is not
// reached from here, so a class that needs both groups needs both calls.
void bind_engine_tracks(EngineClass& cls) {
    bind_track_setup(cls);
}

} // namespace sorvel::bindings
