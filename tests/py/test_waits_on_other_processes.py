"""Calls that wait on another process let go of the interpreter lock while they wait: with a
sandbox worker or the JACK server stopped (SIGSTOP), a Python thread ticking every 10 ms keeps
ticking for as long as the call waits (a sandbox control command waits up to 5 s for its
answer, a reactivation up to 30 s, a teardown 5 s for the worker to quit; a stream start for as
long as the server is stopped), so a plug-in hung in its sandbox or a stalled server freezes no
Python thread. The process is continued afterwards and the call ends with its answer."""
import gc
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
from conftest import BUILD_DIR, MODULE_DIR
from sandbox_workers import worker_children

pytestmark = pytest.mark.timeout(240)

GAIN = str(BUILD_DIR / "test_plugins" / "SorvelTestGain.vst3")
GAIN_UID = "5A0B7E116A1E4C019D2B000100000001"
WORKER = str(BUILD_DIR / "sorvel_plugin_host")
# How long the call is left waiting on the stopped worker, and the longest pause of the ticking
# thread that still counts as running on a loaded machine: both well under the shortest wait
# (5 s), so a call that keeps the lock for its wait shows a pause of seconds.
WATCH_S = 1.0
LONGEST_TICK_GAP_S = 0.5


class Ticker:
    """A Python thread that wakes every 10 ms and keeps the longest pause between two ticks."""

    def __init__(self):
        self.longest = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        last = time.monotonic()
        while not self._stop.wait(0.01):
            now = time.monotonic()
            self.longest = max(self.longest, now - last)
            last = now

    def stop(self):
        self._stop.set()
        self._thread.join(10)
        return self.longest


def stopped_worker_call(worker, call):
    """Runs call() on a thread of its own while the worker is stopped and WATCH_S seconds go by,
    then continues the worker. Returns (the ticking thread's longest pause, whether the call was
    still waiting when the worker continued, its result)."""
    result = []
    os.kill(worker, signal.SIGSTOP)
    try:
        ticker = Ticker()
        caller = threading.Thread(target=lambda: result.append(call()), daemon=True)
        caller.start()
        time.sleep(WATCH_S)
        waiting = caller.is_alive()
        longest = ticker.stop()
    finally:
        try:
            os.kill(worker, signal.SIGCONT)
        except ProcessLookupError:
            pass  # a call that gave up on the worker killed it
    caller.join(60)
    assert not caller.is_alive(), "the call did not end once the worker went on"
    return longest, waiting, result[0] if result else None


class Setup:
    """An engine without a stream with the sandboxed gain published, and the objects a call
    needs. Only `holder` owns the engine, so a call can drop it."""

    def __init__(self, se):
        engine = se.AudioEngine()
        before = worker_children()
        self.node_id = engine.create_sandboxed_plugin_node(GAIN, GAIN_UID, WORKER, "")
        assert self.node_id != 0
        self.node = engine.plugin_node(self.node_id)
        self.state = self.node.get_component_state()
        self.controller = self.node.get_controller_state()
        self.worker = self.node.sandbox_worker_pid
        assert self.worker in worker_children() - before
        self.prepared = None
        self.holder = [engine]

    @property
    def engine(self):
        return self.holder[0]

    def prepare_another(self):
        """A second sandboxed gain held by a prepared handle; its worker is the one to stop."""
        before = worker_children()
        self.prepared = self.engine.prepare_sandboxed_plugin_node(GAIN, GAIN_UID, WORKER, "")
        assert self.prepared.valid
        (self.worker,) = worker_children() - before


def drop_engine(s):
    s.node = None
    s.holder.pop()  # the last reference: the engine is destroyed on the calling thread
    return True


def drop_prepared(s):
    s.prepared = None
    return True


# (name, set-up before the worker stops, the call that waits, what it answers)
WAITS = [
    ("get_component_state", None, lambda s: s.node.get_component_state(), None),
    ("set_component_state", None, lambda s: s.node.set_component_state(s.state), True),
    ("get_controller_state", None, lambda s: s.node.get_controller_state(), None),
    ("set_controller_state", None, lambda s: s.node.set_controller_state(s.controller), True),
    ("set_parameter", None, lambda s: s.node.set_parameter(0, 0.25), True),
    ("get_parameter", None, lambda s: s.node.get_parameter(0), None),
    ("negotiated_arrangement", None, lambda s: s.node.negotiated_arrangement, None),
    ("offline_render_mode", None, lambda s: s.node._set_offline_render_mode(True), True),
    ("refresh_latency", None, lambda s: s.node._refresh_reported_latency_and_tail(), None),
    ("reconfigure_processing", None, lambda s: s.engine.reconfigure_processing(44100.0, 512),
     True),
    ("destroy_plugin_node", None, lambda s: s.engine.destroy_plugin_node(s.node_id), None),
    ("destroy_all_plugin_chains", None, lambda s: s.engine.destroy_all_plugin_chains(), None),
    ("engine_destruction", None, drop_engine, True),
    ("prepared_handle_drop", Setup.prepare_another, drop_prepared, True),
]


