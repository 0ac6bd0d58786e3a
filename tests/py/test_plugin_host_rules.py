"""Plug-in hosting against the strict VST 3 gain (a test plug-in that skips the parameter
queues of 0-frame calls, reads one point per offset and reports its latency through an output
parameter) and the CLAP fault effects: on a running JACK stream, an edit flushed while bypassed
reaches the plug-in, a latency the processor reports reaches delay compensation, in process and
sandboxed, also after a burst of edits, two commands in one block leave the later value, and an
exception from process auto-bypasses the node; a sandboxed start that hangs leaves other Python
threads running; a sandbox's private folder goes when its host process dies."""
import os
import pathlib
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from conftest import BUILD_DIR, MODULE_DIR
from polling import wait_until
from sandbox_workers import worker_children

pytestmark = pytest.mark.timeout(180)

PLUGIN_DIR = BUILD_DIR / "test_plugins"
STRICT_GAIN = str(PLUGIN_DIR / "SorvelTestStrictGain.vst3")
STRICT_GAIN_UID = "5A0B7E116A1E4C019D2B000400000001"
GAIN = str(PLUGIN_DIR / "SorvelTestGain.vst3")
GAIN_UID = "5A0B7E116A1E4C019D2B000100000001"
WORKER = str(BUILD_DIR / "sorvel_plugin_host")
GAIN_ID, LATENCY_ID, THROW_ID = 0, 1, 3
CLAP_FAULTS = str(PLUGIN_DIR / "sorvel_test_faults.clap")
# Plug-ins whose latency follows a parameter: path, uid, the parameter, frames at 1.0. The CLAP
# effect asks for a restart when it changes while active and takes it at the reactivation.
LATENCY_PLUGINS = {
    "vst3": (STRICT_GAIN, STRICT_GAIN_UID, LATENCY_ID, 4096.0),
    "clap": (CLAP_FAULTS, "org.sorvel.test.faults.requests", 0, 8192.0),
}
MODES = ["in_process", "sandboxed"]


def start_on_jack(se, e, path, uid, sandboxed=False):
    """The plug-in on the master chain of an engine playing on JACK: its node and id."""
    device = next(d for d in se.enumerate_devices()
                  if d.host_api_type == "jack" and d.max_output_channels >= 2).index
    assert e.open_stream(device, 48000.0, 256).success
    node_id = (e.create_sandboxed_plugin_node(path, uid, WORKER, "") if sandboxed
               else e.create_plugin_node(path, uid))
    assert node_id != 0
    e.cmd_insert_plugin(se.PluginTarget.Master, 0, 0, node_id)
    e.start()
    node = e.plugin_node(node_id)
    assert node.is_sandboxed == sandboxed
    assert wait_until(lambda: node.processed_blocks >= 4)
    return node, node_id


@pytest.fixture
def running_strict_gain(se, jack_engine, jack_audio_library):
    """The strict gain in process on the master chain of an engine playing on JACK."""
    node, _ = start_on_jack(se, jack_engine, STRICT_GAIN, STRICT_GAIN_UID)
    return jack_engine, node


def blocks_pass(node, count):
    start = node.processed_blocks
    return wait_until(lambda: node.processed_blocks >= start + count)


def processor_gain(node):
    """The gain the strict gain's processor applies: its component state is that one double."""
    return struct.unpack("<d", node.get_component_state())[0]


def test_an_edit_flushed_while_bypassed_reaches_the_plugin_on_a_stream(running_strict_gain):
    _, node = running_strict_gain
    node.bypass = True
    assert blocks_pass(node, 2)
    assert node.set_parameter(GAIN_ID, 0.25)
    # The bypassed node's own 0-frame blocks deliver the edit, which the plug-in skips there;
    # the host reads back the value waiting for the plug-in's next block meanwhile.
    assert wait_until(lambda: not node.params_flush_pending)
    assert blocks_pass(node, 2)
    assert processor_gain(node) == 0.5
    assert node.get_parameter(GAIN_ID) == 0.25
    node.bypass = False
    assert wait_until(lambda: processor_gain(node) == 0.25)
    assert node.get_parameter(GAIN_ID) == 0.25


