"""Python reads of the engine's structures (the plug-in node list and chains, the tracks and
their nodes, the busses and routing, the profile and sleep reports) against the engine calls
that change those structures without the interpreter lock (a plug-in node's destroy, the
destroy of every chain, a sandboxed plug-in's creation, a track set-up off the interpreter
lock). Each read takes the lock the change is made under, so it never meets a change half-made:
no crash, no node listed twice, a wrapped node either alive or refused with RuntimeError
"node destroyed". Every pair runs for a fixed time on two threads in a child interpreter with a
printed seed; under the ASan module a use of freed memory aborts the child."""
import pytest

from child_sources import TWO_THREAD_RACE
from conftest import BUILD_DIR
from control_mutex_wait import assert_waits_for_the_control_mutex
from test_fault_regressions import assert_child_ok

pytestmark = pytest.mark.timeout(240)

PAIR_SECONDS = 0.35
SEED = 7411
PLUGIN_DIR = BUILD_DIR / "test_plugins"
GAIN = str(PLUGIN_DIR / "SorvelTestGain.vst3")
GAIN_UID = "5A0B7E116A1E4C019D2B000100000001"
WORKER = str(BUILD_DIR / "sorvel_plugin_host")
TRACK_COUNTS = (2, 12)
BUS = 101

# Each read checks what it got and raises AssertionError for a torn result. A wrapped node is
# used once (its id read): a destroyed one must refuse with RuntimeError "node destroyed".
READS_PRELUDE = TWO_THREAD_RACE + f"""
import sys
# Short interpreter-lock turns: the changing thread comes back from its unlocked call at once,
# so most of its time is spent inside the changes.
sys.setswitchinterval(1e-4)
seed = {SEED}
print("seed", seed, flush=True)
e = se.AudioEngine()
e.cmd_create_bus({BUS})
e.setup_track_nodes({max(TRACK_COUNTS)})
e.render_test_block(64)
recent = (0,)  # plug-in node ids the changing thread made lately (replaced whole)
doomed = 0  # the node the changing thread destroys next

def some_node(r):
    return doomed if r.random() < 0.5 else r.choice(recent)

def use(node, expected_id=None):
    if node is None:
        return
    try:
        node_id = node.id
    except RuntimeError as error:
        assert str(error) == "node destroyed", repr(error)
        return
    assert expected_id is None or node_id == expected_id, (node_id, expected_id)

def chain(slots):
    ids = [s.node_id for s in slots]
    assert len(ids) == len(set(ids)), "a node listed twice: " + repr(ids)
    assert 0 not in ids, ids

def plugin_node(r):
    node_id = some_node(r)
    use(e.plugin_node(node_id), node_id)

def find_node(r):
    node_id = some_node(r)
    use(e.graph.find_node(node_id), node_id)

def profile(r):
    rows = [row.node_id for row in e.node_profile_report().plugins]
    assert len(rows) == len(set(rows)), rows

def check_count(count, allowed):
    assert count in allowed, (count, allowed)

def track(r):
    return r.randrange({max(TRACK_COUNTS) + 2})

READS = {{
    "plugin_node": plugin_node,
    "plugin_node_count": lambda r: e.plugin_node_count,
    "master_plugin_chain": lambda r: chain(e.master_plugin_chain),
    "bus_plugin_chain": lambda r: chain(e.bus_plugin_chain({BUS})),
    "channel_plugin_chain": lambda r: chain(e.channel_plugin_chain(track(r))),
    "track_instrument_node_id": lambda r: e.track_instrument_node_id(track(r)),
    "graph.find_node": find_node,
    "channel_strip": lambda r: use(e.channel_strip(track(r))),
    "channel_fx_node": lambda r: use(e.channel_fx_node(track(r))),
    "track_sfizz_node": lambda r: use(e.track_sfizz_node(track(r))),
    "track_effect_sfizz_node": lambda r: use(e.track_effect_sfizz_node(track(r))),
    "sfizz_node": lambda r: use(e.sfizz_node),
    "channel_strip_count": lambda r: check_count(e.channel_strip_count, {(0,) + TRACK_COUNTS}),
    "bus": lambda r: use(e.bus(0)),
    "bus_by_id": lambda r: use(e.bus_by_id({BUS}), {BUS}),
    "bus_count": lambda r: e.bus_count,
    "routings": lambda r: e.routings,
    "sends": lambda r: e.sends,
    "node_profile_report": profile,
    "sleep_report": lambda r: e.sleep_report(),
    "consume_plugin_diagnostics": lambda r: e.consume_plugin_diagnostics(),
    "compute_local_latencies": lambda r: e.compute_local_latencies(),
    "audio_media_buffer_count": lambda r: e.audio_media_buffer_count,
    "audio_media_cache_key_count": lambda r: e.audio_media_cache_key_count,
    "OfflineRenderer": lambda r: se.OfflineRenderer(e),
}}

INSTRUMENTS = 4

def placeholders(count):
    # The first INSTRUMENTS are instruments.
    ids = []
    for i in range(count):
        prepared = e.prepare_offline_plugin_placeholder_node(
            "/nowhere/lost.vst3", "00", "VST3", "Lost", "missing", False, i < INSTRUMENTS)
        ids.append(e.publish_prepared_plugin_node(prepared))
    return ids

def chain_up(ids):
    # The instruments become the first tracks' instruments; the others go into the master
    # chain, the bus's chain and the channel chains in turn.
    for i, node_id in enumerate(ids):
        if i < INSTRUMENTS:
            e.cmd_insert_plugin(se.PluginTarget.Channel, i, 0, node_id)
        else:
            e.cmd_insert_plugin(se.PluginTarget(i % 3), (0, {BUS}, i % 4)[i % 3], 0, node_id)
    assert e.flush_command_queue() and e.command_queue_empty
    global recent
    recent = tuple(ids) + (0,)

def read(name, r):
    READS[name](r)
"""

