// Registration group: positions 55-64 of the module's list.
#include "bindings/engine_object_call.h"
#include "bindings/interpreter_lock.h"
#include "bindings/module_body.h"
#include "bindings/printf_text.h"
#include "bindings/timeline_lists.h"

#include "engine/common/scheduled_event.h"
#include "engine/core/audio_engine.h"
#include "engine/dsp/sine_generator.h"
#include "engine/plugins/control_lock_let_go.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"
#include "engine/timeline/warp_map.h"

#include <pybind11/stl.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// Turns (clip_beat, source_sec) pairs into anchors one for one and in the given order. It does not
// sort, drop or check anything: that is left to WarpMap::set_anchors, whose result says whether
// the anchors were usable.
std::vector<WarpAnchor> to_anchors(const std::vector<BeatPair>& pairs) {
    std::vector<WarpAnchor> anchors;
    // The number of anchors is known in advance, so one allocation covers the loop.
    anchors.reserve(pairs.size());
    // WarpAnchor is filled by position, so the order of its members matters. The pair (4.0, 2.0)
    // becomes clip beat 4.0 at source second 2.0, and the anchors property of WarpMap returns
    // pairs in the same order.
    for (const auto& [beat, source] : pairs)
        anchors.push_back(WarpAnchor{beat, source});
    return anchors;
}

// The generator has no engine object call around its methods; they are bound directly. Its values
// are C++ floats and widen to double on the way to Python, so the default amplitude 0.3 reads back
// as 0.30000001192092896. Compare it with a tolerance.
void bind_sine_generator(py::module_& m) {
    py::class_<SineGenerator>(m, "SineGenerator")
        .def(py::init<float, float>(), py::arg("frequency") = 440.0f, py::arg("amplitude") = 0.3f)
        .def_property("frequency", &SineGenerator::frequency, &SineGenerator::set_frequency)
        .def_property("amplitude", &SineGenerator::amplitude, &SineGenerator::set_amplitude)
        .def("reset", &SineGenerator::reset);
}

// Has to run before bind_event_enums, whose exported TempoChange value takes over this class's
// module attribute. In the other order the name would already be taken, and pybind11 would refuse
// to register the class.
void bind_change_records(py::module_& m) {
    py::class_<TempoChange> tempo_change(m, "TempoChange");
    // The exported EventType.TempoChange value replaces this class's module attribute, which
    // holds the only counted reference to it; without one of our own, a garbage collection
    // would free the type while the binding layer still converts TempoChange records to it.
    // Registered types live until the interpreter ends, so the reference is never released.
    tempo_change.inc_ref();
    // Two constructors are registered: one without arguments and one that takes both beat and bpm.
    // Giving only one of the two matches neither and raises TypeError.
    tempo_change.def(py::init<>())
        .def(py::init([](double beat, double bpm) {
                 // A record built from beat and bpm has ramp set to false. Python asks for a ramp
                 // by setting the ramp attribute afterwards.
                 return TempoChange{beat, bpm, false};
             }),
             py::arg("beat"), py::arg("bpm"))
        .def_readwrite("beat", &TempoChange::beat)
        .def_readwrite("bpm", &TempoChange::bpm)
        .def_readwrite("ramp", &TempoChange::ramp)
        .def("__repr__", [](const TempoChange& c) {
            // The ramp flag is not part of the text, so two records that differ only in ramp print
            // alike.
            return printf_text("<TempoChange beat=%f bpm=%f>", c.beat, c.bpm);
        });

    // This class needs no extra reference like the one above: neither event enum exports a value
    // named MeterChange, so its module attribute stays and keeps the type alive.
    py::class_<MeterChange>(m, "MeterChange")
        .def(py::init<>())
        .def(py::init([](double beat, std::int32_t numerator, std::int32_t denominator) {
                 // The numbers are stored as given, with no check of the meter. A Python integer
                 // outside the signed 32-bit range fails earlier, in the argument conversion, with
                 // TypeError.
                 return MeterChange{beat, numerator, denominator};
             }),
             py::arg("beat"), py::arg("numerator"), py::arg("denominator"))
        .def_readwrite("beat", &MeterChange::beat)
        .def_readwrite("numerator", &MeterChange::numerator)
        .def_readwrite("denominator", &MeterChange::denominator)
        .def("__repr__", [](const MeterChange& c) {
            return printf_text("<MeterChange beat=%f %d/%d>", c.beat, c.numerator, c.denominator);
        });
}

