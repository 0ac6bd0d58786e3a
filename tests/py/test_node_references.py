"""Python references to engine-owned nodes after the engine destroyed the node: every accessor
that hands a node out, every route that destroys it, then a read, a write and a method call.
A destroyed node's object raises RuntimeError "node destroyed" and never reaches the node that
took its place; a live node keeps one object. Each case runs in a child interpreter, so a
crash or a hang fails the case instead of ending the run."""
import pytest

from test_fault_regressions import assert_child_ok

pytestmark = pytest.mark.timeout(180)

PRELUDE = """
import gc

def drain(e):
    e.render_test_block(64)

def settle(e):
    # Command kind 21 hands a removed bus and its plug-ins to the retire list; the next
    # operation under the control lock deletes them.
    drain(e)
    e.destroy_plugin_node(999)

def placeholder(e, name="Lost"):
    return e.prepare_offline_plugin_placeholder_node(
        "/nowhere/lost.vst3", "00", "VST3", name, "missing", False, False)

def plugin(e):
    return e.publish_prepared_plugin_node(placeholder(e))

def clip(e, start=0.0):
    return e.create_audio_file_node(b"\\0" * 4096, 1, 48000, start, 4.0, 0.0, 1.0)

def refused(use):
    try:
        use()
    except RuntimeError as error:
        assert str(error) == "node destroyed", str(error)
        return
    raise AssertionError("a destroyed node's object was used")

def check_uses(obj, uses):
    for use in uses:
        refused(lambda: use(obj))

PLUGIN_USES = [lambda p: p.is_loaded, lambda p: setattr(p, "bypass", True),
               lambda p: p.get_parameter_count()]
CLIP_USES = [lambda c: c.start_beat, lambda c: c.set_clip_info(123.0, 4.0, 0.0, 1.0),
             lambda c: c.warp_anchors()]
LATENCY_USES = [lambda n: n.latency, lambda n: setattr(n, "latency", 5),
                lambda n: setattr(n, "sidechain_passthrough", True)]
BUS_USES = [lambda b: b.label, lambda b: setattr(b, "label", "x"),
            lambda b: setattr(b, "id", 150)]

e = se.AudioEngine()
"""

# (what the case holds and how it is destroyed, the body)
PLUGIN_ROUTES = {
    "destroy_plugin_node": "e.destroy_plugin_node(pid)",
    "destroy_all_plugin_chains": "e.destroy_all_plugin_chains()",
    "swap_prepared_plugin_node": """
e.cmd_insert_plugin(se.PluginTarget.Master, 0, 0, pid)
drain(e)
assert e.swap_prepared_plugin_node(se.PluginTarget.Master, 0, 0, pid, placeholder(e, "New"))
""",
    "bus_removed": """
e.cmd_create_bus(101)
e.cmd_insert_plugin(se.PluginTarget.Bus, 101, 0, pid)
drain(e)
e.cmd_remove_bus(101)
""",
}


@pytest.mark.parametrize("accessor", ["plugin_node", "graph.find_node"])
@pytest.mark.parametrize("route", list(PLUGIN_ROUTES))
def test_plugin_node_object_refuses_use_after_each_destroy_route(accessor, route):
    assert_child_ok(PRELUDE + f"""
pid = plugin(e)
node = e.{accessor}(pid)
assert node is e.plugin_node(pid) is e.graph.find_node(pid)  # one object per live node
{PLUGIN_ROUTES[route]}
settle(e)
assert e.plugin_node(pid) is None
survivors = [plugin(e) for _ in range(8)]  # new nodes may take the freed address
check_uses(node, PLUGIN_USES)
for other in survivors:
    live = e.plugin_node(other)
    assert live is not node and live.bypass is False and live.is_offline_placeholder
del node
gc.collect()
print("ok")
""")


CLIP_ROUTES = {
    "destroy_audio_file_node": "e.destroy_audio_file_node(cid)",
    "destroy_all_audio_file_nodes": "e.destroy_all_audio_file_nodes()",
}


@pytest.mark.parametrize("accessor", ["audio_file_node", "graph.find_node"])
@pytest.mark.parametrize("route", list(CLIP_ROUTES))
def test_clip_object_never_reaches_the_clip_that_reused_its_memory(accessor, route):
    assert_child_ok(PRELUDE + f"""
cid = clip(e)
old = e.{accessor}(cid)
assert old is e.audio_file_node(cid)
{CLIP_ROUTES[route]}
fresh = [clip(e, start=2.0) for _ in range(8)]
check_uses(old, CLIP_USES)
for other in fresh:
    live = e.audio_file_node(other)
    assert live is not old and live.start_beat == 2.0
print("ok")
""")


@pytest.mark.parametrize("accessor", ["latency_test_node", "graph.find_node"])
def test_latency_test_node_object_refuses_use_after_destroy(accessor):
    assert_child_ok(PRELUDE + f"""
e.create_latency_test_node(3500, 10)
old = e.{accessor}(3500)
assert old is e.latency_test_node(3500)
e.destroy_latency_test_node(3500)
e.create_latency_test_node(3500, 20)
check_uses(old, LATENCY_USES)
new = e.latency_test_node(3500)
assert new is not old and new.latency == 20 and new.sidechain_passthrough is False
print("ok")
""")


@pytest.mark.parametrize("accessor", ["bus_by_id(101)", "bus(0)", "graph.find_node(101)"])
def test_bus_object_refuses_use_after_the_bus_is_removed(accessor):
    assert_child_ok(PRELUDE + f"""
e.cmd_create_bus(101, "Old")
drain(e)
old = e.{accessor}
assert old is e.bus_by_id(101)
e.cmd_remove_bus(101)
settle(e)
e.cmd_create_bus(102, "New")
drain(e)
check_uses(old, BUS_USES)
new = e.bus_by_id(102)
assert new is not old and new.label == "New" and new.id == 102
print("ok")
""")


def test_a_destroyed_node_object_stays_printable_and_typed():
    assert_child_ok(PRELUDE + """
pid = plugin(e)
node = e.plugin_node(pid)
e.destroy_plugin_node(pid)
assert isinstance(node, se.PluginNode) and not isinstance(node, int)
repr(node)
# A call through the class reaches no memory either: the object is cut off its node.
refused(lambda: node.is_loaded)
try:
    se.PluginNode.is_loaded.fget(node)
except (RuntimeError, TypeError):
    pass
else:
    raise AssertionError("a call through the class used a destroyed node")
print("ok")
""")
