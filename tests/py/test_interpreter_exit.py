"""Interpreter exit while other threads are inside engine calls that released the interpreter
lock, or inside callbacks from engine calls, ends the process cleanly. CPython ends such a
thread when it asks for the lock after finalisation began; that unwinding once went through a
guard's destructor (std::terminate, SIGABRT) or through engine code. Each case is a child
interpreter that must exit 0."""
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest
from conftest import BUILD_DIR, MODULE_DIR
from side_by_side import run_side_by_side

pytestmark = pytest.mark.timeout(120)

# A daemon thread renders; the main thread returns at once. An object released during
# finalisation (after the exit hooks ran) holds the finalisation open until the render returned
# and asked for the interpreter lock, or stopped calling its progress object.
CHILD = """
import sys, threading, time, types
sys.path.insert(0, sys.argv[1])
import sorvel_engine as se
with_progress, output = sys.argv[2] == "progress", sys.argv[3]
engine = se.AudioEngine()
renderer = se.OfflineRenderer(engine)
config = se.RenderConfig()
config.output_path = output
config.end_beat = 100.0
reports = []
started = threading.Event()
def progress(report):
    reports.append(report.frames_rendered)
    started.set()
def render():
    if with_progress:
        renderer.render(config, progress)
    else:
        started.set()
        renderer.render(config)
threading.Thread(target=render, daemon=True).start()
started.wait()

class HeldOpenDuringFinalisation:
    # Keeps what it uses: the module's globals may be gone when it is released.
    def __init__(self):
        self.renderer, self.reports, self.with_progress = renderer, reports, with_progress
        self.clock, self.sleep = time.monotonic, time.sleep
    def __del__(self):
        deadline = self.clock() + 60
        seen, since = len(self.reports), self.clock()
        while self.renderer.is_rendering and self.clock() < deadline:
            if len(self.reports) != seen:
                seen, since = len(self.reports), self.clock()
            elif self.with_progress and self.clock() - since > 3.0:
                break  # the progress object is no longer called
            self.sleep(0.01)
        self.sleep(0.5)

holder = types.ModuleType("_held_open")
holder.held = HeldOpenDuringFinalisation()
sys.modules["_held_open"] = holder
del holder
"""


@pytest.mark.parametrize("mode", ["plain", "progress"])
def test_exit_while_a_daemon_thread_renders_ends_the_process_cleanly(tmp_path, mode):
    """Also catches a render that the exit froze instead of stopping: it then stayed rendering
    for good, and the object waiting for it ran out its whole minute."""
    started = time.monotonic()
    child = subprocess.run([sys.executable, "-c", CHILD, str(MODULE_DIR), mode,
                            str(tmp_path / "out.wav")],
                           capture_output=True, text=True, timeout=100)
    took = time.monotonic() - started
    assert child.returncode == 0, child.stderr[-3000:]
    assert "terminate called" not in child.stderr
    assert took < 30, f"the exit waited {took:.1f} s for a render the exit had frozen"
    assert not any(p.name.startswith(".") for p in tmp_path.iterdir()), list(tmp_path.iterdir())


# Callbacks from the engine on the thread that holds the interpreter lock, then the end of the
# script; the time it prints is where the interpreter's exit begins.
DISPATCH_THEN_EXIT = """
import sys, time
sys.path.insert(0, sys.argv[1])
import sorvel_engine as se
scheduler = se.EventScheduler()
events = []
for position in range(3):
    event = se.ScheduledEvent()
    event.sample_position = position
    events.append(event)
scheduler.add_events(events)
offsets = []
scheduler.dispatch(0, 10, lambda event, offset: offsets.append(offset))
assert offsets == [0, 1, 2], offsets
print(time.monotonic(), flush=True)
"""


