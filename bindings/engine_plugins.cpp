// Members of AudioEngine: see engine_members.h for the groups. Plug-in nodes: preparation,
// publication, replacement, destruction, chain commands and reads, polling and in-place blocks.
#include "bindings/byte_lists.h"
#include "bindings/checked_arg.h"
#include "bindings/engine_members.h"
#include "bindings/engine_reads.h"
#include "bindings/interpreter_lock.h"
#include "bindings/unlocked_delete.h"

#include "engine/core/audio_engine.h"
#include "engine/plugins/plugin_node.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

using Prepared = AudioEngine::PreparedPluginNode;

// Ids arrive as unsigned 32-bit values; the engine keeps their signed bit pattern.
std::int32_t id32(std::uint32_t v) noexcept {
    // Ids up to 2147483647 keep their value; 4294967295 becomes -1, and the casts to std::uint32_t
    // on returned ids turn -1 back into 4294967295. An id that skips either step no longer matches
    // its partner once it passes the signed range.
    return static_cast<std::int32_t>(v);
}

// Has the engine process the caller's samples through one node, straight in the array's memory.
// The work comes in two phases: the array is checked and its pointer and length are taken with the
// interpreter lock held, then the engine runs without the lock. That split is why the registration
// in bind_engine_plugin_polling gives this entry no call guard.
bool process_block(AudioEngine& e, std::uint32_t node_id,
                   py::array_t<float, py::array::forcecast> buffer) {
    // The buffer request raises its own error for a read-only array.
    const py::buffer_info info = buffer.request(true);
    // The dimension count comes first, since shape[1] and strides[1] exist only for two
    // dimensions. Strides of 8 and 4 bytes mean two adjacent 4-byte floats per frame with no gaps,
    // so channel c of frame n lies at samples[2 * n + c]. A view of every second frame has a first
    // stride of 16 and is refused, as is a column-ordered array of 512 frames, whose strides are 4
    // and 2048.
    if (info.ndim != 2 || info.shape[1] != 2 || info.strides[0] != 8 || info.strides[1] != 4)
        throw py::value_error("process_plugin_block() expects a writable, C-contiguous "
                              "(num_frames, 2) float32 array");
    auto* samples = static_cast<float*>(info.ptr);
    const auto frames = static_cast<std::uint64_t>(info.shape[0]);
    // Declared after `info` so that it is destroyed first: the interpreter lock is back before the
    // buffer view is released, which is a Python operation. Only plain C++ values are used from
    // here on.
    GilRelease release;
    return e.process_plugin_block(id32(node_id), samples, frames);
}

