// Registration group: positions 68-78 of the module's list.
#include "bindings/interpreter_lock.h"
#include "bindings/module_body.h"
#include "engine/common/routing_records.h"
#include "engine/nodes/bus_node.h"
#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/latency_test_node.h"
#include "engine/nodes/master_strip.h"
#include "engine/nodes/metronome.h"

#include "engine/common/scheduled_event.h"
#include "engine/nodes/sfizz_node.h"

#include <pybind11/numpy.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// Raised as ValueError by process_master_buffer when the array's shape or strides do not fit. A
// read-only array fails earlier, in the buffer request, with a different message.
constexpr const char* kProcessShapeError =
    "process() expects a writable, C-contiguous (num_frames, 2) float32 array";

// Ids and indices cross the boundary as unsigned 32-bit values; the engine keeps the same bit
// pattern in its signed fields.
std::uint32_t as_u32(std::int32_t v) {
    // The conversion is modulo 2^32, so a stored -1 reads as 4294967295 in Python.
    return static_cast<std::uint32_t>(v);
}
std::int32_t as_i32(std::uint32_t v) {
    // The inverse of as_u32: 4294967295 becomes -1, and a value taken through both comes back
    // unchanged. Python has to pass the unsigned form, because pybind11 refuses a negative int for
    // an unsigned parameter with TypeError.
    return static_cast<std::int32_t>(v);
}

// The four meter readouts every mixer node shows.
template <class Class>
void def_meters(Class& cls) {
    using Node = typename Class::type;
    // Works for any bound class whose meter() offers these four readouts. Each property makes its
    // own meter() call, so values read one after another are separate readings, not one snapshot.
    cls.def_property_readonly("peak_left", [](const Node& n) { return n.meter().peak_left(); })
        .def_property_readonly("peak_right", [](const Node& n) { return n.meter().peak_right(); })
        .def_property_readonly("rms_left", [](const Node& n) { return n.meter().rms_left(); })
        .def_property_readonly("rms_right", [](const Node& n) { return n.meter().rms_right(); });
}

// A strip runs single-threaded, yet Python threads may call process on one strip at once (it
// runs without the interpreter lock). The calls that run a strip or rebuild its meter hold
// one of these locks, chosen by the strip's address, so they take turns.
std::mutex& strip_call_lock(const MasterStrip& strip) {
    // The array is built once, on the first call, and shared by all strips. Two strips may fall on
    // the same mutex, which only makes their calls wait for each other; one strip gets the same
    // mutex for as long as it lives.
    static std::array<std::mutex, 16> locks;
    // Addresses are multiples of the alignment, so dividing by it first removes low bits that
    // never differ. With an alignment of 8, 4096 and 4104 give 512 and 513, slots 0 and 1;
    // undivided, every address would land on slot 0 or 8 and the other fourteen locks would go
    // unused.
    return locks[(reinterpret_cast<std::uintptr_t>(&strip) / alignof(MasterStrip)) % locks.size()];
}

// Runs the strip in place on the caller's memory, without the interpreter lock.
void process_master_buffer(MasterStrip& strip, py::array_t<float, py::array::forcecast> buffer) {
    // The view is declared before the GilRelease below, so it is destroyed after the interpreter
    // lock is back. That order must stay: giving a buffer back to Python needs the lock.
    py::buffer_info view = buffer.request(true); // a read-only array raises its own error
    // The dimension count is tested first because the other tests index a second dimension.
    // Strides of 4 bytes between channels and 8 between frames mean packed left/right float pairs.
    // A (512, 2) array in C order passes; taking every second row gives a frame stride of 16, and
    // Fortran order gives strides of 4 and 2048, so both are refused. The throw has to come while
    // the interpreter lock is still held.
    if (view.ndim != 2 || view.shape[1] != 2 || view.strides[0] != 8 || view.strides[1] != 4)
        throw py::value_error(kProcessShapeError);
    // Frames, not samples: a (512, 2) array gives 512 frames, which stand for 1024 floats.
    const auto frames = static_cast<std::uint64_t>(view.shape[0]);
    AudioBlock block{static_cast<float*>(view.ptr), frames, 2};
    // The interpreter lock goes before the strip's mutex is waited for, and on the way out the
    // mutex is released first because locals are destroyed in reverse order. So no thread waits
    // for one of these two locks while holding the other here; swapping the two lines could
    // deadlock two threads calling process on one strip.
    GilRelease release;
    const std::lock_guard<std::mutex> turn(strip_call_lock(strip));
    strip.process(block, frames);
}

