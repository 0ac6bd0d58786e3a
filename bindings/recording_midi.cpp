// Registration group: positions 48-54 of the module's list.
//
// The MIDI record classes are read-only copies: lists of them are returned by value, so no
// object refers back into the engine.
#include "bindings/module_body.h"
#include "engine/common/midi_in_event.h"
#include "engine/core/live_midi.h"
#include "engine/core/midi_handles.h"
#include "engine/core/recording.h"

#include <cstdint>
#include <string>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// Decimal text of any integer field; bytes are promoted so they print as numbers.
template <class Int>
std::string num(Int v) {
    // Unary plus promotes only types narrower than int: a byte of 144 gives "144", while a 64-bit
    // time or an unsigned 32-bit value keeps its type and all its digits. It doesn't compile for a
    // scoped enum, so fields passed here must be integers or convert to them implicitly.
    return std::to_string(+v);
}

// No init is defined here or in the next four classes, so calling them from Python raises
// TypeError; instances can only come from C++ code that returns them.
void bind_midi_source_info(py::module_& m) {
    using S = MidiSourceInfo;
    py::class_<S>(m, "MidiSourceInfo")
        .def_readonly("unique_id", &S::unique_id)
        .def_readonly("stable_id", &S::stable_id)
        .def_readonly("name", &S::name)
        .def_readonly("manufacturer", &S::manufacturer)
        .def_readonly("backend", &S::backend)
        .def_readonly("protocol", &S::protocol)
        .def_readonly("transport", &S::transport)
        .def_readonly("product_name", &S::product_name)
        .def_readonly("user_name", &S::user_name)
        .def_readonly("identity_strength", &S::identity_strength)
        .def_readonly("group", &S::group)
        .def_readonly("connected", &S::connected)
        .def_readonly("available", &S::available)
        .def_readonly("identity_ambiguous", &S::identity_ambiguous)
        .def("__repr__", [](const S& s) {
            // Of the three flags only connected shows, and only when true: id 7 ends in "id=7
            // connected", or in just "id=7" when it is false. The available and identity_ambiguous
            // flags have to be read as properties.
            return "<MidiSourceInfo '" + s.name + "' id=" + num(s.unique_id) +
                   (s.connected ? " connected>" : ">");
        });
}

void bind_midi_destination_info(py::module_& m) {
    using D = MidiDestinationInfo;
    py::class_<D>(m, "MidiDestinationInfo")
        .def_readonly("unique_id", &D::unique_id)
        .def_readonly("name", &D::name)
        .def_readonly("manufacturer", &D::manufacturer)
        .def("__repr__", [](const D& d) {
            // The name goes in as it is, without escaping, so a quote inside it makes the text
            // ambiguous to parse.
            return "<MidiDestinationInfo '" + d.name + "' id=" + num(d.unique_id) + ">";
        });
}

void bind_midi_in_event(py::module_& m) {
    using E = MidiInEvent;
    py::class_<E>(m, "MidiInEvent")
        .def_readonly("host_time", &E::host_time)
        .def_readonly("status", &E::status)
        .def_readonly("data1", &E::data1)
        .def_readonly("data2", &E::data2)
        .def_readonly("kind", &E::kind)
        .def_readonly("index2", &E::index2)
        .def_readonly("value32", &E::value32)
        .def("__repr__", [](const E& e) {
            // Numbers are decimal, so a note-on status of 0x90 reads 144. index2 is left out: two
            // events that differ only there print the same text.
            return "<MidiInEvent ht=" + num(e.host_time) + " status=" + num(e.status) +
                   " d1=" + num(e.data1) + " d2=" + num(e.data2) + " kind=" + num(e.kind) +
                   " v32=" + num(e.value32) + ">";
        });
}

// Unlike MidiInEvent, this record places the event by sample_pos instead of host_time and adds a
// cycle number; the remaining fields carry the same names.
void bind_captured_midi_event(py::module_& m) {
    using E = CapturedMidiEvent;
    py::class_<E>(m, "CapturedMidiEvent")
        .def_readonly("sample_pos", &E::sample_pos)
        .def_readonly("status", &E::status)
        .def_readonly("data1", &E::data1)
        .def_readonly("data2", &E::data2)
        .def_readonly("cycle", &E::cycle)
        .def_readonly("kind", &E::kind)
        .def_readonly("index2", &E::index2)
        .def_readonly("value32", &E::value32)
        .def("__repr__", [](const E& e) {
            // index2 is missing here too, so compare the properties, not the repr, to tell two
            // events apart.
            return "<CapturedMidiEvent sp=" + num(e.sample_pos) + " status=" + num(e.status) +
                   " d1=" + num(e.data1) + " d2=" + num(e.data2) + " cyc=" + num(e.cycle) +
                   " kind=" + num(e.kind) + " v32=" + num(e.value32) + ">";
        });
}