// The two-step route to a plug-in node. A prepare entry returns a handle to Python, the restore
// and serial entries work on that handle while it is detached, and publish or swap passes it to
// the engine and returns a node id. The handle is taken by reference, so pybind11 refuses None
// with a TypeError before the body runs.
void bind_preparation(EngineClass& cls) {
    cls.def(
           "prepare_plugin_node",
           [](AudioEngine& e, const std::string& path, const std::string& uid) {
               // The call guard covers the whole body, unlocked_holder included, so nothing here
               // may touch a Python object. pybind11 converts the strings before the guard begins
               // and wraps the returned holder after it ends.
               return unlocked_holder(e.prepare_plugin_node(path, uid));
           },
           py::arg("module_path"), py::arg("uid_string"), py::call_guard<GilRelease>())
        .def(
            "set_plugin_serial_process_only",
            [](AudioEngine& e, std::uint32_t id, bool serial) {
                // Addresses a node by its id; a node that is still a prepared handle goes through
                // set_prepared_plugin_serial_process_only instead.
                return e.set_plugin_serial_process_only(id32(id), serial);
            },
            py::arg("node_id"), py::arg("serial"),
            "EF7c exact-identity callback-participant compatibility policy.")
        .def(
            "prepare_sandboxed_plugin_node",
            [](AudioEngine& e, const std::string& path, const std::string& uid,
               const std::string& python, const std::string& root) {
                return unlocked_holder(e.prepare_sandboxed_plugin_node(path, uid, python, root));
            },
            py::arg("module_path"), py::arg("uid_string"), py::arg("python_executable"),
            py::arg("project_root"), py::call_guard<GilRelease>())
        .def(
            "prepare_offline_plugin_placeholder_node",
            [](AudioEngine& e, const std::string& path, const std::string& uid,
               const std::string& format, const std::string& name, const std::string& reason,
               bool sandboxed, bool instrument) {
                // Runs with the interpreter lock held, unlike the two prepare entries above, which
                // carry a call guard.
                return unlocked_holder(e.prepare_offline_plugin_placeholder_node(
                    path, uid, format, name, reason, sandboxed, instrument));
            },
            py::arg("module_path"), py::arg("uid_string"), py::arg("format"),
            py::arg("plugin_name"), py::arg("reason"), py::arg("sandboxed"),
            py::arg("is_instrument"))
        .def(
            "restore_prepared_plugin_state",
            // The states are converted here (checked_arg.h): a mismatch beside a large state
            // raises a short TypeError.
            [](AudioEngine& e, Prepared& prepared, const Checked<py::bytes>& component,
               const Checked<py::bytes>& controller,
               const Checked<std::vector<std::pair<std::uint32_t, double>>>& parameter_list,
               const Checked<bool>& bypass_flag) {
                constexpr const char* kName = "restore_prepared_plugin_state";
                // Each get() and byte_list() works from a Python argument, so all four conversions
                // come before the release below. A call guard on this entry would take the lock
                // away from them. They run in argument order, so with several mismatches the first
                // one is reported and the engine is not called.
                const std::vector<std::uint8_t> component_bytes =
                    byte_list(component.get(kName, "component_state"));
                const std::vector<std::uint8_t> controller_bytes =
                    byte_list(controller.get(kName, "controller_state"));
                const auto parameters = parameter_list.get(kName, "parameters");
                const bool bypass = bypass_flag.get(kName, "bypass");
                // From here the engine reads only the local vectors and the flag, which outlive
                // the call, so other Python threads may run during a long restore.
                GilRelease release;
                return e.restore_prepared_plugin_state(prepared, component_bytes, controller_bytes,
                                                       parameters, bypass);
            },
            py::arg("prepared"), py::arg("component_state") = py::bytes(),
            py::arg("controller_state") = py::bytes(),
            py::arg("parameters") = std::vector<std::pair<std::uint32_t, double>>{},
            py::arg("bypass") = false)
        .def("set_prepared_plugin_serial_process_only",
             &AudioEngine::set_prepared_plugin_serial_process_only, py::arg("prepared"),
             py::arg("serial"),
             "EF7c set callback-participant affinity while a prepared plug-in is still "
             "detached; returns false after the handle is consumed.")
        .def(
            "publish_prepared_plugin_node",
            [](AudioEngine& e, Prepared& prepared) {
                // The id goes back to its unsigned form; a result of -1 would reach Python as
                // 4294967295, so a caller cannot test for a negative number.
                return static_cast<std::uint32_t>(e.publish_prepared_plugin_node(prepared));
            },
            py::arg("prepared"))
        .def(
            "swap_prepared_plugin_node",
            [](AudioEngine& e, PluginTarget target, std::uint32_t target_id, std::uint32_t slot,
               std::uint32_t expected, Prepared& prepared) {
                // Both the target and the expected placeholder are ids and go through id32, while
                // `slot` is a position and is passed unchanged.
                return static_cast<std::uint32_t>(e.swap_prepared_plugin_node(
                    target, id32(target_id), slot, id32(expected), prepared));
            },
            py::arg("target_type"), py::arg("target_id"), py::arg("slot"),
            py::arg("expected_placeholder_id"), py::arg("prepared"));
}