# The calls that change the structures without the interpreter lock, each with what it changes
# between its rounds (with the interpreter lock, as Python does).
CHANGES = {
    # One node at a time out of every chain, a track's instrument and the node list.
    "destroy_plugin_node": """
def change(r):
    global doomed
    ids = placeholders(r.randrange(100, 200))
    chain_up(ids)
    r.shuffle(ids)
    for node_id in ids:
        doomed = node_id
        e.destroy_plugin_node(node_id)
""",
    # Every chain, every instrument and the whole node list at once.
    "destroy_all_plugin_chains": """
def change(r):
    chain_up(placeholders(r.randrange(100, 200)))
    e.destroy_all_plugin_chains()
""",
    # A node pushed onto the list (and into the graph) beside other nodes, then destroyed.
    "create_sandboxed_plugin_node": f"""
others = placeholders(24)
chain_up(others)

def change(r):
    global recent, doomed
    node_id = e.create_sandboxed_plugin_node({GAIN!r}, {GAIN_UID!r}, {WORKER!r}, "")
    assert node_id, "the sandboxed gain did not start"
    recent = tuple(others) + (node_id, 0)
    doomed = node_id
    e.destroy_plugin_node(node_id)
""",
    # The track nodes (strips, insert points, samplers) rebuilt for another count.
    "setup_track_nodes_offline": f"""
chain_up(placeholders(12))

def change(r):
    e.setup_track_nodes_offline(r.choice({TRACK_COUNTS!r}))
""",
}

READ_NAMES = [
    "plugin_node", "plugin_node_count", "master_plugin_chain", "bus_plugin_chain",
    "channel_plugin_chain", "track_instrument_node_id", "graph.find_node", "channel_strip",
    "channel_fx_node", "track_sfizz_node", "track_effect_sfizz_node", "sfizz_node",
    "channel_strip_count", "bus", "bus_by_id", "bus_count", "routings", "sends",
    "node_profile_report", "sleep_report", "consume_plugin_diagnostics",
    "compute_local_latencies", "audio_media_buffer_count", "audio_media_cache_key_count",
    "OfflineRenderer",
]


@pytest.mark.parametrize("change", list(CHANGES))
def test_every_structure_read_against_a_change_without_the_interpreter_lock(change):
    # Catches a read that scans a list another thread changes under the control mutex alone
    # (before: SIGSEGV in AudioEngine::plugin_node, a master chain listing a node twice; in
    # PluginNode::consume_diagnostics and the latency walk of compute_local_latencies).
    out = assert_child_ok(
        READS_PRELUDE + CHANGES[change]
        + f"race(change, {READ_NAMES!r}, read, {PAIR_SECONDS})\nprint('ok')\n", timeout=200)
    print(out)
    assert out.rstrip().endswith("ok"), out


# ---- the exclusion itself, one read at a time -------------------------------------------------

@pytest.fixture(scope="module")
def probe(se):
    import _sorvel_engine_probe

    return _sorvel_engine_probe


SIMPLE_READS = {
    "plugin_node": lambda e: e.plugin_node(200),
    "plugin_node_count": lambda e: e.plugin_node_count,
    "master_plugin_chain": lambda e: e.master_plugin_chain,
    "bus_plugin_chain": lambda e: e.bus_plugin_chain(BUS),
    "channel_plugin_chain": lambda e: e.channel_plugin_chain(0),
    "track_instrument_node_id": lambda e: e.track_instrument_node_id(0),
    "channel_strip": lambda e: e.channel_strip(0),
    "channel_strip_count": lambda e: e.channel_strip_count,
    "track_sfizz_node": lambda e: e.track_sfizz_node(0),
    "sfizz_node": lambda e: e.sfizz_node,
    "bus": lambda e: e.bus(0),
    "bus_count": lambda e: e.bus_count,
    "routings": lambda e: e.routings,
    "audio_file_node": lambda e: e.audio_file_node(1),
    "audio_file_node_count": lambda e: e.audio_file_node_count,
    "node_profile_report": lambda e: e.node_profile_report(),
    "sleep_report": lambda e: e.sleep_report(),
    "consume_plugin_diagnostics": lambda e: e.consume_plugin_diagnostics(),
    "compute_local_latencies": lambda e: e.compute_local_latencies(),
    "audio_media_buffer_count": lambda e: e.audio_media_buffer_count,
    "audio_media_cache_key_count": lambda e: e.audio_media_cache_key_count,
    "OfflineRenderer": lambda e: offline_renderer(e),
}


def offline_renderer(engine):
    # A renderer's construction takes the snapshot of the engine's structures.
    import sorvel_engine

    return sorvel_engine.OfflineRenderer(engine)


@pytest.mark.parametrize("read", list(SIMPLE_READS))
def test_a_structure_read_waits_for_the_control_mutex_without_the_interpreter_lock(
        se, probe, read):
    # Catches a read that runs while another thread holds the control mutex (the probe stands
    # in for an engine call that changes the structures without the interpreter lock). The read
    # returns only after a Python thread lets the mutex go, so it waits without the interpreter
    # lock.
    e = se.AudioEngine()
    e.cmd_create_bus(BUS)
    e.setup_track_nodes(2)
    e.render_test_block(64)
    assert_waits_for_the_control_mutex(probe, e, lambda: SIMPLE_READS[read](e))
