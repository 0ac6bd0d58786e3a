"""Ctrl-C and cancel() end an offline render up to the moment its files are in place: the render
notices a pending interrupt within about a tenth of a second, without a progress callback too,
while it renders its blocks, while it resamples, normalises, dithers and writes after its last
block, and while a sandboxed plug-in's block hangs; it ends as cancel() ends it (nothing
written, an existing file kept byte for byte, no temporary left, the engine given back) and
the call raises KeyboardInterrupt. Ctrl-C runs in a child process, which sets Python's SIGINT
handler itself: a test command started with SIGINT ignored (under nohup, as a background job)
leaves a child without it."""
import json
import os
import signal
import sys
import threading
import time

import pytest

from conftest import BUILD_DIR, MODULE_DIR
from signalled_child import run_signalled_child

pytestmark = pytest.mark.timeout(240)

GAIN_CLAP = str(BUILD_DIR / "test_plugins" / "sorvel_test_gain.clap")
WORKER = str(BUILD_DIR / "sorvel_plugin_host")


def slow_blocks(ms):
    """The environment under which every block of the sandboxed test gain takes `ms` ms."""
    return {"SORVEL_TEST_PLUGIN_FAULT": "slow-run", "SORVEL_TEST_PLUGIN_SLOW_MS": str(ms),
            "SORVEL_TEST_PLUGIN_SLOW_FROM": "0", "SORVEL_TEST_PLUGIN_SLOW_COUNT": "100000000"}


CHILD = """
import json, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever the parent left
sys.path.insert(0, sys.argv[1])
import sorvel_engine as se
gain, worker, path = sys.argv[2:5]
case = json.loads(sys.argv[5])

engine = se.AudioEngine()
if case["sandboxed"]:
    node = engine.create_sandboxed_plugin_node(gain, "org.sorvel.test.gain", worker, "")
    assert node != 0
    engine.cmd_insert_plugin(se.PluginTarget.Master, 0, 0, node)
    engine.flush_command_queue()
config = se.RenderConfig()
config.output_path = path
config.tail_seconds = case["tail"]
config.sample_rate = case["rate"]
config.resample_quality = getattr(se.ResampleQuality, case["quality"])
config.format = getattr(se.RenderFormat, case["format"])
config.bit_depth = getattr(se.RenderBitDepth, case["depth"])
renderer = se.OfflineRenderer(engine)


def announce():
    while not renderer.is_rendering:
        time.sleep(0.005)
    print("rendering", flush=True)


def after_the_last_block(report):
    if report.frames_rendered == report.total_frames:
        print("rendering", flush=True)


progress = None
if case["after_the_last_block"]:
    progress = after_the_last_block
else:
    threading.Thread(target=announce, daemon=True).start()
try:
    result = renderer.render(config, progress) if progress else renderer.render(config)
    outcome = "returned: success=%s cancelled=%s" % (result.success, result.cancelled)
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
ended = time.monotonic()
print(json.dumps({"outcome": outcome, "ended": ended, "is_rendering": renderer.is_rendering,
                  "render_active": engine.offline_render_active}), flush=True)
"""

# What the render does when Ctrl-C comes: (the request, when Ctrl-C is sent, the sandboxed
# effect's time per block in ms or None for no effect). Each would go on for many seconds.
WHEN = {
    # A minute of blocks at 5 ms each: half a minute of passes.
    "blocks": (dict(tail=60.0, rate=44100.0, quality="Linear", format="WAV", depth="Float32"),
               False, 5),
    # A minute at 96 kHz through the sinc resampler: about ten seconds after the last block.
    "resample": (dict(tail=60.0, rate=96000.0, quality="Sinc", format="WAV", depth="Float32"),
                 True, None),
    # Five minutes into 24-bit FLAC: seconds of writing after the last block.
    "write": (dict(tail=300.0, rate=44100.0, quality="Linear", format="FLAC", depth="PCM24"),
              True, None),
    # The effect's first block never answers within the worker's 5 s limit.
    "hung_sandboxed_block": (dict(tail=60.0, rate=44100.0, quality="Linear", format="WAV",
                                  depth="Float32"), False, 60000),
}


@pytest.mark.parametrize("when", WHEN.keys())
def test_ctrl_c_ends_the_render_before_its_file_is_in_place(tmp_path, when):
    """Catches a render that heard of Ctrl-C only once it returned: it ran to its end (or after
    its last block, through its resampling and writing; or waited out a hung sandboxed block's
    limit), replaced the target and only then raised KeyboardInterrupt."""
    request, after_the_last_block, block_ms = WHEN[when]
    case = dict(request, after_the_last_block=after_the_last_block,
                sandboxed=block_ms is not None)
    target = tmp_path / "song.wav"
    target.write_bytes(b"the earlier take")
    env = dict(os.environ, **slow_blocks(block_ms)) if block_ms else dict(os.environ)
    returncode, out, err, sent = run_signalled_child(
        [sys.executable, "-c", CHILD, str(MODULE_DIR), GAIN_CLAP, WORKER, str(target),
         json.dumps(case)], signal.SIGINT, 180, env=env)
    assert returncode == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    assert report["outcome"] == "KeyboardInterrupt", report
    # A tenth of a second of render time, plus the end of the render and a loaded machine.
    assert report["ended"] - sent < 2.0, report
    assert not report["is_rendering"] and not report["render_active"], report
    assert target.read_bytes() == b"the earlier take"
    assert os.listdir(tmp_path) == ["song.wav"], "a temporary was left"


CANCEL_AFTER_THE_LAST_BLOCK = {
    "resample": WHEN["resample"][0],
    "write": WHEN["write"][0],
}


@pytest.mark.parametrize("when", CANCEL_AFTER_THE_LAST_BLOCK.keys())
def test_cancel_after_the_last_block_ends_the_render_before_its_file_is_in_place(se, tmp_path,
                                                                                 when):
    """Catches a render that looked for cancel() only between blocks: called from another
    thread while the render resampled or wrote after its last block, it was ignored, and the
    render replaced the file and reported success."""
    request = CANCEL_AFTER_THE_LAST_BLOCK[when]
    target = tmp_path / "song.wav"
    target.write_bytes(b"the earlier take")
    config = se.RenderConfig()
    config.output_path = str(target)
    config.tail_seconds = request["tail"]
    config.sample_rate = request["rate"]
    config.resample_quality = getattr(se.ResampleQuality, request["quality"])
    config.format = getattr(se.RenderFormat, request["format"])
    config.bit_depth = getattr(se.RenderBitDepth, request["depth"])
    renderer = se.OfflineRenderer(se.AudioEngine())
    last_block = threading.Event()
    cancelled_at = []

    def cancel_after_the_last_block():
        if last_block.wait(120):
            cancelled_at.append(time.monotonic())
            renderer.cancel()

    def progress(report):
        if report.frames_rendered == report.total_frames:
            last_block.set()

    canceller = threading.Thread(target=cancel_after_the_last_block)
    canceller.start()
    result = renderer.render(config, progress)
    returned = time.monotonic()
    last_block.set()
    canceller.join()
    assert result.cancelled and not result.success, result.error
    assert returned - cancelled_at[0] < 2.0
    assert target.read_bytes() == b"the earlier take"
    assert os.listdir(tmp_path) == ["song.wav"], "a temporary was left"