// [python, call held] Whether the map takes the tempos: the engine's own map ignores a change
// with a tempo its engine does not take (AudioEngine::takes_tempo), as the engine's tempo
// commands do; a map made in Python takes every value.
bool engine_takes(const EngineObjectCall& call, const std::vector<TempoChange>& tempo, double bpm) {
    // The null test comes first, so the engine pointer is used only when the map belongs to an
    // engine. A caller that gets false skips its edit without raising, so Python sees an ordinary
    // return and an unchanged map.
    return call.engine() == nullptr || call.engine()->takes_tempos(tempo, bpm);
}

// The engine's own map is read by the audio thread and replaced by its timeline publications:
// every call on it is an engine object call (engine_object_call.h).
void bind_tempo_map(py::module_& m) {
    using Map = TempoMap;
    // Methods that only pass their arguments on are wrapped by engine_edit or engine_read. The
    // ones written out as lambdas do more inside the call: they ask the engine about a tempo,
    // convert a list or copy a result out. A new method needs one of these forms, because a bare
    // member pointer would reach the engine's map outside an engine object call.
    py::class_<TempoMap>(m, "TempoMap")
        .def(py::init<double>(), py::arg("default_bpm") = 120.0)
        .def(
            "add_tempo_change",
            [](TempoMap& map, double beat, double bpm) {
                // The call object has to be a named local. It then lives to the end of the lambda
                // and covers both the tempo check and the edit, while an unnamed temporary would
                // end at its semicolon.
                const EngineObjectCall call(engine_of(map), "TempoMap.add_tempo_change",
                                            EngineObjectCall::Kind::Edit);
                // The list is empty because there is a single tempo to check, and it goes in as
                // the second argument.
                if (engine_takes(call, {}, bpm))
                    map.add_tempo_change(beat, bpm);
            },
            py::arg("beat"), py::arg("bpm"))
        .def("clear", engine_edit("TempoMap.clear", &Map::clear))
        .def(
            "set_default_bpm",
            [](TempoMap& map, double bpm) {
                const EngineObjectCall call(engine_of(map), "TempoMap.set_default_bpm",
                                            EngineObjectCall::Kind::Edit);
                // Only the new default is checked. The changes already in the map are not passed
                // along, as this edit does not touch them.
                if (engine_takes(call, {}, bpm))
                    map.set_default_bpm(bpm);
            },
            py::arg("bpm"))
        .def_property_readonly("default_bpm",
                               engine_read("TempoMap.default_bpm", &Map::default_bpm))
        .def(
            "set_changes",
            [](TempoMap& map, const std::vector<BeatPair>& changes) {
                // The Python pairs are converted before the call begins, so the work of building
                // the list, and any exception from it, happens outside the engine object call.
                const std::vector<TempoChange> list = to_tempo_changes(changes);
                const EngineObjectCall call(engine_of(map), "TempoMap.set_changes",
                                            EngineObjectCall::Kind::Edit);
                // The list is judged together with the default tempo that stays in force. The
                // answer covers the whole list: if it is refused, set_changes is not run and the
                // previous changes remain complete, with no partial update.
                if (engine_takes(call, list, map.default_bpm()))
                    map.set_changes(list);
            },
            py::arg("changes"))
        .def(
            "set_meter_changes",
            [](TempoMap& map, const std::vector<MeterTriple>& changes) {
                const std::vector<MeterChange> list = to_meter_changes(changes);
                const EngineObjectCall call(engine_of(map), "TempoMap.set_meter_changes",
                                            EngineObjectCall::Kind::Edit);
                // Meter changes carry no tempo, so there is nothing to ask engine_takes and the
                // list is installed directly.
                map.set_meter_changes(list);
            },
            py::arg("changes"))
        .def("bpm_at_beat", engine_read("TempoMap.bpm_at_beat", &Map::bpm_at_beat), py::arg("beat"))
        .def("beats_to_seconds", engine_read("TempoMap.beats_to_seconds", &Map::beats_to_seconds),
             py::arg("beat"))
        .def("seconds_to_beats", engine_read("TempoMap.seconds_to_beats", &Map::seconds_to_beats),
             py::arg("seconds"))
        .def("beats_to_samples", engine_read("TempoMap.beats_to_samples", &Map::beats_to_samples),
             py::arg("beats"), py::arg("sample_rate"))
        .def("samples_to_beats", engine_read("TempoMap.samples_to_beats", &Map::samples_to_beats),
             py::arg("samples"), py::arg("sample_rate"))
        .def("beat_to_measure", engine_read("TempoMap.beat_to_measure", &Map::beat_to_measure),
             py::arg("beat"), py::arg("numerator") = 4)
        .def("measure_to_beat", engine_read("TempoMap.measure_to_beat", &Map::measure_to_beat),
             py::arg("measure"), py::arg("numerator") = 4)
        .def(
            "meter_at",
            [](const TempoMap& map, double beat) {
                const EngineObjectCall call(engine_of(map), "TempoMap.meter_at",
                                            EngineObjectCall::Kind::Read);
                // The meter is copied into a local while the call is held. The lambda returns a
                // C++ tuple, and pybind11 builds the Python one after the call has ended; a 6/8
                // meter arrives as (6, 8).
                const Meter meter = map.meter_at(beat);
                return std::make_tuple(meter.numerator, meter.denominator);
            },
            py::arg("beat"))
        .def("bar_width_at", engine_read("TempoMap.bar_width_at", &Map::bar_width_at),
             py::arg("beat"))
        .def(
            "beat_to_bar_beat",
            [](const TempoMap& map, double beat) {
                const EngineObjectCall call(engine_of(map), "TempoMap.beat_to_bar_beat",
                                            EngineObjectCall::Kind::Read);
                const BarBeat bb = map.beat_to_bar_beat(beat);
                // The bar comes first and the beat within it second, the same order in which
                // bar_beat_to_beat takes them, so the pair can be passed back unpacked.
                return std::make_tuple(bb.bar, bb.beat_in_bar);
            },
            py::arg("beat"))
        .def("bar_beat_to_beat", engine_read("TempoMap.bar_beat_to_beat", &Map::bar_beat_to_beat),
             py::arg("bar"), py::arg("beat_in_bar") = 0.0)
        .def_property_readonly("has_meter_map",
                               engine_read("TempoMap.has_meter_map", &Map::has_meter_map))
        .def_property_readonly("tempo_segment_count", engine_read("TempoMap.tempo_segment_count",
                                                                  &Map::tempo_segment_count))
        .def("samples_per_beat_at",
             engine_read("TempoMap.samples_per_beat_at", &Map::samples_per_beat_at),
             py::arg("beat"), py::arg("sample_rate"))
        .def("change_count",
             [](const TempoMap& map) {
                 const EngineObjectCall call(engine_of(map), "TempoMap.change_count",
                                             EngineObjectCall::Kind::Read);
                 // The count has the same signed 32-bit type as the index of change_at, so the
                 // indices from 0 to the count minus 1 fit it. The two are separate calls, and an
                 // edit between them can make an index from the earlier count invalid.
                 return static_cast<std::int32_t>(map.tempo_changes().size());
             })
        .def(
            "change_at",
            [](const TempoMap& map, std::int32_t index) {
                // Declared outside the inner block, so the copied record outlives the engine
                // object call that the block holds.
                std::optional<TempoChange> change;
                {
                    const EngineObjectCall call(engine_of(map), "TempoMap.change_at",
                                                EngineObjectCall::Kind::Read);
                    // This is a reference to the map's own list and is good only inside the block.
                    // Once the call ends an edit may replace the list, which is why the element is
                    // copied out and no pointer to it is kept.
                    const auto& changes = map.tempo_changes();
                    // The sign is tested before the cast, because -1 as a size_t would be a huge
                    // number. Negative indices do not count from the end as in a Python list: with
                    // three changes 0 to 2 are valid, and both 3 and -1 leave the optional empty
                    // and raise IndexError.
                    if (index >= 0 && static_cast<std::size_t>(index) < changes.size())
                        change = changes[static_cast<std::size_t>(index)];
                }
                // Python objects are made once the engine's mutex is let go.
                if (!change)
                    throw py::index_error("TempoChange index out of range");
                // The dictionary has the two keys beat and bpm. It is built from the copy, so
                // changing it in Python has no effect on the map.
                py::dict d;
                d["beat"] = change->beat;
                d["bpm"] = change->bpm;
                return d;
            },
            py::arg("index"));
}

