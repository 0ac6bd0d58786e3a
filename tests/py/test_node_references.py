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


# ---- every path from an object to its node ---------------------------------------------------
# A check in attribute lookup is stepped around by a method bound while the node lived, a call
# through the class, a property descriptor, repr and an argument; all of them convert the
# object to its node, which refuses a destroyed one. One child per kind of node, every route in
# turn: it prints each route, accessor and case before trying it, so a crash names the case.

USE_PRELUDE = PRELUDE + """
def try_case(name, use, reaches_node=True):
    print("case", name, flush=True)
    if reaches_node:
        refused(use)
    else:
        use()

def check_every_path(obj, cls, bound, bound_args, method, getter, setter, value, repr_reaches):
    try_case("bound method", lambda: bound(*bound_args))
    if method:
        try_case("class-level method", lambda: getattr(cls, method)(obj))
    try_case("descriptor get", lambda: getattr(cls, getter).fget(obj))
    try_case("base descriptor get", lambda: se.AudioNode.num_inputs.fget(obj))
    try_case("base descriptor set", lambda: se.AudioNode.id.fset(obj, 150))
    try_case("attribute get", lambda: getattr(obj, getter))
    if setter:
        try_case("descriptor set", lambda: getattr(cls, setter).fset(obj, value))
        try_case("attribute set", lambda: setattr(obj, setter, value))
    try_case("repr", lambda: repr(obj), repr_reaches)
    try_case("argument to a graph made in Python", lambda: se.AudioGraph().add_node(obj))
    try_case("argument to the engine's graph", lambda: e.graph.add_node(obj))
"""

# kind: (set-up giving `key`, accessors of `key`, the bound method and its arguments, class,
# class-level method, getter, setter and value, whether repr reaches the node, new nodes that
# may take the freed memory, what they must still read)
NODE_KINDS = {
    "plugin": ("key = plugin(e)", ["e.plugin_node(key)", "e.graph.find_node(key)"],
               "set_latency_samples_for_test", (4321,), "se.PluginNode", "get_parameter_count",
               "is_loaded", "bypass", True, False,
               "fresh = [plugin(e) for _ in range(8)]",
               "n = e.plugin_node(f); assert n.latency_samples == 0 and not n.bypass, f"),
    "clip": ("key = clip(e)", ["e.audio_file_node(key)", "e.graph.find_node(key)"],
             "set_clip_info", (123.0, 4.0, 0.0, 1.0), "se.AudioFileNode", "warp_anchors",
             "start_beat", None, None, True,
             "fresh = [clip(e, start=2.0) for _ in range(8)]",
             "n = e.audio_file_node(f); assert n.start_beat == 2.0, f"),
    "latency test node": ("key = 3500; e.create_latency_test_node(key, 10)",
                          ["e.latency_test_node(key)", "e.graph.find_node(key)"],
                          "__setattr__", ("latency", 5), "se.LatencyTestNode", None,
                          "latency", "latency", 5, False,
                          "e.create_latency_test_node(3500, 20); fresh = [3500]",
                          "n = e.latency_test_node(f); assert n.latency == 20, f"),
    "bus": ("key = 101; e.cmd_create_bus(key, 'Old'); drain(e)",
            ["e.bus_by_id(key)", "e.bus(0)", "e.graph.find_node(key)"],
            "__setattr__", ("label", "x"), "se.BusNode", None, "label", "label", "x",
            False, "e.cmd_create_bus(102, 'New'); drain(e); fresh = [102]",
            "n = e.bus_by_id(f); assert n.label == 'New' and n.id == 102, f"),
}

NODE_ROUTES = {
    "plugin": PLUGIN_ROUTES,
    "clip": CLIP_ROUTES,
    "latency test node": {"destroy_latency_test_node": "e.destroy_latency_test_node(key)"},
    "bus": {"cmd_remove_bus": "e.cmd_remove_bus(key)"},
}

@pytest.mark.parametrize("kind", list(NODE_KINDS))
def test_every_path_from_a_destroyed_node_object_is_refused(kind):
    (setup, accessors, bound, bound_args, cls, method, getter, setter, value, repr_reaches,
     refill, check_fresh) = NODE_KINDS[kind]
    assert_child_ok(USE_PRELUDE + f"""
for route, destroy in {NODE_ROUTES[kind]!r}.items():
    print("route", route, flush=True)
    exec({setup!r})
    objects = [eval(accessor) for accessor in {accessors!r}]
    assert all(o is objects[0] for o in objects)  # one object per live node
    bound = getattr(objects[0], {bound!r})
    pid = cid = key  # the routes name the node so
    exec(destroy)
    settle(e)
    exec({refill!r})
    for accessor, held in zip({accessors!r}, objects):
        print("accessor", accessor, flush=True)
        check_every_path(held, {cls}, bound, {bound_args!r}, {method!r}, {getter!r},
                         {setter!r}, {value!r}, {repr_reaches!r})
    for f in fresh:
        exec({check_fresh!r})
    del objects, bound, held
print("ok")
""")
