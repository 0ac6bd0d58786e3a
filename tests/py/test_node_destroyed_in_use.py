"""A node the engine destroys while a Python call on it still runs (from inside that call: an
argument's conversion, an editor callback) is cut off at once (its object refuses use, the
engine and its graph no longer hold it) and freed when the call ends: the rest of the call runs
on the live node and reaches no other node, also not a new one made meanwhile. A new node never
gets the object of a destroyed one. Each case runs in a child interpreter, so a crash fails the
case instead of ending the run; under the ASan module a use of freed memory aborts it."""
import os
import subprocess
import sys
import textwrap

import pytest

from test_fault_regressions import assert_child_ok
from test_native_view import XLIB
from test_node_references import PRELUDE
from conftest import BUILD_DIR, MODULE_DIR

pytestmark = pytest.mark.timeout(240)

HOOK_CLASS = """
class Hook:
    \"\"\"An argument whose conversion first runs `action` (once), then gives `value`.\"\"\"
    def __init__(self, value, action):
        self.value, self.action = value, action

    def fire(self):
        action, self.action = self.action, None
        if action is not None:
            action()
        return self.value

    def __float__(self):
        return float(self.fire())

    def __index__(self):
        return int(self.fire())

    def __bool__(self):
        return bool(self.fire())
"""
HOOK_PRELUDE = PRELUDE + HOOK_CLASS

# Per kind of engine-owned node: how to make one (`key`), the accessor, a read that reaches the
# node, new nodes of the kind fetched at once (they may take the freed memory), what a new one
# must still read after the call, how to clear them, the destroy routes (set-up before the
# call, the destroy inside it) and the re-entry routes (a call on `obj` whose argument runs
# `reenter` as it converts).
KINDS = {
    "plugin": {
        "make": "key = plugin(e)",
        "get": "e.plugin_node(key)",
        "read": "obj.is_loaded",
        "fresh": "[e.plugin_node(plugin(e)) for _ in range(6)]",
        "untouched": "not f.bypass and f.is_offline_placeholder",
        "clear": "e.destroy_all_plugin_chains()",
        "destroyers": {
            "destroy_plugin_node": ("", "e.destroy_plugin_node(key)"),
            "destroy_all_plugin_chains": ("", "e.destroy_all_plugin_chains()"),
            "placeholder swap": (
                "e.cmd_insert_plugin(se.PluginTarget.Master, 0, 0, key); drain(e)",
                "assert e.swap_prepared_plugin_node(se.PluginTarget.Master, 0, 0, key, "
                "placeholder(e, 'New'))"),
            "bus removal": (
                "e.cmd_create_bus(101); e.cmd_insert_plugin(se.PluginTarget.Bus, 101, 0, key); "
                "drain(e)",
                "e.cmd_remove_bus(101); settle(e)"),
        },
        "routes": {
            "set_parameter/__float__": "obj.set_parameter(0, Hook(0.5, reenter))",
            "param_normalized_to_plain/__float__":
                "obj.param_normalized_to_plain(0, Hook(0.5, reenter))",
            "get_parameter_info/__index__": "obj.get_parameter_info(Hook(0, reenter))",
            "prime/__index__": "obj.prime(Hook(1, reenter))",
            "bypass/__bool__": "obj.bypass = Hook(True, reenter)",
        },
    },
    "clip": {
        "make": "key = clip(e)",
        "get": "e.audio_file_node(key)",
        "read": "obj.start_beat",
        "fresh": "[e.audio_file_node(clip(e, start=2.0)) for _ in range(6)]",
        "untouched": "f.start_beat == 2.0 and f.gain == 1.0 and f.fade_in_beats == 0.0",
        "clear": "e.destroy_all_audio_file_nodes()",
        "destroyers": {
            "destroy_audio_file_node": ("", "e.destroy_audio_file_node(key)"),
            "destroy_all_audio_file_nodes": ("", "e.destroy_all_audio_file_nodes()"),
        },
        "routes": {
            "set_clip_info/__float__": "obj.set_clip_info(Hook(7.0, reenter), 4.0, 0.0, 0.5)",
            "set_fade_params/__float__": "obj.set_fade_params(Hook(1.0, reenter), 1.0, 1, 1)",
            "set_fade_params/__index__": "obj.set_fade_params(1.0, 1.0, Hook(1, reenter), 1)",
        },
    },
    "latency test node": {
        "make": "key = 3500; e.create_latency_test_node(key, 10)",
        "get": "e.latency_test_node(key)",
        "read": "obj.latency",
        "fresh": "[new_latency_node(3501 + i) for i in range(6)]",
        "untouched": "f.latency == 20 and not f.sidechain_passthrough",
        "clear": "[e.destroy_latency_test_node(3501 + i) for i in range(6)]",
        "destroyers": {
            "destroy_latency_test_node": ("", "e.destroy_latency_test_node(key)"),
        },
        "routes": {
            "latency/__index__": "obj.latency = Hook(4321, reenter)",
            "sidechain_passthrough/__bool__": "obj.sidechain_passthrough = Hook(True, reenter)",
        },
    },
    "bus": {
        "make": "key = 101; e.cmd_create_bus(key, 'Old'); drain(e)",
        "get": "e.bus_by_id(key)",
        "read": "obj.label",
        "fresh": "new_busses()",
        "untouched": "f.gain == 1.0 and not f.muted and f.label == 'New'",
        "clear": "[e.cmd_remove_bus(102 + i) for i in range(6)]; settle(e)",
        "destroyers": {
            # The drain retires the bus; the next control-lock operation frees it.
            "bus removal": ("", "e.cmd_remove_bus(key); settle(e)"),
        },
        "routes": {
            "gain/__float__": "obj.gain = Hook(0.25, reenter)",
            "muted/__bool__": "obj.muted = Hook(True, reenter)",
        },
    },
}