// Both ways to install anchors run the same set_anchors and differ in how they report a refusal:
// the constructor raises ValueError, the method returns False. The methods take no engine object
// call.
void bind_warp_map(py::module_& m) {
    py::class_<WarpMap>(m, "WarpMap")
        .def(py::init([](const std::vector<BeatPair>& anchors) {
                 WarpMap map;
                 // A failed install throws before the map is returned, so the constructor never
                 // hands Python an invalid WarpMap. One can still become invalid later through the
                 // set_anchors method.
                 if (!map.set_anchors(to_anchors(anchors)))
                     throw py::value_error("a WarpMap needs at least two valid anchors");
                 return map;
             }),
             py::arg("anchors"),
             "Build from [(clip_beat, source_sec), ...] with the exact core/warp.py "
             "normalization; raises ValueError when fewer than two valid anchors survive (the "
             "Python-mirror semantics).")
        .def(
            "set_anchors",
            [](WarpMap& map, const std::vector<BeatPair>& anchors) {
                return map.set_anchors(to_anchors(anchors));
            },
            py::arg("anchors"),
            "Engine install semantics: normalize + install, returning False and invalidating "
            "the map (=> no warp, natural-rate fallback) instead of raising. Allocates \u2014 "
            "off the audio thread only.")
        .def_property_readonly("is_valid", &WarpMap::is_valid)
        .def_property_readonly("anchor_count", &WarpMap::anchor_count)
        .def_property_readonly("anchors",
                               [](const WarpMap& map) {
                                   // Builds a new list from the installed anchors, which are the
                                   // normalized ones and can be fewer than the caller gave.
                                   // Editing the list does not change the map; pass it to
                                   // set_anchors for that.
                                   std::vector<BeatPair> pairs;
                                   for (const WarpAnchor& a : map.anchors())
                                       pairs.emplace_back(a.clip_beat, a.source_sec);
                                   return pairs;
                               })
        .def_property_readonly("start_beat", &WarpMap::start_beat)
        .def_property_readonly("end_beat", &WarpMap::end_beat)
        .def_property_readonly("duration_beats", &WarpMap::duration_beats)
        .def_property_readonly("source_start_sec", &WarpMap::source_start_sec)
        .def_property_readonly("source_end_sec", &WarpMap::source_end_sec)
        .def("source_at_beat", &WarpMap::source_at_beat, py::arg("beat"))
        .def("beat_at_source", &WarpMap::beat_at_source, py::arg("source_sec"))
        .def("rate_at_beat", &WarpMap::rate_at_beat, py::arg("beat"))
        .def("source_frame_at_beat", &WarpMap::source_frame_at_beat, py::arg("beat"),
             py::arg("file_sample_rate"),
             "Truncated source frame \u2014 int(source_at_beat(beat) * file_sr), the engine "
             "read convention; the bit-exact parity identity.")
        .def(
            "stretch_ratio_at",
            [](const WarpMap& map, double clip_beat, const TempoMap& tempo_map,
               double clip_start_beat, bool clamp) {
                // The Python bool is mapped to the enum that the C++ method takes. By the formula
                // in the help text, at 120 bpm a beat lasts 60/120 = 0.5 s: a source rate of 0.5 s
                // per beat gives ratio 1, and 10 s per beat gives 20, which is held to 16 unless
                // clamp is False.
                return map.stretch_ratio_at(clip_beat, tempo_map, clip_start_beat,
                                            clamp ? StretchClamp::On : StretchClamp::Off);
            },
            py::arg("clip_beat"), py::arg("tempo_map"), py::arg("clip_start_beat") = 0.0,
            py::arg("clamp") = true,
            "Wall-clock stretch ratio ds/db / (60/bpm) at the clip's timeline position \u2014 "
            "the stretcher's in/out contract; clamped to [1/16, 16] unless clamp=False.");
}

