"""Plug-in editors through the module, on a private X display: an open editor torn down from a
thread other than the one that opened it. Each case runs in a child interpreter, so a crash
fails one case with its exit status."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_DIR, MODULE_DIR
from test_native_view import XLIB, xvfb  # noqa: F401 (a fixture)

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
clap = path.endswith(".clap")
binary = path if clap else os.path.join(
    path, "Contents", "x86_64-linux", os.path.basename(path)[:-5] + ".so")
fixture = ctypes.CDLL(binary)
fixture.sorvel_test_self_resize_record.restype = ctypes.POINTER(ctypes.c_int * 9)
record = fixture.sorvel_test_self_resize_record().contents
ctypes.memset(record, 0, ctypes.sizeof(record))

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


# The editor is opened on the main thread and left alone; another thread destroys the node, tears
# down every chain, or drops the engine's last reference. Prints the window objects alive, whether
# the view's handlers left the run loop, and the returns into freed memory.
TEARDOWN = """
route = sys.argv[3]
assert node.open_editor(parent), node.last_error
del node
gc.collect()
if route == "destroy_plugin_node":
    teardown = lambda: e.destroy_plugin_node(pid)
elif route == "destroy_all_plugin_chains":
    teardown = e.destroy_all_plugin_chains
else:
    engines = [e]
    del e
    teardown = lambda: engines.pop()  # the engine's last reference goes on that thread
other = threading.Thread(target=teardown)
other.start()
other.join()
print(record[5], record[8], record[4])
"""


@pytest.mark.parametrize("route", ["destroy_plugin_node", "destroy_all_plugin_chains",
                                   "engine dropped"])
def test_a_vst3_editor_torn_down_on_another_thread_lets_its_handlers_go_first(xvfb, route):
    # Catches the run loop refusing the view's unregistrations off the thread that opened the
    # editor and then letting go of the handlers the view had freed with its window object.
    assert run_child(xvfb, TEARDOWN, VST3, route) == ["0 1 0"]