def test_a_latency_the_processor_reports_reaches_compensation_on_a_stream(running_strict_gain):
    e, node = running_strict_gain
    assert node.latency_samples == 0
    assert node.set_parameter(LATENCY_ID, 0.25)  # 1024 frames

    def polled():
        e.poll_plugin_latency_changes()
        return node.latency_samples == 1024

    assert wait_until(polled)
    assert e.max_pipeline_latency_samples >= 1024


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(LATENCY_PLUGINS))
def test_the_last_of_a_burst_of_latency_edits_reaches_compensation(se, jack_engine, fmt, mode):
    path, uid, param, full_scale = LATENCY_PLUGINS[fmt]
    node, _ = start_on_jack(se, jack_engine, path, uid, mode == "sandboxed")
    assert node.latency_samples == 0
    for frames in (256, 512, 1024, 1536, 2048):
        assert node.set_parameter(param, frames / full_scale)

    def settled():
        jack_engine.poll_plugin_latency_changes()
        return node.latency_samples == 2048 and jack_engine.max_pipeline_latency_samples >= 2048

    assert wait_until(settled), (node.latency_samples, jack_engine.max_pipeline_latency_samples)
    assert blocks_pass(node, 4)
    jack_engine.poll_plugin_latency_changes()
    assert node.latency_samples == 2048


@pytest.mark.parametrize("mode", MODES)
def test_two_commands_in_one_block_leave_the_later_value(se, jack_engine, mode):
    node, node_id = start_on_jack(se, jack_engine, STRICT_GAIN, STRICT_GAIN_UID,
                                  mode == "sandboxed")
    # Queued together, they reach the node at the start of one block.
    jack_engine.cmd_set_plugin_parameter(node_id, GAIN_ID, 0.25)
    jack_engine.cmd_set_plugin_parameter(node_id, GAIN_ID, 0.75)
    assert wait_until(lambda: node.get_parameter(GAIN_ID) == 0.75), node.get_parameter(GAIN_ID)
    assert blocks_pass(node, 2)
    assert node.get_parameter(GAIN_ID) == 0.75


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", ["vst3", "clap"])
def test_an_exception_from_process_auto_bypasses_the_node_and_says_so(se, jack_engine, fmt, mode):
    sandboxed = mode == "sandboxed"
    if fmt == "vst3":
        node, _ = start_on_jack(se, jack_engine, STRICT_GAIN, STRICT_GAIN_UID, sandboxed)
        assert not node.is_auto_bypassed
        assert node.set_parameter(THROW_ID, 1.0)
    else:
        node, _ = start_on_jack(se, jack_engine, CLAP_FAULTS, "org.sorvel.test.faults.throwing",
                                sandboxed)
    assert wait_until(lambda: node.is_auto_bypassed)
    report = node.consume_diagnostics()
    assert "auto-bypassed after an exception in process()" in report, report
    assert not node.is_offline_placeholder


def worker_of_this_process():
    """The pid of a running child of this process started from the sandbox worker, or 0."""
    return min(worker_children(), default=0)


@pytest.mark.parametrize("start", [
    lambda e: e.create_sandboxed_plugin_node(GAIN, GAIN_UID, WORKER, ""),
    lambda e: e.prepare_sandboxed_plugin_node(GAIN, GAIN_UID, WORKER, ""),
], ids=["create", "prepare"])
def test_a_hanging_sandboxed_start_leaves_other_threads_running(engine, monkeypatch, start):
    monkeypatch.setenv("SORVEL_TEST_PLUGIN_FAULT", "hang-load")  # the worker's plug-in hangs
    result = []
    starter = threading.Thread(target=lambda: result.append(start(engine)))
    starter.start()
    # This thread runs Python while the start waits (its time-out is 30 s): it finds the
    # hanging worker and ends it, which ends the start.
    deadline = time.monotonic() + 20.0
    worker = 0
    while not worker and time.monotonic() < deadline:
        worker = worker_of_this_process()
        time.sleep(0.01)
    assert worker and starter.is_alive()
    os.kill(worker, signal.SIGKILL)
    starter.join(20.0)
    assert not starter.is_alive()
    assert result[0] in (0, None)