// The engine's own transport is the audio thread's (and an offline render's) to move: its
// changes are engine object calls (engine_object_call.h); its fields are relaxed atomics, so
// reads need no lock.
void bind_transport(py::module_& m) {
    using T = Transport;
    // In the keep_alive policy below, 1 is the new transport and 2 is its tempo_map argument.
    // Transport(TempoMap()) therefore works although no Python name holds the map. The reading
    // properties are bound as bare member pointers, while each method that moves the transport
    // goes through an Edit call.
    py::class_<Transport>(m, "Transport")
        // The transport reads the map through a plain pointer: the map object lives at least
        // as long as the transport object.
        .def(py::init<const TempoMap&, double>(), py::arg("tempo_map"),
             py::arg("sample_rate") = 44100.0, py::keep_alive<1, 2>())
        .def_property_readonly("position_samples", &T::position_samples)
        .def_property_readonly("position_beats", &T::position_beats)
        .def_property_readonly("position_measures", &T::position_measures)
        .def_property_readonly("is_playing", &T::is_playing)
        .def_property_readonly("is_paused", &T::is_paused)
        .def_property_readonly("tempo", &T::tempo)
        .def_property_readonly("loop_enabled", &T::loop_enabled)
        .def_property_readonly("loop_start_beat", &T::loop_start_beat)
        .def_property_readonly("loop_end_beat", &T::loop_end_beat)
        .def_property_readonly("time_sig_numerator", &T::time_sig_numerator)
        .def_property_readonly("time_sig_denominator", &T::time_sig_denominator)
        .def_property_readonly("sample_rate", &T::sample_rate)
        .def("play", engine_edit("Transport.play", &T::play))
        .def("stop", engine_edit("Transport.stop", &T::stop))
        .def("pause", engine_edit("Transport.pause", &T::pause))
        .def("seek_to_beat", engine_edit("Transport.seek_to_beat", &T::seek_to_beat),
             py::arg("beat"))
        .def("seek_to_measure", engine_edit("Transport.seek_to_measure", &T::seek_to_measure),
             py::arg("measure"), py::arg("numerator") = 4)
        .def("advance", engine_edit("Transport.advance", &T::advance), py::arg("num_frames"))
        .def(
            "set_loop",
            [](Transport& t, double start_beat, double end_beat, bool enabled) {
                // Written out as a lambda only because of the bool: engine_edit would expose the
                // LoopState parameter itself, while Python passes True or False. The beats are
                // handed on unchecked.
                const EngineObjectCall call(engine_of(t), "Transport.set_loop",
                                            EngineObjectCall::Kind::Edit);
                t.set_loop(start_beat, end_beat,
                           enabled ? LoopState::Enabled : LoopState::Disabled);
            },
            py::arg("start_beat"), py::arg("end_beat"), py::arg("enabled"))
        .def("set_time_signature",
             engine_edit("Transport.set_time_signature", &T::set_time_signature),
             py::arg("numerator"), py::arg("denominator"));
}

