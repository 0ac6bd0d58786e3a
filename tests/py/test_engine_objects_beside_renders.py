"""Python calls on the objects an engine owns (its event scheduler, tempo map, transport, clip
nodes and their warp maps, the graph's reports and the critical path) while the engine renders
offline, or publishes a graph change without the interpreter lock, on another thread. Each call
either waits for what it meets or is refused with the render's RuntimeError ("offline render in
progress"), with or without the caller's lock_audio_graph around it: it never reads what the
other thread frees, and every render succeeds. Each pair runs for a fixed time on two threads in
a child interpreter with a printed seed; under the ASan module a use of freed memory aborts the
child."""
import pytest

from child_sources import SIM_STREAM, TWO_THREAD_RACE
from conftest import BUILD_DIR
from test_fault_regressions import assert_child_ok

pytestmark = pytest.mark.timeout(300)

PAIR_SECONDS = 0.3
SEED = 8611
GAIN = str(BUILD_DIR / "test_plugins" / "SorvelTestGain.vst3")
GAIN_UID = "5A0B7E116A1E4C019D2B000100000001"
WORKER = str(BUILD_DIR / "sorvel_plugin_host")

PRELUDE = TWO_THREAD_RACE + f"""
import os, random, sys, tempfile
# Short interpreter-lock turns: the other thread comes back from its unlocked call at once.
sys.setswitchinterval(1e-4)
seed = {SEED}
print("seed", seed, flush=True)
out_dir = tempfile.mkdtemp()
e = se.AudioEngine()
e.setup_track_nodes(4)
CLIP = e.create_audio_file_node(bytes(4 * 2 * 48000), 2, 48000, 0.0, 8.0, 0.0, 0.5, 1)
e.render_test_block(64)

def batch(r, count=None):
    events = []
    for i in range(count or r.randrange(50, 400)):
        ev = se.ScheduledEvent()
        ev.type = se.EventType.NoteOn if i % 2 == 0 else se.EventType.NoteOff
        ev.track_index, ev.data1, ev.data2 = i % 4, 40 + i % 24, 90
        ev.sample_position = r.randrange(8 * 22050)
        ev.beat_position = ev.sample_position / 22050.0
        events.append(ev)
    return events

e.event_scheduler.add_events(batch(random.Random(seed), 200))

def check_events(events):
    assert all(ev.track_index in range(4) for ev in events), "a torn event"

# What Python does to the engine's objects; each is called as a whole, with or without the
# caller's graph lock around it.
EDITS = {{
    "scheduler.add_events": lambda r: e.event_scheduler.add_events(batch(r)),
    "scheduler.clear": lambda r: (e.event_scheduler.clear(),
                                  e.event_scheduler.add_events(batch(r, 600))),
    "scheduler.seek": lambda r: e.event_scheduler.seek(r.randrange(8 * 22050)),
    "scheduler.sort": lambda r: e.event_scheduler.sort(),
    "scheduler.dispatch": lambda r: e.event_scheduler.dispatch(
        r.randrange(8 * 22050), 8 * 22050, lambda ev, offset: check_events([ev])),
    "scheduler.events": lambda r: (check_events(e.event_scheduler.events),
                                   e.event_scheduler.event_count),
    "tempo_map.add_tempo_change": lambda r: e.tempo_map.add_tempo_change(
        r.uniform(0.5, 64.0), r.uniform(60.0, 180.0)),
    "tempo_map.set_changes": lambda r: e.tempo_map.set_changes(
        [(float(b), r.uniform(60.0, 180.0)) for b in range(r.randrange(1, 60))]),
    "tempo_map.reads": lambda r: (e.tempo_map.bpm_at_beat(r.uniform(0, 64)),
                                  e.tempo_map.beats_to_samples(r.uniform(0, 64), 44100.0),
                                  e.tempo_map.change_count()),
    "transport": lambda r: (e.transport.seek_to_beat(r.uniform(0, 16)), e.transport.play(),
                            e.transport.advance(512), e.transport.stop()),
    "clip.set_clip_info": lambda r: e.audio_file_node(CLIP).set_clip_info(
        r.uniform(0, 4), r.uniform(1, 8), 0.0, 0.5),
    "clip.warp": lambda r: (e.cmd_set_clip_warp(CLIP, [(0.0, 0.0), (r.uniform(1, 8), 2.0)]),
                            e.audio_file_node(CLIP).warp_anchors()),
    "arm_critical_path": lambda r: e.arm_critical_path([5], 64),
    "reports": lambda r: (e.graph.chain_report, e.graph.plan_report, e.graph_plan_report(),
                          e.critical_path_report(), e.node_profile_report(), e.sleep_report()),
}}

def edit(name, r):
    locked = r.random() < 0.5
    if locked:
        e.lock_audio_graph()
    try:
        EDITS[name](r)
        return "done"
    except RuntimeError as error:
        assert "offline render in progress" in str(error), repr(error)
        return "refused"
    finally:
        if locked:
            e.unlock_audio_graph()
"""

