"""The suites that write files (the recording and render writers, the offline renderer, the
engine's recording, audio files), C++ and Python, given a temporary folder of their own through
TMPDIR: they leave it empty and write nothing into the machine's temporary folders outside it,
so that two checkouts testing on one machine never share a file."""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

import pytest
from conftest import BUILD_DIR, ROOT

pytestmark = pytest.mark.timeout(600)

CPP_TESTS = ":".join([
    "*RecordWriter*", "Render*", "*/Render*", "*OfflineRenderer*", "*EngineRecording*",
    "JackRecordingTest.*", "AudioFile*", "*/AudioFile*",
    "SimStreamOpenTest.TheAsioControlPanelIsNeverAvailable",
])
PY_TESTS = ["test_engine_recording.py", "test_offline_renderer.py", "test_audio_files.py"]


def names(folder):
    try:
        return set(os.listdir(folder))
    except FileNotFoundError:
        return set()


# How this project's tests name what they write (the fixed names of earlier versions too).
PROJECT_NAME = re.compile(r"(sorvel|record_writer_|render_writers_|offline_renderer_"
                          r"|engine_recording_|asio_panel_take|jack_recording)")


def made_by(name, pids):
    """Whether an entry that appeared outside during the run is these processes' own: it
    carries one of their ids, or it is named as this project's tests name their files and
    carries no other process's id. Whatever else runs on the machine meanwhile (a compiler,
    another checkout's tests) writes there too."""
    numbers = {int(n) for n in re.findall(r"\d{3,}", name)}
    return bool(numbers & pids) or (PROJECT_NAME.match(name) is not None and not numbers)


def run(command, env, timeout):
    process = subprocess.Popen(command, env=env, cwd=ROOT, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    out, _ = process.communicate(timeout=timeout)
    return process.pid, process.returncode, out


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the files are the same without the sanitizers: checked in the "
                           "release pass")
def test_the_file_suites_leave_their_temporary_folder_empty(tmp_path):
    fresh = tmp_path / "tmp"
    fresh.mkdir()
    outside = {pathlib.Path("/tmp"), pathlib.Path(tempfile.gettempdir())}
    before = {folder: names(folder) for folder in outside}
    env = dict(os.environ, TMPDIR=str(fresh))
    env.pop("TEST_TMPDIR", None)  # GoogleTest's own choice would come first

    cpp_pid, code, out = run([str(BUILD_DIR / "tests" / "cpp" / "sorvel_tests"),
                              f"--gtest_filter={CPP_TESTS}", "--gtest_brief=1"], env, 400)
    assert code == 0, out[-4000:]
    # pytest's own folders (tmp_path) live outside TMPDIR, where the check can name them.
    py_pid, code, out = run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                             f"--basetemp={tmp_path / 'basetemp'}", "--timeout=300",
                             *(str(ROOT / "tests" / "py" / name) for name in PY_TESTS)],
                            env, 400)
    assert code == 0, out[-4000:]

    assert sorted(str(p.relative_to(fresh)) for p in fresh.rglob("*")) == []
    left = {str(folder / name) for folder in outside
            for name in names(folder) - before[folder] if made_by(name, {cpp_pid, py_pid})}
    assert sorted(left) == []