KIND_HELPERS = """
def new_latency_node(node_id):
    e.create_latency_test_node(node_id, 20)
    return e.latency_test_node(node_id)

def new_busses():
    for i in range(6):
        e.cmd_create_bus(102 + i, 'New')  # the bus node is made here
    drain(e)
    return [e.bus_by_id(102 + i) for i in range(6)]
"""

REENTRY_CASES = [(kind, destroyer) for kind, spec in KINDS.items()
                 for destroyer in spec["destroyers"]]


@pytest.mark.parametrize("kind,destroyer", REENTRY_CASES,
                         ids=[f"{k}-{d}" for k, d in REENTRY_CASES])
def test_a_node_destroyed_by_its_own_argument_outlives_the_call(kind, destroyer):
    # Before: the destroy freed the node at once and the call went on in freed memory
    # (SIGSEGV in PluginNode::set_parameter, an invalid write in LatencyTestNode::set_latency,
    # or a write into the new node that took the memory); a retired bus stayed usable.
    spec = KINDS[kind]
    setup, destroy = spec["destroyers"][destroyer]
    assert_child_ok(HOOK_PRELUDE + KIND_HELPERS + f"""
for route, call in {spec["routes"]!r}.items():
    print("route", route, flush=True)
    {spec["make"]}
    {setup}
    obj = {spec["get"]}
    seen = {{}}

    def reenter():
        # An exception here would only make the conversion try again without it.
        try:
            {destroy}
            refused(lambda: {spec["read"]})  # cut off at once
            seen["engine"] = {spec["get"]}
            seen["graph"] = e.graph.find_node(key)
            seen["fresh"] = {spec["fresh"]}
        except BaseException as error:
            seen["error"] = repr(error)

    exec(call)
    assert "error" not in seen, (route, seen["error"])
    assert "fresh" in seen, "the conversion did not run"
    assert seen["engine"] is None and seen["graph"] is None, seen
    for f in seen["fresh"]:
        assert f is not obj and {spec["untouched"]}, route
    refused(lambda: {spec["read"]})
    del obj, f, seen
    {spec["clear"]}
    gc.collect()
print("ok")
""", timeout=200)


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_new_node_never_gets_the_object_of_a_destroyed_one(kind):
    # The object of a destroyed node is not touched before the new nodes' objects are fetched,
    # so it is still registered for the freed address when a new node takes it. Catches an
    # object lookup that hands out any object registered at the address.
    spec = KINDS[kind]
    destroy = next(iter(spec["destroyers"].values()))
    assert_child_ok(HOOK_PRELUDE + KIND_HELPERS + f"""
{spec["make"]}
{destroy[0]}
obj = {spec["get"]}
{destroy[1]}
fresh = {spec["fresh"]}
for f in fresh:
    assert f is not obj and {spec["untouched"]}
refused(lambda: {spec["read"]})
print("ok")
""")


