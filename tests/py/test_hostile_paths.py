"""Paths that enter from Python: a NUL byte is refused instead of cutting the path short, a FIFO
or another non-regular file is refused at once instead of blocking, and a multitrack recording
checks every target before it opens any file. Each case runs in a child interpreter under a
time and memory limit, so a hang, a crash or a runaway allocation fails the case."""
import os
import resource
import subprocess
import sys
import textwrap

import pytest

from conftest import MODULE_DIR, BUILD_DIR

pytestmark = pytest.mark.timeout(240)

CHILD_SECONDS = 60
CHILD_MEMORY = 4 << 30


# AddressSanitizer reserves terabytes of address space for its shadow memory, so under it the
# children run with the time bound only.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def limit_memory():
    if not UNDER_ASAN:
        resource.setrlimit(resource.RLIMIT_AS, (CHILD_MEMORY, CHILD_MEMORY))


def run_case(body, folder, env=None, seconds=CHILD_SECONDS):
    """Runs body in a fresh interpreter (se: the module, d: the folder) and returns its output;
    a signal, a non-zero exit or seconds without an end fail the case."""
    code = (f"import os, sys\nsys.path.insert(0, {str(MODULE_DIR)!r})\n"
            f"import sorvel_engine as se\nd = {str(folder)!r}\n" + textwrap.dedent(body))
    try:
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             timeout=seconds, env={**os.environ, **(env or {})},
                             preexec_fn=limit_memory)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the case did not end within {seconds} s (blocked?)")
    assert out.returncode == 0, f"exit {out.returncode}\n{out.stdout}\n{out.stderr}"
    return out.stdout


@pytest.fixture
def folder(tmp_path):
    os.mkfifo(tmp_path / "fifo.wav")
    (tmp_path / "keep.wav").write_bytes(b"precious" * 64)
    (tmp_path / "sub").mkdir()
    return tmp_path


def untouched(folder):
    """Only what the fixture made is there, unchanged."""
    assert sorted(p.name for p in folder.iterdir()) == ["fifo.wav", "keep.wav", "sub"]
    assert (folder / "keep.wav").read_bytes() == b"precious" * 64
    assert list((folder / "sub").iterdir()) == []


# ---- render outputs, SFZ banks, plug-in modules (no device) -------------------------------

RENDER = """
e = se.AudioEngine()
c = se.RenderConfig()
c.end_beat = 1.0
c.tail_seconds = 0.0
c.output_path = {path}
{extra}
r = se.OfflineRenderer(e).render(c)
assert r.success is False, r.error
print(r.error)
"""

NO_DEVICE_CASES = {
    "render_nul": RENDER.format(path="os.path.join(d, 'a\\0b.wav')", extra=""),
    "render_fifo": RENDER.format(path="os.path.join(d, 'fifo.wav')", extra=""),
    "render_flac_fifo": RENDER.format(path="os.path.join(d, 'fifo.wav')",
                                      extra="c.format = se.RenderFormat.FLAC"),
    "render_folder": RENDER.format(path="os.path.join(d, 'sub')", extra=""),
    "render_device": RENDER.format(path="'/dev/null'", extra=""),
    "sfz_select_nul": """
e = se.AudioEngine()
assert e.cmd_select_sfz_bank(os.path.join(d, 'keep.wav\\0x')) is False
""",
    "sfz_select_fifo": """
e = se.AudioEngine()
assert e.cmd_select_sfz_bank(os.path.join(d, 'fifo.wav')) is False
assert e.select_sfz_bank_refusal == "bank_not_readable"
""",
    "plugin_module_fifo": """
e = se.AudioEngine()
assert e.create_plugin_node(os.path.join(d, 'fifo.wav'), "x") == 0
assert e.prepare_plugin_node(os.path.join(d, 'fifo.wav'), "x") is None
""",
    "plugin_module_nul": f"""
e = se.AudioEngine()
path = {str(BUILD_DIR / "test_plugins" / "sorvel_test_gain.clap")!r}
assert e.create_plugin_node(path + "\\0tail", "org.sorvel.test.gain") == 0
assert e.create_plugin_node(path, "org.sorvel.test.gain") != 0  # the path itself loads
""",
}


@pytest.mark.parametrize("case", list(NO_DEVICE_CASES))
def test_hostile_paths_without_a_device(folder, case):
    run_case(NO_DEVICE_CASES[case], folder)
    if case == "render_nul":
        assert not (folder / "a").exists()  # the path was not cut at the NUL
    untouched(folder)


