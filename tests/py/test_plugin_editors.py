"""Plug-in editors through the module, on a private X display: an open editor torn down from a
thread other than the one that opened it, and the requests an editor makes while it opens (or
from a callback the host runs afterwards) answered with what the application's callback says,
the application's close during the open included. Each case runs in a child interpreter, so a
crash fails one case with its exit status."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_DIR, MODULE_DIR
from gain_plugins import GAINS
from test_native_view import SELF_RESIZE_RECORD, XLIB

pytestmark = pytest.mark.timeout(300)

PLUGINS = BUILD_DIR / "test_plugins"
VST3 = ("SorvelTestSelfResize.vst3", "5A0B7E116A1E4C019D2B000200000001")
CLAP = ("sorvel_test_self_resize.clap", "org.sorvel.test.self_resize")

# The self-resizing editors (tests/cpp/fixtures/plugins/self_resize_editor.h): where the editor
# makes its request (record[0]) and what it asks for (record[1], a size unless said otherwise).
# record[2] requests made, [3] granted, [4] returns into its freed window object, [5] window
# objects alive, [8] the VST 3 view unregistered its run-loop handlers with success.
PRELUDE = XLIB + """
import gc, threading, time
sys.path.insert(0, {module_dir!r})
import sorvel_engine as se

ON_TIMER, ON_ATTACH, ON_MAIN_THREAD = 1, 3, 4
path, uid = sys.argv[1], sys.argv[2]
""" + SELF_RESIZE_RECORD + """
e = se.AudioEngine()
pid = e.create_plugin_node(path, uid)
node = e.plugin_node(pid)
parent = window(root)
x.XSync(display, 0)
"""


def run_child(display, body, plugin, *args):
    """Runs PRELUDE + body with the plug-in's path and id and args; returns stdout's lines."""
    code = textwrap.dedent(PRELUDE.format(module_dir=str(MODULE_DIR))) + textwrap.dedent(body)
    path, uid = plugin
    out = subprocess.run([sys.executable, "-c", code, str(PLUGINS / path), uid, *args],
                         capture_output=True, text=True, timeout=240,
                         env=dict(os.environ, DISPLAY=display))
    assert out.returncode == 0, f"exit {out.returncode}\n{out.stdout}\n{out.stderr[-4000:]}"
    return out.stdout.splitlines()


# The editor is opened on the main thread, its UI thread; another thread destroys the node, tears
# down every chain, or drops the engine's last reference, while the UI thread goes on pumping the
# editor, sleeping and reading an engine. The VST 3 view's removed() waits for the UI thread as a
# framework's message-thread lock does (self_resize_editor.h). Prints whether the teardown
# returned within 1 s, then the window objects alive, whether the view's handlers left the run
# loop with success, the returns into freed memory, the editor's ends on and off the UI thread,
# and the waits of removed() that gave up.
TEARDOWN_ROUTE = """
route = sys.argv[3]
assert node.open_editor(parent), node.last_error
for _ in range(20):
    node.editor_idle()
    time.sleep(0.002)
after_open()
pump = node
reader = e
if route == "engine dropped":
    pump = None  # a node keeps its engine
    del node
    reader = se.AudioEngine()  # the dropped engine cannot be read any more
gc.collect()
if route == "destroy_plugin_node":
    teardown = lambda: e.destroy_plugin_node(pid)
elif route == "destroy_all_plugin_chains":
    teardown = e.destroy_all_plugin_chains
else:
    engines = [e]
    del e
    teardown = lambda: engines.pop()  # the engine's last reference goes on that thread
took = []

def tear_down():
    start = time.monotonic()
    teardown()
    took.append(time.monotonic() - start)

other = threading.Thread(target=tear_down)
other.start()
deadline = time.monotonic() + 30
while (not took or not ended()) and time.monotonic() < deadline:
    if pump is not None:
        try:
            pump.editor_idle()
        except RuntimeError:  # the node is destroyed
            pump = None
    time.sleep(0.002)
    reader.plugin_node_count