void bind_live_captured_midi_event(py::module_& m) {
    using E = LiveCapturedMidiEvent;
    // The engine keeps the track as a signed index that is never negative; Python sees it
    // as the unsigned number it is.
    const auto track = [](const E& e) { return static_cast<std::uint32_t>(e.track_index); };
    // The property and the repr share the one track lambda, so both show the same unsigned number.
    py::class_<E>(m, "LiveCapturedMidiEvent")
        .def_property_readonly("track_index", track)
        .def_readonly("sample_pos", &E::sample_pos)
        .def_readonly("status", &E::status)
        .def_readonly("data1", &E::data1)
        .def_readonly("data2", &E::data2)
        .def("__repr__", [track](const E& e) {
            // track is captured by copy, because this lambda runs long after the binding function
            // has returned; a reference to that local would dangle.
            return "<LiveCapturedMidiEvent track=" + num(track(e)) + " sp=" + num(e.sample_pos) +
                   " status=" + num(e.status) + " d1=" + num(e.data1) + " d2=" + num(e.data2) + ">";
        });
}

// The fields are wide enough for std::to_string directly, and a negative index prints with its
// sign. The path is quoted but not escaped, so backslashes appear as stored.
std::string repr_target_spec(const RecordingTargetSpec& s) {
    return "<RecordingTargetSpec track=" + std::to_string(s.track_index) +
           " in=" + std::to_string(s.input_channel) + " ch=" + std::to_string(s.channels) +
           " path='" + s.path + "'>";
}

// Leaves out the path, which is available as a property. The ok flag prints as lowercase true or
// false, not as Python's True and False.
std::string repr_target_result(const RecordingTargetResult& r) {
    return "<RecordingTargetResult track=" + std::to_string(r.track_index) +
           " in=" + std::to_string(r.input_channel) + " ch=" + std::to_string(r.channels) +
           " frames=" + std::to_string(r.frames_written) + " ok=" + (r.ok ? "true" : "false") + ">";
}

} // namespace

// Registers the two recording classes itself, then calls the five MIDI helpers. Statement order
// sets the positions, so a class inserted in between shifts the ones after it.
void bind_recording_and_midi_classes(py::module_& m) {
    using Spec = RecordingTargetSpec;
    py::class_<Spec>(m, "RecordingTargetSpec") // 48
        .def(py::init<>())
        .def(py::init([](std::int32_t track_index, std::int32_t input_channel,
                         std::int32_t channels, std::string path) {
                 // The braces fill the members in declaration order. Three of them are 32-bit
                 // integers, so reordering the struct would still compile but swap values
                 // silently: (2, 0, 1, "a.wav") must mean track 2, input 0, one channel. The path
                 // arrives by value and is moved in. No argument has a default, so a caller gives
                 // either all four or none.
                 return Spec{track_index, input_channel, channels, std::move(path)};
             }),
             py::arg("track_index"), py::arg("input_channel"), py::arg("channels"), py::arg("path"))
        .def_readwrite("track_index", &Spec::track_index)
        .def_readwrite("input_channel", &Spec::input_channel)
        .def_readwrite("channels", &Spec::channels)
        .def_readwrite("path", &Spec::path)
        .def("__repr__", &repr_target_spec);

    using Result = RecordingTargetResult;
    // Python can create one but not fill it, as no property has a setter; a spec, by contrast, is
    // written by Python and so is writable throughout.
    py::class_<Result>(m, "RecordingTargetResult") // 49
        .def(py::init<>())
        .def_readonly("track_index", &Result::track_index)
        .def_readonly("input_channel", &Result::input_channel)
        .def_readonly("channels", &Result::channels)
        .def_readonly("path", &Result::path)
        .def_readonly("frames_written", &Result::frames_written)
        .def_readonly("ok", &Result::ok)
        .def("__repr__", &repr_target_result);

    // These five calls take positions 50 to 54, in this order.
    bind_midi_source_info(m);
    bind_midi_destination_info(m);
    bind_midi_in_event(m);
    bind_captured_midi_event(m);
    bind_live_captured_midi_event(m);
}

} // namespace sorvel::bindings
