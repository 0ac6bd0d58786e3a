"""A render that cannot write its file whole leaves every file it would have replaced as it
was: run in a child process whose files may not grow past a limit (SIGXFSZ ignored, so a write
beyond it fails as on a full disk), the render reports the failure, the earlier files at its
targets keep every byte, and the folder holds no temporary and no partial new file. A
cancelled render leaves its targets the same way. Caught fault: the writers emptied the target
first, so a failed write left a truncated file whose header still read as valid. A file that
is written reaches the device with the folder entry that names it, where the folder can be
synced; a render into a folder that cannot (a drop folder) reports the file it put in place."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from conftest import MODULE_DIR

pytestmark = pytest.mark.timeout(120)

LIMIT = 64 * 1024  # far below any file of the project below

CHILD = """
import json, random, resource, signal, struct, sys
sys.path.insert(0, sys.argv[1])
import sorvel_engine as se
case = json.loads(sys.argv[2])

engine = se.AudioEngine()
engine.set_channel_strip_count(2)
engine.setup_track_nodes(2)
rng = random.Random(case["seed"])
frames = 44100
for track in (0, 1):
    noise = [rng.uniform(-0.5, 0.5) for _ in range(frames)]
    engine.create_audio_file_node(struct.pack("<%df" % frames, *noise), 1, 44100, 0.0, 2.0, 0.0,
                                  1.0, track_index=track)

config = se.RenderConfig()
config.output_path = case["path"]
config.format = getattr(se.RenderFormat, case["format"])
config.bit_depth = getattr(se.RenderBitDepth, case["depth"])
config.end_beat = 2.0
config.tail_seconds = 0.0
if case["stems"]:
    config.source = se.RenderSource.Stems
    stems = []
    for name, strip in (("one", 1500), ("two", 1501)):
        s = se.StemDescriptor()
        s.name, s.node_ids = name, [strip]
        stems.append(s)
    config.stems = stems
renderer = se.OfflineRenderer(engine)
progress = None
if case["cancel_in_stem"] is not None:
    def progress(report):
        if report.percentage > 50.0 * case["cancel_in_stem"] + 10.0:
            renderer.cancel()
if case["limit"]:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (case["limit"], resource.RLIM_INFINITY))
result = renderer.render(config, progress)
print(json.dumps({"success": result.success, "cancelled": result.cancelled,
                  "error": result.error, "output_paths": list(result.output_paths)}))
