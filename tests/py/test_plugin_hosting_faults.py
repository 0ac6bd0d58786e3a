"""Plug-in hosting faults that once ended the process, stalled the engine or gave wrong answers:
a truncated module is refused by name before the system loader could fault on it (every scan
and load runs in a child process, so a relapse ends only that child); destroying a plug-in
whose blocks do not run takes no wait for a processing thread on a running stream; parameter
changes the plug-in cannot take, a state for a dead sandbox and an unbounded prime are
refused."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest
from conftest import BUILD_DIR, MODULE_DIR
from polling import wait_until

pytestmark = pytest.mark.timeout(180)

PLUGIN_DIR = BUILD_DIR / "test_plugins"
WORKER = str(BUILD_DIR / "sorvel_plugin_host")
TRUNCATED = "invalid or truncated ELF plug-in module"
# The first bytes of a built module: a whole ELF header and program header table, segments
# that reach far past the end.
CUT_BYTES = 3000

# (format, module or bundle, class id, gain parameter id)
GAINS = {
    "CLAP": ("sorvel_test_gain.clap", "org.sorvel.test.gain", 0),
    "VST3": ("SorvelTestGain.vst3", "5A0B7E116A1E4C019D2B000100000001", 0),
}
THROWING_CLAP = (str(PLUGIN_DIR / "sorvel_test_faults.clap"), "org.sorvel.test.faults.throwing")


# ---- truncated modules -----------------------------------------------------------------------

def place_truncated(home, fmt):
    """The start of the built gain module where the format's scan looks in home."""
    if fmt == "CLAP":
        source = PLUGIN_DIR / GAINS["CLAP"][0]
        target = home / ".clap" / "cut.clap"
        path = target
    else:
        source = PLUGIN_DIR / "SorvelTestGain.vst3" / "Contents" / "x86_64-linux" / "SorvelTestGain.so"
        path = home / ".vst3" / "Cut.vst3"
        target = path / "Contents" / "x86_64-linux" / "Cut.so"
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(source.read_bytes()[:CUT_BYTES])
    return str(path)


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A HOME with one good and one truncated module of each format in its scan folders."""
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("SORVEL_TEST_PLUGIN_FAULT", raising=False)
    shutil.copytree(PLUGIN_DIR / "SorvelTestGain.vst3", tmp_path / ".vst3" / "Gain.vst3")
    (tmp_path / ".clap").mkdir()
    shutil.copyfile(PLUGIN_DIR / GAINS["CLAP"][0], tmp_path / ".clap" / "gain.clap")
    return tmp_path, {fmt: place_truncated(tmp_path, fmt) for fmt in GAINS}


CHILD = """
import json, os, sys
sys.path.insert(0, sys.argv[1])
import sorvel_engine as se
op, path, uid, worker = sys.argv[2:6]
home = os.environ["HOME"] + "/"
def mine(infos):
    return sorted([os.path.basename(i.module_path), i.format.name, i.ok, i.error, i.architecture]
                  for i in infos if i.module_path.startswith(home))
if op == "scan_bundle":
    out = mine(se.scan_bundle(path))
elif op.startswith("scan_"):
    out = mine(getattr(se, op)())
elif op == "create_plugin_node":
    out = se.AudioEngine().create_plugin_node(path, uid)
elif op == "prepare_plugin_node":
    out = se.AudioEngine().prepare_plugin_node(path, uid) is not None
else:
    out = se.AudioEngine().create_sandboxed_plugin_node(path, uid, worker, "")