// Both enums export their values, so each is reachable as a module attribute as well as through
// its type. Exporting overwrites an attribute of the same name without an error, so a new value
// name must not match another name in the module unless that is intended, as with TempoChange.
void bind_event_enums(py::module_& m) {
    py::enum_<EventType>(m, "EventType")
        .value("NoteOn", EventType::NoteOn)
        .value("NoteOff", EventType::NoteOff)
        .value("CC", EventType::CC)
        .value("ProgramChange", EventType::ProgramChange)
        .value("TempoChange", EventType::TempoChange)
        .value("MetronomeClick", EventType::MetronomeClick)
        .value("PluginParameter", EventType::PluginParameter)
        .value("PitchBend", EventType::PitchBend)
        .value("ChannelAftertouch", EventType::ChannelAftertouch)
        .value("MasterParameter", EventType::MasterParameter)
        .value("PolyAftertouch", EventType::PolyAftertouch)
        .value("NoteExpression", EventType::NoteExpression)
        // Replaces the module attribute of the TempoChange record class registered earlier;
        // that class stays registered but no module attribute names it.
        .export_values();

    py::enum_<MasterTarget>(m, "MasterTarget")
        .value("MasterGain", MasterTarget::MasterGain)
        .value("WidthAmount", MasterTarget::WidthAmount)
        .value("WidthMidGainDb", MasterTarget::WidthMidGainDb)
        .value("WidthSideGainDb", MasterTarget::WidthSideGainDb)
        .value("WidthMonoMakerHz", MasterTarget::WidthMonoMakerHz)
        .export_values();
}