// Takes the same mutex in the same order as process_master_buffer, so a rate change waits for a
// running process call on that strip to end and the next one starts after it. The rate is already
// a C++ double and nothing is returned, so no Python object is touched while the interpreter lock
// is away.
void set_master_sample_rate(MasterStrip& strip, double rate) {
    GilRelease release;
    const std::lock_guard<std::mutex> turn(strip_call_lock(strip));
    strip.set_sample_rate(rate);
}

void bind_latency_test_node(py::module_& m) {
    // Naming AudioNode as the base makes pybind11 look it up at once, here and in the other node
    // classes below. It must therefore be registered before this group runs, or the module's
    // import fails.
    py::class_<LatencyTestNode, AudioNode>(m, "LatencyTestNode")
        .def(py::init<>())
        .def_property("latency", &LatencyTestNode::latency, &LatencyTestNode::set_latency)
        .def_property("sidechain_passthrough", &LatencyTestNode::sidechain_passthrough,
                      &LatencyTestNode::set_sidechain_passthrough)
        .def_property_readonly("has_sidechain", &LatencyTestNode::has_sidechain);
}

void bind_channel_fx_node(py::module_& m) {
    // No constructor is registered, so calling ChannelFxNode() in Python raises TypeError; Python
    // only meets nodes that the engine made.
    py::class_<ChannelFxNode, AudioNode>(m, "ChannelFxNode")
        .def_property_readonly("insert_latency", &ChannelFxNode::insert_latency)
        .def_property_readonly("compensation_delay",
                               [](const ChannelFxNode& n) { return n.compensation().delay(); });
}

void bind_metronome(py::module_& m) {
    // The time signature has no setters here, so assigning to either part from Python raises
    // AttributeError.
    py::class_<Metronome, AudioNode>(m, "Metronome")
        .def(py::init<>())
        .def_property("enabled", &Metronome::enabled, &Metronome::set_enabled)
        .def_property("volume", &Metronome::volume, &Metronome::set_volume)
        .def_property_readonly("time_sig_numerator", &Metronome::time_sig_numerator)
        .def_property_readonly("time_sig_denominator", &Metronome::time_sig_denominator);
}

void bind_master_strip(py::module_& m) {
    // Kept in a variable because def_meters needs the class object between two runs of
    // definitions. The variable is only a handle; the module keeps the class after it goes.
    py::class_<MasterStrip, AudioNode> cls(m, "MasterStrip");
    cls.def(py::init<>())
        .def_property("gain", &MasterStrip::gain, &MasterStrip::set_gain)
        .def_property_readonly("cur_gain", &MasterStrip::cur_gain)
        .def("snap_gain", &MasterStrip::snap_gain);
    def_meters(cls);
    cls.def_property("loudness_enabled", &MasterStrip::loudness_enabled,
                     &MasterStrip::set_loudness_enabled)
        .def("request_loudness_reset", &MasterStrip::request_loudness_reset,
             "Restart the integrated measurement + gating history + true peak (applied by the "
             "audio thread at its next process()).")
        .def_property_readonly("momentary_lufs", &MasterStrip::momentary_lufs)
        .def_property_readonly("short_term_lufs", &MasterStrip::short_term_lufs)
        .def_property_readonly("integrated_lufs", &MasterStrip::integrated_lufs)
        .def_property_readonly("true_peak", &MasterStrip::true_peak)
        .def(
            "set_width_value", [](MasterStrip& s, float w) { s.width_stage().set_width(w); },
            py::arg("width"))
        .def(
            "set_mid_gain_db",
            [](MasterStrip& s, float db) { s.width_stage().set_mid_gain_db(db); },
            py::arg("mid_gain_db"))
        .def(
            "set_side_gain_db",
            [](MasterStrip& s, float db) { s.width_stage().set_side_gain_db(db); },
            py::arg("side_gain_db"))
        .def(
            "set_mono_maker_hz",
            [](MasterStrip& s, float hz) { s.width_stage().set_mono_maker_hz(hz); },
            py::arg("mono_maker_hz"))
        .def("set_sample_rate", &set_master_sample_rate, py::arg("sample_rate"))
        .def(
            "set_width_state",
            [](MasterStrip& s, bool enabled, float width, float mid, float side, float mono) {
                // The four floats share one type, so their order here, in the lambda's parameters
                // and in the py::arg names has to agree; a swap would compile and silently set the
                // wrong value.
                s.width_stage().set_state(enabled, width, mid, side, mono);
            },
            py::arg("enabled"), py::arg("width"), py::arg("mid_gain_db"), py::arg("side_gain_db"),
            py::arg("mono_maker_hz"))
        .def("set_width_anchor_slot", &MasterStrip::set_width_anchor_slot, py::arg("slot"))
        .def_property_readonly("width_anchor_slot", &MasterStrip::width_anchor_slot)
        .def("process", &process_master_buffer, py::arg("buffer"),
             "Process an interleaved stereo float32 (num_frames, 2) buffer in place through the "
             "real master-strip path (plugin chain split around the native width stage, then "
             "gain + metering).");
}