// The one-step route: these entries return a node id at once, and Python never holds a prepared
// handle. The destroy entries are here as well, since they take such ids or clear every node.
void bind_creation(EngineClass& cls) {
    cls.def(
           "create_plugin_node",
           [](AudioEngine& e, const std::string& path, const std::string& uid) {
               return static_cast<std::uint32_t>(e.create_plugin_node(path, uid));
           },
           // A plug-in's constructor may wait for another thread (its framework's message
           // thread, an editor's UI thread that needs the interpreter to run).
           py::arg("module_path"), py::arg("uid_string"), py::call_guard<GilRelease>())
        .def(
            "create_sandboxed_plugin_node",
            [](AudioEngine& e, const std::string& path, const std::string& uid,
               const std::string& python, const std::string& root) {
                return static_cast<std::uint32_t>(
                    e.create_sandboxed_plugin_node(path, uid, python, root));
            },
            py::arg("module_path"), py::arg("uid_string"), py::arg("python_executable"),
            py::arg("project_root"), py::call_guard<GilRelease>())
        .def(
            "create_offline_plugin_placeholder_node",
            [](AudioEngine& e, const std::string& path, const std::string& uid,
               const std::string& format, const std::string& name, const std::string& reason,
               bool sandboxed, bool instrument) {
                // Keeps the interpreter lock for the whole call, as
                // prepare_offline_plugin_placeholder_node does.
                return static_cast<std::uint32_t>(e.create_offline_plugin_placeholder_node(
                    path, uid, format, name, reason, sandboxed, instrument));
            },
            py::arg("module_path"), py::arg("uid_string"), py::arg("format"),
            py::arg("plugin_name"), py::arg("reason"), py::arg("sandboxed"),
            py::arg("is_instrument"))
        // A destroyed sandboxed plug-in's worker is asked to quit and waited for.
        .def(
            "destroy_plugin_node",
            [](AudioEngine& e, std::uint32_t id) { e.destroy_plugin_node(id32(id)); },
            py::arg("node_id"), py::call_guard<GilRelease>())
        .def("destroy_all_plugin_chains", &AudioEngine::destroy_all_plugin_chains,
             py::call_guard<GilRelease>(),
             "Tear down all plugin chains + track instruments and destroy every plugin node "
             "(Bug 11). Bracket with lock/unlock_audio_graph.");
}

