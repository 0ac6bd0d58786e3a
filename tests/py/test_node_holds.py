"""What keeps a node alive while Python uses it: an engine-owned node's object keeps its engine,
a call pins its node against a destroy on another thread, a graph keeps the nodes it was given
and refuses the ones an engine owns, and edits of the engine's own graph during playback take
the graph lock. Cases that once crashed run in a child interpreter."""
import pytest

from child_sources import SIM_STREAM
from test_fault_regressions import assert_child_ok
from test_node_references import PRELUDE

pytestmark = pytest.mark.timeout(240)

# PRELUDE makes the engine `e` and the helpers drain, settle, plugin and clip.
ENGINE_PRELUDE = PRELUDE + """
import sys, threading, weakref
"""

# Every binding that hands out an engine-owned node (the graph's own lookup included).
ACCESSORS = ["e.master_strip", "e.metronome", "e.input_node",
             "e.channel_strip(0)", "e.channel_fx_node(0)", "e.track_sfizz_node(0)",
             "e.plugin_node(pid)", "e.audio_file_node(cid)", "e.latency_test_node(3500)",
             "e.bus_by_id(101)", "e.bus(0)", "e.graph.find_node(3)", "e.graph.find_node(1500)",
             "e.graph.find_node(pid)", "e.graph.find_node(101)"]


def test_every_handed_out_node_object_keeps_its_engine():
    # Before: a node found through e.graph held nothing, so collecting the engine left it
    # pointing at freed memory (a segfault on the next use).
    assert_child_ok(ENGINE_PRELUDE + f"""
e.set_channel_strip_count(1)
e.setup_track_nodes(1)
pid, cid = plugin(e), clip(e)
e.create_latency_test_node(3500, 10)
e.cmd_create_bus(101, "Bus")
drain(e)
engine = weakref.ref(e)
for accessor in {ACCESSORS!r}:
    print("accessor", accessor, flush=True)
    obj = eval(accessor)
    assert obj is not None, accessor
    node_id = obj.start_beat if isinstance(obj, se.AudioFileNode) else se.AudioNode.id.fget(obj)
    del e
    gc.collect()
    assert engine() is not None, accessor
    # The node still works, and its engine ends once the object goes.
    assert node_id == (obj.start_beat if isinstance(obj, se.AudioFileNode)
                       else se.AudioNode.id.fget(obj)), accessor
    e = engine()
for accessor in {ACCESSORS!r}:
    eval(accessor)
del e, obj
gc.collect()
assert engine() is None, "an object kept the engine after it was dropped"
print("ok")
""")


def test_master_strip_call_without_the_interpreter_lock_keeps_its_engine():
    # Before: the strip found through e.graph did not keep the engine; collecting the engine on
    # another thread while process() ran freed the strip under the call.
    assert_child_ok(ENGINE_PRELUDE + """
import numpy as np
engine = weakref.ref(e)
strip = e.graph.find_node(3)
assert isinstance(strip, se.MasterStrip)
stop = threading.Event()

def run():
    buf = np.zeros((4096, 2), dtype=np.float32)
    while not stop.is_set():
        strip.process(buf)
        strip.set_sample_rate(48000.0)

workers = [threading.Thread(target=run) for _ in range(2)]
for w in workers:
    w.start()
del e
gc.collect()
assert engine() is not None, "the strip's engine was collected while the strip lives"
stop.set()
for w in workers:
    w.join(30)
    assert not w.is_alive()
del strip
gc.collect()
assert engine() is None
print("ok")
""")


