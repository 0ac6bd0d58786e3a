"""The timeline classes: sine generator, tempo and meter records, tempo map, warp map,
transport, the two event enumerations, scheduled events and the event scheduler."""
import gc
import math
import struct

import pytest

NAN = float("nan")


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def registered_class(se, name):
    """A class of the module found through the binding layer's common base, for classes whose
    module attribute an exported enum value has replaced."""
    base = se.SineGenerator.__mro__[1]
    found = [c for c in base.__subclasses__() if c.__name__ == name and c.__module__ == se.__name__]
    assert len(found) == 1
    return found[0]


# ---- SineGenerator ----------------------------------------------------------------------


def test_sine_generator_defaults_are_32_bit(se):
    g = se.SineGenerator()
    assert g.frequency == 440.0
    assert g.amplitude == f32(0.3) == 0.30000001192092896
    g.reset()
    assert (g.frequency, g.amplitude) == (440.0, f32(0.3))
    g.frequency = 0.1
    g.amplitude = -2  # unchecked when finite
    assert (g.frequency, g.amplitude) == (f32(0.1), -2.0)
    g.frequency = NAN  # a non-finite value is ignored
    assert g.frequency == f32(0.1)
    assert se.SineGenerator(amplitude=1.0, frequency=50).frequency == 50.0


# ---- TempoChange and MeterChange --------------------------------------------------------


def test_tempo_change_class_is_shadowed_by_the_enum_value_but_still_usable(se):
    assert se.TempoChange is se.EventType.TempoChange
    # Once its module attribute is rebound, a collection must not free the class.
    gc.collect()
    cls = registered_class(se, "TempoChange")
    c = cls()
    assert (c.beat, c.bpm, c.ramp) == (0.0, 120.0, False)
    c = cls(bpm=120, beat=1.5)
    assert repr(c) == "<TempoChange beat=1.500000 bpm=120.000000>"
    c.ramp = True
    assert c.ramp is True
    with pytest.raises(TypeError):
        cls(1.0)


def test_meter_change_record(se):
    m = se.MeterChange()
    assert (m.beat, m.numerator, m.denominator) == (0.0, 4, 4)
    m = se.MeterChange(0, 3, 4)
    assert repr(m) == "<MeterChange beat=0.000000 3/4>"
    assert repr(se.MeterChange(-2.5, -1, 0)) == "<MeterChange beat=-2.500000 -1/0>"  # unchecked
    with pytest.raises(TypeError):
        se.MeterChange(0, 2**31, 4)


# ---- TempoMap ---------------------------------------------------------------------------


def test_tempo_map_default_tempo(se):
    assert se.TempoMap().default_bpm == 120.0
    tm = se.TempoMap(90)
    assert tm.default_bpm == 90.0 and isinstance(tm.default_bpm, float)
    tm.set_default_bpm(0)  # stored as given, plays as 120
    assert tm.default_bpm == 0.0
    assert tm.bpm_at_beat(3) == 120.0


@pytest.mark.parametrize(
    "changes, query, expected",
    [
        ([], lambda m: m.beats_to_seconds(1), 0.5),
        ([], lambda m: m.beats_to_samples(1, 44100), 22050),
        ([], lambda m: m.samples_to_beats(-22050, 44100), -1.0),
        ([], lambda m: m.samples_per_beat_at(0, 48000), 24000.0),
        ([(0, 120), (4, 60)], lambda m: m.beats_to_seconds(6), 4.0),
        ([(0, 120), (4, 60)], lambda m: m.seconds_to_beats(3.0), 5.0),
        ([(0, 120), (4, 60)], lambda m: m.bpm_at_beat(4), 60.0),
        ([(-4, 60)], lambda m: m.beats_to_seconds(-4), -4.0),
        ([(4, -1)], lambda m: m.tempo_segment_count, 1),
        ([(4, 90), (8, 90)], lambda m: m.tempo_segment_count, 2),
        ([], lambda m: m.beats_to_samples(1e300, 44100), 2**63 - 1),
        ([], lambda m: m.beats_to_samples(NAN, 44100), 0),
    ],
)
def test_tempo_map_conversions(se, changes, query, expected):
    tm = se.TempoMap()
    tm.set_changes(changes)
    got = query(tm)
    assert got == expected and type(got) is type(expected)


