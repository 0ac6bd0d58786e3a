// Members of AudioEngine: see engine_members.h for the groups. Busses, sends, routing and
// their reads under the engine's structure lock; latency and delay compensation.
#include "bindings/engine_members.h"
#include "bindings/engine_reads.h"

#include "engine/core/audio_engine.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// Ids arrive as unsigned 32-bit values (pybind refuses negative and wider ones with
// TypeError); the engine keeps them as their signed bit pattern.
std::int32_t id32(std::uint32_t v) noexcept {
    // The conversion keeps all 32 bits: 5 stays 5, while 4294967295 becomes -1. Every id has to go
    // through here on its way in, so that a bus created with a large id is found again under the
    // same signed value.
    return static_cast<std::int32_t>(v);
}

// The lambdas exist mainly to run the ids through id32; clear_routing_state has no id and is bound
// directly. The members named cmd_ return nothing to Python, so their effect has to be looked up
// through the reads below.
void bind_bus_commands(EngineClass& cls) {
    cls.def(
           "cmd_create_bus",
           [](AudioEngine& e, std::uint32_t bus_id, const std::string& label) {
               // The label is optional in Python and arrives as an empty string when left out. The
               // id is chosen by the caller, and next_bus_id offers one in the same unsigned form.
               e.cmd_create_bus(id32(bus_id), label);
           },
           py::arg("bus_id"), py::arg("label") = "")
        .def(
            "cmd_remove_bus", [](AudioEngine& e, std::uint32_t id) { e.cmd_remove_bus(id32(id)); },
            py::arg("bus_id"))
        .def(
            "cmd_set_bus_gain",
            [](AudioEngine& e, std::uint32_t id, float gain) {
                e.cmd_set_bus_gain(id32(id), gain);
            },
            py::arg("bus_id"), py::arg("gain"))
        .def(
            "cmd_set_bus_pan",
            [](AudioEngine& e, std::uint32_t id, float pan) { e.cmd_set_bus_pan(id32(id), pan); },
            py::arg("bus_id"), py::arg("pan"))
        .def(
            "cmd_set_bus_mute",
            [](AudioEngine& e, std::uint32_t id, bool muted) {
                e.cmd_set_bus_mute(id32(id), muted);
            },
            py::arg("bus_id"), py::arg("muted"))
        .def(
            "cmd_set_bus_solo",
            [](AudioEngine& e, std::uint32_t id, bool solo) { e.cmd_set_bus_solo(id32(id), solo); },
            py::arg("bus_id"), py::arg("solo"))
        .def(
            "cmd_set_bus_send_level",
            [](AudioEngine& e, std::uint32_t strip, std::uint32_t bus, float level, bool pre) {
                // Only the bus is an id here. The strip is an index and goes through unconverted,
                // so wrapping it in id32 as well would mix up the two kinds of number.
                e.cmd_set_bus_send_level(strip, id32(bus), level, pre);
            },
            py::arg("strip_index"), py::arg("bus_id"), py::arg("level"),
            py::arg("pre_fader") = false)
        .def(
            "cmd_set_routing",
            [](AudioEngine& e, std::uint32_t source, std::uint32_t dest, bool bus_source) {
                // The source number alone doesn't say what it names; the flag tells whether it is
                // a bus. Source 3 with the flag set and source 3 without it are different
                // requests.
                e.cmd_set_routing(id32(source), id32(dest), bus_source);
            },
            py::arg("source_id"), py::arg("dest_id"), py::arg("is_bus_source"))
        .def(
            "cmd_remove_routing",
            [](AudioEngine& e, std::uint32_t source, std::uint32_t dest, bool bus_source) {
                // Takes the same three values as cmd_set_routing, so a caller undoes a route by
                // repeating the arguments it was made with, flag included.
                e.cmd_remove_routing(id32(source), id32(dest), bus_source);
            },
            py::arg("source_id"), py::arg("dest_id"), py::arg("is_bus_source"))
        .def("clear_routing_state", &AudioEngine::clear_routing_state)
        .def(
            "cmd_set_bus_sidechain",
            [](AudioEngine& e, std::uint32_t bus, SidechainSourceType type, std::uint32_t source) {
                // The source id has meaning only together with the source type, so the two must be
                // changed as a pair.
                e.cmd_set_bus_sidechain(id32(bus), type, id32(source));
            },
            py::arg("bus_id"), py::arg("source_type"), py::arg("source_id"))
        .def(
            "cmd_set_sidechain_route",
            [](AudioEngine& e, std::uint32_t source, std::uint32_t dest, std::uint8_t input,
               float gain, bool connect) {
                // One entry both makes and removes a route: connect=False with the same source,
                // destination and input takes it away. The input is an unsigned byte, so pybind
                // refuses numbers outside 0 to 255.
                e.cmd_set_sidechain_route(id32(source), id32(dest), input, gain, connect);
            },
            py::arg("source_id"), py::arg("dest_id"), py::arg("dest_input") = 1,
            py::arg("gain") = 1.0f, py::arg("connect") = true)
        .def(
            "cmd_set_plugin_output_route",
            [](AudioEngine& e, std::uint32_t source, std::uint32_t dest, std::uint8_t output,
               float gain, bool connect) {
                // Mirrors the sidechain route, but the port number belongs to the source's
                // outputs, not to the destination's inputs. Swapping the two calls would compile,
                // as the parameter types are the same.
                e.cmd_set_plugin_output_route(id32(source), id32(dest), output, gain, connect);
            },
            py::arg("source_id"), py::arg("dest_id"), py::arg("source_output") = 1,
            py::arg("gain") = 1.0f, py::arg("connect") = true)
        .def(
            "set_plugin_multi_out",
            [](AudioEngine& e, std::uint32_t id, bool enabled) {
                // Unlike the cmd_ members, this one hands the engine's result back to Python, so
                // the caller can act on it.
                return e.set_plugin_multi_out(id32(id), enabled);
            },
            py::arg("node_id"), py::arg("enabled"));
}