other.join()
reader.plugin_node_count
print(took[0] < 1.0, *outcome())
"""

TEARDOWN = """
after_open = lambda: None
ended = lambda: record[9] + record[10] > 0
outcome = lambda: (record[5], record[8], record[4], record[9], record[10], record[11])
""" + TEARDOWN_ROUTE

TEARDOWN_ROUTES = ["destroy_plugin_node", "destroy_all_plugin_chains", "engine dropped"]


@pytest.mark.parametrize("route", TEARDOWN_ROUTES)
@pytest.mark.parametrize("plugin, unregistered", [(VST3, 1), (CLAP, 0)], ids=["vst3", "clap"])
def test_an_editor_torn_down_on_another_thread_ends_on_its_ui_thread(xvfb, plugin, unregistered,
                                                                     route):
    # Catches the tearing-down thread ending the editor itself: a view whose removed() waits for
    # the UI thread held it (and the UI thread, waiting for the engine lock it held) for good, a
    # CLAP gui was never destroyed on its thread; and the run loop letting go of handlers the
    # view had freed with its window object.
    assert run_child(xvfb, TEARDOWN, plugin, route) == [f"True 0 {unregistered} 0 1 0 0"]


# Editors written with a real plug-in framework (DPF's gain, its OpenGL editor in an X child window
# of the application's, as a VST 3 and a CLAP plug-in). On Linux such an editor handles its X
# events and draws only when the host's run loop calls its timer: the VST 3 IRunLoop, the CLAP
# timer-support extension, both run by editor_idle on the editor's thread.
DPF_PRELUDE = XLIB + """
import gc, threading, time
import numpy as np
sys.path.insert(0, {module_dir!r})
import sorvel_engine as se

path, uid = sys.argv[1], sys.argv[2]
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
x.XFree.argtypes = [ctypes.c_void_p]
x.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                         ctypes.c_void_p]


def children(w):
    x.XSync(display, 0)
    up, down, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_uint()
    kids = ctypes.POINTER(ctypes.c_ulong)()
    x.XQueryTree(display, w, ctypes.byref(up), ctypes.byref(down), ctypes.byref(kids),
                 ctypes.byref(n))
    found = [kids[i] for i in range(n.value)]
    if kids:
        x.XFree(kids)
    return found


def size_of(w):
    x.XSync(display, 0)
    values = [ctypes.c_ulong()] + [ctypes.c_int()] * 2 + [ctypes.c_uint() for _ in range(4)]
    x.XGetGeometry(display, w, *(ctypes.byref(v) for v in values))
    return values[3].value, values[4].value


class ButtonEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("root", ctypes.c_ulong), ("subwindow", ctypes.c_ulong), ("time", ctypes.c_ulong),
                ("x", ctypes.c_int), ("y", ctypes.c_int), ("x_root", ctypes.c_int),
                ("y_root", ctypes.c_int), ("state", ctypes.c_uint), ("button", ctypes.c_uint),
                ("same_screen", ctypes.c_int)]


class Event(ctypes.Union):
    _fields_ = [("button", ButtonEvent), ("pad", ctypes.c_long * 24)]


def click(w, at_x, at_y):
    # A press and a release of the first button, sent to the window as a person's click arrives.
    for kind, mask in ((4, 1 << 2), (5, 1 << 3)):  # ButtonPress, ButtonRelease and their masks
        event = Event()
        event.button.type, event.button.window, event.button.root = kind, w, root
        event.button.x, event.button.y, event.button.button = at_x, at_y, 1
        event.button.same_screen = 1
        x.XSendEvent(display, w, 1, mask, ctypes.byref(event))
    x.XSync(display, 0)


