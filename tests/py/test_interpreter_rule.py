"""The interpreter lock and the engine's locks: a Python callback the engine raises while one of
its calls holds an engine lock runs once the lock is let go, and a Python thread that waits for
an engine lock lets the interpreter lock go meanwhile, so the pair never deadlocks. Each case
runs in a child process (callback_deadlock_child.py) with a time limit: a deadlock fails one
case, and so does the test build's lock-rule check, which ends the child naming the lock and
the Python entry."""
import json
import os
import subprocess
import sys

import pytest
from conftest import BUILD_DIR, MODULE_DIR

pytestmark = pytest.mark.timeout(300)

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD_LIMIT = 90

# Callbacks: the editor's (raised by the plug-in inside show(), under the node's render gate, or
# from its main-thread callback, which poll_plugin_latency_changes serves under the control
# mutex) and the offline render's progress. The device and MIDI notifications have no Python
# callback (Python polls them).
CALLBACKS = ["visibility on attach", "resize on attach", "closed on attach",
             "visibility on main thread", "resize on main thread", "closed on main thread",
             "render progress"]
# Engine calls that wait for the control mutex or a node's render gate.
ENGINE_CALLS = ["cmd_set_tempo", "set_parameter", "set_channel_strip_count"]
CASES = [(callback, call) for callback in CALLBACKS for call in ENGINE_CALLS]


def run_child(display, route, call):
    env = dict(os.environ, DISPLAY=display)
    env["PYTHONPATH"] = os.pathsep.join([str(MODULE_DIR), HERE, env.get("PYTHONPATH", "")])
    env["SORVEL_BUILD_DIR"] = str(BUILD_DIR)
    child = subprocess.Popen([sys.executable, os.path.join(HERE, "callback_deadlock_child.py"),
                              route, call], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        stdout, stderr = child.communicate(timeout=CHILD_LIMIT)
    except subprocess.TimeoutExpired:
        child.kill()
        stdout, stderr = child.communicate()
        pytest.fail(f"deadlock: the child did not end within {CHILD_LIMIT} s\n{stderr[-3000:]}")
    assert child.returncode == 0, f"child ended with {child.returncode}\n{stderr[-3000:]}"
    lines = [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]
    assert len(lines) == 1, stdout
    return lines[0]


@pytest.mark.parametrize("route,call", CASES, ids=[f"{r}-{c}" for r, c in CASES])
def test_a_callback_that_lets_the_interpreter_lock_go_never_deadlocks_an_engine_call(
        xvfb, route, call):
    # Catches a callback run under an engine lock while another Python thread waits for that
    # lock holding the interpreter lock: every Python thread stood still.
    found = run_child(xvfb, route, call)
    print(found)
    assert found["callbacks"] > 0
    assert found["calls"] > 0
    assert found["returned_into_freed"] == 0