// Each read copies under the engine's structure lock (engine_reads.h) and builds the Python
// result only after letting it go.
void bind_mix_reads(EngineClass& cls) {
    // The lambdas return by value, even where an engine getter gives a reference. The copy is made
    // while the guard is alive, and pybind turns it into Python objects after the lambda has
    // ended. Returning a reference here would leave pybind reading engine data without the lock.
    cls.def_property_readonly("routings",
                              [](AudioEngine& e) {
                                  const StructureRead read(e);
                                  return e.routings();
                              })
        .def(
            "would_create_cycle",
            [](AudioEngine& e, std::uint32_t source, std::uint32_t dest) {
                const StructureRead read(e);
                // The answer holds for the graph as it is during this call, and direction matters:
                // asking about 1 to 2 is not the same as asking about 2 to 1.
                return e.would_create_cycle(id32(source), id32(dest));
            },
            py::arg("source_id"), py::arg("dest_id"))
        .def_property_readonly("bus_count",
                               [](AudioEngine& e) {
                                   const StructureRead read(e);
                                   // The guard ends with this call, so a count of 4 doesn't
                                   // promise that index 3 is still there when bus(3) runs later.
                                   return static_cast<std::uint64_t>(e.bus_nodes().size());
                               })
        .def(
            "bus",
            [](py::object self, std::uint64_t index) {
                // Takes the Python object instead of the C++ engine because the helper needs that
                // object to build the reference it returns. The index is captured by value, so the
                // inner lambda doesn't depend on this one's parameters.
                return engine_node_reference(std::move(self), [index](AudioEngine& e) {
                    const StructureRead read(e);
                    return found_node(e.bus_node_at(index));
                });
            },
            py::arg("index"))
        .def(
            "bus_by_id",
            [](py::object self, std::uint32_t bus_id) {
                return engine_node_reference(std::move(self), [bus_id](AudioEngine& e) {
                    const StructureRead read(e);
                    // The lookup must use the converted id, as the engine stores the signed form:
                    // 4294967295 is looked up as -1.
                    return found_node(e.bus_node_by_id(id32(bus_id)));
                });
            },
            py::arg("bus_id"))
        .def_property_readonly("sends",
                               [](AudioEngine& e) {
                                   const StructureRead read(e);
                                   return e.sends();
                               })
        .def_property_readonly("next_bus_id", [](AudioEngine& e) {
            const StructureRead read(e);
            // Undoes id32 on the way out. An engine value of -2147483648 appears as 2147483648,
            // which Python can pass straight to cmd_create_bus; the negative form would be refused
            // there.
            return static_cast<std::uint32_t>(e.next_bus_id());
        });
}

} // namespace

void bind_engine_pdc_steps(EngineClass& cls) {
    cls.def("recompute_pdc", &AudioEngine::recompute_pdc_guarded)
        .def_property_readonly("max_pipeline_latency_samples",
                               &AudioEngine::max_pipeline_latency_samples)
        .def_property_readonly("max_pipeline_latency_ms", &AudioEngine::max_pipeline_latency_ms)
        .def("compute_local_latencies",
             [](AudioEngine& e) {
                 const StructureRead read(e);
                 // The lock is taken here because the engine method is called directly, and it is
                 // held for the whole calculation. Nothing is returned, so Python gets None.
                 e.compute_local_latencies();
             })
        .def("solve_latency", &AudioEngine::solve_latency_guarded)
        .def("solve_and_apply_pdc", &AudioEngine::solve_and_apply_pdc);
}

void bind_engine_pdc_figures(EngineClass& cls) {
    // The limit is a constant of the class, so the lambda ignores its engine. It is still offered
    // as a property of an instance, next to the figures it is compared with.
    cls.def_property_readonly("max_pdc_delay_frames",
                              [](const AudioEngine&) { return AudioEngine::kMaxPdcDelayFrames; })
        .def_property_readonly("pdc_over_budget_edge_count",
                               &AudioEngine::pdc_over_budget_edge_count)
        .def_property_readonly("pdc_max_comp_delay_samples",
                               &AudioEngine::pdc_max_comp_delay_samples);
}

// Members enter the class in the order of these calls, commands before reads, so a new member
// belongs in the helper that matches its place in that order.
void bind_engine_mix_plan(EngineClass& cls) {
    bind_bus_commands(cls);
    bind_mix_reads(cls);
}

} // namespace sorvel::bindings