def test_tempo_map_change_list(se):
    tm = se.TempoMap(100)
    assert tm.change_count() == 0
    with pytest.raises(IndexError, match="^TempoChange index out of range$"):
        tm.change_at(0)
    tm.set_changes([(4.0, 140.0), (0, 100)])
    assert tm.change_count() == 2
    first = tm.change_at(0)
    assert first == {"beat": 0.0, "bpm": 100.0} and list(first) == ["beat", "bpm"]
    assert type(first["beat"]) is float
    assert tm.change_at(1) == {"beat": 4.0, "bpm": 140.0}
    for bad in (2, -1):
        with pytest.raises(IndexError, match="^TempoChange index out of range$"):
            tm.change_at(bad)
    with pytest.raises(TypeError):
        tm.set_changes([(1.0, 90.0, 1)])
    with pytest.raises(TypeError):
        tm.set_changes("ab")
    assert tm.change_count() == 2  # unchanged by the refused calls
    tm.set_changes(([8, 90], (2, 80)))  # any sequence of pairs
    assert tm.change_at(0)["beat"] == 2.0
    tm.set_changes([])
    assert tm.change_count() == 0


def test_tempo_map_change_within_a_hair_is_replaced(se):
    tm = se.TempoMap()
    tm.add_tempo_change(4.0, 90)
    tm.add_tempo_change(4.0000000001, 100)
    assert tm.change_count() == 1
    assert tm.change_at(0) == {"beat": 4.0, "bpm": 100.0}
    tm.add_tempo_change(2, 60)
    assert [tm.change_at(i)["beat"] for i in range(2)] == [2.0, 4.0]
    tm.clear()
    assert tm.change_count() == 0


def test_tempo_map_meters_bars_and_measures(se):
    tm = se.TempoMap()
    assert not tm.has_meter_map
    assert tm.beat_to_measure(6, 3) == 2.0
    assert tm.beat_to_measure(6, 0) == 1.5
    assert tm.measure_to_beat(1.5) == 6.0
    tm.set_meter_changes([(6, 4, 4), (0, 3, 4)])
    assert tm.has_meter_map
    meter = tm.meter_at(1)
    assert meter == (3, 4) and type(meter) is tuple and all(type(v) is int for v in meter)
    bar_beat = tm.beat_to_bar_beat(7)
    assert bar_beat == (2, 1.0) and type(bar_beat[0]) is int and type(bar_beat[1]) is float
    assert tm.bar_beat_to_beat(2, 1.0) == 7.0
    assert tm.bar_beat_to_beat(1) == 3.0
    assert tm.bar_width_at(6) == 4.0
    assert tm.beat_to_measure(4.5, 7) == 1.5  # the map's bars; the numerator is ignored
    tm.set_meter_changes([(0, 3, 4), (4, 4, 4)])  # off the bar line: bar 1 starts at beat 4
    assert tm.beat_to_bar_beat(4) == (1, 0.0)
    with pytest.raises(TypeError):
        tm.set_meter_changes([(0, 3.5, 4)])
    tm.set_meter_changes([])
    assert not tm.has_meter_map


# ---- WarpMap ----------------------------------------------------------------------------


@pytest.mark.parametrize("anchors", [[(0, 0.0)], [(0.0, 0.0), (4.0, NAN)], [], [(0, 1.0), (1, 1.0)]])
def test_warp_map_needs_two_valid_anchors(se, anchors):
    with pytest.raises(ValueError, match="^a WarpMap needs at least two valid anchors$"):
        se.WarpMap(anchors)


def test_warp_map_queries(se):
    w = se.WarpMap([(4, 2.0), (0, 0.0)])
    assert w.is_valid and w.anchor_count == 2
    assert w.anchors == [(0.0, 0.0), (4.0, 2.0)]
    assert (w.start_beat, w.end_beat, w.duration_beats) == (0.0, 4.0, 4.0)
    assert (w.source_start_sec, w.source_end_sec) == (0.0, 2.0)
    assert w.rate_at_beat(10) == 0.5
    assert w.source_at_beat(-2) == -1.0
    assert w.beat_at_source(1.5) == 3.0
    assert w.source_frame_at_beat(1.00001, 44100) == 22050
    tm = se.TempoMap()
    assert w.stretch_ratio_at(1, tm) == 1.0
    fast = se.WarpMap([(0, 0.0), (1, 16.0)])  # 16 s per beat / 0.5 s per beat = 32
    assert fast.stretch_ratio_at(0.5, tm) == 16.0
    assert fast.stretch_ratio_at(0.5, tm, clamp=False) == 32.0
    tm.set_changes([(8, 60)])
    assert w.stretch_ratio_at(1, tm, clip_start_beat=8) == 0.5  # the clip's place decides


def test_warp_map_set_anchors_reports_instead_of_raising(se):
    w = se.WarpMap([(0, 0.0), (4, 2.0)])
    assert w.set_anchors([(0, 0.0), (1, 0.5), (1, 0.4), (2, 0.3)]) is True
    assert w.anchors == [(0.0, 0.0), (1.0, 0.4)]
    assert w.set_anchors([(0, 1.0), (4, 1.0)]) is False
    assert not w.is_valid and w.anchor_count == 0 and w.anchors == []
    assert w.start_beat == 0.0 and w.source_at_beat(3) == 0.0
    assert w.stretch_ratio_at(3, se.TempoMap(), 2, False) == 1.0
    with pytest.raises(TypeError):
        w.set_anchors([(0, 1.0, 2.0)])