print(json.dumps(out))
"""


def run_in_child(op, path="", uid=""):
    child = subprocess.run([sys.executable, "-c", CHILD, str(MODULE_DIR), op, path, uid, WORKER],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, f"{op}: exit {child.returncode}\n{child.stderr}"
    return json.loads(child.stdout), child.stderr


def refusal(path, fmt):
    return [os.path.basename(path), fmt, False, TRUNCATED, "x86_64"]


@pytest.mark.parametrize("fmt", sorted(GAINS))
def test_scanning_a_truncated_module_reports_it(home, fmt):
    _, truncated = home
    records, _ = run_in_child("scan_bundle", truncated[fmt])
    assert records == [refusal(truncated[fmt], fmt)]


@pytest.mark.parametrize("op, formats", [("scan_clap_plugins", ["CLAP"]),
                                         ("scan_vst3_plugins", ["VST3"]),
                                         ("scan_all_plugins", ["CLAP", "VST3"])])
def test_a_whole_scan_keeps_its_good_plugins_beside_a_truncated_one(home, op, formats):
    _, truncated = home
    records, _ = run_in_child(op)
    good = {"CLAP": ["gain.clap", "CLAP", True, "", "x86_64"],
            "VST3": ["Gain.vst3", "VST3", True, "", "x86_64"]}
    assert records == sorted([good[f] for f in formats] +
                             [refusal(truncated[f], f) for f in formats])


@pytest.mark.parametrize("fmt", sorted(GAINS))
def test_loading_a_truncated_module_fails_with_the_reason(home, fmt):
    _, truncated = home
    node_id, errors = run_in_child("create_plugin_node", truncated[fmt], GAINS[fmt][1])
    assert node_id == 0
    assert TRUNCATED in errors


@pytest.mark.parametrize("fmt", sorted(GAINS))
def test_a_sandboxed_truncated_module_fails_with_the_reason(home, fmt):
    """The worker refuses the module with a fatal start-up line instead of dying in the
    loader ("sandbox worker exited during startup")."""
    _, truncated = home
    node_id, errors = run_in_child("create_sandboxed_plugin_node", truncated[fmt], GAINS[fmt][1])
    assert node_id == 0
    assert "sandbox worker fatal: Failed to load" in errors, errors


# ---- destroying plug-ins whose blocks do not run, on a running stream --------------------------

@pytest.fixture
def running_engine(se, jack_engine, jack_audio_library):
    """An engine playing silence on the private JACK server (256 frames at 48 kHz)."""
    e = jack_engine
    device = next(d for d in se.enumerate_devices()
                  if d.host_api_type == "jack" and d.max_output_channels >= 2).index
    assert e.open_stream(device, 48000.0, 256).success
    e.start()
    return e


def blocks_pass(count, counter):
    start = counter()
    return wait_until(lambda: counter() >= start + count)


def halted_clap(se, e, state, slot=0):
    """A CLAP plug-in that has started processing and whose blocks then stopped running:
    auto-bypassed on the master chain after it threw, or asleep on silence outside every
    chain (a node on no chain runs on its own, with silent input)."""
    if state == "auto_bypassed":
        node_id = e.create_plugin_node(*THROWING_CLAP)
    else:
        node_id = e.create_plugin_node(str(PLUGIN_DIR / GAINS["CLAP"][0]), GAINS["CLAP"][1])
    assert node_id != 0
    node = e.plugin_node(node_id)
    if state == "auto_bypassed":
        e.cmd_insert_plugin(se.PluginTarget.Master, 0, slot, node_id)
        assert wait_until(lambda: node.is_auto_bypassed)
    else:
        node.sleep_override = se.PluginSleepOverride.Allow
        assert wait_until(lambda: node.processed_blocks > 0)
        assert blocks_pass(4, lambda: node.sleep_blocks)
    return node_id


STATES = ["auto_bypassed", "asleep"]


def wait_before_graph_lock(e, call, name):
    """Seconds `call` spent before its graph-lock window opened, which is where it waits for a
    plug-in's processing thread; the window's own waits for callbacks (long on a loaded machine
    whose server misses cycles) count in its held_ms and are taken off."""
    since = e.graph_lock_window_count
    start = time.monotonic()
    call()
    took = time.monotonic() - start
    # Another thread's window open at the moment takes the call in as a participant.
    windows = e.get_graph_lock_windows(since)
    found = [w for w in windows
             if w.operation_name == name or name in w.participant_operation_names]
    assert len(found) == 1, [(w.operation_name, w.participant_operation_names) for w in windows]
    return took - found[0].held_ms / 1000.0


@pytest.mark.parametrize("state", STATES)
def test_destroying_a_plugin_whose_blocks_do_not_run_waits_for_no_block(se, running_engine,
                                                                       state):
    e = running_engine
    node_id = halted_clap(se, e, state)
    waited = wait_before_graph_lock(e, lambda: e.destroy_plugin_node(node_id),
                                    "destroy_plugin_node")
    assert waited < 0.25, waited  # the processing thread was given 500 ms before
    assert e.plugin_node_count == 0


def test_destroying_all_chains_waits_for_none_of_their_halted_plugins(se, running_engine):
    e = running_engine
    for slot, state in enumerate(["auto_bypassed", "auto_bypassed", "asleep"]):
        halted_clap(se, e, state, slot)
    assert len(e.master_plugin_chain) == 2
    waited = wait_before_graph_lock(e, e.destroy_all_plugin_chains, "destroy_all_plugin_chains")
    assert waited < 0.25, waited  # 500 ms for each of the three before
    assert e.plugin_node_count == 0


# ---- answers to requests the plug-in cannot take ------------------------------------------------

def gain_node(engine, fmt, mode):
    file, uid, _ = GAINS[fmt]
    path = str(PLUGIN_DIR / file)
    if mode == "in_process":
        node_id = engine.create_plugin_node(path, uid)
    else:
        node_id = engine.create_sandboxed_plugin_node(path, uid, WORKER, "")
    assert node_id != 0
    return engine.plugin_node(node_id)


@pytest.mark.parametrize("route", ["set_parameter", "_set_parameter_for_audio_thread"])
@pytest.mark.parametrize("mode", ["in_process", "sandboxed"])
@pytest.mark.parametrize("fmt", sorted(GAINS))
def test_set_parameter_refuses_an_unknown_id_and_a_value_that_is_not_finite(engine, fmt, mode,
                                                                            route):
    node = gain_node(engine, fmt, mode)
    gain = GAINS[fmt][2]
    set_value = getattr(node, route)
    extra = () if route == "set_parameter" else (0,)
    assert set_value(gain, 0.25, *extra) is True
    for param_id, value in [(gain + 77, 0.5), (2**32 - 1, 0.5), (gain, float("nan")),
                            (gain, float("inf")), (gain, float("-inf"))]:
        assert set_value(param_id, value, *extra) is False, (param_id, value)
    assert set_value(gain, 0.75, *extra) is True


@pytest.mark.parametrize("noticed", [False, True], ids=["at_once", "once_noticed"])
@pytest.mark.parametrize("fmt", sorted(GAINS))
def test_a_state_for_a_dead_sandbox_worker_is_refused(engine, fmt, noticed):
    node = gain_node(engine, fmt, "sandboxed")
    state = node.get_component_state()
    assert state and node.set_component_state(state) is True
    os.kill(node.sandbox_worker_pid, signal.SIGKILL)
    assert wait_until(lambda: not node.sandbox_worker_alive)
    if noticed:
        assert node.set_parameter(GAINS[fmt][2], 0.5) is False
        assert node.is_offline_placeholder
    assert node.set_component_state(state) is False
    assert node.set_component_state(state) is False  # the node knows by now in either case
    assert node.is_offline_placeholder
    assert node.get_component_state() == state  # the last state read is still served


def test_prime_refuses_more_than_65536_blocks_at_once(engine):
    node = gain_node(engine, "VST3", "in_process")
    start = time.monotonic()
    for blocks in (65537, 2**31 - 1):
        with pytest.raises(ValueError, match="65536"):
            node.prime(blocks)
    assert time.monotonic() - start < 5.0  # 2**31 - 1 blocks took half an hour
    node.prime(8)
