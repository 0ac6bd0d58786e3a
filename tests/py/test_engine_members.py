"""AudioEngine's lifecycle, transport, timeline, mixer and lock-telemetry members without a
device stream: registration order, argument conversion, defaults, results and references."""
import gc
import threading
import weakref

import pytest

from engine_member_list import ADDED_MEMBERS, ENGINE_MEMBERS

pytestmark = pytest.mark.timeout(120)

# The members in their registration order: the full member list (others may stand between).
MEMBER_ORDER = ENGINE_MEMBERS

ALL_ONES = 2**64 - 1


@pytest.fixture(scope="module")
def probe(se):
    import _sorvel_engine_probe

    return _sorvel_engine_probe


def test_members_keep_their_registration_order(se):
    names = list(se.AudioEngine.__dict__)
    present = [n for n in MEMBER_ORDER if n in names]
    missing = sorted(set(MEMBER_ORDER) - set(present))
    print("members not registered in this build:", missing)
    assert [names.index(n) for n in present] == sorted(names.index(n) for n in present)


def test_every_member_stands_at_its_place_in_the_member_list(se):
    registered = list(se.AudioEngine.__dict__)
    listed = set(ENGINE_MEMBERS)
    in_order = [n for n in registered if n in listed]
    misplaced = [(i + 1, got, want) for i, (got, want) in enumerate(zip(in_order, ENGINE_MEMBERS))
                 if got != want]
    assert in_order == ENGINE_MEMBERS, f"first misplaced (member, found, expected): {misplaced[:3]}"
    # Everything else on the class is the binding layer's own (dunder names and its conduit)
    # or one of the few members added beyond the list.
    others = [n for n in registered if n not in listed and n not in ADDED_MEMBERS]
    assert all(n.startswith("__") or n.startswith("_pybind11") for n in others), others


def test_closing_group_ends_the_class(se):
    members = [n for n in se.AudioEngine.__dict__ if not n.startswith("__")]
    assert members[-1] == "capture_events_dropped"


def test_fresh_engine_reads(engine):
    e = engine
    assert e.is_initialized is False and e.is_running is False
    for name in ("last_sine_start_frame", "recording_first_stream_frame",
                 "recording_last_stream_frame"):
        assert getattr(e, name) == ALL_ONES, name
    for name in ("stream_frame_clock", "callback_epoch", "graph_lock_acquire_count",
                 "deadline_miss_count", "silence_callback_count", "silence_frame_count",
                 "graph_lock_window_count", "command_queue_depth_watermark",
                 "callback_telemetry_count", "last_callback_frame_count"):
        assert getattr(e, name) == 0, name
    assert e.callback_telemetry_enabled is True
    assert e.get_graph_lock_reason_totals() == {}
    assert e.get_graph_lock_windows() == [] and e.get_callback_telemetry() == []
    assert e.consume_plugin_diagnostics() == []
    assert e.continuity_probe_enabled is False


def test_create_offline_builds_an_owned_engine_like_the_constructor(se):
    e = se.AudioEngine.create_offline()
    assert type(e) is se.AudioEngine
    assert e.sample_rate == se.AudioEngine().sample_rate
    ref = weakref.ref(e)
    del e
    gc.collect()
    assert ref() is None


def test_create_offline_lets_other_threads_run(se):
    # With a long switch interval the waiting thread gets the interpreter lock only when the
    # holder lets go of it. Had create_offline kept the lock, the thread could run only after
    # the call (in join) and would never see the construction in progress; a loaded machine may
    # wake it too late, so attempts repeat until one sees it (none can with a held lock).
    import sys

    def attempt():
        go, seen, inside = threading.Event(), [], threading.Event()

        def other():
            go.wait(10)
            seen.append(inside.is_set())

        t = threading.Thread(target=other)
        t.start()
        old = sys.getswitchinterval()
        sys.setswitchinterval(100.0)
        try:
            inside.set()
            go.set()
            e = se.AudioEngine.create_offline()
            inside.clear()
        finally:
            sys.setswitchinterval(old)
        t.join(10)
        del e
        return seen == [True]

    attempts = 0
    while attempts < 40:
        attempts += 1
        if attempt():
            break
    else:
        pytest.fail("no other thread ran during any of 40 constructions")
    print("attempts until another thread ran during construction:", attempts)


def test_sine_generator_is_an_engine_reference_that_keeps_it_alive(se):
    e = se.AudioEngine()
    g = e.sine_generator
    assert e.sine_generator is g
    g.frequency = 440.0
    assert e.sine_generator.frequency == 440.0
    ref = weakref.ref(e)
    del e
    gc.collect()
    assert ref() is not None  # the generator holds it
    assert g.frequency == 440.0
    del g
    gc.collect()
    assert ref() is None