def test_warp_map_docstrings(se):
    docs = {
        "__init__": "Build from [(clip_beat, source_sec), ...] with the exact core/warp.py "
        "normalization; raises ValueError when fewer than two valid anchors survive (the "
        "Python-mirror semantics).",
        "set_anchors": "Engine install semantics: normalize + install, returning False and "
        "invalidating the map (=> no warp, natural-rate fallback) instead of raising. "
        "Allocates \u2014 off the audio thread only.",
        "source_frame_at_beat": "Truncated source frame \u2014 int(source_at_beat(beat) * "
        "file_sr), the engine read convention; the bit-exact parity identity.",
        "stretch_ratio_at": "Wall-clock stretch ratio ds/db / (60/bpm) at the clip's timeline "
        "position \u2014 the stretcher's in/out contract; clamped to [1/16, 16] unless "
        "clamp=False.",
    }
    for name, text in docs.items():
        assert getattr(se.WarpMap, name).__doc__.rstrip().endswith(text), name


# ---- Transport --------------------------------------------------------------------------


def test_transport_keeps_its_tempo_map_alive(se):
    t = se.Transport(se.TempoMap(90), 48000)
    gc.collect()
    t.seek_to_beat(2)
    assert t.position_samples == 64000
    assert t.tempo == 90.0
    assert t.sample_rate == 48000.0
    with pytest.raises((TypeError, RuntimeError)):  # the type follows the installed pybind11
        se.Transport(None)


def test_transport_play_state_and_loop_wrap(se):
    t = se.Transport(se.TempoMap())
    assert (t.position_samples, t.time_sig_numerator, t.time_sig_denominator) == (0, 4, 4)
    assert t.advance(512) is False and t.position_samples == 0
    t.pause()
    assert not t.is_paused
    t.play()
    assert t.advance(512) is True and t.position_samples == 512
    t.pause()
    assert (t.is_playing, t.is_paused) == (False, True)
    t.play()
    t.seek_to_beat(-3)
    assert t.position_samples == 0
    t.advance(88000)
    t.set_loop(0, 4, True)
    assert (t.loop_enabled, t.loop_start_beat, t.loop_end_beat) == (True, 0.0, 4.0)
    t.advance(256)  # passes the loop end at 88200: lands on the start, not on 56
    assert t.position_samples == 0
    t.set_loop(-2, 4, True)  # a negative start is stored, and played as beat 0
    assert t.loop_start_beat == -2.0
    t.advance(88200)
    assert t.position_samples == 0
    t.set_time_signature(3, 8)
    t.seek_to_measure(2, 3)
    assert t.position_beats == 6.0 and t.position_measures == 2.0
    t.stop()
    assert (t.is_playing, t.position_samples, t.position_beats, t.tempo) == (False, 0, 0.0, 120.0)
    with pytest.raises(TypeError):
        t.advance(-1)


# ---- EventType and MasterTarget ---------------------------------------------------------


def test_event_enums_are_scoped_and_exported(se):
    assert int(se.EventType.NoteExpression) == 11 and se.MasterTarget.WidthMonoMakerHz.value == 4
    assert se.NoteOn is se.EventType.NoteOn
    assert se.MasterGain is se.MasterTarget.MasterGain
    assert list(se.EventType.__members__)[:3] == ["NoteOn", "NoteOff", "CC"]
    assert (se.EventType.CC == 2) is False and (se.EventType.CC != 2) is True
    assert int(se.EventType.CC) == 2 and se.EventType(2) == se.EventType.CC
    assert se.EventType.CC != se.MasterTarget.WidthMidGainDb  # same number, other enum
    assert hash(se.EventType.PitchBend) == 7
    with pytest.raises(TypeError):
        se.EventType.CC < se.EventType.NoteOff
    for bad in (256, -1, 1.0):
        with pytest.raises(TypeError):
            se.EventType(bad)
    assert int(se.MasterTarget(4294967295)) == 4294967295


# ---- ScheduledEvent ---------------------------------------------------------------------