// Python makes an empty event and then fills in the fields it needs. The type property holds an
// EventType, so that enum has to be registered before the property is read or set.
void bind_scheduled_event(py::module_& m) {
    py::class_<ScheduledEvent>(m, "ScheduledEvent")
        .def(py::init<>())
        .def_readwrite("type", &ScheduledEvent::type)
        .def_readwrite("sample_position", &ScheduledEvent::sample_position)
        .def_readwrite("beat_position", &ScheduledEvent::beat_position)
        .def_readwrite("channel", &ScheduledEvent::channel)
        .def_readwrite("data1", &ScheduledEvent::data1)
        .def_readwrite("data2", &ScheduledEvent::data2)
        .def_readwrite("track_index", &ScheduledEvent::track_index)
        .def_readwrite("plugin_node_id", &ScheduledEvent::plugin_node_id)
        .def_readwrite("plugin_param_id", &ScheduledEvent::plugin_param_id)
        .def_readwrite("plugin_param_value", &ScheduledEvent::plugin_param_value)
        .def_readwrite("note_id", &ScheduledEvent::note_id)
        .def_readwrite("effect_channel", &ScheduledEvent::effect_channel)
        .def("__repr__", [](const ScheduledEvent& e) {
            // The type is cast to int for %d, so the text shows the number of the event type and
            // not its name.
            return printf_text("<ScheduledEvent type=%d sample=%lld beat=%f>",
                               static_cast<int>(e.type), static_cast<long long>(e.sample_position),
                               e.beat_position);
        });
}

// [python] A call on the engine's own scheduler that added events: while the call holds the
// graph lock the stream's next block plays the list, so it is sorted here, where allocating is
// allowed, and that block neither sorts nor allocates. The order and cursor are the ones the
// block's own sort would give (the sort that a dispatch or seek of an unsorted list runs).
void settle_for_the_stream(const EngineObjectCall& call, EventScheduler& s) {
    // The caller passes the call object it still holds, so the sort runs before that call ends.
    // Without the graph lock nothing is sorted here, and the list waits for a dispatch, a seek or
    // an explicit sort.
    if (call.graph_locked())
        s.sort();
}

// [python] EventScheduler.dispatch with the Python callable (None: an empty callback). On the
// engine's own scheduler the call holds the graph lock throughout, and lets the control mutex
// go around each call of the callable (which runs Python, never entered under an engine lock);
// a render of the engine that began meanwhile ends the dispatch with the gate's RuntimeError
// before the scheduler is touched again.
void dispatch_to_python(EventScheduler& s, std::int64_t start_sample, std::int64_t end_sample,
                        const std::optional<py::function>& callback) {
    // Declared before the other locals, so it is destroyed last: the call stays open until the
    // callback helper and the let-go object are gone, also when an exception leaves the function.
    // GraphLock::Always is asked for here alone among the scheduler bindings.
    const EngineObjectCall call(engine_of(s), "EventScheduler.dispatch",
                                EngineObjectCall::Kind::Edit, EngineObjectCall::GraphLock::Always);
    // No Python code runs on this path, so the control mutex never has to be let go, and the
    // function returns before the let-go object is set up.
    if (!callback) {
        s.dispatch(start_sample, end_sample, EventCallback{});
        return;
    }
    // A scheduler made in Python has no engine, and so no control mutex to let go; a null pointer
    // says so.
    const ControlLockLetGo let_go(call.engine() != nullptr ? &call.engine()->control_mutex()
                                                           : nullptr);
    // An exception from the callable passes through the scheduler, which leaves its cursor on
    // that event.
    auto deliver = [&callback, &call](const ScheduledEvent& event, std::uint64_t offset) {
        // An exception from the callable is carried out in this pointer and not thrown through
        // run_with_control_lock_let_go. It is raised again once that function has returned.
        std::exception_ptr raised;
        // The result tells whether the body ran at all, which is separate from whether the
        // callable raised.
        const bool ran = run_with_control_lock_let_go([&] {
            try {
                // The interpreter lock is taken inside the stretch where the control mutex is let
                // go, so this thread does not wait for it while holding that mutex. The cast below
                // needs the lock too. It copies the event, so the callable may keep the object
                // after the dispatch has moved on.
                GilAcquire gil(AtInterpreterExit::Stop, "the event scheduler's callback");
                (*callback)(py::cast(event, py::return_value_policy::copy), offset);
            } catch (...) {
                raised = std::current_exception();
            }
        });
        // When the body did not run, raised is still empty, so this case has to be reported by its
        // own test or the event would pass as delivered.
        if (!ran)
            throw std::runtime_error("EventScheduler.dispatch: the callback cannot run while "
                                     "this thread holds another engine lock");
        if (raised)
            std::rethrow_exception(raised);
        // Comes after the exception test, so if the callable raised and a render also began, the
        // caller sees the callable's own exception. Throwing from here ends the dispatch before
        // the scheduler goes on to the next event.
        call.check_still_admitted();
    };
    // The callback helper holds references to the call and the callable, both of which live in or
    // above this function. It is therefore good only for use during this dispatch and must not be
    // stored.
    s.dispatch(start_sample, end_sample, deliver);
}