# What runs on the other thread without the interpreter lock, with what it does between rounds.
CHANGES = {
    # An offline render of the engine: the timeline's events dispatched, the transport moved,
    # the clip played, the graph prepared.
    "render": """
renderer = se.OfflineRenderer(e)

def change(r):
    config = se.RenderConfig()
    config.output_path = os.path.join(out_dir, "mix.wav")
    config.end_beat = 8.0
    result = renderer.render(config)
    assert result.success, result.error
""",
    # A sandboxed plug-in's creation, which publishes a node into the graph (a new order,
    # plan and dependency chain), and its destroy.
    "sandboxed_publication": f"""
def change(r):
    node_id = e.create_sandboxed_plugin_node({GAIN!r}, {GAIN_UID!r}, {WORKER!r}, "")
    assert node_id, "the sandboxed gain did not start"
    e.destroy_plugin_node(node_id)
""",
    # Plug-in nodes published into the graph, each rebuilding its order, plan and chain, and
    # destroyed again.
    "plugin_publication": """
def change(r):
    ids = [e.publish_prepared_plugin_node(e.prepare_offline_plugin_placeholder_node(
        "/nowhere/lost.vst3", "00", "VST3", "Lost", "missing", False, False))
           for _ in range(r.randrange(1, 40))]
    for node_id in ids:
        e.destroy_plugin_node(node_id)
""",
    # The track nodes rebuilt for another count: the graph's nodes and edges replaced.
    "setup_track_nodes_offline": """
def change(r):
    e.setup_track_nodes_offline(r.choice((4, 9)))
""",
}


@pytest.mark.parametrize("change", list(CHANGES))
def test_engine_object_calls_beside_a_render_or_a_publication(change):
    # Catches a call that changes or reads an engine object while another thread's render or
    # publication uses it (before: heap-use-after-free in EventScheduler::sort under the
    # render's seek as add_events grew the list; SIGSEGV in release).
    out = assert_child_ok(PRELUDE + CHANGES[change]
                          + f"race(change, list(EDITS), edit, {PAIR_SECONDS})\nprint('ok')\n",
                          timeout=280)
    print(out)
    assert out.rstrip().endswith("ok"), out


# Calls on the engine's objects made from a render's own progress callback: an edit is refused
# as on any other thread, a read answers from the timeline the render plays.
CALLBACK_EDITS = {
    "scheduler.add_event": lambda e: e.event_scheduler.add_event(e.event_scheduler.events[0]),
    "scheduler.clear": lambda e: e.event_scheduler.clear(),
    "scheduler.seek": lambda e: e.event_scheduler.seek(0),
    "scheduler.dispatch": lambda e: e.event_scheduler.dispatch(0, 100, None),
    "tempo_map.set_default_bpm": lambda e: e.tempo_map.set_default_bpm(90.0),
    "tempo_map.set_meter_changes": lambda e: e.tempo_map.set_meter_changes([(0.0, 3, 4)]),
    "transport.seek_to_beat": lambda e: e.transport.seek_to_beat(2.0),
    "transport.set_loop": lambda e: e.transport.set_loop(0.0, 1.0, True),
    "clip.set_fade_params": lambda e: e.audio_file_node(1000).set_fade_params(1.0, 1.0, 0, 0),
}
CALLBACK_READS = {
    "scheduler.events": lambda e: len(e.event_scheduler.events) == 2,
    "tempo_map.bpm_at_beat": lambda e: e.tempo_map.bpm_at_beat(1.0) == 120.0,
    "transport.is_playing": lambda e: e.transport.is_playing,
    "clip.warp_anchor_count": lambda e: e.audio_file_node(1000).warp_anchor_count == 0,
}