// Gain, pan and the mute flags of a strip or a bus, in registration order.
template <class Class>
void def_mixer_settings(Class& cls) {
    using Node = typename Class::type;
    // Shared by ChannelStrip and BusNode, so a setting added here appears on both. The lambdas
    // take the bound class itself, so it does not matter whether a member is declared there or in
    // a base. effectively_muted is set on its own and is not computed here from muted and solo.
    cls.def_property(
           "gain", [](const Node& n) { return n.gain(); }, [](Node& n, float g) { n.set_gain(g); })
        .def_property(
            "pan", [](const Node& n) { return n.pan(); }, [](Node& n, float p) { n.set_pan(p); })
        .def_property(
            "muted", [](const Node& n) { return n.muted(); },
            [](Node& n, bool on) { n.set_muted(on); })
        .def_property(
            "solo", [](const Node& n) { return n.solo(); },
            [](Node& n, bool on) { n.set_solo(on); })
        .def_property(
            "effectively_muted", [](const Node& n) { return n.effectively_muted(); },
            [](Node& n, bool on) { n.set_effectively_muted(on); });
}

void bind_channel_strip(py::module_& m) {
    py::class_<ChannelStrip, AudioNode> cls(m, "ChannelStrip");
    cls.def(py::init<>());
    def_mixer_settings(cls);
    cls.def_property("midi_channel", &ChannelStrip::midi_channel, &ChannelStrip::set_midi_channel);
    def_meters(cls);
    cls.def_property_readonly("insert_latency",
                              [](const ChannelStrip& c) { return c.insert_latency(); })
        .def_property_readonly("compensation_delay", &ChannelStrip::compensation_delay);
}

void bind_routing_entry(py::module_& m) {
    // A plain record, not an AudioNode, so the node caster with its use hold does not apply to it.
    py::class_<RoutingEntry>(m, "RoutingEntry")
        .def(py::init<>())
        .def(py::init([](std::uint32_t source, std::uint32_t dest, bool is_bus_source) {
                 // The braces fill the fields by position, and as_i32 makes explicit a narrowing
                 // that braces would otherwise reject. RoutingEntry(4294967295, 2, False) stores
                 // -1 and 2, and source_id reads back as 4294967295.
                 return RoutingEntry{as_i32(source), as_i32(dest), is_bus_source};
             }),
             py::arg("source_id"), py::arg("dest_id"), py::arg("is_bus_source"))
        .def_property(
            "source_id", [](const RoutingEntry& r) { return as_u32(r.source_id); },
            [](RoutingEntry& r, std::uint32_t v) { r.source_id = as_i32(v); })
        .def_property(
            "dest_id", [](const RoutingEntry& r) { return as_u32(r.dest_id); },
            [](RoutingEntry& r, std::uint32_t v) { r.dest_id = as_i32(v); })
        .def_readwrite("is_bus_source", &RoutingEntry::is_bus_source)
        .def("__repr__", [](const RoutingEntry& r) {
            // Prints ids in the unsigned form the properties show: source 3, destination 7 and a
            // bus source give "<RoutingEntry src=3 dst=7 bus_src>".
            return "<RoutingEntry src=" + std::to_string(as_u32(r.source_id)) +
                   " dst=" + std::to_string(as_u32(r.dest_id)) +
                   (r.is_bus_source ? " bus_src>" : " strip_src>");
        });
}

void bind_sidechain_source_type(py::module_& m) {
    // The values are reached only through the enum, as in SidechainSourceType.Bus. Exporting them
    // into the module with export_values() would replace the ChannelStrip class, registered just
    // before, with the enum value of the same name.
    py::enum_<SidechainSourceType>(m, "SidechainSourceType")
        .value("NoSidechain", SidechainSourceType::NoSidechain)
        .value("ChannelStrip", SidechainSourceType::ChannelStrip)
        .value("Bus", SidechainSourceType::Bus);
}

