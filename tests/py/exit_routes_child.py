"""One way for the interpreter to exit while daemon threads are inside engine calls, run in a
child process by test_interpreter_exit.py: the main thread sets the scene and returns, and the
process must then end by itself with status 0. A callback writes "begun" and "ended" lines
(straight to descriptor 1: nothing buffered is lost at exit), so the parent sees whether one
that was running when the exit began ran to its end. Arguments: the route; the editor route's
X server is named by DISPLAY."""
import atexit
import ctypes
import os
import signal
import sys
import threading
import time

# The application's exit handlers, which run after the module's exit hook (handlers run
# last-registered first): daemon threads run meanwhile, so what they start then reaches the
# engine after the exit began.
exit_handlers = []
atexit.register(lambda: [handler() for handler in exit_handlers])

import simulated_speakers  # noqa: E402 (after the handler above)
import sorvel_engine as se  # noqa: E402

PLUGINS = os.path.join(os.environ["SORVEL_BUILD_DIR"], "test_plugins")
GAIN_CLAP = os.path.join(PLUGINS, "sorvel_test_gain.clap")
GAIN_VST3 = os.path.join(PLUGINS, "SorvelTestGain.vst3")
GAIN_VST3_UID = "5A0B7E116A1E4C019D2B000100000001"
WORKER = os.path.join(os.environ["SORVEL_BUILD_DIR"], "sorvel_plugin_host")
SELF_RESIZE = os.path.join(PLUGINS, "sorvel_test_self_resize.clap")
SLOW_BLOCK_S = int(os.environ.get("SORVEL_TEST_PLUGIN_SLOW_MS", "0")) / 1000


def say(text):
    os.write(1, (text + "\n").encode())


def daemon(target):
    threading.Thread(target=target, daemon=True).start()


def after_the_exit_began():
    """Waits until the main thread has returned; the module's exit hook runs right after."""
    while threading.main_thread().is_alive():
        time.sleep(0.01)
    time.sleep(0.2)


def wait_for(condition, seconds=30.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.005)


def playing_engine():
    """An engine playing a simulated device in real time, its master chain the test gain,
    whose first block (SORVEL_TEST_PLUGIN_FAULT=slow-block) is in progress on return."""
    simulated_speakers.prepare()
    e = se.AudioEngine()
    e.initialize()
    node_id = e.create_plugin_node(GAIN_CLAP, "org.sorvel.test.gain")
    e.cmd_insert_plugin(se.PluginTarget.Master, 0, 0, node_id)
    simulated_speakers.play(e)
    return e


def lock_wait_begun_after_the_exit():
    """One thread holds the control mutex through a plug-in's creation and waits under it,
    without the interpreter lock, for the slow block to end (the graph lock's wait for the
    device); once the exit has begun, another asks for the control mutex holding the
    interpreter lock."""
    e = playing_engine()

    def churn():
        while True:
            e.destroy_plugin_node(e.create_plugin_node(GAIN_CLAP, "org.sorvel.test.gain"))

    def tempo():
        after_the_exit_began()
        while True:
            e.cmd_set_tempo(120.0)
            e.flush_command_queue()

    daemon(churn)
    daemon(tempo)
    time.sleep(0.3)  # the creation waits under the control mutex

    # Once the slow block has ended, the application stops its stream, which takes the
    # control mutex: no thread stopped for the exit may still hold it.
    def stop_the_stream():
        time.sleep(SLOW_BLOCK_S + 0.5)
        e.stop()
        e.close_stream()

    exit_handlers.append(stop_the_stream)


def stopped_sandboxed_plugin():
    """A sandboxed plug-in, its state, and its worker stopped: setting the state waits for the
    worker, without the interpreter lock and holding the control mutex, until it goes on."""
    e = se.AudioEngine()
    node = e.plugin_node(e.create_sandboxed_plugin_node(GAIN_VST3, GAIN_VST3_UID, WORKER, ""))
    state = node.get_component_state()
    os.kill(node.sandbox_worker_pid, signal.SIGSTOP)  # the worker dies with this process anyway
    return e, node, state