def test_uses_on_three_threads_while_a_fourth_destroys():
    # Three threads use node objects (bound methods, class-level calls, descriptors, repr,
    # arguments) while a fourth destroys the nodes and makes new ones that may take their
    # memory, also through a call that frees retired busses without the interpreter lock.
    # Before: use-after-free (ASan) or a crash. Now each use either runs on the live node or
    # raises "node destroyed".
    assert_child_ok(ENGINE_PRELUDE + """
import random
sys.setswitchinterval(1e-5)
rng = random.Random(57)
print("seed 57")
errors = []
stop = threading.Event()
pool = []  # (object, bound method) of live and destroyed nodes
pool_lock = threading.Lock()

USES = [
    lambda o, m: m(),
    lambda o, m: se.AudioNode.id.fset(o, se.AudioNode.id.fget(o)),
    lambda o, m: se.AudioNode.num_inputs.fget(o),
    lambda o, m: repr(o),
    lambda o, m: se.AudioGraph().add_node(o),
]

def add(obj, bound):
    with pool_lock:
        pool.append((obj, bound))

def user(seed):
    r = random.Random(seed)
    while not stop.is_set():
        with pool_lock:
            if not pool:
                continue
            obj, bound = pool[r.randrange(len(pool))]
        try:
            r.choice(USES)(obj, bound)
        except RuntimeError as error:
            if str(error) != "node destroyed":
                errors.append(repr(error))
        except ValueError as error:  # an engine-owned node offered to a Python graph
            if "engine" not in str(error):
                errors.append(repr(error))
        except TypeError as error:  # a clip is no AudioNode in Python
            if not isinstance(obj, se.AudioFileNode):
                errors.append(repr(error))

def destroyer():
    try:
        for round in range(60):
            pid = plugin(e)
            p = e.plugin_node(pid)
            add(p, p.get_parameter_count)
            cid = clip(e)
            c = e.audio_file_node(cid)
            add(c, c.warp_anchors)
            e.cmd_create_bus(101 + round, "B")
            drain(e)
            b = e.bus_by_id(101 + round)
            assert None not in (p, c, b), (round, p, c, b)
            add(b, b.__repr__)
            del p, c, b
            e.destroy_plugin_node(pid)
            e.destroy_audio_file_node(cid)
            e.cmd_remove_bus(101 + round)
            drain(e)
            # Frees the retired bus under the control lock, without the interpreter lock.
            e.poll_plugin_latency_changes()
    except Exception as error:
        errors.append(repr(error))
    finally:
        stop.set()

threads = [threading.Thread(target=user, args=(rng.random(),)) for _ in range(3)]
threads.append(threading.Thread(target=destroyer))
for t in threads:
    t.start()
for t in threads:
    t.join(120)
    assert not t.is_alive(), "a thread hangs"
assert not errors, errors[:5]
print("ok")
""", timeout=200)


def test_python_graph_refuses_engine_owned_and_destroyed_nodes():
    # Before: a Python graph took an engine-owned node as a plain pointer; destroying the node
    # (or collecting the engine) left the graph's sort reading freed memory.
    assert_child_ok(ENGINE_PRELUDE + """
g = se.AudioGraph()
pid = plugin(e)
live = e.plugin_node(pid)
for node in (live, e.master_strip, e.graph.find_node(3)):
    try:
        g.add_node(node)
    except ValueError as error:
        assert "engine" in str(error), error
    else:
        raise AssertionError("a Python graph took an engine-owned node")
assert g.node_count == 0
e.destroy_plugin_node(pid)
try:
    g.add_node(live)
except RuntimeError as error:
    assert str(error) == "node destroyed", error
else:
    raise AssertionError("a Python graph took a destroyed node")
own = se.LatencyTestNode()
own.id = 7
g.add_node(own)
del e, live
gc.collect()
g.sort()
assert g.node_count == 1 and g.find_node(7) is own
print("ok")
""")


def test_engine_graph_keeps_a_node_whose_object_was_dropped():
    # Before: e.graph.add_node(BusNode()) kept a plain pointer to a node that only the dropped
    # Python object owned; the next render ran a freed node (segfault).
    assert_child_ok(ENGINE_PRELUDE + """
bus = se.BusNode()
bus.id = 4242
node = weakref.ref(bus)
e.graph.add_node(bus)
e.graph.connect(4242, 3)
del bus
gc.collect()
assert node() is not None, "the engine graph dropped the node it was given"
for _ in range(8):
    e.render_test_block(256)
assert e.graph.find_node(4242) is node()
engine = weakref.ref(e)
del e
gc.collect()
assert engine() is None and node() is None, "the node outlives its engine"
print("ok")
""")


# Edits of the engine's own graph while a simulated WASAPI stream runs (paced in real time).
STREAM_PRELUDE = ENGINE_PRELUDE + SIM_STREAM + """
g = e.graph
"""

GRAPH_EDITS = {
    "sort": "g.sort()",
    "prepare": "g.prepare(960)",
    "connect": "g.connect(3, 3)",
    "disconnect": "g.disconnect(3, 3)",
    "add_node": "n = se.LatencyTestNode(); n.id = 9000 + i; g.add_node(n); g.connect(n.id, 3)",
}


def test_engine_graph_edits_take_the_graph_lock_while_the_stream_runs(no_jack_server):
    # Before: these edits ran beside the callback's block ("free(): invalid pointer" or a
    # segfault). Now each takes the engine's graph lock, labelled with its method's name.
    assert_child_ok(STREAM_PRELUDE + f"""
edits = {GRAPH_EDITS!r}
for i in range(12):
    for name, edit in edits.items():
        exec(edit)
sites = {{w.lock_site for w in e.get_graph_lock_windows()}}
finish()
missing = {{"AudioGraph." + name for name in edits}} - sites
assert not missing, (missing, sites)
print("ok")
""", timeout=200)