void bind_bus_send(py::module_& m) {
    py::class_<BusSend>(m, "BusSend")
        .def(py::init<>())
        .def(py::init([](std::uint32_t strip, std::uint32_t bus, float level, bool pre_fader) {
                 // Filled by position like RoutingEntry; only the two ids need converting.
                 return BusSend{as_i32(strip), as_i32(bus), level, pre_fader};
             }),
             py::arg("strip_index"), py::arg("bus_id"), py::arg("level"), py::arg("pre_fader"))
        .def_property(
            "strip_index", [](const BusSend& s) { return as_u32(s.strip_index); },
            [](BusSend& s, std::uint32_t v) { s.strip_index = as_i32(v); })
        .def_property(
            "bus_id", [](const BusSend& s) { return as_u32(s.bus_id); },
            [](BusSend& s, std::uint32_t v) { s.bus_id = as_i32(v); })
        .def_readwrite("level", &BusSend::level)
        .def_readwrite("pre_fader", &BusSend::pre_fader)
        .def("__repr__", [](const BusSend& s) {
            // std::to_string prints six decimals, so strip 1, bus 2, level 0.5 before the fader
            // gives "<BusSend strip=1 bus=2 level=0.500000 pre>".
            return "<BusSend strip=" + std::to_string(as_u32(s.strip_index)) +
                   " bus=" + std::to_string(as_u32(s.bus_id)) +
                   " level=" + std::to_string(static_cast<double>(s.level)) +
                   (s.pre_fader ? " pre>" : " post>");
        });
}

void bind_bus_node(py::module_& m) {
    py::class_<BusNode, AudioNode> cls(m, "BusNode");
    cls.def(py::init<>());
    def_mixer_settings(cls);
    cls.def_property("label", &BusNode::label, &BusNode::set_label);
    def_meters(cls);
    // The type comes back as the Python enum, which has to be registered before the property is
    // read. The id uses the same unsigned form as the routing records, so a stored -1 shows as
    // 4294967295.
    cls.def_property_readonly("sidechain_source_type", &BusNode::sidechain_source_type)
        .def_property_readonly("sidechain_source_id",
                               [](const BusNode& b) { return as_u32(b.sidechain_source_id()); })
        .def_property_readonly("insert_latency",
                               [](const BusNode& b) { return b.insert_latency(); })
        .def_property_readonly("compensation_delay",
                               [](const BusNode& b) { return b.compensation().delay(); });
}

// ---- Position 71: SfizzNode -------------------------------------------------------------

void bind_sfizz_node(py::module_& m) {
    py::class_<SfizzNode, AudioNode>(m, "SfizzNode")
        .def(py::init<>())
        .def("load_sfz", &SfizzNode::load_sfz, py::arg("path"),
             "Load an SFZ file. Returns true on success.")
        .def("prepare", &SfizzNode::prepare, py::arg("max_frames"), py::arg("sample_rate"),
             "Prepare internal buffers and configure sample rate / block size.")
        .def_property("gain", &SfizzNode::gain, &SfizzNode::set_gain)
        .def("all_sound_off", &SfizzNode::all_sound_off, "Silence all voices immediately.")
        .def("handle_event", &SfizzNode::handle_event, py::arg("event"), py::arg("sample_offset"),
             "Queue a MIDI event for processing.")
        .def_property_readonly("is_loaded", &SfizzNode::is_loaded)
        .def_property_readonly("sfz_path", &SfizzNode::sfz_path)
        .def_property_readonly("idle_blocks", &SfizzNode::idle_blocks)
        .def_property_readonly("rendered_blocks", &SfizzNode::rendered_blocks)
        .def_property_readonly("quiet_frames", &SfizzNode::quiet_frames)
        .def_property_readonly("zero_frames", &SfizzNode::zero_frames)
        .def_property_readonly("render_skipped_blocks", &SfizzNode::render_skipped_blocks);
}

// ---- end of position 71 -------------------------------------------------------------------

} // namespace

// The eleven steps fill positions 68 to 78 in this order: LatencyTestNode is 68, SfizzNode 71,
// resolve_width_anchor 73 and BusNode 78. Moving or inserting a step shifts the positions of those
// after it.
void bind_nodes(py::module_& m) {
    bind_latency_test_node(m);
    bind_channel_fx_node(m);
    bind_metronome(m);
    bind_sfizz_node(m);
    bind_master_strip(m);
    // A free function of the module, not a method of MasterStrip, though it takes a position of
    // its own between the two strip classes.
    m.def("resolve_width_anchor", &resolve_width_anchor, py::arg("anchor"), py::arg("slot_count"));
    bind_channel_strip(m);
    bind_routing_entry(m);
    bind_sidechain_source_type(m);
    bind_bus_send(m);
    bind_bus_node(m);
}

} // namespace sorvel::bindings