# ---- editor callbacks ----------------------------------------------------------------------
# The recorder test plug-ins' editors (CLAP instrument and VST 3) on a private X display. The
# application's editor callback destroys the node while the plug-in's call (a resize, a show, a
# hide) is on the stack; the editor record, read through the module's exported record, shows
# whether the node was freed inside the callback (its editor torn down) or after the call.

PLUGIN_DIR = BUILD_DIR / "test_plugins"
EDITOR_PLUGINS = {
    "clap": (str(PLUGIN_DIR / "sorvel_test_recorder_instrument.clap"),
             "org.sorvel.test.recorder.instrument",
             str(PLUGIN_DIR / "sorvel_test_recorder_instrument.clap")),
    "vst3": (str(PLUGIN_DIR / "SorvelTestRecorder.vst3"),
             "5A0B7E116A1E4C019D2B000300000001",  # "Sorvel Test Recorder Instrument"
             str(PLUGIN_DIR / "SorvelTestRecorder.vst3" / "Contents" / "x86_64-linux"
                 / "SorvelTestRecorder.so")),
}

EDITOR_PRELUDE = XLIB + """
sys.path.insert(0, {module_dir!r})
import sorvel_engine as se
""" + PRELUDE.replace("e = se.AudioEngine()\n", "") + HOOK_CLASS + """
import ctypes

class RecGui(ctypes.Structure):
    _fields_ = [("host", ctypes.c_void_p)] + [(name, ctypes.c_int) for name in (
        "accept_api", "refuse_set_parent", "resizable", "create_count", "destroy_count",
        "show_count", "hide_count", "set_parent_count", "hints_reads", "scale_sets",
        "set_size_count", "echo_accepted")] + [("parent", ctypes.c_ulong),
        ("api", ctypes.c_char * 24), ("width", ctypes.c_uint32), ("height", ctypes.c_uint32),
        ("draw_x11", ctypes.c_int), ("drawn_window", ctypes.c_ulong),
        ("bad_x_request", ctypes.c_int)]

class ClapHost(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32 * 3), ("host_data", ctypes.c_void_p),
                ("name", ctypes.c_char_p), ("vendor", ctypes.c_char_p),
                ("url", ctypes.c_char_p), ("host_version", ctypes.c_char_p),
                ("get_extension", ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p,
                                                   ctypes.c_char_p))]

class ClapHostGui(ctypes.Structure):
    _fields_ = [("resize_hints_changed", ctypes.CFUNCTYPE(None, ctypes.c_void_p)),
                ("request_resize", ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_void_p,
                                                    ctypes.c_uint32, ctypes.c_uint32)),
                ("request_show", ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_void_p)),
                ("request_hide", ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_void_p)),
                ("closed", ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_bool))]

path, uid, binary = {plugin!r}
record = ctypes.CDLL(binary)
record.sorvel_test_recorder_gui.restype = ctypes.POINTER(RecGui)

def gui():
    return record.sorvel_test_recorder_gui().contents

def plugin_closes_its_window():
    # What a plug-in does when its own window was closed: it tells the host.
    host = ctypes.cast(gui().host, ctypes.POINTER(ClapHost)).contents
    ext = host.get_extension(gui().host, b"clap.gui")
    ctypes.cast(ext, ctypes.POINTER(ClapHostGui)).contents.closed(gui().host, False)

e = se.AudioEngine()
parent = window(root, os.getpid())
x.XSync(display, 0)
"""

# (destroy set-up before the call, the destroy inside the callback)
EDITOR_DESTROYERS = {
    "destroy_plugin_node": ("", "e.destroy_plugin_node(pid)"),
    "destroy_all_plugin_chains": ("", "e.destroy_all_plugin_chains()"),
    "bus removal": ("e.cmd_create_bus(101); e.cmd_insert_plugin(se.PluginTarget.Bus, 101, 0, pid);"
                    " drain(e)", "e.cmd_remove_bus(101); settle(e)"),
}

# route: (formats, callback setter, the call that runs the callback, what it returns); the
# node is created, attached and set up before the call unless the route attaches itself.
EDITOR_ROUTES = {
    "resize callback in resize_editor": (
        ["clap", "vst3"], "set_editor_resize_callback", "node.resize_editor(500, 400)"),
    "visibility callback in attach_editor_view": (
        ["clap"], "set_editor_visibility_callback", "node.attach_editor_view(parent)"),
    "visibility callback in close_editor": (
        ["clap"], "set_editor_visibility_callback", "node.close_editor()"),
    "closed callback in set_editor_content_scale": (
        ["clap"], "set_editor_closed_callback",
        "node.set_editor_content_scale(Hook(1.5, plugin_closes_its_window))"),
}