e = se.AudioEngine()
pid = e.create_plugin_node(path, uid)
node = e.plugin_node(pid)
parent = window(root)
x.XSync(display, 0)
"""

DPF_EDITORS = pytest.mark.parametrize("gain", [GAINS["dpf_vst3"], GAINS["dpf_clap"]],
                                      ids=["vst3", "clap"])


def run_dpf_child(display, body, gain, *args):
    """Runs DPF_PRELUDE + body with the gain's path and id and args; returns stdout's lines."""
    code = textwrap.dedent(DPF_PRELUDE.format(module_dir=str(MODULE_DIR))) + textwrap.dedent(body)
    env = dict(os.environ, DISPLAY=display)
    if "ASAN_OPTIONS" in env:
        # DPF's CLAP wrapper frees the parameter changes its editor queued with delete[] although
        # it took them with malloc (ClapEventQueue in DistrhoPluginCLAP.cpp): the framework's own
        # mismatch, which no host can mend, reported when the plug-in is destroyed.
        env["ASAN_OPTIONS"] += ":alloc_dealloc_mismatch=0"
    out = subprocess.run([sys.executable, "-c", code, gain.path, gain.uid, *args],
                         capture_output=True, text=True, timeout=240, env=env)
    assert out.returncode == 0, f"exit {out.returncode}\n{out.stdout}\n{out.stderr[-4000:]}"
    return out.stdout.splitlines()


# The editor opens; a click a quarter of the way along its gain bar (gain 0.5 of 2, the parameter
# 0.25) waits in its X connection until the editor's timer runs, and reaches the plug-in with the
# next block once editor_idle has run it; the editor takes a larger and a smaller size (its
# window follows) and goes with its window when closed. Prints whether it opened, the parameter
# after a block before and after the idles, the sizes given and the window's, and the editor
# windows left after the close.
OPEN_IDLE_RESIZE_CLOSE = """
gain_id = int(sys.argv[3])
opened = node.open_editor(parent)
print(opened, node.last_error)
(editor,) = children(parent)
block = np.zeros((256, 2), np.float32)
click(editor, 50, 40)
e.process_plugin_block(pid, block)
print(node.get_parameter(gain_id))
deadline = time.monotonic() + 20
while node.get_parameter(gain_id) != 0.25 and time.monotonic() < deadline:
    node.editor_idle()
    time.sleep(0.005)
    e.process_plugin_block(pid, block)
print(node.get_parameter(gain_id))
node.set_editor_resize_callback(lambda width, height: True)
for width, height in ((300, 120), (20, 10)):
    given = node.resize_editor(width, height)
    for _ in range(5):
        node.editor_idle()
        time.sleep(0.005)
    print(given, node.editor_size(), size_of(editor))
node.close_editor()
print(len(children(parent)))
"""


@DPF_EDITORS
def test_a_framework_editor_opens_runs_on_the_hosts_timer_resizes_and_closes(xvfb, gain):
    # Catches a CLAP host without the timer and descriptor extensions, which the framework's
    # editor needs to open on Linux, and an editor whose timer the host never runs (its window
    # would take no click); a size smaller than the editor's least is raised to it (100 x 40).
    assert run_dpf_child(xvfb, OPEN_IDLE_RESIZE_CLOSE, gain, str(gain.gain_id)) == [
        "True ", "0.5", "0.25", "(300, 120) (300, 120) (300, 120)",
        "(100, 40) (100, 40) (100, 40)", "0"]


# The teardown routes with the framework's editor: prints whether the teardown returned within 1 s
# and the editor windows left in the parent, once the UI thread has read the engine again.
DPF_TEARDOWN = """
def after_open():
    assert len(children(parent)) == 1