HOST_SCRIPT = textwrap.dedent("""
    import ctypes, sys, time
    sys.path.insert(0, sys.argv[1])
    import sorvel_engine
    engine = sorvel_engine.AudioEngine()
    node = engine.plugin_node(engine.create_sandboxed_plugin_node(*sys.argv[2:5], ""))
    print(node.sandbox_shared_region_path, flush=True)
    if sys.argv[5] == "segfault":
        sys.stdin.readline()  # the test has seen the region first
        ctypes.string_at(0)
    time.sleep(300)
""")


@pytest.mark.parametrize("death", ["segfault", "SIGKILL", "SIGTERM"])
def test_a_sandboxs_private_folder_goes_with_its_dead_host(tmp_path, death):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    env.pop("SORVEL_TEST_PLUGIN_FAULT", None)
    host = subprocess.Popen(
        [sys.executable, "-c", HOST_SCRIPT, str(MODULE_DIR), GAIN, GAIN_UID, WORKER, death],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    try:
        region = pathlib.Path(host.stdout.readline().strip())
        folder = region.parent
        assert region.is_file() and folder.parent == tmp_path
        if death == "segfault":
            host.stdin.write("\n")
            host.stdin.flush()
        else:
            os.kill(host.pid, getattr(signal, death))
        assert host.wait(60) != 0
        assert wait_until(lambda: not folder.exists(), timeout=30.0)
        assert list(tmp_path.iterdir()) == []
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()


def armed_worker_of(host):
    """The pid of a child of `host` started from the product's worker that has its handler for
    the host's death in place (SIGTERM caught), or 0."""
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            status = (entry / "status").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) != host or "sorvel_plugin_h" not in stat:
            continue
        caught = next(line for line in status.splitlines() if line.startswith("SigCgt:"))
        if int(caught.split()[1], 16) & (1 << (signal.SIGTERM - 1)):
            return int(entry.name)
    return 0


def test_a_sandboxs_work_file_goes_with_a_host_that_dies_while_its_worker_loads(tmp_path):
    """Catches the work file left behind, and the folder with it, when the host dies before its
    worker is ready: the worker hangs in the plug-in's load (the host's start waits up to 30 s)
    while the work file is still in the folder."""
    env = dict(os.environ, TMPDIR=str(tmp_path), SORVEL_TEST_PLUGIN_FAULT="hang-load")
    host = subprocess.Popen(
        [sys.executable, "-c", HOST_SCRIPT, str(MODULE_DIR), GAIN, GAIN_UID, WORKER, "SIGKILL"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=env, text=True)
    try:
        worker = 0

        def armed():
            nonlocal worker
            worker = armed_worker_of(host.pid)
            return worker != 0

        assert wait_until(armed, timeout=20.0)
        (folder,) = tmp_path.iterdir()
        assert sorted(p.suffix for p in folder.iterdir()) == [".json", ".svhshm"]
        assert host.poll() is None  # still in its start
        os.kill(host.pid, signal.SIGKILL)
        assert host.wait(60) != 0
        assert wait_until(lambda: list(tmp_path.iterdir()) == [], timeout=30.0), \
            [p.name for p in tmp_path.rglob("*")]
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
        try:  # a worker that outlived its host
            if worker and "sorvel_plugin_h" in pathlib.Path(f"/proc/{worker}/stat").read_text():
                os.kill(worker, signal.SIGKILL)
        except OSError:
            pass