def test_scheduled_event_defaults_and_field_widths(se):
    e = se.ScheduledEvent()
    assert e.type == se.EventType.NoteOn
    assert (e.sample_position, e.beat_position, e.track_index, e.note_id) == (0, 0.0, -1, -1)
    fields = ("channel", "data1", "data2", "plugin_node_id", "plugin_param_id", "effect_channel")
    assert all(getattr(e, f) == 0 for f in fields) and e.plugin_param_value == 0.0
    assert repr(e) == "<ScheduledEvent type=0 sample=0 beat=0.000000>"
    e.type, e.sample_position, e.beat_position = se.CC, -5, 1.25
    assert repr(e) == "<ScheduledEvent type=2 sample=-5 beat=1.250000>"
    e.data2, e.plugin_node_id, e.plugin_param_value = 255, 2**32 - 1, 0.1
    assert (e.data2, e.plugin_node_id, e.plugin_param_value) == (255, 2**32 - 1, f32(0.1))
    for field, bad in [("data2", 256), ("channel", -1), ("type", 3), ("plugin_node_id", -1),
                       ("track_index", 2**31), ("data1", 1.0)]:
        with pytest.raises(TypeError):
            setattr(e, field, bad)


# ---- EventScheduler ---------------------------------------------------------------------


def events_at(se, *positions):
    out = []
    for tag, p in enumerate(positions):
        e = se.ScheduledEvent()
        e.sample_position, e.data1 = p, tag % 256
        out.append(e)
    return out


def collect(scheduler, start, end):
    got = []
    scheduler.dispatch(start, end, lambda e, off: got.append((e.sample_position, off, e.data1)))
    return got


@pytest.mark.parametrize(
    "positions, windows, expected, deferred",
    [
        ([10, 5, 5], [(0, 100)], [[(5, 5, 1), (5, 5, 2), (10, 10, 0)]], 0),
        ([10, 25], [(20, 30), (0, 30)], [[(25, 5, 1)], []], 0),
        ([0] * 300, [(0, 100), (0, 100)], [[(0, 0, i) for i in range(256)],
                                           [(0, 0, i % 256) for i in range(256, 300)]], 1),
        # The cap stops the first window; the rest comes first in the next one, at offset 0.
        ([5] * 300, [(0, 64), (64, 128)], [[(5, 5, i) for i in range(256)],
                                           [(5, 0, i % 256) for i in range(256, 300)]], 1),
        (list(range(1000)), [(0, 1000)], [[(p, p, p % 256) for p in range(1000)]], 0),
    ],
)
def test_scheduler_dispatch_windows(se, positions, windows, expected, deferred):
    s = se.EventScheduler()
    s.add_events(events_at(se, *positions))
    for (start, end), want in zip(windows, expected):
        assert collect(s, start, end) == want
    assert s.events_deferred == deferred


def test_scheduler_seek_clear_and_copies(se):
    s = se.EventScheduler()
    assert s.empty and s.event_count == 0
    s.add_events(tuple(events_at(se, 60, 10, 50)))
    assert [e.sample_position for e in s.events] == [60, 10, 50]  # unsorted until needed
    s.dispatch(0, 512, None)
    assert [e.sample_position for e in s.events] == [10, 50, 60]
    s.seek(50)
    assert collect(s, 50, 100) == [(50, 0, 2), (60, 10, 0)]
    s.seek(1000)
    assert collect(s, 0, 2000) == []
    s.events[0].sample_position = 999  # a copy
    received = []
    s.add_event(events_at(se, 20)[0])
    s.dispatch(0, 100, lambda e, off: (received.append(e), setattr(e, "data1", 77)))
    assert len(received) == 4 and all(e.data1 == 77 for e in received)
    assert all(e.data1 != 77 for e in s.events)  # the callback got copies
    assert [e.sample_position for e in s.events] == [10, 20, 50, 60]
    s.clear()
    assert s.empty and s.event_count == 0 and s.events_deferred == 0
    with pytest.raises(TypeError):
        s.add_events([events_at(se, 1)[0], 5])
    assert s.event_count == 0
    with pytest.raises(TypeError):
        s.dispatch(0, 10, 5)


def test_scheduler_redelivers_the_event_whose_callback_raised(se):
    s = se.EventScheduler()
    s.add_events(events_at(se, 1, 2, 3))
    seen = []

    def callback(e, offset):
        assert type(offset) is int
        if e.data1 == 1 and not seen.count("raised"):
            seen.append("raised")
            raise KeyError("second event")
        seen.append(e.data1)

    with pytest.raises(KeyError, match="second event"):
        s.dispatch(0, 10, callback)
    s.dispatch(0, 10, callback)
    assert seen == [0, "raised", 1, 2]


def test_scheduler_callback_may_change_its_scheduler(se):
    s = se.EventScheduler()
    s.add_events(events_at(se, *range(8)))
    calls = []

    def callback(e, offset):
        calls.append(e.sample_position)
        s.clear()
        s.add_events(events_at(se, 3, 4))

    s.dispatch(0, 100, callback)
    assert calls[0] == 0 and s.event_count == 2