def test_render_to_a_fifo_is_refused_while_a_reader_waits(folder):
    # With a reader the FIFO opens for writing; the type check still refuses it.
    reader = os.open(folder / "fifo.wav", os.O_RDONLY | os.O_NONBLOCK)
    try:
        out = run_case(RENDER.format(path="os.path.join(d, 'fifo.wav')", extra=""), folder)
        assert "Failed to write output file" in out
        assert os.read(reader, 16) == b""
    finally:
        os.close(reader)


# ---- recording targets (a JACK duplex stream) ---------------------------------------------

RECORD = """
e = se.AudioEngine()
e.initialize()
device = next(x for x in se.enumerate_devices()
              if x.host_api_type == "jack" and x.max_input_channels >= 2).index
r = e.open_stream(device, 48000.0, 256, input_device_index=device, enable_input=True,
                  requested_input_channels=2)
assert r.success, (r.error_code, r.error_message)
e.start()
spec = se.RecordingTargetSpec
p = lambda name: os.path.join(d, name)
{body}
assert e.is_recording is False
e.stop()
e.close_stream()
e.shutdown()
"""

RECORDING_CASES = {
    "single_nul": "assert e.start_recording(p('keep.wav\\0x')) is False",
    "single_fifo": "assert e.start_recording(p('fifo.wav')) is False",
    "single_folder": "assert e.start_recording(p('sub')) is False",
    "single_device": "assert e.start_recording('/dev/null') is False",
    "single_missing_folder": "assert e.start_recording(p('none/a.wav')) is False",
    "multi_fifo_after_existing": """
assert e.start_multitrack_recording([spec(0, 0, 1, p('keep.wav')),
                                     spec(1, 1, 1, p('fifo.wav'))]) is False""",
    "multi_nul_after_existing": """
assert e.start_multitrack_recording([spec(0, 0, 1, p('keep.wav')),
                                     spec(1, 1, 1, p('sub/b\\0.wav'))]) is False""",
    "multi_missing_folder_after_existing": """
assert e.start_multitrack_recording([spec(0, 0, 1, p('keep.wav')),
                                     spec(1, 1, 1, p('none/b.wav'))]) is False""",
    "multi_same_path": """
assert e.start_multitrack_recording([spec(0, 0, 1, p('keep.wav')),
                                     spec(1, 1, 1, p('keep.wav'))]) is False""",
    "multi_same_path_after_normalisation": """
assert e.start_multitrack_recording([spec(0, 0, 1, p('sub/new.wav')),
                                     spec(1, 1, 1, p('sub/../sub/./new.wav'))]) is False""",
    "multi_same_file_through_a_link": """
os.symlink(p('keep.wav'), p('sub/link.wav'))
assert e.start_multitrack_recording([spec(0, 0, 1, p('keep.wav')),
                                     spec(1, 1, 1, p('sub/link.wav'))]) is False
os.unlink(p('sub/link.wav'))""",
}


@pytest.mark.parametrize("case", list(RECORDING_CASES))
def test_hostile_recording_targets_on_a_duplex_stream(folder, jack_server, session_alsa_config,
                                                      case):
    env = {"JACK_DEFAULT_SERVER": jack_server.name, "JACK_NO_START_SERVER": "1",
           "ALSA_CONFIG_PATH": session_alsa_config}
    run_case(RECORD.format(body=RECORDING_CASES[case]), folder, env)
    untouched(folder)


def test_valid_multitrack_targets_still_record_into_new_and_existing_files(
        folder, jack_server, session_alsa_config):
    env = {"JACK_DEFAULT_SERVER": jack_server.name, "JACK_NO_START_SERVER": "1",
           "ALSA_CONFIG_PATH": session_alsa_config}
    run_case(RECORD.format(body="""
import time
assert e.start_multitrack_recording([spec(0, 0, 1, p('keep.wav')),
                                     spec(1, 1, 1, p('sub/new.wav'))]) is True
deadline = time.monotonic() + 30
while e.recording_frames_written < 2400 and time.monotonic() < deadline:
    time.sleep(0.02)
results = e.stop_multitrack_recording()
assert all(x.ok for x in results), results
"""), folder, env)
    for name in ("keep.wav", "sub/new.wav"):
        assert (folder / name).read_bytes()[:4] == b"RIFF"