EDITOR_CASES = [(fmt, route) for route, (formats, _, _) in EDITOR_ROUTES.items()
                for fmt in formats]


def assert_editor_child_ok(display, fmt, per_destroyer):
    """Runs `per_destroyer` (indented as a loop body) in a child interpreter on `display`, once
    per destroyer, each time on a new recorder node of `fmt` with its editor view made."""
    body = EDITOR_PRELUDE.format(module_dir=str(MODULE_DIR), plugin=EDITOR_PLUGINS[fmt])
    body += f"""
import threading

for destroyer, (setup, destroy) in {EDITOR_DESTROYERS!r}.items():
    print("destroyer", destroyer, flush=True)
    pid = e.create_plugin_node(path, uid)
    assert pid, "the recorder did not load"
    exec(setup)
    node = e.plugin_node(pid)
    assert node.create_editor_view()
{per_destroyer}
    del node
    gc.collect()
print("ok")
"""
    env = dict(os.environ, DISPLAY=display)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True,
                         text=True, timeout=200, env=env)
    assert out.returncode == 0, f"exit {out.returncode}\n{out.stdout}\n{out.stderr}"
    assert out.stdout.rstrip().endswith("ok"), out.stdout


@pytest.mark.parametrize("fmt,route", EDITOR_CASES, ids=[f"{f}-{r}" for f, r in EDITOR_CASES])
def test_a_node_destroyed_by_its_editor_callback_outlives_the_plugin_call(xvfb, fmt, route):
    # Before: the callback's destroy freed the node, and the host's code after the callback
    # read the freed back end (valgrind: ClapPluginInstance::resize_editor).
    _, setter, call = EDITOR_ROUTES[route]
    attaches = "attach_editor_view" in call
    assert_editor_child_ok(xvfb, fmt, f"""
    if not {attaches!r}:
        assert node.attach_editor_view(parent)
    seen = {{}}

    def callback(*args):
        if seen:
            return True  # a later call: the node is already gone
        try:
            torn_down = gui().destroy_count
            exec(destroy)
            seen["count"] = e.plugin_node_count
            seen["found"] = e.graph.find_node(pid)
            seen["freed inside"] = gui().destroy_count != torn_down
            refused(lambda: node.is_loaded)
        except BaseException as error:  # reported as unraisable, never to the plug-in
            seen["error"] = repr(error)
        return True

    getattr(node, {setter!r})(callback)
    before = gui().destroy_count
    exec({call!r})
    assert seen, "the callback did not run"
    assert "error" not in seen, seen["error"]
    assert seen["count"] == 0 and seen["found"] is None, seen
    assert not seen["freed inside"], "the node was freed inside its own call"
    assert gui().destroy_count > before, "the editor outlived its node"
    refused(lambda: node.is_loaded)
""")


def test_a_call_held_open_keeps_its_node_while_another_thread_destroys_and_reaps_it(xvfb):
    # The call's argument conversion holds the call open (the node is already converted, so
    # pinned) while the main thread destroys the node and runs the reap of retired nodes. The
    # node's editor view, released when the node is freed, shows when that happens: after the
    # call, which hands the plug-in to the editor's UI thread (the main thread) to end at its
    # next engine entry, for every destroyer. Catches a pin let go right after the
    # liveness check, which frees the node here under the open call. The VST 3 recorder: a
    # CLAP editor is torn down only on the thread that made it, so its free elsewhere would
    # leave no trace.
    assert_editor_child_ok(xvfb, "vst3", """
    held, go = threading.Event(), threading.Event()

    def hold_open():
        held.set()
        assert go.wait(60), "never let go"

    call = threading.Thread(target=lambda: node.set_parameter(0, Hook(0.5, hold_open)))
    call.start()
    assert held.wait(60), "the call did not start"
    before = gui().destroy_count
    exec(destroy)
    settle(e)  # the reap of retired nodes, once more
    assert e.plugin_node_count == 0 and e.graph.find_node(pid) is None
    refused(lambda: node.is_loaded)
    assert gui().destroy_count == before, "the node was freed under the open call"
    go.set()
    call.join(60)
    assert not call.is_alive(), "the call hangs"
    e.plugin_node_count  # the UI thread's engine entry
    assert gui().destroy_count == before + 1, "the node was not freed when the call ended"
""")