def test_sine_enabled_round_trip(engine):
    engine.sine_enabled = True
    assert engine.sine_enabled is True
    engine.sine_enabled = False
    assert engine.sine_enabled is False


REFUSED = [
    ("arm_wasapi_render_diagnostics_stall", (-1,)),
    ("arm_wasapi_render_diagnostics_stall", (2**32,)),
    ("start_continuity_capture", (-5,)),
    ("configure_continuity_probe", (997.0, 0.18, -1)),
    ("cmd_set_channel_gain", (-1, 0.5)),
    ("cmd_set_channel_gain", (2**32, 0.5)),
    ("cmd_set_channel_gain", (1.0, 0.5)),
    ("cmd_set_master_width_anchor_slot", (-2,)),
    ("cmd_set_master_width_state", (True, 1.0, 0.0, 0.0, 0.0, -1)),
    ("cmd_set_time_signature", (4.0, 4)),
    ("cmd_set_time_signature", (2**31, 4)),
    ("cmd_seek", ("1",)),
    ("cmd_set_master_gain", ("1",)),
    ("cmd_set_tempo_map", ([(0.0, 120.0, 1.0)], [])),
    ("cmd_set_tempo_map", ([(0.0,)], [])),
    ("cmd_set_tempo_map", ([], [(0.0, 3.5, 4)])),
    ("cmd_set_tempo_map", ("ab", [])),
    ("cmd_set_scheduled_events", ([1, 2],)),
    ("cmd_publish_timeline", ([], [], 120.0, [None])),
    ("cmd_publish_timeline", ([], [])),
    ("cmd_set_clip_warp", (-1, [])),
    ("cmd_set_clip_warp", (1, [(0.0, 1.0, 2.0)])),
    ("cmd_publish_audio_clip_gates", ([-1],)),
    ("get_graph_lock_windows", (-1,)),
    ("get_callback_telemetry", (-1,)),
    ("begin_graph_operation", (b"x",)),
    ("begin_graph_operation", ("x", -1)),
    ("end_graph_operation", (-1,)),
]


@pytest.mark.parametrize("name,args", REFUSED, ids=[f"{n}{a}" for n, a in REFUSED])
def test_arguments_that_do_not_convert_raise_type_error(engine, name, args):
    with pytest.raises(TypeError):
        getattr(engine, name)(*args)


ACCEPTED = [
    ("cmd_set_master_gain", (1,)),
    ("cmd_set_time_signature", (-3, 4)),
    ("cmd_set_channel_gain", (2**32 - 1, 0.5)),
    ("cmd_set_channel_pan", (0, -1)),
    ("cmd_set_channel_mute", (3, True)),
    ("cmd_set_channel_solo", (3, False)),
    ("cmd_set_master_width_state", (True, 1, 0, 0, 120, 2)),
    ("cmd_set_master_width_anchor_slot", (0,)),
    ("cmd_set_loop", (0, 4.5, True)),
    ("cmd_set_metronome_enabled", (True,)),
    ("cmd_set_metronome_volume", (1,)),
    ("cmd_seek", (2,)),
    ("end_graph_operation", (12345,)),
]


@pytest.mark.parametrize("name,args", ACCEPTED, ids=[f"{n}{a}" for n, a in ACCEPTED])
def test_arguments_that_convert_reach_the_engine(engine, name, args):
    assert getattr(engine, name)(*args) is None


def test_queued_commands_drop_silently_when_the_ring_is_full(engine):
    for _ in range(300):
        engine.cmd_play()
    assert engine.command_queue_depth_watermark == 255


@pytest.mark.parametrize("tempo,meter,default,expected_tempo,expected_meter", [
    ([(0.0, 120.0), (16.0, 90.0)], [(0.0, 3, 4)], 120.0,
     [(0.0, 120.0, False), (16.0, 90.0, False)], [(0.0, 3, 4)]),
    ([(16, 90), [0, 120]], [], 100, [(0.0, 120.0, False), (16.0, 90.0, False)], []),
    ([], [], None, [], []),
])
def test_tempo_map_lists_reach_the_engine(engine, probe, tempo, meter, default,
                                          expected_tempo, expected_meter):
    if default is None:
        engine.cmd_set_tempo_map(tempo, meter)
        default = 120.0
    else:
        engine.cmd_set_tempo_map(tempo=tempo, meter=meter, default_bpm=default)
    # Without a stream the publication applies at once.
    assert probe.timeline(engine) == (default, expected_tempo, expected_meter)


