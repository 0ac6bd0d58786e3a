"""One pair of a Python callback the engine raises and an engine call another Python thread makes
over and over, run in a child process by test_interpreter_rule.py so that a deadlock fails one
case (by its time limit) and an abort of the lock-rule check fails it with its message. The
callback gives up the interpreter lock (a 5 ms sleep, as any blocking call does) while the
other thread waits for the engine lock the callback's caller may hold. Prints one JSON line."""
import ctypes
import json
import os
import sys
import tempfile
import threading
import time

import sorvel_engine as se
# The X helpers' source comes from a test module that brings pytest with it. Imported before the
# other thread starts calling the engine over and over: while that thread runs, each of the
# import's thousands of blocking file calls waits a switch interval for the interpreter lock
# (some 10 s per case, nothing the case is about).
from test_native_view import XLIB

PLUGINS = os.path.join(os.environ["SORVEL_BUILD_DIR"], "test_plugins")
SELF_RESIZE = os.path.join(PLUGINS, "sorvel_test_self_resize.clap")
GAIN = os.path.join(PLUGINS, "sorvel_test_gain.clap")

# The self-resizing editor's record (tests/cpp/fixtures/plugins/self_resize_editor.h).
TRIGGER_ON_ATTACH, TRIGGER_ON_MAIN_THREAD = 3, 4
REQUESTS = {"resize": 0, "visibility": 1, "closed": 3}
SETTERS = {"resize": "set_editor_resize_callback", "visibility": "set_editor_visibility_callback",
           "closed": "set_editor_closed_callback"}
ROUNDS = 12


def x_parent():
    """A top-level window of this process on the display named by DISPLAY."""
    names = {}
    exec(XLIB, names)
    parent = names["window"](names["root"])
    names["x"].XSync(names["display"], 0)
    return parent


def editor_callbacks(e, callback, kind, trigger):
    """Opens the self-resizing editor, whose plug-in raises `kind` inside show() (under the
    node's render gate) or from its main-thread callback (served by
    poll_plugin_latency_changes under the control mutex), ROUNDS times."""
    fixture = ctypes.CDLL(SELF_RESIZE)
    fixture.sorvel_test_self_resize_record.restype = ctypes.POINTER(ctypes.c_int * 13)
    record = fixture.sorvel_test_self_resize_record().contents
    ctypes.memset(record, 0, ctypes.sizeof(record))
    record[0] = trigger
    record[1] = REQUESTS[kind]
    pid = e.create_plugin_node(SELF_RESIZE, "org.sorvel.test.self_resize")
    node = e.plugin_node(pid)
    parent = x_parent()
    for _ in range(ROUNDS):
        getattr(node, SETTERS[kind])(callback)
        # A gui that reports itself closed inside show() did not open.
        closed_in_show = kind == "closed" and trigger == TRIGGER_ON_ATTACH
        assert node.open_editor(parent) != closed_in_show, node.last_error
        if trigger == TRIGGER_ON_MAIN_THREAD:
            fixture.sorvel_test_self_resize_tick()
            e.poll_plugin_latency_changes()
        node.close_editor()
    e.destroy_plugin_node(pid)
    return record[4]  # returns into a freed editor


def render_progress(e, callback):
    """An offline render whose progress callback is the callback."""
    config = se.RenderConfig()
    config.output_path = os.path.join(tempfile.mkdtemp(), "render.wav")
    config.end_beat = 1.0
    config.tail_seconds = 0.0
    result = se.OfflineRenderer(e).render(config, lambda report: callback())
    assert result.success, result.error_message
    return 0


def main(route, call):
    e = se.AudioEngine()
    other = e.plugin_node(e.create_plugin_node(GAIN, "org.sorvel.test.gain"))
    calls = {
        "cmd_set_tempo": lambda: e.cmd_set_tempo(120.0),
        "set_parameter": lambda: other.set_parameter(0, 0.5),
        "set_channel_strip_count": lambda: e.set_channel_strip_count(2),
    }
    seen = [0]

    def callback(*args):
        seen[0] += 1
        time.sleep(0.005)  # gives up the interpreter lock
        return True

    stop = threading.Event()
    made = [0]

    def hammer():
        while not stop.is_set():
            try:
                calls[call]()
            except RuntimeError:
                pass  # refused while a render runs
            made[0] += 1

    other_thread = threading.Thread(target=hammer)
    other_thread.start()
    try:
        if route == "render progress":
            freed = render_progress(e, callback)
        else:
            kind, _, where = route.partition(" ")
            trigger = TRIGGER_ON_ATTACH if where == "on attach" else TRIGGER_ON_MAIN_THREAD
            freed = editor_callbacks(e, callback, kind, trigger)
    finally:
        stop.set()
        other_thread.join()
    print(json.dumps({"callbacks": seen[0], "calls": made[0], "returned_into_freed": freed}),
          flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
