"""An engine is never freed under its own device callback: a plug-in block that outlasts the
stop's wait leaves its stream set aside with the block still running; closing the stream,
shutting down and releasing the engine then wait for the block (without the interpreter lock),
and a block that outlasts that wait too finds the engine's memory kept. Each case runs in a
child process (slow_block_child.py) with a private JACK server, so a relapse (the block
returning into a freed engine) ends only that child."""
import json
import os
import subprocess
import sys

import pytest
from conftest import BUILD_DIR, MODULE_DIR
from test_jack_server_loss import free_slot

pytestmark = pytest.mark.timeout(120)

HERE = os.path.dirname(os.path.abspath(__file__))
KEPT = "AudioEngine: a device callback is still running in the engine; its memory is kept"


def run_child(sim, slow_ms):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(MODULE_DIR), HERE, env.get("PYTHONPATH", "")])
    env["SORVEL_BUILD_DIR"] = str(BUILD_DIR)
    child = subprocess.run([sys.executable, os.path.join(HERE, "slow_block_child.py"),
                            str(slow_ms)], env=env, capture_output=True, text=True, timeout=100)
    lines = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
    if child.returncode != 0:
        if lines and "server" in lines[0]:
            free_slot(sim, lines[0]["server"])  # the child ended with its server running
        pytest.fail(f"child ended with {child.returncode} after {child.stdout!r}:\n"
                    f"{child.stderr[-3000:]}")
    assert len(lines) == 2, child.stdout
    return lines[1], child.stderr


def test_shutdown_waits_for_a_slow_block_before_the_engine_is_freed(sim, alsa_null):
    """A 1.5 s block: shutdown waits for it to leave, the engine is then freed."""
    found, errors = run_child(sim, 1500)
    print(found)
    assert found["inside_at_stop"]
    assert KEPT not in errors
    # The block was still running when shutdown began, and shutdown returned once it ended.
    assert found["released_after"] > 1.0, found


def test_a_block_that_outlasts_every_wait_returns_into_kept_memory(sim, alsa_null):
    """A 5 s block outlasts shutdown's and the release's waits: the engine is kept."""
    found, errors = run_child(sim, 5000)
    print(found)
    assert found["inside_at_stop"]
    assert KEPT in errors