// The engine's own scheduler is the audio thread's (and an offline render's) to play: every call
// that reads or changes its list is an engine object call (engine_object_call.h).
void bind_event_scheduler(py::module_& m) {
    using Kind = EngineObjectCall::Kind;
    // events_deferred is the one member here bound without an engine object call; the others open
    // one. The kind says what the call does: Edit for changes to the list or its cursor,
    // ReservedRead for event_count, empty and events.
    py::class_<EventScheduler>(m, "EventScheduler")
        .def(py::init<>())
        .def(
            "add_event",
            [](EventScheduler& s, const ScheduledEvent& event) {
                // The call has to be open before the event is added and stay open through the
                // settling step, which asks it whether the graph lock is held.
                const EngineObjectCall call(engine_of(s), "EventScheduler.add_event", Kind::Edit);
                s.add_event(event);
                settle_for_the_stream(call, s);
            },
            py::arg("event"))
        .def(
            "add_events",
            [](EventScheduler& s, const std::vector<ScheduledEvent>& events) {
                const EngineObjectCall call(engine_of(s), "EventScheduler.add_events", Kind::Edit);
                // The whole batch is added before the list is settled, so 100 events cost at most
                // one sort here, while 100 add_event calls could cost a sort each. Prefer this
                // method for larger sets.
                s.add_events(events);
                settle_for_the_stream(call, s);
            },
            py::arg("events"))
        .def("clear", engine_edit("EventScheduler.clear", &EventScheduler::clear))
        .def("seek", engine_edit("EventScheduler.seek", &EventScheduler::seek),
             py::arg("sample_position"))
        .def("dispatch", &dispatch_to_python, py::arg("start_sample"), py::arg("end_sample"),
             py::arg("callback"))
        .def("sort", engine_edit("EventScheduler.sort", &EventScheduler::sort))
        .def_property_readonly("event_count",
                               engine_object_call("EventScheduler.event_count", Kind::ReservedRead,
                                                  &EventScheduler::event_count))
        .def_property_readonly(
            "empty",
            engine_object_call("EventScheduler.empty", Kind::ReservedRead, &EventScheduler::empty))
        .def_property_readonly("events_deferred", &EventScheduler::events_deferred)
        .def_property_readonly("events", [](const EventScheduler& s) {
            const EngineObjectCall call(engine_of(s), "EventScheduler.events", Kind::ReservedRead);
            // The lambda returns by value, so the events are copied while the call is still open
            // and turned into a Python list after it ends. Changing that list does not change the
            // scheduler.
            return s.events();
        });
}

} // namespace

// Registers the timeline types: the tone generator, the change records, the tempo and warp maps,
// the transport, and the events with their scheduler. The order carries meaning in two ways. The
// TempoChange class has to come before the enum that takes over its module name, and a type
// registered before the methods that mention it appears under its Python name in their help
// signatures.
void bind_timeline(py::module_& m) {
    bind_sine_generator(m);
    bind_change_records(m);
    // Before the warp map and the transport, since stretch_ratio_at and the Transport constructor
    // both take a TempoMap.
    bind_tempo_map(m);
    bind_warp_map(m);
    bind_transport(m);
    // Must stay after bind_change_records and before bind_scheduled_event: the first gives up its
    // module name to this enum, and the second has a property of this enum type.
    bind_event_enums(m);
    bind_scheduled_event(m);
    // Last, because its methods take and return ScheduledEvent records.
    bind_event_scheduler(m);
}

} // namespace sorvel::bindings