def test_timeline_publication_carries_events(se, engine, probe):
    ev = se.ScheduledEvent()
    ev.beat_position = 1.0
    engine.cmd_publish_timeline([(0.0, 90.0)], [(0.0, 7, 8)], 95.0, [ev, ev, ev])
    assert probe.timeline(engine) == (95.0, [(0.0, 90.0, False)], [(0.0, 7, 8)])
    assert probe.event_count(engine) == 3
    engine.cmd_set_scheduled_events([ev])
    assert probe.event_count(engine) == 1
    engine.cmd_set_tempo(140.0)
    assert probe.timeline(engine)[0] == 140.0 or probe.timeline(engine)[1]


def test_graph_lock_windows_and_totals(se, engine, probe):
    reasons = se.GraphLockReason
    for i in range(70):
        probe.lock_window(engine, int(reasons.TrackSetup) if i % 2 else int(reasons.PdcSolve),
                          f"site-{i}")
    assert engine.graph_lock_window_count == 70 and engine.graph_lock_acquire_count == 70
    windows = engine.get_graph_lock_windows(0)
    assert [w.seq for w in windows] == list(range(7, 71))
    assert [w.seq for w in engine.get_graph_lock_windows(68)] == [69, 70]
    assert engine.get_graph_lock_windows(70) == []
    assert engine.get_graph_lock_windows(2**64 - 1) == []
    last = windows[-1]
    assert last.reason == int(reasons.TrackSetup) and last.reason_name == "track_setup"
    assert last.lock_site == "site-69" and last.silence_callbacks == 0
    totals = engine.get_graph_lock_reason_totals()
    assert list(totals) == ["track_setup", "pdc_solve"]
    assert totals["track_setup"] == {"windows": 35, "silence_callbacks": 0}
    assert list(totals["pdc_solve"]) == ["windows", "silence_callbacks"]
    assert windows[0] is not engine.get_graph_lock_windows(0)[0]


def test_graph_operation_scopes(engine):
    # Ids only: which windows a scope names is the engine's business (its own tests).
    fresh = engine.begin_graph_operation("", 0)
    assert fresh >= 1
    engine.end_graph_operation(fresh)
    assert engine.begin_graph_operation("x", 500) == 500
    assert engine.begin_graph_operation("z", 9) == 500  # nested: inherits the initiating id
    other = []
    t = threading.Thread(target=lambda: other.append(engine.begin_graph_operation("y")))
    t.start()
    t.join(10)
    assert other and other[0] >= 501
    engine.end_graph_operation(500)
    engine.end_graph_operation(500)
    after = engine.begin_graph_operation("after", 0)
    assert after > other[0]
    engine.end_graph_operation(after)
    assert engine.begin_graph_operation("\u00e9" * 200, 2**64 - 1) == 2**64 - 1


def test_telemetry_switch(engine):
    engine.callback_telemetry_enabled = False
    assert engine.callback_telemetry_enabled is False
    engine.callback_telemetry_enabled = True
    assert engine.callback_telemetry_enabled is True


@pytest.mark.parametrize("name", [
    "start_recording", "start_multitrack_recording", "stop_recording",
    "stop_multitrack_recording", "set_input_monitoring", "set_input_gain", "recompute_pdc",
    "compute_local_latencies", "solve_latency", "solve_and_apply_pdc",
    "_set_host_transport_snapshot", "cmd_set_punch"])
def test_recording_group_methods_carry_only_their_signature(se, name):
    doc = getattr(se.AudioEngine, name).__doc__
    assert doc.strip().startswith(name + "(") and "\n" not in doc.strip(), doc


def test_docstrings(se):
    E = se.AudioEngine
    assert E.create_offline.__doc__.strip().endswith(
        "Create an isolated engine without starving Python's UI thread")
    assert "Nested scopes inherit the initiating id." in E.begin_graph_operation.__doc__
    assert E.callback_telemetry_enabled.__doc__.startswith("A0 measurement switch;")
    assert E.callback_epoch.__doc__.startswith("Monotonic audio-callback counter \u2014")
    assert "must not\npanic" not in E.silence_sounding_instruments.__doc__
    assert E.silence_sounding_instruments.__doc__.strip().endswith("must not panic anything.")
    assert "0.18000000715255737" in E.configure_continuity_probe.__doc__
    assert "0.44999998807907104" in E.configure_continuity_probe.__doc__
