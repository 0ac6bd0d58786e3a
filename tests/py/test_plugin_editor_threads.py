"""Plug-in editors and the threads around them, through the module on a private X display: a UI
thread that ends with editors open ends them, plug-ins of the same module created on one thread
while another thread's editor is open, and an open whose plug-in is destroyed meanwhile. The
message-thread plug-in (tests/cpp/fixtures/plugins/vst3_test_message_thread.cpp) keeps one
module-wide message thread, taken by the thread that attaches a view and given back only when the
module's last view is removed, as the common frameworks do; a creation that cannot have it gives
up after 5 s and counts that. Each case runs in a child interpreter, so a crash or a hang fails
one case."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_DIR, MODULE_DIR
from test_native_view import SELF_RESIZE_RECORD, XLIB

pytestmark = pytest.mark.timeout(300)

PLUGINS = BUILD_DIR / "test_plugins"
MESSAGE_THREAD = ("SorvelTestMessageThread.vst3", "5A0B7E116A1E4C019D2B000700000001")
SELF_RESIZE_VST3 = ("SorvelTestSelfResize.vst3", "5A0B7E116A1E4C019D2B000200000001")
SELF_RESIZE_CLAP = ("sorvel_test_self_resize.clap", "org.sorvel.test.self_resize")

# The message-thread plug-in's record (see its source): creations, creations that gave up,
# views attached now, removed() on and off the attaching thread, instances with a view released
# on and off the attaching thread, creations let through by the holder's run loop, instances
# alive.
PRELUDE = XLIB + """
import gc, threading, time
sys.path.insert(0, {module_dir!r})
sys.path.insert(0, {tests_dir!r})
import sorvel_engine as se
from polling import wait_until

path, uid = sys.argv[1], sys.argv[2]
binary = os.path.join(path, "Contents", "x86_64-linux", os.path.basename(path)[:-5] + ".so")
fixture = ctypes.CDLL(binary)
fixture.sorvel_test_message_thread_record.restype = ctypes.POINTER(ctypes.c_int * 9)
record = fixture.sorvel_test_message_thread_record().contents
e = se.AudioEngine()


def on_thread(body, timeout=60):
    # Runs body on a thread of its own, which then ends; its result, or what it raised.
    out = []

    def run():
        try:
            out.append(body())
        except Exception as error:  # reported to the caller
            out.append(error)

    t = threading.Thread(target=run)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "the thread did not end"
    return out[0]


def new_parent():
    w = window(root)
    x.XSync(display, 0)  # known to the server before the engine checks it
    return w


def idle(nodes, times=5):
    for _ in range(times):
        for n in nodes:
            n.editor_idle()
        time.sleep(0.002)
"""


def run_child(display, prelude, body, plugin, *args):
    """Runs prelude + body with the plug-in's path and id and args; returns stdout's lines."""
    code = textwrap.dedent(prelude.format(module_dir=str(MODULE_DIR), tests_dir=str(pathlib.Path(__file__).parent)))
    code += textwrap.dedent(body)
    path, uid = plugin
    out = subprocess.run([sys.executable, "-c", code, str(PLUGINS / path), uid, *args],
                         capture_output=True, text=True, timeout=240,
                         env=dict(os.environ, DISPLAY=display))
    assert out.returncode == 0, f"exit {out.returncode}\n{out.stdout}\n{out.stderr[-4000:]}"
    return out.stdout.splitlines()


# A Python thread opens `count` editors of the module and ends with them open. Then another
# thread creates a plug-in of the module, opens, idles and closes its editor and destroys it,
# within 1 s; the main thread opens the first node's editor again. Prints that thread's outcome
# and whether it took under 1 s, the main thread's open, then the record once every node is gone.
ENDED_WITH_EDITORS = """
count = int(sys.argv[3])
pids = [e.create_plugin_node(path, uid) for _ in range(count)]
nodes = [e.plugin_node(p) for p in pids]


def ui():
    for n in nodes:
        assert n.open_editor(new_parent()), n.last_error
    idle(nodes)
    return record[2]


print(on_thread(ui))
deadline = time.monotonic() + 10  # a Python thread's join returns before its end has run
while record[2] and time.monotonic() < deadline:
    time.sleep(0.001)


def later():
    pid = e.create_plugin_node(path, uid)
    if pid == 0:
        return "not created"
    n = e.plugin_node(pid)
    opened = n.open_editor(new_parent())
    idle([n])
    n.close_editor()
    e.destroy_plugin_node(pid)
    return opened


start = time.monotonic()
outcome = on_thread(later)
print(outcome, time.monotonic() - start < 1.0)
again = nodes[0].open_editor(new_parent())
idle(nodes[:1])
nodes[0].close_editor()
print(again, nodes[0].last_error if not again else "")
del nodes
for p in pids:
    e.destroy_plugin_node(p)
gc.collect()
print(*record)
"""


@pytest.mark.parametrize("count", [1, 2])
def test_a_ui_thread_that_ends_with_editors_open_ends_them_on_itself(xvfb, count):
    # Catches views left attached to an ended thread: the module's message thread stays that
    # thread's for good, so every later creation of the module waits for it (here it gives up
    # after 5 s); and a node whose editor's thread ended refusing to open again.
    # Every view is removed on the thread that attached it: the ended thread's, the later
    # node's and the first node's second view. The later node and the first node go on the
    # thread that attached their views last; the other first nodes on the main thread.
    removed = count + 2
    assert run_child(xvfb, PRELUDE, ENDED_WITH_EDITORS, MESSAGE_THREAD, str(count)) == [
        str(count), "True True", "True ", f"{count + 1} 0 0 {removed} 0 2 {count - 1} 0 0"]


# The UI thread (a Python thread) opens the editor and waits; the main thread destroys the node
# (the plug-in's end is handed to the UI thread), or lets it be; then the UI thread ends without
# entering the engine again. Prints the record once every node is gone.
HANDED_THEN_ENDED = """
route = sys.argv[3]
pid = e.create_plugin_node(path, uid)
node = e.plugin_node(pid)
opened, go_on = threading.Event(), threading.Event()