ended = lambda: True
outcome = lambda: (len(children(parent)),)
""" + TEARDOWN_ROUTE


@pytest.mark.parametrize("route", TEARDOWN_ROUTES)
@DPF_EDITORS
def test_a_framework_editor_torn_down_on_another_thread_ends_on_its_ui_thread(xvfb, gain, route):
    # The routes against a framework's real editor: the teardown neither waits for the UI thread
    # nor leaves the editor's window behind once the UI thread has entered the engine.
    assert run_dpf_child(xvfb, DPF_TEARDOWN, gain, route) == ["True 0"]


# Two editors on the UI thread: X's is open, Y's opens, and Y's size request while it opens (inside
# attached() or show()) closes X's editor, whose end then waits for Y's open, and has another
# thread destroy X or tear down every chain. Prints Y's open, then, once Y's editor is closed and
# the UI thread read the engine, the nodes left, the returns into freed memory, the window objects
# alive and the editor ends off the UI thread.
QUEUED_END = """
route = sys.argv[3]
first, first_pid = node, pid
y_pid = e.create_plugin_node(path, uid)
y = e.plugin_node(y_pid)
y_parent = window(root)
x.XSync(display, 0)
assert first.open_editor(parent), first.last_error
record[0] = ON_ATTACH  # only Y's open makes the request

def close_x_and_destroy_it(width, height):
    first.close_editor()
    teardown = (lambda: e.destroy_plugin_node(first_pid)) if route == "destroy_plugin_node" \
        else e.destroy_all_plugin_chains
    other = threading.Thread(target=teardown)
    other.start()
    other.join()
    return True

y.set_editor_resize_callback(close_x_and_destroy_it)
print(y.open_editor(y_parent))
record[0] = 0
try:
    y.close_editor()
except RuntimeError:  # destroyed with every chain
    pass
del first, y, node
gc.collect()
print(e.plugin_node_count, record[4], record[5], record[10])
"""


# Tearing down every chain destroys Y as well, during its open: that open fails.
@pytest.mark.parametrize("route, opened, left", [("destroy_plugin_node", True, 1),
                                                 ("destroy_all_plugin_chains", False, 0)])
@pytest.mark.parametrize("plugin", [VST3, CLAP], ids=["vst3", "clap"])
def test_an_editor_end_queued_on_the_ui_thread_outlives_a_destroy_on_another(xvfb, plugin, route,
                                                                              opened, left):
    # Catches the end of X's editor, queued on the UI thread behind Y's open, run on X's plug-in
    # after another thread had freed it (a heap use after free under ASan, a crash in release).
    assert run_child(xvfb, QUEUED_END, plugin, route) == [str(opened), f"{left} 0 0 0"]


# A CLAP plug-in that acts on its gui in on_main_thread, asked for all the time: another thread
# loops the engine's poll (which serves main-thread requests) while the UI thread opens the
# editor, idles it, closes it, and at last destroys the node with the editor open. Prints the
# returns into freed memory, the window objects alive, the main-thread calls made off the UI
# thread while the gui existed, and whether the UI thread served any.
MAIN_THREAD_BESIDE_CLOSE = """
record[0] = ON_MAIN_THREAD
node.set_editor_resize_callback(lambda width, height: True)
stop = threading.Event()

def poll():
    while not stop.is_set():
        fixture.sorvel_test_self_resize_tick()
        e.poll_plugin_latency_changes()

other = threading.Thread(target=poll)
other.start()
for _ in range(20):
    assert node.open_editor(parent), node.last_error
    for _ in range(5):
        fixture.sorvel_test_self_resize_tick()
        node.editor_idle()
        time.sleep(0.001)
    node.close_editor()
assert node.open_editor(parent), node.last_error
e.destroy_plugin_node(pid)
stop.set()
other.join()
e.plugin_node_count
print(record[4], record[5], record[12], record[3] > 0)
"""


def test_clap_main_thread_calls_wait_for_the_editors_thread_while_it_is_open(xvfb):
    # Catches the poll on another thread serving on_main_thread while the UI thread closed the gui
    # the plug-in was acting on (a heap use after free under ASan, returns into freed memory).
    assert run_child(xvfb, MAIN_THREAD_BESIDE_CLOSE, CLAP) == ["0 0 0 True"]


# The editor asks for a size while it opens (the VST 3 view inside attached(), the CLAP gui inside
# show()) or later (the VST 3 view from its run-loop timer, run by editor_idle; the CLAP plug-in
# from on_main_thread, served by poll_plugin_latency_changes). The application's callback accepts
# or refuses. Prints the callback's calls, the requests the plug-in saw granted, and the editor's
# width afterwards (400 at first, 410 once its request was granted).
REQUEST = """
trigger, answer = int(sys.argv[3]), sys.argv[4]
record[0] = trigger
asked = []

