"""The editor-parent checks: a handle is an X11 window id, valid only for an existing window of
this process; and a plug-in editor on a display that the application closes or destroys from a
callback the editor made."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_DIR, MODULE_DIR

FUNCTIONS = ["native_view_handle_valid", "set_native_view_clips_to_bounds"]
DOCS = {
    "native_view_handle_valid": (
        "Validate the native editor parent: a real NSView on macOS or a live same-process HWND "
        "on Windows. Invalid handles are never passed to in-process plug-in code."),
    "set_native_view_clips_to_bounds": (
        "Make a native view clip its subviews/child HWNDs so an embedded plugin editor can't "
        "paint over host chrome. Returns False when the handle is not a valid NSView or "
        "host-owned HWND."),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature_and_docstring(se, name):
    doc = getattr(se, name).__doc__
    assert doc.startswith(f"{name}(view_handle: int) -> bool\n"), doc
    assert doc.endswith("\n" + DOCS[name] + "\n"), doc


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("handle", [0, 1, 0x400001, 2**64 - 1])
def test_handles_of_no_window_of_this_process_are_refused(se, name, handle):
    assert getattr(se, name)(handle) is False


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("handle", [-1, 2**64, 1.5, "1", None])
def test_handle_outside_unsigned_64_bits_is_a_type_error(se, name, handle):
    with pytest.raises(TypeError):
        getattr(se, name)(handle)


# Xlib through ctypes, as an application's toolkit reaches it; shared by the processes below.
XLIB = """
import ctypes, os, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \\
    [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                              ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
display = x.XOpenDisplay(os.environ["DISPLAY"].encode())
assert display
root = x.XDefaultRootWindow(display)
pid_atom = x.XInternAtom(display, b"_NET_WM_PID", 0)

def window(parent, pid=None):
    w = x.XCreateSimpleWindow(display, parent, 0, 0, 16, 16, 0, 0, 0)
    if pid is not None:
        value = ctypes.c_ulong(pid)
        x.XChangeProperty(display, w, pid_atom, 6, 32, 0, ctypes.byref(value), 1)  # CARDINAL
    return w
"""

# The application: windows it made itself are valid whatever _NET_WM_PID they carry; a
# destroyed one is not.
CHILD = XLIB + """
sys.path.insert(0, {module_dir!r})
import sorvel_engine as se

own = window(root, os.getpid())
own_child = window(own)
claims_other = window(root, os.getpid() + 1)
unmarked = window(root)
gone = window(root, os.getpid())
x.XDestroyWindow(display, gone)
x.XSync(display, 0)  # the server has every request before the engine asks
for name in ("own", "own_child", "claims_other", "unmarked", "gone"):
    handle = globals()[name]
    print(name, se.native_view_handle_valid(handle), se.set_native_view_clips_to_bounds(handle))
"""


def test_windows_of_this_process_are_valid_on_a_display(xvfb):
    code = CHILD.format(module_dir=str(MODULE_DIR))
    env = dict(os.environ, DISPLAY=xvfb)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["own True True", "own_child True True",
                                       "claims_other True True", "unmarked True True",
                                       "gone False False"]


# Another process (a child of the application) makes a window inside the application's own
# window and a top-level one that claims the application's process id, prints both and keeps
# its connection (and so its windows) until its input closes.
INTRUDER = XLIB + """
parent, claimed_pid = int(sys.argv[1]), int(sys.argv[2])
inside = window(parent)
claiming = window(root, claimed_pid)
x.XSync(display, 0)
print(inside, claiming, flush=True)
sys.stdin.read()
"""

APPLICATION = XLIB + """
import subprocess
sys.path.insert(0, {module_dir!r})
import sorvel_engine as se

own = window(root, os.getpid())
x.XSync(display, 0)
intruder = subprocess.Popen([sys.executable, "-c", {intruder!r}, str(own), str(os.getpid())],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
inside, claiming = (int(w) for w in intruder.stdout.readline().split())
for name, handle in (("own", own), ("inside", inside), ("claiming", claiming)):
    print(name, se.native_view_handle_valid(handle), se.set_native_view_clips_to_bounds(handle))
intruder.stdin.close()
intruder.wait(timeout=30)
"""


def test_windows_another_process_made_are_refused(xvfb):
    code = APPLICATION.format(module_dir=str(MODULE_DIR), intruder=textwrap.dedent(INTRUDER))
    env = dict(os.environ, DISPLAY=xvfb)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["own True True", "inside False False",
                                       "claiming False False"]


# The application opens the editor of "Sorvel Test Self Resize" (the VST 3 sine instrument or
# the CLAP instrument whose editor asks for a new size from its run-loop timer, or from the
# main-thread call its timer thread asks for, and frees its window object when closed,
# tests/cpp/fixtures/plugins/self_resize_editor.h) and runs the editor's idle, or the engine's
# poll, until its resize callback has run once; the callback closes the editor, destroys the
# node or tears down every chain. Prints the callbacks seen, the times the editor returned into
# its freed window object and the window objects still alive.
# The record of the self-resizing editor at `path` (the .clap file or the .vst3 bundle), reset.
SELF_RESIZE_RECORD = """
clap = path.endswith(".clap")
binary = path if clap else os.path.join(
    path, "Contents", "x86_64-linux", os.path.basename(path)[:-5] + ".so")
fixture = ctypes.CDLL(binary)
fixture.sorvel_test_self_resize_record.restype = ctypes.POINTER(ctypes.c_int * 13)
record = fixture.sorvel_test_self_resize_record().contents
ctypes.memset(record, 0, ctypes.sizeof(record))
"""

SELF_RESIZE = XLIB + """
import time
sys.path.insert(0, {module_dir!r})
import sorvel_engine as se

path, uid, answer = sys.argv[1], sys.argv[2], sys.argv[3]
""" + SELF_RESIZE_RECORD + """
record[0] = 4 if clap else 1  # on the main-thread call, or on the run loop's timer

e = se.AudioEngine()
pid = e.create_plugin_node(path, uid)
node = e.plugin_node(pid)
parent = window(root)
x.XSync(display, 0)
answers = []

def on_resize(width, height):
    answers.append((width, height))
    if answer == "close":
        node.close_editor()
    elif answer == "destroy":
        e.destroy_plugin_node(pid)
    else:
        e.destroy_all_plugin_chains()
    return True

node.set_editor_resize_callback(on_resize)
assert node.open_editor(parent), node.last_error
deadline = time.monotonic() + 60
while not answers and time.monotonic() < deadline:
    if clap:
        fixture.sorvel_test_self_resize_tick()
        e.poll_plugin_latency_changes()
    else:
        node.editor_idle()
        time.sleep(0.001)
print(len(answers), record[4], record[5])
"""


@pytest.mark.parametrize("answer", ["close", "destroy", "teardown"])
@pytest.mark.parametrize("plugin, uid", [
    ("SorvelTestSelfResize.vst3", "5A0B7E116A1E4C019D2B000200000001"),
    ("sorvel_test_self_resize.clap", "org.sorvel.test.self_resize"),
], ids=["vst3", "clap"])
def test_editor_closed_or_destroyed_from_its_own_resize_request(xvfb, plugin, uid, answer):
    code = SELF_RESIZE.format(module_dir=str(MODULE_DIR))
    env = dict(os.environ, DISPLAY=xvfb)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code),
                          str(BUILD_DIR / "test_plugins" / plugin), uid, answer],
                         capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "0", "0"]