def ui():
    assert node.open_editor(new_parent()), node.last_error
    idle([node])
    opened.set()
    go_on.wait(30)


t = threading.Thread(target=ui)
t.start()
opened.wait(30)
if route == "destroyed while it lives":
    e.destroy_plugin_node(pid)
go_on.set()
t.join(30)
assert not t.is_alive()
if route == "destroyed after its end":
    e.destroy_plugin_node(pid)
del node
gc.collect()
e.plugin_node_count
if route == "destroyed after its end":
    # A Python thread's join returns before its end has run: the destroy may hand the plug-in
    # to it (released there, once its end runs, which a loaded machine can hold back) or find
    # its editor ended (released here). Either is right.
    wait_until(lambda: not record[8])
    record[5], record[6] = 0, record[5] + record[6]
print(*record)
"""


@pytest.mark.parametrize("route, released_on, released_off", [
    ("destroyed while it lives", 1, 0), ("destroyed after its end", 0, 1)])
def test_a_plugin_handed_to_a_ui_thread_is_released_on_it_as_it_ends(xvfb, route, released_on,
                                                                     released_off):
    # Catches a thread's end that leaves the plug-ins handed to it to another thread (or keeps
    # them): the release must run on the ending thread, the editor's removed() too. A plug-in
    # whose editor ended with its thread is released wherever the node goes afterwards.
    assert run_child(xvfb, PRELUDE, HANDED_THEN_ENDED, MESSAGE_THREAD, route) == [
        f"1 0 0 1 0 {released_on} {released_off} 0 0"]


# The main thread opens the editor and pumps editor_idle; another thread creates a plug-in of the
# same module, whose creation needs the message thread (the main thread's) to run. Prints whether
# it was created, whether it was let through by the UI thread's run loop, and the give-ups.
CREATED_BESIDE_AN_OPEN_EDITOR = """
pid = e.create_plugin_node(path, uid)
node = e.plugin_node(pid)
assert node.open_editor(new_parent()), node.last_error
made = []
other = threading.Thread(target=lambda: made.append(e.create_plugin_node(path, uid)))
other.start()
deadline = time.monotonic() + 30
while not made and time.monotonic() < deadline:
    node.editor_idle()
    time.sleep(0.002)
other.join(30)
node.close_editor()
print(bool(made and made[0]), record[7], record[1])
"""


def test_a_plugin_created_while_another_threads_editor_is_pumped_is_created(xvfb):
    # Catches create_plugin_node keeping the interpreter lock through the plug-in's constructor,
    # which waits for the UI thread, which waits for the interpreter lock (the wait gives up
    # after 5 s here and the creation fails).
    assert run_child(xvfb, PRELUDE, CREATED_BESIDE_AN_OPEN_EDITOR, MESSAGE_THREAD) == [
        "True 1 0"]


# While the editor opens, its size request (inside attached() or show()) has another thread
# destroy the node or tear down every chain. Prints open_editor's answer and last_error, then the
# nodes left and the editor's record (returns into freed memory, window objects alive, ends on
# and off the UI thread) once the UI thread entered the engine again.
DESTROYED_DURING_OPEN = """
""" + SELF_RESIZE_RECORD + """
route = sys.argv[3]
pid = e.create_plugin_node(path, uid)
node = e.plugin_node(pid)
record[0] = 3  # asks for a size while it opens


def destroy(width, height):
    teardown = (lambda: e.destroy_plugin_node(pid)) if route == "destroy_plugin_node" \\
        else e.destroy_all_plugin_chains
    other = threading.Thread(target=teardown)
    other.start()
    other.join()
    return True


node.set_editor_resize_callback(destroy)
opened = node.open_editor(new_parent())
try:
    error = node.last_error
except RuntimeError as gone:
    error = "raised: " + str(gone)
print(opened, error)
del node
gc.collect()
print(e.plugin_node_count, record[4], record[5], record[9], record[10])
"""

SELF_RESIZE_PRELUDE = PRELUDE.split("binary = ")[0] + """
e = se.AudioEngine()


def new_parent():
    w = window(root)
    x.XSync(display, 0)
    return w
"""


@pytest.mark.parametrize("route", ["destroy_plugin_node", "destroy_all_plugin_chains"])
@pytest.mark.parametrize("plugin", [SELF_RESIZE_VST3, SELF_RESIZE_CLAP], ids=["vst3", "clap"])
def test_an_open_whose_plugin_is_destroyed_meanwhile_fails(xvfb, plugin, route):
    # Catches open_editor answering True for an editor whose plug-in another thread destroyed
    # while the application answered the editor's request.
    lines = run_child(xvfb, SELF_RESIZE_PRELUDE, DESTROYED_DURING_OPEN, plugin, route)
    # The node is destroyed by the time open_editor returns, so its last_error cannot be read
    # any more: reading it says why (standard error carries the open's own failure text).
    assert lines == ["False raised: node destroyed", "0 0 0 1 0"]
