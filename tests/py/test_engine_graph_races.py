"""Engine calls that change the engine's graph without the interpreter lock (a sandboxed
plug-in's creation and publication, a track set-up off the interpreter lock, an offline
render's set-up and passes) against Python edits and reads of that graph on another thread,
with no stream running: they exclude each other, and an edit made while another thread renders
is refused. Each race runs for a fixed time in a child interpreter with a printed seed; before,
they crashed (SIGSEGV in AudioGraph::sort, double frees in the plan build)."""

import pytest

from conftest import BUILD_DIR
from control_mutex_wait import assert_waits_for_the_control_mutex
from test_fault_regressions import assert_child_ok

pytestmark = pytest.mark.timeout(240)

RACE_SECONDS = 8.0
PLUGIN_DIR = BUILD_DIR / "test_plugins"
GAIN = str(PLUGIN_DIR / "SorvelTestGain.vst3")
GAIN_UID = "5A0B7E116A1E4C019D2B000100000001"
WORKER = str(BUILD_DIR / "sorvel_plugin_host")

# `race(engine_work, names)`: engine_work() runs in a loop on one thread (it lets go of the
# interpreter lock inside), while another thread makes random Python calls of `names` on the
# engine's graph, both until the time is up. A refusal because another thread renders is the
# one error allowed.
RACE_PRELUDE = """
import random, threading, time
seed = {seed}
print("seed", seed, flush=True)
e = se.AudioEngine()
g = e.graph
errors = []

def track_id(r):
    return 1500 + r.randrange(24)

CALLS = {{
    "sort": lambda r: g.sort(),
    "prepare": lambda r: g.prepare(r.choice([256, 512, 2048])),
    "connect": lambda r: g.connect(track_id(r), 3),
    "disconnect": lambda r: g.disconnect(track_id(r), 3),
    "set_edge_gain": lambda r: g.set_edge_gain(track_id(r), 3, 1.0),
    "connections": lambda r: g.connections,
    "find_node": lambda r: g.find_node(track_id(r)),
    "plan_report": lambda r: g.plan_report,
}}

def race(engine_work, names, seconds={seconds}):
    deadline = time.monotonic() + seconds
    rounds = [0, 0]

    def engine_side():
        try:
            while time.monotonic() < deadline:
                engine_work()
                rounds[0] += 1
        except Exception as error:
            errors.append("engine: " + repr(error))

    def python_side():
        r = random.Random(seed)
        while time.monotonic() < deadline:
            try:
                CALLS[r.choice(names)](r)
            except RuntimeError as error:
                if "rejected: offline render in progress" not in str(error):
                    errors.append("python: " + repr(error))
                    return
            rounds[1] += 1

    threads = [threading.Thread(target=engine_side), threading.Thread(target=python_side)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
        assert not t.is_alive(), "a thread hangs"
    assert not errors, errors[:3]
    assert rounds[0] > 0 and rounds[1] > 0, rounds
    print("rounds", rounds, flush=True)
"""

SEED = 6502


def race_child(body, seconds=RACE_SECONDS):
    return assert_child_ok(RACE_PRELUDE.format(seed=SEED, seconds=seconds) + body, timeout=200)


def test_sandboxed_plugin_creation_against_sort_and_prepare():
    # Before: SIGSEGV in AudioGraph::sort, "double free detected in tcache 2", ASan
    # "attempting double-free" in GraphPlan::build <- solve_and_apply_pdc <- publish_plugin_node.
    race_child(f"""
e.set_channel_strip_count(24)
e.setup_track_nodes(24)

def create_and_destroy():
    pid = e.create_sandboxed_plugin_node({GAIN!r}, {GAIN_UID!r}, {WORKER!r}, "")
    assert pid, "the sandboxed gain did not start"
    e.destroy_plugin_node(pid)

race(create_and_destroy, ["sort", "prepare"])
print("ok")
""")


def test_track_set_up_off_the_interpreter_lock_against_graph_edits():
    # Before: SIGSEGV in some runs (a sort beside the set-up's edits is the likeliest).
    race_child("""
counts = random.Random(seed + 1)
race(lambda: e.setup_track_nodes_offline(counts.choice([8, 32])),
     ["sort"] * 4 + ["connect", "disconnect", "set_edge_gain", "connections", "find_node",
                     "plan_report"])
print("ok")
""", seconds=12.0)


def test_offline_render_against_graph_edits(tmp_path):
    # Before: edits of another thread ran inside the render's set-up and passes. Now an edit
    # while another thread renders is refused, and a render never sees one.
    race_child(f"""
e.set_channel_strip_count(24)
e.setup_track_nodes(24)
e.metronome.enabled = True
config = se.RenderConfig()
config.output_path = {str(tmp_path / "race.wav")!r}
config.include_metronome = True
config.end_beat = 2.0
config.tail_seconds = 0.0
renderer = se.OfflineRenderer(e)

def render():
    result = renderer.render(config)
    assert result.success, result.error

race(render, ["sort", "prepare", "connect", "disconnect", "set_edge_gain", "connections",
              "find_node", "plan_report"])
print("ok")
""")


# ---- the exclusion itself, step by step ------------------------------------------------------

GRAPH_CALLS = {
    "sort": lambda se, g: g.sort(),
    "prepare": lambda se, g: g.prepare(512),
    "connect": lambda se, g: g.connect(1, 3),
    "disconnect": lambda se, g: g.disconnect(1, 3),
    "set_edge_gain": lambda se, g: g.set_edge_gain(1, 3, 0.5),
    "add_node": lambda se, g: g.add_node(own_node(se)),
    "connections": lambda se, g: g.connections,
    "find_node": lambda se, g: g.find_node(3),
    "plan_report": lambda se, g: g.plan_report,
}


def own_node(se):
    node = se.LatencyTestNode()
    node.id = 7000
    return node


@pytest.fixture(scope="module")
def probe(se):
    import _sorvel_engine_probe

    return _sorvel_engine_probe


@pytest.mark.parametrize("call", list(GRAPH_CALLS))
def test_a_graph_call_waits_for_the_engine_without_the_interpreter_lock(se, probe, call):
    # An engine call that let go of the interpreter lock holds the engine's control mutex (the
    # probe stands in for it) until a Python thread lets it go. The graph call returns only
    # after that, and waits without the interpreter lock, so the releasing thread can run.
    # Before: the call ran at once, beside the engine's own change of the graph.
    e = se.AudioEngine()
    assert_waits_for_the_control_mutex(probe, e, lambda: GRAPH_CALLS[call](se, e.graph))
