// Members of AudioEngine: see engine_members.h for the groups.
#include "bindings/engine_members.h"

#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"
#include "engine/midi/midi_input_records.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// Gives Python the engine's MIDI side: choosing devices, sending and scheduling packets, loopback
// tests, and capturing what armed tracks receive. Members that need a device handle ask the engine
// for it on each call, and a null handle becomes an empty list, 0, False or a call without effect,
// not an exception. The lambdas that read one track take an unsigned index and check that it fits
// a signed 64-bit value before the engine sees it. A take has a fixed order: arm the track, start
// capture, stop capture, then drain that track's buffer.
MidiInputHandle* in(AudioEngine& e) {
    return e.midi_input();
}
// The result may be null, so callers test it before use. Tests written as out(e) && ... stop at
// the null and yield False, which Python can't tell apart from a refusal by the handle itself.
MidiOutputHandle* out(AudioEngine& e) {
    return e.midi_output();
}

} // namespace

// Each def returns the class again, which is why the members form three long chains. No member
// here has a call guard that drops the interpreter lock, so the calls start with it held;
// render_test_block states that as a condition for its caller. Bytes and Words exist only to keep
// the lambda signatures short, and pybind11/stl.h converts them from and to Python lists.
void bind_engine_midi(EngineClass& cls) {
    using Bytes = std::vector<std::uint8_t>;
    using Words = std::vector<std::uint32_t>;

    // ---- inputs and test inputs ----
    cls.def(
           "list_midi_inputs",
           [](AudioEngine& e) {
               // Both arms of the conditional need one type, hence the spelled-out empty vector.
               // Python gets [] when there is no input handle, the same answer as when no source
               // is present, so a caller can loop over the result without testing for None.
               return in(e) ? in(e)->list_inputs() : std::vector<MidiSourceInfo>{};
           },
           "Enumerate live MIDI input sources (hotplug-aware). Returns a list of MidiSourceInfo "
           "{unique_id, name, manufacturer, connected}.")
        .def(
            "set_midi_input",
            [](AudioEngine& e, std::uint64_t id) {
                // Without an input handle the choice is dropped and Python still gets None.
                // Reading selected_midi_input back shows it: after set_midi_input(7) with no
                // handle, the property gives 0, not 7.
                if (in(e))
                    in(e)->set_input(id);
            },
            py::arg("unique_id_or_all"),
            "Select which MIDI source(s) to listen to: 0 == all (default), else a specific "
            "unique_id. Opens the CoreMIDI client lazily.")
        .def(
            "set_midi_input_identity",
            [](AudioEngine& e, const std::string& identity) {
                // The string is one pybind builds for this call and destroys afterwards, so the
                // reference must not be kept beyond the call; whatever has to last needs its own
                // copy.
                if (in(e))
                    in(e)->set_input_identity(identity);
            },
            py::arg("stable_identity_or_empty"),
            "Select a MIDI source by persisted stable identity; empty means all.")
        .def_property_readonly("selected_midi_input",
                               [](AudioEngine& e) { return in(e) ? in(e)->selected_input() : 0; })
        .def_property_readonly(
            "selected_midi_input_identity",
            [](AudioEngine& e) { return in(e) ? in(e)->selected_input_identity() : std::string{}; })
        .def_property_readonly(
            "midi_inventory_revision",
            [](AudioEngine& e) { return in(e) ? in(e)->inventory_revision() : 0; })
        .def("drain_midi_events", &AudioEngine::drain_midi_events, py::arg("max_events") = 512,
             "Drain raw incoming MIDI events (MR1 debug consumer). Returns a list of MidiInEvent.")
        .def(
            "midi_create_test_source",
            [](AudioEngine&, const std::string&) { return windows_midi_test_input_id(); },
            py::arg("name") = "Sorvel Test Source",
            "DEV/TEST ONLY: create a CoreMIDI virtual source for loopback smoke tests (no "
            "hardware/rtmidi/IAC needed). Returns its unique_id (0 on failure). Several may be "
            "created to test per-source decoding.")
        .def(
            "midi_destroy_test_sources", [](AudioEngine&) {},
            "DEV/TEST ONLY: dispose all loopback virtual sources.")
        .def(
            "midi_send_test_event",
            [](AudioEngine& e, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
                // The three values are unsigned bytes, so pybind refuses 256 or -1 with TypeError
                // before this line runs. Calling with 0x90, 60, 100 sends a note-on for middle C
                // at velocity 100 on the first channel. None of the three has a default, so a
                // message with one data byte still needs a value for data2.
                if (in(e))
                    in(e)->send_test_event(status, data1, data2);
            },
            py::arg("status"), py::arg("data1"), py::arg("data2"),
            "DEV/TEST ONLY: inject one well-formed MIDI message from the first loopback source.")
        .def(
            "midi_send_test_raw",
            [](AudioEngine& e, std::uint64_t source, const Bytes& bytes) {
                // pybind's vector conversion takes a sequence of integers but refuses a Python
                // bytes object, so a caller passes [0x90, 60, 100] or list(data). Each element
                // must lie in 0 to 255, or the whole call fails with TypeError and nothing is
                // sent.
                if (in(e))
                    in(e)->send_test_raw(source, bytes);
            },
            py::arg("source_uid"), py::arg("bytes"),
            "DEV/TEST ONLY: inject raw MIDI bytes from a specific loopback source (running "
            "status, partial messages, (un)terminated SysEx).")
        .def(
            "midi_create_ump_test_source", [](AudioEngine&, const std::string&) { return 0; },
            py::arg("name") = "Sorvel UMP Source",
            "DEV/TEST ONLY: create a CoreMIDI MIDI-2.0 (UMP) virtual source. Events it emits "
            "reach the UMP input port as native higher-resolution UMP (no 7-bit "
            "down-conversion). Returns unique_id (0 on failure / no UMP support).")
        .def(
            "midi_destroy_ump_test_sources", [](AudioEngine&) {},
            "DEV/TEST ONLY: dispose all UMP loopback virtual sources.")
        .def(
            "midi_send_ump", [](AudioEngine&, std::uint64_t, const Words&) {},
            py::arg("source_uid"), py::arg("words"),
            "DEV/TEST ONLY: inject a sequence of 32-bit UMP words from a UMP virtual source "
            "(complete Universal MIDI Packets; mt in the top nibble sets the size).")
        .def_property_readonly(
            "midi_ump_available", [](AudioEngine& e) { return out(e) && out(e)->ump_available(); },
            "True if the CoreMIDI UMP (MIDI 2.0) input port opened (macOS 11+).")
        .def(
            "midi_drain_ump_input_sysex",
            [](AudioEngine& e, std::uint64_t max_words) {
                // A SysEx7 packet is two 32-bit words and carries up to six data bytes. The
                // default of 512 words therefore covers at most 256 packets, or 1536 data bytes,
                // and a longer reply takes more than one call. An odd limit can't match a whole
                // number of packets.
                return in(e) ? in(e)->drain_ump_input_sysex(max_words) : Words{};
            },
            py::arg("max_words") = 512,
            "Drain the raw UMP SysEx7 (mt=3) words received on the UMP input port \u2014 MIDI-CI "
            "replies from a real MIDI-2 device. core.midi_ci's ump7_to_sysex reassembles them. "
            "NOT audio-thread state (MPE S8d).");

    // ---- outputs and the test destination ----
    cls.def(
           "list_midi_outputs",
           [](AudioEngine& e) {
               // As with the inputs, a missing handle gives an empty list, not None, so code that
               // fills a device menu needs no special case.
               return out(e) ? out(e)->list_outputs() : std::vector<MidiDestinationInfo>{};
           },
           "Enumerate live MIDI output destinations. Returns a list of MidiDestinationInfo "
           "{unique_id, name, manufacturer}.")
        .def(
            "set_midi_output",
            [](AudioEngine& e, std::uint64_t id) {
                // With no output handle the selection is dropped silently. The readback is then 0,
                // the same value that stands for no destination.
                if (out(e))
                    out(e)->set_output(id);
            },
            py::arg("unique_id"),
            "Select which destination to send UMP output to (0 == none). Opens the CoreMIDI "
            "output client/port lazily.")
        .def_property_readonly(
            "selected_midi_output",
            [](AudioEngine& e) { return out(e) ? out(e)->selected_output() : 0; })
        .def(
            "midi_send_ump_output",
            [](AudioEngine& e, const Words& words) { return out(e) && out(e)->send_ump(words); },
            py::arg("words"),
            "Send a sequence of 32-bit UMP words (compiled by core.mpe.compile_ump_output) to the "
            "selected MIDI 2.0 destination. Returns True if the platform atomically accepted the "
            "complete send (the bounded owner queue on Windows).")
        .def(
            "midi_send_ump_output_at",
            [](AudioEngine& e, const Words& words, std::uint64_t host_time) {
                // The time is passed on unchanged and is absolute, so a caller adds its delay to a
                // current host-clock reading instead of passing the delay alone. The word vector
                // lives only as long as this call, so a batch due later can't rely on it. False
                // covers both a missing handle and a batch that was not accepted.
                return out(e) && out(e)->send_ump_at(words, host_time);
            },
            py::arg("words"), py::arg("host_time"),
            "Schedule complete UMP packets at an absolute platform host-clock timestamp (QPC "
            "ticks on Windows). Returns True when the bounded native-owner queue accepts the "
            "whole batch.")
        .def_property_readonly(
            "midi_out_ump_available",
            [](AudioEngine& e) { return out(e) && out(e)->ump_available(); },
            "True if MIDI 2.0 (UMP) output is possible on this system (macOS 11+).")
        .def(
            "midi_create_ump_test_destination",
            [](AudioEngine& e, const std::string& name) {
                // A missing handle gives 0, which the member already uses for failure, so a test
                // needs just one check before it selects the returned id as output.
                return out(e) ? out(e)->create_ump_test_destination(name) : 0;
            },
            py::arg("name") = "Sorvel UMP Sink",
            "DEV/TEST ONLY: create a virtual MIDI-2.0 destination that captures every UMP word "
            "sent to it (the headless output loopback). Returns its unique_id (0 on failure / no "
            "UMP support).")
        .def(
            "midi_destroy_ump_test_destinations",
            [](AudioEngine& e) {
                // This takes no id and clears the test destinations together, so a test that still
                // needs one of them must not call it yet.
                if (out(e))
                    out(e)->destroy_ump_test_destinations();
            },
            "DEV/TEST ONLY: dispose all UMP loopback destinations.")
        .def(
            "midi_drain_ump_test_capture",
            [](AudioEngine& e) { return out(e) ? out(e)->drain_ump_test_capture() : Words{}; },
            "DEV/TEST ONLY: pop every 32-bit UMP word the loopback destination has received since "
            "the last drain (receive order).");

    // ---- tracks, capture and the live feed ----
    cls.def("cmd_set_track_armed", &AudioEngine::cmd_set_track_armed, py::arg("track_index"),
            py::arg("armed"),
            "Arm/disarm a track for MIDI record + monitoring (audio thread routes live MIDI to an "
            "armed track's instrument). Queued command.")
        .def("cmd_set_track_monitor", &AudioEngine::cmd_set_track_monitor, py::arg("track_index"),
             py::arg("monitor_mode"),
             "Set a track's input-monitor mode: 0=off, 1=auto (while stopped/recording), 2=on "
             "(always while armed). Queued command.")
        .def(
            "track_armed",
            [](AudioEngine& e, std::uint64_t t) {
                // The guard must come before the engine read and live until the lambda returns.
                // The result is worked out while it is held, so the track structure can't be
                // changed halfway through the lookup.
                const StructureRead read(e);
                // The engine takes a signed index. An index of 9223372036854775808, one above
                // INT64_MAX, would turn negative in the cast; the test stops first and the answer
                // is False. Negative Python values don't get this far, since pybind refuses them
                // for an unsigned parameter.
                return t <= INT64_MAX && e.track_armed_at(static_cast<std::int64_t>(t));
            },
            py::arg("track_index"), "Best-effort readback: is this track armed? (status echo)")
        .def(
            "track_monitor_mode",
            [](AudioEngine& e, std::uint64_t t) -> int {
                // Same guard as in track_armed, held across the range test and the read. The
                // explicit int return type fixes what both arms of the conditional convert to.
                const StructureRead read(e);
                // An index too large for the signed type reads as 0, which is also the mode for
                // off, so this readback can't be used to find out whether a track exists.
                return t <= INT64_MAX ? e.track_monitor_mode_at(static_cast<std::int64_t>(t)) : 0;
            },
            py::arg("track_index"), "Best-effort readback: this track's monitor mode (0/1/2).")
        .def("active_track_count", &AudioEngine::active_track_count,
             "Number of wired per-track nodes (audio-thread routing bound).")
        .def("render_test_block", &AudioEngine::render_test_block, py::arg("num_frames") = 256,
             "DEV/TEST ONLY: run ONE block through the real process_audio path (drain \u2192 "
             "monitor live MIDI \u2192 dispatch \u2192 graph) and return the interleaved output. "
             "Headless monitoring/gate verification; caller must hold the GIL and have no audio "
             "stream running.")
        .def("start_midi_capture", &AudioEngine::start_midi_capture,
             py::arg("capture_start_sample"),
             "Begin MIDI capture into per-track buffers. capture_start_sample is the count-in "
             "gate: events before that absolute sample play but are not captured. Brackets "
             "buffer (re)init with the graph lock.")
        .def("stop_midi_capture", &AudioEngine::stop_midi_capture,
             "Close the capture gate and send all-notes-off to armed monitors.")
        .def_property_readonly("midi_capture_active", &AudioEngine::midi_capture_active)
        .def_property_readonly("midi_events_seen", &AudioEngine::midi_events_seen,
                               "Monotonic count of MIDI-in events drained on the audio thread "
                               "(monitored/captured/discarded). UI polls deltas for the activity "
                               "LED.")
        .def_property_readonly("midi_panics_applied", &AudioEngine::midi_panics_applied,
                               "Cumulative Windows MIDI overflow/disconnect panic recoveries.")
        .def_property_readonly("midi_capture_start_sample", &AudioEngine::midi_capture_start_sample)
        .def(
            "captured_event_count",
            [](AudioEngine& e, std::uint64_t t) -> std::uint64_t {
                // While capture runs, more events can arrive between this call and a drain. The
                // count suits a status display but is no promise of how many events the next drain
                // returns.
                return t <= INT64_MAX ? e.captured_midi_count(static_cast<std::int64_t>(t)) : 0;
            },
            py::arg("track_index"),
            "Best-effort count of events captured for a track (status echo).")
        .def(
            "drain_captured_midi",
            [](AudioEngine& e, std::uint64_t t) {
                // Draining empties the buffer, so the returned list is the caller's one copy of
                // the take: a second call gives only what came in since. Each track has to be
                // drained by its own call. An index beyond the signed range yields an empty list,
                // the same as a track with nothing captured.
                return t <= INT64_MAX ? e.drain_captured_midi(static_cast<std::int64_t>(t))
                                      : std::vector<CapturedMidiEvent>{};
            },
            py::arg("track_index"),
            "Drain (copy + clear) a track's capture buffer under the graph lock. Returns a list "
            "of CapturedMidiEvent. Call after stop_midi_capture() so capture does not resume.")
        .def("drain_live_midi_events", &AudioEngine::drain_live_midi_events,
             py::arg("max_events") = 1024,
             "Drain visual-only live MIDI capture events. Does not consume the per-track take "
             "buffer.")
        .def_property_readonly("live_midi_events_dropped", &AudioEngine::live_midi_events_dropped,
                               "Visual-only live capture events dropped because the UI fell "
                               "behind.");
}

} // namespace sorvel::bindings