@pytest.mark.parametrize("name,setup,call,answer", WAITS, ids=[w[0] for w in WAITS])
def test_a_stopped_worker_freezes_no_python_thread(se, name, setup, call, answer):
    s = Setup(se)
    try:
        if setup is not None:
            setup(s)
        longest, waiting, result = stopped_worker_call(s.worker, lambda: call(s))
        print(f"{name}: longest tick gap {longest * 1e3:.1f} ms, waiting {waiting}")
        assert longest < LONGEST_TICK_GAP_S, f"the ticking thread stopped for {longest:.2f} s"
        assert waiting, "the call did not wait on the stopped worker"
        if answer is not None:
            assert result == answer
    finally:
        s.node = s.prepared = None
        s.holder.clear()
        gc.collect()


# ---- a stopped JACK server -------------------------------------------------------------------

def jack_device(se):
    return next(d for d in se.enumerate_devices()
                if d.host_api_type == "jack" and d.max_output_channels >= 2).index


# (name, set-up of an engine on the server, the call that waits while the server is stopped)
JACK_WAITS = [
    ("initialize", lambda se, e: None, lambda se, e: e.initialize()),
    ("open_stream", lambda se, e: e.initialize(),
     lambda se, e: e.open_stream(jack_device(se), 48000.0, 256).success),
    ("start", lambda se, e: (e.initialize(), e.open_stream(jack_device(se), 48000.0, 256)),
     lambda se, e: e.start()),
]


@pytest.mark.parametrize("name,setup,call", JACK_WAITS, ids=[w[0] for w in JACK_WAITS])
def test_a_stopped_jack_server_freezes_no_python_thread(se, alsa_null, jack_server, name, setup,
                                                        call):
    # The engine initialises the audio library itself, which then talks to the server.
    engine = se.AudioEngine()
    setup(se, engine)
    # A call that keeps the lock also keeps this thread from continuing the server: a process
    # of its own does that in any case.
    resumer = subprocess.Popen(["sh", "-c", f"sleep 20; kill -CONT {jack_server.pid}"])
    result = []
    try:
        jack_server.pause()
        ticker = Ticker()
        caller = threading.Thread(target=lambda: result.append(call(se, engine)), daemon=True)
        caller.start()
        time.sleep(WATCH_S)
        waiting = caller.is_alive()
        longest = ticker.stop()
        jack_server.resume()
        caller.join(60)
        print(f"{name}: longest tick gap {longest * 1e3:.1f} ms, waiting {waiting}")
        assert longest < LONGEST_TICK_GAP_S, f"the ticking thread stopped for {longest:.2f} s"
        assert waiting, "the call did not wait on the stopped server"
        assert not caller.is_alive() and result[0] in (None, True)
    finally:
        jack_server.resume()
        resumer.kill()
        resumer.wait()
        engine.stop()
        engine.close_stream()
        engine.shutdown()
        del engine
        gc.collect()


# ---- a destroy that lets go of the lock never waits for it ----------------------------------

DESTROY_BESIDE_A_WAITING_THREAD = r"""
import gc, os, subprocess, sys, threading, time, weakref
sys.path.insert(0, sys.argv[1])
import sorvel_engine as se
gain, uid, worker_program = sys.argv[2:5]

class Callback:
    def __call__(self, *args):
        return True

engine = se.AudioEngine()
node_id = engine.create_sandboxed_plugin_node(gain, uid, worker_program, "")
node = engine.plugin_node(node_id)
callback = Callback()
gone = weakref.ref(callback)
node.set_editor_resize_callback(callback)
worker = node.sandbox_worker_pid
del node, callback
os.kill(worker, 19)  # SIGSTOP: the destroy below waits for the worker to quit
destroyer = threading.Thread(target=engine.destroy_plugin_node, args=(node_id,))
destroyer.start()
time.sleep(0.5)  # the destroy holds the engine's control lock, waiting on the worker
subprocess.Popen(["sh", "-c", f"sleep 1; kill -CONT {worker}"])
# Waits for the control lock with the interpreter lock held, until the destroy is done; the
# node's last reference to the callback goes meanwhile, on the destroying thread.
engine.flush_command_queue()
destroyer.join(30)
deadline = time.monotonic() + 10
while gone() is not None and time.monotonic() < deadline:
    time.sleep(0.01)
print("destroyed" if not destroyer.is_alive() and gone() is None else "callback kept", flush=True)
"""


def test_a_destroy_without_the_lock_never_waits_for_it(tmp_path):
    """Catches a node whose destruction takes the interpreter lock (to drop an editor callback)
    while it holds the engine's control lock, which a thread holding the interpreter lock waits
    for: the two threads would wait for each other for good."""
    child = subprocess.run(
        [sys.executable, "-c", DESTROY_BESIDE_A_WAITING_THREAD, str(MODULE_DIR), GAIN, GAIN_UID,
         WORKER], capture_output=True, text=True, timeout=60, check=False)
    assert child.stdout.strip() == "destroyed", (child.returncode, child.stdout, child.stderr)
