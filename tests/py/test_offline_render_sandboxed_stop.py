"""A render stopped while a healthy sandboxed plug-in works on one of its blocks (cancel(),
`cancel_active_renders`, Ctrl-C) ends as cancelled and leaves the plug-in as it was: its worker
lives on, its state (a gain set before) is kept, and the next render through it succeeds at that
gain. This holds for every gain of gain_plugins.py (the project's and DPF's, VST 3 and CLAP), at
seeded random moments of the render, and for a worker whose block takes 200 ms (slow, far inside
its limit) stopped inside that block.

Caught fault: the wait for the block ended the worker as soon as the render said stop, whether
the block hung or not; the node went offline and bypassed itself, its state was gone, and every
later render failed naming it."""
import json
import random
import signal
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from conftest import MODULE_DIR
from gain_plugins import GAINS, WORKER, create
from test_hostile_paths import UNDER_ASAN

pytestmark = pytest.mark.timeout(300)

SEED = 9203
HALF = 0.25  # every gain's normalised 0.5 is unity: this halves the signal
RATE = 44100
CLIP_LEVEL = 0.5
# The stop's bound: about a tenth of a second of work, with room for a loaded machine and for
# the sanitized module's slower set-up and clean-up.
STOP_BOUND = 6.0 if UNDER_ASAN else 2.0
ROUNDS = 20  # a stop lands inside a block in a good share of rounds, not in every one


def scene(se, gain=None):
    """One track playing a constant clip, `gain` sandboxed on its first insert when given, set to
    HALF. The engine, the node (None without)."""
    engine = se.AudioEngine()
    engine.set_channel_strip_count(1)
    engine.setup_track_nodes(1)
    clip = struct.pack(f"<{RATE}f", *([CLIP_LEVEL] * RATE))
    engine.create_audio_file_node(clip, 1, RATE, 0.0, 2.0, 0.0, 1.0, track_index=0)
    node = None
    if gain:
        node_id, node = create(engine, gain, "sandboxed")
        engine.cmd_insert_plugin(se.PluginTarget.Channel, 0, 0, node_id)
    assert engine.flush_command_queue()
    if node:
        assert node.set_parameter(gain.gain_id, HALF)
    return engine, node


def request(se, path, tail):
    config = se.RenderConfig()
    config.output_path = str(path)
    config.format = se.RenderFormat.WAV
    config.bit_depth = se.RenderBitDepth.Float32
    config.start_beat, config.end_beat, config.tail_seconds = 0.0, 1.0, tail
    return config


