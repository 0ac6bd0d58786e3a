// Members of AudioEngine: see engine_members.h for the groups. Transport, tempo and timeline.
//
// Every entry keeps the interpreter lock for its whole call: the command ring has a single
// producer, and Python callers honour that because these calls never overlap while each
// holds the lock. Publications may wait (bounded) for the next audio block meanwhile.
#include "bindings/engine_members.h"
#include "bindings/timeline_lists.h"
#include "bindings/unavailable_member.h"

#include "engine/common/scheduled_event.h"
#include "engine/core/audio_engine.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// [control] Builds the engine's change lists in the caller's order and publishes them.
void tempo_map_lists_to_engine(AudioEngine& e, const std::vector<BeatPair>& tempo,
                               const std::vector<MeterTriple>& meter, double default_bpm) {
    e.cmd_set_tempo_map(to_tempo_changes(tempo), to_meter_changes(meter), default_bpm);
}

// [control] As above, with the scheduled events in the same publication.
void timeline_lists_to_engine(AudioEngine& e, const std::vector<BeatPair>& tempo,
                              const std::vector<MeterTriple>& meter, double default_bpm,
                              const std::vector<ScheduledEvent>& events) {
    e.cmd_publish_timeline(to_tempo_changes(tempo), to_meter_changes(meter), default_bpm, events);
}

} // namespace

void bind_engine_transport_and_timeline(EngineClass& cls) {
    cls.def("cmd_play", &AudioEngine::cmd_play)
        .def("cmd_stop", &AudioEngine::cmd_stop)
        .def("cmd_pause", &AudioEngine::cmd_pause)
        .def("cmd_seek", &AudioEngine::cmd_seek, py::arg("beat"))
        .def("silence_sounding_instruments", &AudioEngine::silence_sounding_instruments,
             "Cut every sfizz voice and hosted instrument note that is sounding right now. Call "
             "it immediately BEFORE cmd_seek() on a live transport seek: a forward seek moves "
             "the scheduler cursor past the NoteOffs of everything currently held, so without "
             "this a sustaining patch rings forever. Not part of cmd_seek() itself \u2014 "
             "play()'s pre-roll and the speed trainer's loop re-anchor seek too and must not "
             "panic anything.")
        .def("cmd_set_tempo", &AudioEngine::cmd_set_tempo, py::arg("bpm"))
        .def("cmd_set_tempo_map", &tempo_map_lists_to_engine, py::arg("tempo"), py::arg("meter"),
             py::arg("default_bpm") = 120.0)
        .def(
            "cmd_set_scheduled_events",
            [](AudioEngine& e, const std::vector<ScheduledEvent>& events) {
                e.cmd_set_scheduled_events(events);
            },
            py::arg("events"))
        .def("cmd_publish_timeline", &timeline_lists_to_engine, py::arg("tempo"), py::arg("meter"),
             py::arg("default_bpm"), py::arg("events"))
        .def(
            "cmd_set_clip_warp",
            [](AudioEngine& e, std::uint32_t node_id, const std::vector<BeatPair>& anchors,
               bool preserve_pitch, double pitch_semitones) {
                return e.cmd_set_clip_warp(node_id, to_warp_anchors(anchors), preserve_pitch,
                                           pitch_semitones);
            },
            py::arg("node_id"), py::arg("anchors"), py::arg("preserve_pitch") = true,
            py::arg("pitch_semitones") = 0.0,
            "WP2b (warp.md, G6) + P11d: install ONE audio clip node's warp map + mode \u2014 "
            "prepared off-callback, published at a block boundary with no graph lock (the "
            "per-clip live update, never a reload). anchors = [(clip_beat, source_sec)] ends "
            "included; an empty list clears warp (True); a degenerate list clears and returns "
            "False (natural-rate fallback); unknown node_id False.")
        .def(
            "cmd_publish_audio_clip_gates",
            [](AudioEngine& e, const std::vector<std::uint32_t>& audible_node_ids) {
                // Ids beyond the signed range name no clip and are refused as unknown.
                std::vector<std::int32_t> ids;
                ids.reserve(audible_node_ids.size());
                for (const std::uint32_t id : audible_node_ids)
                    ids.push_back(static_cast<std::int32_t>(id));
                return e.cmd_publish_audio_clip_gates(ids);
            },
            py::arg("audible_node_ids"),
            "P11f: publish the complete audible resident audio-clip node set as one "
            "callback-boundary generation. Live changes use paired 64-sample gain ramps; "
            "unknown IDs return False.")
        .def("cmd_set_loop", &AudioEngine::cmd_set_loop, py::arg("start_beat"), py::arg("end_beat"),
             py::arg("enabled"))
        .def("cmd_set_time_signature", &AudioEngine::cmd_set_time_signature, py::arg("numerator"),
             py::arg("denominator"))
        .def("cmd_set_metronome_enabled", &AudioEngine::cmd_set_metronome_enabled,
             py::arg("enabled"))
        .def("cmd_set_metronome_volume", &AudioEngine::cmd_set_metronome_volume, py::arg("volume"));
}

} // namespace sorvel::bindings