def on_resize(width, height):
    asked.append((width, height))
    return answer == "accept"

node.set_editor_resize_callback(on_resize)
assert node.open_editor(parent), node.last_error
deadline = time.monotonic() + 60
while not asked and time.monotonic() < deadline:
    if trigger == ON_MAIN_THREAD:
        fixture.sorvel_test_self_resize_tick()
        e.poll_plugin_latency_changes()
    elif trigger == ON_TIMER:
        node.editor_idle()
        time.sleep(0.001)
print(len(asked), record[3], node.editor_size()[0])
node.close_editor()
"""

REQUEST_CASES = [(VST3, 3, "vst3 in attached"), (VST3, 1, "vst3 from its timer"),
                 (CLAP, 3, "clap in show"), (CLAP, 4, "clap from on_main_thread")]


@pytest.mark.parametrize("answer, granted, width", [("accept", "1", "410"),
                                                    ("refuse", "0", "400")])
@pytest.mark.parametrize("plugin, trigger", [c[:2] for c in REQUEST_CASES],
                         ids=[c[2] for c in REQUEST_CASES])
def test_an_editors_size_request_gets_the_applications_answer(xvfb, plugin, trigger, answer,
                                                              granted, width):
    # Catches a request made under an engine lock (the render gate during the open, the control
    # mutex during the poll) refused whatever the application answered, its callback run later.
    assert run_child(xvfb, REQUEST, plugin, str(trigger), answer) == [f"1 {granted} {width}"]


# The application closes the editor from its callback while the editor opens: the VST 3 view's
# size request inside attached(), the CLAP gui's inside show(), or the host's notice that the CLAP
# gui is shown. Prints open_editor's answer, the closes, the window objects alive and the returns
# into freed memory, then last_error, then whether a new session opens.
CLOSE_DURING_OPEN = """
request = sys.argv[3]
closes = []

def close(*args):
    if request == "visibility" and not args[0]:
        return True
    closes.append(args)
    node.close_editor()
    return True

if request == "visibility":
    node.set_editor_visibility_callback(close)
else:
    record[0] = ON_ATTACH
    node.set_editor_resize_callback(close)
opened = node.open_editor(parent)
print(opened, len(closes), record[5], record[4])
print(node.last_error)
record[0] = 0
node.set_editor_resize_callback(None)
node.set_editor_visibility_callback(None)
print(node.open_editor(parent), record[5])
node.close_editor()
"""

CLOSED_TEXT = "attach_editor_view failed: the editor was closed while it opened"


@pytest.mark.parametrize("plugin, asked", [(VST3, "resize"), (CLAP, "resize"),
                                             (CLAP, "visibility")],
                         ids=["vst3 resize", "clap resize", "clap shown"])
def test_an_editor_closed_by_the_application_while_it_opens_fails_the_open(xvfb, plugin, asked):
    # Catches the close deferred past the open's return: open_editor said True, with no error,
    # for an editor already gone.
    assert run_child(xvfb, CLOSE_DURING_OPEN, plugin, asked) == [
        "False 1 0 0", CLOSED_TEXT, "True 1"]


# While the application answers the editor's size request (the engine's lock let go meanwhile),
# another thread destroys the node. Prints the nodes left, the requests made, the returns into
# freed memory and the window objects alive once the call that asked has returned.
DESTROYED_WHILE_ANSWERING = """
trigger = int(sys.argv[3])
record[0] = trigger

def on_resize(width, height):
    other = threading.Thread(target=lambda: e.destroy_plugin_node(pid))
    other.start()
    other.join()
    return True

node.set_editor_resize_callback(on_resize)
node.open_editor(parent)
if trigger == ON_MAIN_THREAD:
    fixture.sorvel_test_self_resize_tick()
    e.poll_plugin_latency_changes()