def test_exit_after_callbacks_on_the_locked_thread_does_not_wait_for_them():
    """Catches a guard that, on a thread already holding the interpreter lock, counted the
    thread in as entering and never out: the exit then waited its whole bound (2 s) for a
    thread that was long done (0.02 s without the fault)."""
    child = subprocess.Popen([sys.executable, "-c", DISPATCH_THEN_EXIT, str(MODULE_DIR)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline()
        child.wait(timeout=60)
        ended = time.monotonic()  # one clock for the whole machine
    finally:
        if child.poll() is None:
            child.kill()
        stderr = child.communicate()[1]
    assert child.returncode == 0, stderr[-3000:]
    exit_begins = float(line)
    assert ended - exit_begins < 1.0, f"the exit took {ended - exit_begins:.2f} s"


def test_bindings_release_and_take_the_interpreter_lock_only_through_the_exit_safe_guards():
    """pybind11's own guards take the lock back in a destructor: a binding that used one would
    bring the failure back for its call."""
    bindings = Path(__file__).resolve().parents[2] / "bindings"
    users = [source.name for source in sorted(bindings.glob("*.[ch]*"))
             if not source.name.startswith("interpreter_lock.")
             and re.search(r"gil_scoped_(release|acquire)|PyEval_(Save|Restore)Thread|"
                           r"PyGILState_(Ensure|Release)", source.read_text())]
    assert users == []


# Daemon threads inside engine calls when the main thread returns (exit_routes_child.py): the
# route and the environment it adds (the test gain's first block lasting 2 s, which a graph lock
# under the control mutex then waits for). Each child shows its fault on its own; a few run side
# by side.
SLOW_FIRST_BLOCK = {"SORVEL_TEST_PLUGIN_FAULT": "slow-block", "SORVEL_TEST_PLUGIN_SLOW_MS": "2000"}
EXIT_ROUTES = [
    # Caught a thread that asked for the control mutex after the exit began keeping the
    # interpreter lock while the mutex's holder waited to take it back (the exit hung), and a
    # thread stopped for the exit still holding the mutex (the exit handler's stop hung).
    ("lock wait begun after the exit", SLOW_FIRST_BLOCK),
    # Caught a thread that took the control mutex during the finalisation asking for the
    # interpreter lock in a destructor, where CPython's thread exit ends in std::terminate.
    ("lock holder outlasting the exit wait", {}),
    # Caught a thread inside an entry (a callback) let in again once the exit had closed, and an
    # exit hook that never closed its phase: the callback's engine call that returned during the
    # finalisation took the interpreter lock there, and CPython's thread exit ended the process
    # (std::terminate).
    ("engine call in a callback outlasting the exit wait", {}),
    # Caught a callback deferred to the end of the call running uncounted on the thread that
    # kept the interpreter lock: the exit did not wait for it, and CPython's thread exit
    # unwound through engine frames (abort, or a segmentation fault).
    ("deferred editor callback", {}),
    # Caught a callback on the thread holding the interpreter lock cut off in the middle by
    # the finalisation (its end never ran).
    ("scheduler callback", {}),
]
CHILDREN_PER_ROUTE = 3
CHILD_LIMIT_S = 90


@pytest.mark.timeout(300)
@pytest.mark.parametrize("route,extra_env", EXIT_ROUTES, ids=[route for route, _ in EXIT_ROUTES])
def test_exit_while_daemon_threads_are_inside_engine_calls_ends_the_process(
        request, session_alsa_config, route, extra_env):
    here = Path(__file__).resolve().parent
    env = dict(os.environ, **extra_env)
    env["PYTHONPATH"] = os.pathsep.join([str(MODULE_DIR), str(here), env.get("PYTHONPATH", "")])
    env["SORVEL_BUILD_DIR"] = str(BUILD_DIR)
    env["ALSA_CONFIG_PATH"] = session_alsa_config
    env["JACK_DEFAULT_SERVER"] = f"sorvel-test-none-{os.getpid()}"
    env["JACK_NO_START_SERVER"] = "1"
    if route == "deferred editor callback":
        env["DISPLAY"] = request.getfixturevalue("xvfb")
    ends = run_side_by_side([sys.executable, str(here / "exit_routes_child.py"), route], env,
                            CHILDREN_PER_ROUTE, CHILD_LIMIT_S)
    for returncode, stdout, stderr in ends:
        stderr = stderr[-3000:]
        assert returncode == 0, stderr
        lines = stdout.split()
        cut_off = lines.count("begun") - lines.count("ended")
        assert cut_off == 0, f"{cut_off} callback(s) cut off\n{stderr}"