def rendered_level(se, engine, path):
    """The steady level of a short render's left channel (latency lies before its middle)."""
    result = se.OfflineRenderer(engine).render(request(se, path, 0.0))
    assert result.success, result.error
    frames = np.frombuffer(se.read_audio_file(str(path))[0], dtype=np.float32).reshape(-1, 2)
    left = frames[:, 0].astype(np.float64)
    return float(np.median(np.abs(left[len(left) // 2:])))


@pytest.fixture(scope="module")
def dry(se, tmp_path_factory):
    engine, _ = scene(se)
    level = rendered_level(se, engine, tmp_path_factory.mktemp("dry") / "dry.wav")
    assert level > 0.01
    return level


def stop_by_cancel(engine, renderer):
    renderer.cancel()


def stop_by_cancel_active_renders(engine, renderer):
    engine.cancel_active_renders()


STOPS = {"cancel": stop_by_cancel, "cancel_active_renders": stop_by_cancel_active_renders}


def stopped_render(se, engine, path, stop, delay):
    """A long render stopped by `stop` `delay` seconds after it began: its result and how long
    after the stop it returned. A render whose stop lands between blocks ends as one that lands
    inside a block must."""
    renderer = se.OfflineRenderer(engine)
    stopped_at = []

    def stopper():
        deadline = time.monotonic() + 60
        while not renderer.is_rendering and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(delay)
        stopped_at.append(time.monotonic())
        stop(engine, renderer)

    thread = threading.Thread(target=stopper)
    thread.start()
    result = renderer.render(request(se, path, 120.0))
    returned = time.monotonic()
    thread.join()
    return result, returned - stopped_at[0]


def assert_kept(node, pid):
    assert node.sandbox_worker_alive and node.sandbox_worker_pid == pid
    assert node.last_error == ""
    assert not node.is_offline_placeholder and not node.is_auto_bypassed


@pytest.mark.parametrize("fmt", sorted(GAINS))
@pytest.mark.parametrize("stop", STOPS.values(), ids=STOPS.keys())
def test_a_stopped_render_keeps_its_sandboxed_plugin(se, dry, tmp_path, stop, fmt):
    gain = GAINS[fmt]
    rng = random.Random(f"{SEED}-{fmt}-{stop.__name__}")
    print(f"seed {SEED}-{fmt}-{stop.__name__}")
    engine, node = scene(se, gain)
    pid = node.sandbox_worker_pid
    for round_ in range(ROUNDS):
        delay = rng.uniform(0.005, 0.12)
        result, took = stopped_render(se, engine, tmp_path / "long.wav", stop, delay)
        assert result.cancelled and not result.success, (round_, delay, result.error)
        assert took < STOP_BOUND, (round_, delay, took)
        assert not (tmp_path / "long.wav").exists()
        assert_kept(node, pid)
    heard = rendered_level(se, engine, tmp_path / "after.wav")
    assert heard == pytest.approx(dry * 2 * HALF, rel=1e-4), heard / dry
    assert node.get_parameter(gain.gain_id) == pytest.approx(HALF, abs=1e-6)
    assert_kept(node, pid)


# The project's gains read this fault from the environment their worker inherits: the worker's
# first ten blocks take 200 ms each.
SLOW = {"SORVEL_TEST_PLUGIN_FAULT": "slow-run", "SORVEL_TEST_PLUGIN_SLOW_MS": "200",
        "SORVEL_TEST_PLUGIN_SLOW_FROM": "0", "SORVEL_TEST_PLUGIN_SLOW_COUNT": "10"}


@pytest.mark.parametrize("fmt", ["vst3", "clap"])
@pytest.mark.parametrize("stop", STOPS.values(), ids=STOPS.keys())
def test_a_render_stopped_inside_a_slow_block_keeps_the_worker(se, dry, tmp_path, monkeypatch,
                                                               stop, fmt):
    for name, value in SLOW.items():
        monkeypatch.setenv(name, value)
    gain = GAINS[fmt]
    engine, node = scene(se, gain)
    pid = node.sandbox_worker_pid
    # 300 ms in: inside the render's second slow block (or a later one).
    result, took = stopped_render(se, engine, tmp_path / "long.wav", stop, 0.3)
    assert result.cancelled and not result.success, result.error
    assert took < STOP_BOUND, took
    assert_kept(node, pid)
    heard = rendered_level(se, engine, tmp_path / "after.wav")
    assert heard == pytest.approx(dry * 2 * HALF, rel=1e-4), heard / dry
    assert_kept(node, pid)


CHILD = """
import json, signal, struct, sys, threading, time
import numpy as np
signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever the parent left
sys.path.insert(0, sys.argv[1])
import sorvel_engine as se
path, uid, gain_id, worker, folder = sys.argv[2:7]
gain_id, delays = int(gain_id), json.loads(sys.argv[7])
RATE = 44100


def scene(with_gain):
    engine = se.AudioEngine()
    engine.set_channel_strip_count(1)
    engine.setup_track_nodes(1)
    clip = struct.pack(f"<{RATE}f", *([0.5] * RATE))
    engine.create_audio_file_node(clip, 1, RATE, 0.0, 2.0, 0.0, 1.0, track_index=0)
    node = None
    if with_gain:
        node_id = engine.create_sandboxed_plugin_node(path, uid, worker, "")
        assert node_id != 0
        engine.cmd_insert_plugin(se.PluginTarget.Channel, 0, 0, node_id)
        node = engine.plugin_node(node_id)
    assert engine.flush_command_queue()
    if node:
        assert node.set_parameter(gain_id, 0.25)
    return engine, node


def config(name, tail):
    c = se.RenderConfig()
    c.output_path = folder + "/" + name
    c.format, c.bit_depth = se.RenderFormat.WAV, se.RenderBitDepth.Float32
    c.start_beat, c.end_beat, c.tail_seconds = 0.0, 1.0, tail
    return c


def level(engine, name):
    result = se.OfflineRenderer(engine).render(config(name, 0.0))
    if not result.success:
        return result.error
    frames = np.frombuffer(se.read_audio_file(folder + "/" + name)[0], dtype=np.float32)
    left = frames.reshape(-1, 2)[:, 0].astype(np.float64)
    return float(np.median(np.abs(left[len(left) // 2:])))


dry = level(scene(False)[0], "dry.wav")
engine, node = scene(True)
pid = node.sandbox_worker_pid
rounds = []
for delay in delays:
    renderer = se.OfflineRenderer(engine)

    def announce():
        while not renderer.is_rendering:
            time.sleep(0.001)
        time.sleep(delay)
        print("rendering", flush=True)

    threading.Thread(target=announce, daemon=True).start()
    try:
        result = renderer.render(config("long.wav", 120.0))
        outcome = "returned: success=%s cancelled=%s" % (result.success, result.cancelled)
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    ended = time.monotonic()
    kept = dict(alive=node.sandbox_worker_alive, same_pid=node.sandbox_worker_pid == pid,
                last_error=node.last_error, offline=node.is_offline_placeholder,
                bypassed=node.is_auto_bypassed)
    rounds.append({"outcome": outcome, "ended": ended, "kept": kept})
print(json.dumps({"rounds": rounds, "dry": dry, "after": level(engine, "after.wav")}),
      flush=True)
"""


@pytest.mark.parametrize("fmt", sorted(GAINS))
def test_ctrl_c_during_a_render_keeps_its_sandboxed_plugin(tmp_path, fmt):
    """One child renders ROUNDS times, each render interrupted by Ctrl-C at a seeded moment,
    then renders once more in full."""
    gain = GAINS[fmt]
    rng = random.Random(f"{SEED}-ctrl-c-{fmt}")
    print(f"seed {SEED}-ctrl-c-{fmt}")
    delays = [rng.uniform(0.005, 0.12) for _ in range(ROUNDS)]
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(MODULE_DIR), gain.path, gain.uid, str(gain.gain_id),
         WORKER, str(tmp_path), json.dumps(delays)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sent = []
    try:
        for _ in delays:
            assert child.stdout.readline().strip() == "rendering"
            sent.append(time.monotonic())
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=240)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    for at, round_ in zip(sent, report["rounds"]):
        assert round_["outcome"] == "KeyboardInterrupt", round_
        assert round_["ended"] - at < STOP_BOUND, round_
        assert round_["kept"] == dict(alive=True, same_pid=True, last_error="", offline=False,
                                      bypassed=False), round_
    assert isinstance(report["after"], float), report["after"]
    assert report["after"] == pytest.approx(report["dry"] * 2 * HALF, rel=1e-4), report
    assert not (tmp_path / "long.wav").exists()
