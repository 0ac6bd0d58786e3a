"""Ctrl-C ends an offline render that has no progress callback: the render notices the pending
interrupt within about a tenth of a second, ends as cancel() ends it (nothing written, an
existing file kept byte for byte, the engine given back) and the call raises
KeyboardInterrupt. Run in a child process rendering a long project whose sandboxed effect takes
5 ms a block, so that the render would go on for half a minute."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import BUILD_DIR, MODULE_DIR

pytestmark = pytest.mark.timeout(240)

GAIN_CLAP = str(BUILD_DIR / "test_plugins" / "sorvel_test_gain.clap")
WORKER = str(BUILD_DIR / "sorvel_plugin_host")
# Every block of the sandboxed effect takes 5 ms: a minute of audio takes about 26 s.
SLOW_EVERY_BLOCK = {"SORVEL_TEST_PLUGIN_FAULT": "slow-run", "SORVEL_TEST_PLUGIN_SLOW_MS": "5",
                    "SORVEL_TEST_PLUGIN_SLOW_FROM": "0",
                    "SORVEL_TEST_PLUGIN_SLOW_COUNT": "100000000"}

CHILD = """
import json, sys, threading, time
sys.path.insert(0, sys.argv[1])
import sorvel_engine as se
gain, worker, path = sys.argv[2:5]

engine = se.AudioEngine()
node = engine.create_sandboxed_plugin_node(gain, "org.sorvel.test.gain", worker, "")
assert node != 0
engine.cmd_insert_plugin(se.PluginTarget.Master, 0, 0, node)
engine.flush_command_queue()
config = se.RenderConfig()
config.output_path = path
config.tail_seconds = 60.0
renderer = se.OfflineRenderer(engine)


def announce():
    while not renderer.is_rendering:
        time.sleep(0.005)
    print("rendering", flush=True)


threading.Thread(target=announce, daemon=True).start()
try:
    result = renderer.render(config)
    outcome = "returned: success=%s cancelled=%s" % (result.success, result.cancelled)
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
ended = time.monotonic()
print(json.dumps({"outcome": outcome, "ended": ended, "is_rendering": renderer.is_rendering,
                  "render_active": engine.offline_render_active}), flush=True)
"""


def test_ctrl_c_ends_a_render_without_a_progress_callback(tmp_path):
    """Catches a render that heard of Ctrl-C only once it returned: it ran to its end, replaced
    the target and only then raised KeyboardInterrupt."""
    target = tmp_path / "song.wav"
    target.write_bytes(b"the earlier take")
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(MODULE_DIR), GAIN_CLAP, WORKER,
                              str(target)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ, **SLOW_EVERY_BLOCK))
    try:
        assert child.stdout.readline().strip() == "rendering"
        sent = time.monotonic()  # the same clock in every process of the machine
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=180)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    assert report["outcome"] == "KeyboardInterrupt", report
    # A tenth of a second of render time, plus the end of the render and a loaded machine.
    assert report["ended"] - sent < 2.0, report
    assert not report["is_rendering"] and not report["render_active"], report
    assert target.read_bytes() == b"the earlier take"
    assert os.listdir(tmp_path) == ["song.wav"], "a temporary was left"