"""


def run_child(tmp_path, seed, name, fmt, depth, stems=False, limit=0, cancel_in_stem=None,
              wrapper=()):
    case = {"seed": seed, "path": str(tmp_path / name), "format": fmt, "depth": depth,
            "stems": stems, "limit": limit, "cancel_in_stem": cancel_in_stem}
    run = subprocess.run([*wrapper, sys.executable, "-c", CHILD, str(MODULE_DIR),
                          json.dumps(case)], capture_output=True, text=True, timeout=100)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


def snapshot(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


def stem_names(name):
    base, ext = os.path.splitext(name)
    return [f"{base}_one{ext}", f"{base}_two{ext}"]


# (file name, format, bit depth, stems)
FAILED_WRITES = {
    "wav_pcm16": ("mix.wav", "WAV", "PCM16", False),
    "wav_float": ("mix.wav", "WAV", "Float32", False),
    "flac": ("mix.flac", "FLAC", "PCM24", False),
    "stems_wav": ("mix.wav", "WAV", "PCM24", True),
}


@pytest.mark.parametrize("name, fmt, depth, stems", FAILED_WRITES.values(),
                         ids=FAILED_WRITES.keys())
def test_a_failed_write_keeps_the_existing_target_and_leaves_nothing_behind(
        tmp_path, name, fmt, depth, stems):
    earlier = run_child(tmp_path, 1, name, fmt, depth, stems)
    assert earlier["success"], earlier["error"]
    before = snapshot(tmp_path)
    assert sorted(before) == sorted(stem_names(name) if stems else [name])
    assert all(len(data) > LIMIT for data in before.values())

    # A different project over the same targets, and a new name beside them.
    for target in (name, "new_" + name):
        failed = run_child(tmp_path, 2, target, fmt, depth, stems, limit=LIMIT)
        assert not failed["success"] and not failed["cancelled"]
        kind = "stem" if stems else "output"
        expected = stem_names(target)[0] if stems else target
        assert failed["error"] == f"Failed to write {kind} file: {tmp_path / expected}"
        assert failed["output_paths"] == []
        after = snapshot(tmp_path)
        assert sorted(after) == sorted(before), "temporary or partial files were left"
        for file_name, data in before.items():
            assert after[file_name] == data, f"{file_name} changed"


def test_a_cancelled_stem_render_keeps_the_targets_it_did_not_finish(tmp_path):
    earlier = run_child(tmp_path, 1, "mix.flac", "FLAC", "PCM16", stems=True)
    assert earlier["success"], earlier["error"]
    before = snapshot(tmp_path)
    cancelled = run_child(tmp_path, 2, "mix.flac", "FLAC", "PCM16", stems=True, cancel_in_stem=1)
    assert cancelled["cancelled"] and not cancelled["success"]
    first, second = stem_names("mix.flac")
    # The first stem was finished before the cancel: it is the new file, whole.
    assert cancelled["output_paths"] == [str(tmp_path / first)]
    after = snapshot(tmp_path)
    assert sorted(after) == sorted(before), "temporary or partial files were left"
    assert after[second] == before[second]
    assert after[first] != before[first] and len(after[first]) == len(before[first])


# Lines of strace's output: a rename that succeeded, an open (its flags and descriptor), a sync.
RENAME = re.compile(r'rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]+)", (?:AT_FDCWD, )?"([^"]+)"'
                    r'.*\)\s*= 0')
OPEN = re.compile(r'open(?:at)?\((?:AT_FDCWD, )?"([^"]+)", ([A-Z_|]+).*\)\s*= (\d+)')
FSYNC = re.compile(r'fsync\((\d+)\)\s*= 0')


def folders_synced_after_renames(trace_lines):
    """The targets renamed into place in one thread's trace, each with whether its folder was
    opened and synced after the rename."""
    synced = {}
    pending = {}  # target -> its folder, once renamed
    opened = {}   # descriptor -> the folder it is open on (None: not a folder)
    for line in trace_lines:
        if m := RENAME.search(line):
            pending[m[2]] = os.path.dirname(m[2])
            synced[m[2]] = False
        elif m := OPEN.search(line):
            opened[m[3]] = m[1] if "O_DIRECTORY" in m[2] else None
        elif m := FSYNC.search(line):
            for target, folder in list(pending.items()):
                if opened.get(m[1]) == folder:
                    synced[target] = True
                    del pending[target]
    return synced


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_every_written_file_is_followed_by_a_sync_of_its_folder(tmp_path):
    """Catches a replacement that renamed the new file into place but never synced the folder:
    a power loss right after a render reported as written could bring the old file back."""
    trace = tmp_path / "trace" / "t"
    trace.parent.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    wrapper = ["strace", "-f", "-ff", "-qq", "-s", "4096", "-o", str(trace),
               "-e", "trace=rename,renameat,renameat2,open,openat,fsync"]
    for seed in (1, 2):  # a new file at every target, then a replacement of each
        result = run_child(out, seed, "mix.wav", "WAV", "PCM16", stems=True, wrapper=wrapper)
        assert result["success"], result["error"]
        synced = {}
        for log in trace.parent.iterdir():
            synced.update(folders_synced_after_renames(log.read_text().splitlines()))
            log.unlink()
        assert synced == {str(out / n): True for n in stem_names("mix.wav")}, synced


NOBODY = 65534


def run_as_nobody():
    """The wrapper that runs a child as nobody, or None where that is impossible: root ignores
    a folder's permission bits, so a child of root's would not meet them."""
    if os.geteuid() != 0:
        return ()
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    wrapper = (setpriv, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups")
    probe = subprocess.run([*wrapper, sys.executable, "-c", "import os; print(os.getuid())"],
                           capture_output=True, text=True, timeout=60)
    return wrapper if probe.returncode == 0 and probe.stdout.strip() != "0" else None


@pytest.mark.parametrize("name, fmt, depth", [("mix.wav", "WAV", "PCM16"),
                                              ("mix.flac", "FLAC", "PCM24")],
                         ids=["wav", "flac"])
def test_a_render_into_a_drop_folder_replaces_the_file_and_reports_success(
        tmp_path, name, fmt, depth):
    """Catches a render that replaced the user's file in a folder it may write and enter but
    not read (mode 0333), then reported failure because it could not open the folder to sync
    it: the old file was gone and the call said nothing was written."""
    wrapper = run_as_nobody()
    if wrapper is None:
        pytest.skip("cannot run a child as an unprivileged user here")
    reference = run_child(tmp_path, 2, name, fmt, depth)
    assert reference["success"], reference["error"]
    # Under /tmp itself: the test's own folder is closed to other users.
    drop = Path(tempfile.mkdtemp(prefix="sorvel_drop_", dir="/tmp"))
    try:
        if os.geteuid() == 0:
            os.chown(drop, NOBODY, NOBODY)
        earlier = run_child(drop, 1, name, fmt, depth, wrapper=wrapper)
        assert earlier["success"], earlier["error"]
        os.chmod(drop, 0o333)
        result = run_child(drop, 2, name, fmt, depth, wrapper=wrapper)
        os.chmod(drop, 0o700)
        assert result["success"], result["error"]
        assert result["error"] == ""
        assert os.listdir(drop) == [name], "a temporary was left"
        assert (drop / name).read_bytes() == (tmp_path / name).read_bytes(), "not the new render"
    finally:
        os.chmod(drop, 0o700)
        shutil.rmtree(drop, ignore_errors=True)