del node
gc.collect()
print(e.plugin_node_count, record[2], record[4], record[5])
"""


@pytest.mark.parametrize("plugin, trigger", [c[:2] for c in REQUEST_CASES if c[1] != 1],
                         ids=[c[2] for c in REQUEST_CASES if c[1] != 1])
def test_a_node_destroyed_on_another_thread_while_its_request_is_answered_outlives_it(
        xvfb, plugin, trigger):
    # Catches a destroy that, with the lock let go, freed the plug-in under the request it was
    # still inside.
    assert run_child(xvfb, DESTROYED_WHILE_ANSWERING, plugin, str(trigger)) == ["0 1 0 0"]


# Opens that go wrong, each printing what it answers. "again inside": the application opens the
# editor again from its callback while the view attaches (inside attached() or show()): one view
# or gui, attached once, and nothing left after the close. "again after a close": it closes the
# editor there and opens it again: the inner open fails and says why. "sandboxed": a sandboxed
# plug-in's editor cannot open in this process. "closed in show": the CLAP gui reports itself
# closed (and destroyed) while it is shown.
OPEN_CASES = {
    "again inside": """
record[0] = ON_ATTACH
inner = []
node.set_editor_resize_callback(lambda width, height: inner.append(node.open_editor(parent)) or True)
print(node.open_editor(parent), inner, record[6], record[5])
node.close_editor()
print(record[5], node.editor_sessions_opened)
""",
    "again after a close": """
record[0] = ON_ATTACH
inner = []

def reopen(width, height):
    node.close_editor()
    inner.append((node.open_editor(parent), node.last_error))
    return True

node.set_editor_resize_callback(reopen)
print(node.open_editor(parent), inner)
print(node.last_error, record[5])
""",
    "sandboxed": """
boxed = e.plugin_node(e.create_sandboxed_plugin_node(path, uid, sys.argv[3], ""))
assert boxed.is_sandboxed, boxed.last_error
print(boxed.open_editor(parent), boxed.last_error)
""",
    "closed in show": """
record[0], record[1] = ON_ATTACH, 3  # closed(was_destroyed = true) inside show()
closes = []
node.set_editor_closed_callback(lambda: closes.append(1))
print(node.open_editor(parent), len(closes), node.last_error)
e.plugin_node_count
record[0] = 0
print(record[5], record[9], node.open_editor(parent))
node.close_editor()
""",
}

STILL_ENDING = ("create_editor_view failed: the editor closed during a call of the plug-in is "
                "still ending; open it again once that call has returned")
IN_SANDBOX = ("create_editor_view failed: the plug-in runs in a sandbox, whose editor cannot be "
              "shown in this process")

OPEN_TABLE = [
    ("again inside", VST3, ["True [True] 1 1", "0 1"]),
    ("again inside", CLAP, ["True [True] 1 1", "0 1"]),
    ("again after a close", VST3, [f"False [(False, '{STILL_ENDING}')]", f"{CLOSED_TEXT} 0"]),
    ("again after a close", CLAP, [f"False [(False, '{STILL_ENDING}')]", f"{CLOSED_TEXT} 0"]),
    ("sandboxed", VST3, [f"False {IN_SANDBOX}"]),
    ("sandboxed", CLAP, [f"False {IN_SANDBOX}"]),
    ("closed in show", CLAP, ["False 1 attach_editor_view failed: the plug-in closed its editor "
                              "while it opened", "0 1 True"]),
]


@pytest.mark.parametrize("case, plugin, expected", OPEN_TABLE,
                         ids=[f"{c[0]} {c[1][0].split('.')[-1]}" for c in OPEN_TABLE])
def test_an_editor_open_that_goes_wrong_says_so(xvfb, case, plugin, expected):
    # Catches a view attached twice and removed once (a window object never freed), failed opens
    # with an empty last_error, and a CLAP gui closed during show() reported as open.
    worker = str(BUILD_DIR / "sorvel_plugin_host")
    assert run_child(xvfb, OPEN_CASES[case], plugin, worker) == expected