// The commands hand their arguments to the engine and return None. The reads each take a
// StructureRead in their own body and finish their result before it ends; a new read of the node
// list or the chains has to do the same.
void bind_chain_commands_and_reads(EngineClass& cls) {
    cls.def(
           "cmd_insert_plugin",
           [](AudioEngine& e, PluginTarget target, std::uint32_t target_id, std::uint32_t slot,
              std::uint32_t node_id) {
               // A chain position takes three values: the kind of target, the target's id and the
               // slot within it. The insert and remove commands must be given the same three to
               // mean the same place.
               e.cmd_insert_plugin(target, id32(target_id), slot, id32(node_id));
           },
           py::arg("target_type"), py::arg("target_id"), py::arg("slot"), py::arg("node_id"))
        .def(
            "cmd_remove_plugin",
            [](AudioEngine& e, PluginTarget target, std::uint32_t target_id, std::uint32_t slot) {
                e.cmd_remove_plugin(target, id32(target_id), slot);
            },
            py::arg("target_type"), py::arg("target_id"), py::arg("slot"))
        .def(
            "cmd_set_plugin_bypass",
            [](AudioEngine& e, std::uint32_t node_id, bool bypass) {
                e.cmd_set_plugin_bypass(id32(node_id), bypass);
            },
            py::arg("node_id"), py::arg("bypass"))
        .def(
            "cmd_set_plugin_parameter",
            [](AudioEngine& e, std::uint32_t node_id, std::uint32_t param_id, float value) {
                // Only the node id changes its signedness; the parameter id stays unsigned. The
                // value narrows from Python's double to a float, so 0.1 arrives as roughly
                // 0.100000001, whereas restore_prepared_plugin_state carries doubles.
                e.cmd_set_plugin_parameter(id32(node_id), param_id, value);
            },
            py::arg("node_id"), py::arg("param_id"), py::arg("value"))
        // The reads below take the lock under which the node list and the chains change
        // (engine_reads.h): a destroy or a sandboxed creation changes them without the
        // interpreter lock.
        .def(
            "plugin_node",
            [](py::object self, std::uint32_t id) {
                // Takes the engine as a Python object because node_reference needs that object
                // along with the node. The lambda returns the node already pinned, its locks end
                // with it, and only then is the Python object made, while the pin in
                // engine_node_reference still lasts.
                return engine_node_reference(std::move(self), [id](AudioEngine& e) {
                    const StructureRead read(e);
                    // The returned FoundNode is complete before `read` is destroyed, so there is
                    // no gap between the lookup and the pin in which a destroy could free the
                    // node.
                    return found_node(e.plugin_node(id32(id)));
                });
            },
            py::arg("node_id"))
        .def_property_readonly("plugin_node_count",
                               [](AudioEngine& e) {
                                   const StructureRead read(e);
                                   return e.plugin_node_count();
                               })
        .def_property_readonly(
            "retired_plugin_node_count",
            [](AudioEngine& e) {
                const StructureRead read(e);
                return e.retired_plugin_node_count();
            },
            "Process-lifetime plug-in objects retained by a platform safety exception (zero on "
            "Windows/Linux; diagnostic only).")
        .def_property_readonly("master_plugin_chain",
                               [](AudioEngine& e) {
                                   // The lambda's deduced return type is a value, so the result is
                                   // a copy even if the engine returns a reference, and it is made
                                   // before `read` ends. Returning a reference would let pybind11
                                   // walk the list after the locks are gone.
                                   const StructureRead read(e);
                                   return e.master_slots();
                               })
        .def(
            "bus_plugin_chain",
            [](AudioEngine& e, std::uint32_t bus_id) {
                const StructureRead read(e);
                return e.bus_slot_nodes(id32(bus_id));
            },
            py::arg("bus_id"))
        .def(
            "channel_plugin_chain",
            [](AudioEngine& e, std::uint32_t strip) {
                // A strip is named by its index and not by an id, so it does not go through id32
                // as the bus id above does.
                const StructureRead read(e);
                return e.channel_slot_nodes(strip);
            },
            py::arg("strip_index"))
        .def(
            "track_instrument_node_id",
            [](AudioEngine& e, std::uint64_t track) {
                const StructureRead read(e);
                return static_cast<std::uint32_t>(e.track_instrument_node_id(track));
            },
            py::arg("track_index"));
}

} // namespace

// Called from bind_engine_recording and not from bind_engine_plugins, so these members are
// registered among the recording ones.
void bind_engine_plugin_polling(EngineClass& cls) {
    // This is only a tag given to each registration; pybind11 builds a fresh GilRelease for every
    // call, so sharing it shares no lock state.
    const auto released = py::call_guard<GilRelease>();
    cls.def("poll_plugin_latency_changes", &AudioEngine::poll_plugin_latency_changes, released)
        .def("poll_plugin_io_changes", &AudioEngine::poll_plugin_io_changes, released)
        .def(
            "flush_plugin_parameters",
            [](AudioEngine& e, std::uint32_t id) { return e.flush_plugin_parameters(id32(id)); },
            py::arg("node_id"), released)
        .def("process_plugin_block", &process_block, py::arg("node_id"), py::arg("buffer"))
        .def(
            "refresh_plugin_after_state_restore",
            [](AudioEngine& e, std::uint32_t id) {
                return e.refresh_plugin_after_state_restore(id32(id));
            },
            py::arg("node_id"), released);
}

// The three groups register different method names, so none adds an overload to another's.
void bind_engine_plugins(EngineClass& cls) {
    bind_preparation(cls);
    bind_creation(cls);
    bind_chain_commands_and_reads(cls);
}

} // namespace sorvel::bindings