def continue_during_finalisation(worker, hold_s=1.0):
    """Lets the stopped worker go on during the finalisation, after every exit handler, and
    holds the finalisation open for hold_s meanwhile."""

    class ContinuedDuringFinalisation:
        """Released during the finalisation."""

        def __init__(self):
            # The module's globals may be gone when it is released.
            self.kill, self.go_on, self.sleep = os.kill, signal.SIGCONT, time.sleep

        def __del__(self):
            self.kill(worker, self.go_on)
            self.sleep(hold_s)  # the waiting threads go on meanwhile

    holder = type(sys)("_held_open")
    holder.held = ContinuedDuringFinalisation()
    sys.modules["_held_open"] = holder


def lock_holder_outlasting_the_exit_wait():
    """One thread sets a sandboxed plug-in's state while its worker is stopped, holding the
    control mutex without the interpreter lock; another waits for that mutex. The exit's wait
    for threads ends first; the worker goes on during the finalisation, and the mutex comes
    free there."""
    e, node, state = stopped_sandboxed_plugin()
    daemon(lambda: node.set_component_state(state))
    time.sleep(0.3)
    daemon(lambda: e.cmd_set_tempo(120.0))
    time.sleep(0.3)
    continue_during_finalisation(node.sandbox_worker_pid)


def engine_call_in_a_callback_outlasting_the_exit_wait():
    """A callback from the engine (an entry into Python, which the exit waits for) sets a
    sandboxed plug-in's state while its worker is stopped: the call lets the interpreter lock go
    and outlasts the exit's wait. The worker goes on during the finalisation, and the call
    returns there, inside its entry, after the exit closed."""
    e, node, state = stopped_sandboxed_plugin()
    scheduler = se.EventScheduler()
    event = se.ScheduledEvent()
    event.sample_position = 0
    scheduler.add_events([event])
    entered = threading.Event()

    def set_the_state(*args):
        entered.set()
        node.set_component_state(state)

    daemon(lambda: scheduler.dispatch(0, 1, set_the_state))
    assert entered.wait(30)
    time.sleep(0.3)  # the call waits for the worker
    # The call returns well inside the finalisation, also on a loaded machine.
    continue_during_finalisation(node.sandbox_worker_pid, hold_s=2.0)


def callback(sleep_s):
    """A callback that runs for sleep_s, letting the interpreter lock go meanwhile."""
    calls = [0]

    def run(*args):
        calls[0] += 1
        say("begun")
        time.sleep(sleep_s)
        say("ended")
        return True

    return run, calls


def deferred_editor_callback():
    """The self-resizing editor raises its visibility callback inside show(), under the node's
    render gate: it runs once the open lets the gate go, on the thread that opened it."""
    from test_native_view import XLIB
    names = {}
    exec(XLIB, names)
    parent = names["window"](names["root"])
    names["x"].XSync(names["display"], 0)
    fixture = ctypes.CDLL(SELF_RESIZE)
    fixture.sorvel_test_self_resize_record.restype = ctypes.POINTER(ctypes.c_int * 13)
    record = fixture.sorvel_test_self_resize_record().contents
    ctypes.memset(record, 0, ctypes.sizeof(record))
    record[0] = 3  # raised on attach
    record[1] = 1  # the visibility request
    e = se.AudioEngine()
    node = e.plugin_node(e.create_plugin_node(SELF_RESIZE, "org.sorvel.test.self_resize"))
    run, calls = callback(0.02)
    node.set_editor_visibility_callback(run)

    def editor():
        while True:
            node.open_editor(parent)
            node.close_editor()

    daemon(editor)
    wait_for(lambda: calls[0] >= 2)


def scheduler_callback():
    """The event scheduler calls back on the thread that holds the interpreter lock."""
    def event_at(position):
        event = se.ScheduledEvent()
        event.sample_position = position
        return event

    scheduler = se.EventScheduler()
    scheduler.add_events([event_at(position) for position in range(100)])
    run, calls = callback(0.2)

    def dispatch():
        while True:
            scheduler.seek(0)
            scheduler.dispatch(0, 100, run)

    daemon(dispatch)
    wait_for(lambda: calls[0] >= 1)


ROUTES = {
    "lock wait begun after the exit": lock_wait_begun_after_the_exit,
    "lock holder outlasting the exit wait": lock_holder_outlasting_the_exit_wait,
    "engine call in a callback outlasting the exit wait":
        engine_call_in_a_callback_outlasting_the_exit_wait,
    "deferred editor callback": deferred_editor_callback,
    "scheduler callback": scheduler_callback,
}

if __name__ == "__main__":
    ROUTES[sys.argv[1]]()