@pytest.mark.parametrize("call", list(CALLBACK_EDITS) + list(CALLBACK_READS))
def test_a_render_refuses_edits_of_its_timeline_from_its_progress_callback(se, tmp_path, call):
    # Catches an edit that reaches the timeline a render plays (before: it went through and the
    # render played on from what the edit left, or from freed memory).
    e = se.AudioEngine()
    assert e.create_audio_file_node(bytes(4 * 2 * 4800), 2, 48000, 0.0, 1.0, 0.0, 0.5) == 1000
    events = []
    for kind in (se.EventType.NoteOn, se.EventType.NoteOff):
        ev = se.ScheduledEvent()
        ev.type, ev.sample_position, ev.beat_position = kind, 11025, 0.5
        events.append(ev)
    e.event_scheduler.add_events(events)
    outcomes = []

    def progress(report):
        try:
            outcomes.append(CALLBACK_EDITS[call](e) if call in CALLBACK_EDITS
                            else CALLBACK_READS[call](e))
        except RuntimeError as error:
            outcomes.append(str(error))

    config = se.RenderConfig()
    config.output_path = str(tmp_path / "mix.wav")
    config.end_beat = 4.0
    result = se.OfflineRenderer(e).render(config, progress)
    assert result.success, result.error
    if call in CALLBACK_EDITS:
        assert outcomes and all("offline render in progress" in o for o in outcomes), outcomes
    else:
        assert outcomes and all(o is True for o in outcomes), outcomes
    assert e.tempo_map.bpm_at_beat(1.0) == 120.0 and len(e.event_scheduler.events) == 2


# The engine's timeline objects changed while a simulated stream plays them in real time.
STREAM_PRELUDE = """
e = se.AudioEngine()
e.setup_track_nodes(2)
clip = e.create_audio_file_node(bytes(4 * 2 * 48000), 2, 48000, 0.0, 8.0, 0.0, 0.5, 1)
""" + SIM_STREAM + """
e.cmd_play()
"""

STREAM_EDITS = {
    "EventScheduler.add_events": "e.event_scheduler.add_events(events)",
    "EventScheduler.clear": "e.event_scheduler.clear()",
    "EventScheduler.events": "assert len(e.event_scheduler.events) <= 2 * len(events)",
    "TempoMap.add_tempo_change": "e.tempo_map.add_tempo_change(2.0 + i, 100.0 + i)",
    "TempoMap.set_changes": "e.tempo_map.set_changes([(float(b), 120.0) for b in range(i)])",
    "Transport.seek_to_beat": "e.transport.seek_to_beat(i % 4)",
    "AudioFileNode.set_clip_info": "e.audio_file_node(clip).set_clip_info(i % 3, 4.0, 0.0, 0.5)",
}


def test_timeline_edits_take_the_graph_lock_while_the_stream_runs(no_jack_server):
    # Catches an edit of the engine's scheduler, tempo map, transport or clip that runs beside
    # the callback's block, which dispatches the list and reads the map (before: no graph lock
    # was taken; a list grown under the block's dispatch is a use of freed memory).
    out = assert_child_ok(STREAM_PRELUDE + f"""
events = []
for k in range(64):
    ev = se.ScheduledEvent()
    ev.type, ev.track_index, ev.data1, ev.data2 = se.EventType.NoteOn, k % 2, 40 + k % 12, 90
    ev.sample_position = 480 * k
    events.append(ev)
edits = {STREAM_EDITS!r}
for i in range(16):
    for name, edit in edits.items():
        exec(edit)
sites = {{w.lock_site for w in e.get_graph_lock_windows()}}
finish()
missing = set(edits) - sites
assert not missing, (missing, sites)
print("ok")
""", timeout=200)
    assert out.rstrip().endswith("ok"), out


def test_a_dispatch_of_the_engines_scheduler_calls_python_without_an_engine_lock():
    # Catches the callable run under the engine's control mutex (the lock rule's check ends the
    # process in test builds; a callback that waits for another thread holding the interpreter
    # lock would deadlock): it runs with the mutex let go, may use the engine, and what it
    # raises leaves the cursor on its event, as for a scheduler made in Python.
    out = assert_child_ok("""
e = se.AudioEngine()
events = []
for position in (10, 20, 30):
    ev = se.ScheduledEvent()
    ev.sample_position = position
    events.append(ev)
e.event_scheduler.add_events(events)
seen = []

def callback(event, offset):
    seen.append((event.sample_position, offset, e.event_scheduler.event_count,
                 e.tempo_map.bpm_at_beat(0.0)))
    if event.sample_position == 20 and len(seen) == 2:
        raise ValueError("second")

try:
    e.event_scheduler.dispatch(0, 100, callback)
    raise AssertionError("the callback's exception was lost")
except ValueError as error:
    assert str(error) == "second", error
e.event_scheduler.dispatch(0, 100, callback)
assert [s[:2] for s in seen] == [(10, 10), (20, 20), (20, 20), (30, 30)], seen
assert all(s[2:] == (3, 120.0) for s in seen), seen
print("ok")
""")
    assert out.rstrip().endswith("ok"), out
