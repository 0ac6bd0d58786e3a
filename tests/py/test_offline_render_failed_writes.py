"""A render that cannot write its files whole leaves every file it would have replaced as it
was: run in a child process whose files may not grow past a limit (SIGXFSZ ignored, so a write
beyond it fails as on a full disk), the render reports the failure with its cause, the earlier
files at its targets keep every byte, and the folder holds no temporary and no partial new
file. A stems render whose later stem fails or is cancelled leaves the earlier stems' files as
they were too. Caught faults: the writers emptied the target first, so a failed write left a
truncated file whose header still read as valid; each stem replaced its file as soon as it was
written. A target that cannot be written fails the render before its first block, naming the
cause. A file that is written reaches the device with the folder entry that names it, where the
folder can be synced; a render into a folder that cannot (a drop folder) reports the file it
put in place."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
from conftest import MODULE_DIR
from unprivileged import NOBODY, run_as_nobody

pytestmark = pytest.mark.timeout(120)

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))  # the child imports its helpers
LIMIT = 64 * 1024  # far below any file of the project below

CHILD = """
import json, random, resource, signal, struct, sys, time
sys.path[:0] = [sys.argv[1], sys.argv[3]]
import sorvel_engine as se
from render_requests import two_strip_stems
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
config.format = getattr(se.RenderFormat, case["format"])
config.bit_depth = getattr(se.RenderBitDepth, case["depth"])
config.end_beat = 2.0
config.tail_seconds = case["tail"]
if case["stems"]:
    config.source = se.RenderSource.Stems
    config.stems = two_strip_stems(se)
renderer = se.OfflineRenderer(engine)
reference_seconds = None
if case["reference"]:
    config.output_path = case["reference"]
    start = time.monotonic()
    reference = renderer.render(config)
    reference_seconds = time.monotonic() - start
    assert reference.success, reference.error
config.output_path = case["path"]


def limit_files():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (case["limit"], resource.RLIM_INFINITY))


progress = None
if case["cancel_in_stem"] is not None or case["limit_in_stem"] is not None:
    def progress(report):
        if case["cancel_in_stem"] is not None and \
                report.percentage > 50.0 * case["cancel_in_stem"] + 10.0:
            renderer.cancel()
        if case["limit_in_stem"] is not None and \
                report.percentage > 50.0 * case["limit_in_stem"] + 10.0:
            limit_files()
elif case["limit"]:
    limit_files()
start = time.monotonic()
result = renderer.render(config, progress)
print(json.dumps({"success": result.success, "cancelled": result.cancelled,
                  "error": result.error, "output_paths": list(result.output_paths),
                  "seconds": time.monotonic() - start, "reference_seconds": reference_seconds}))
"""


def run_child(tmp_path, seed, name, fmt, depth, stems=False, limit=0, cancel_in_stem=None,
              wrapper=(), limit_in_stem=None, tail=0.0, reference=None, cwd=None):
    """Renders the child's project to tmp_path / name (`name` as it is when tmp_path is None),
    after a render of the same request to `reference` when given; `limit` caps the size of the
    files the child writes from the start, or from stem `limit_in_stem` on."""
    case = {"seed": seed, "path": name if tmp_path is None else str(tmp_path / name),
            "format": fmt, "depth": depth, "stems": stems, "limit": limit,
            "cancel_in_stem": cancel_in_stem, "limit_in_stem": limit_in_stem, "tail": tail,
            "reference": reference}
    run = subprocess.run([*wrapper, sys.executable, "-c", CHILD, str(MODULE_DIR),
                          json.dumps(case), TESTS_DIR], capture_output=True, text=True, timeout=100,
                         cwd=cwd)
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
        assert failed["error"] == f"Failed to write {kind} file: {tmp_path / expected}: " \
                                  "File too large"
        assert failed["output_paths"] == []
        after = snapshot(tmp_path)
        assert sorted(after) == sorted(before), "temporary or partial files were left"
        for file_name, data in before.items():
            assert after[file_name] == data, f"{file_name} changed"


# How the second stem's pass ends: cancelled, or its file cannot be written.
SECOND_STEM_ENDS = {
    "cancelled": {"cancel_in_stem": 1},
    "write_fails": {"limit_in_stem": 1, "limit": LIMIT},
}


@pytest.mark.parametrize("ending", SECOND_STEM_ENDS.values(), ids=SECOND_STEM_ENDS.keys())
def test_a_stem_render_ending_in_its_second_stem_keeps_every_target(tmp_path, ending):
    """Catches a stems render that put each stem's file in place as soon as it was written: a
    cancel or a failure in a later stem left the earlier stems' files replaced, while the call
    said the render had not succeeded."""
    earlier = run_child(tmp_path, 1, "mix.flac", "FLAC", "PCM16", stems=True)
    assert earlier["success"], earlier["error"]
    before = snapshot(tmp_path)
    ended = run_child(tmp_path, 2, "mix.flac", "FLAC", "PCM16", stems=True, **ending)
    assert not ended["success"]
    second = tmp_path / stem_names("mix.flac")[1]
    if "cancel_in_stem" in ending:
        assert ended["cancelled"] and ended["error"] == ""
    else:
        assert not ended["cancelled"]
        assert ended["error"] == f"Failed to write stem file: {second}: File too large"
    assert ended["output_paths"] == []
    after = snapshot(tmp_path)
    assert sorted(after) == sorted(before), "temporary or partial files were left"
    for file_name, data in before.items():
        assert after[file_name] == data, f"{file_name} changed"


def in_small_tmpfs(folder):
    """The wrapper that runs a child in a mount namespace of its own where `folder` is a tmpfs
    of 64 KiB, or None where that cannot be made."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    wrapper = (unshare, "--mount", "sh", "-c",
               f'mount -t tmpfs -o size=64k sorvel_full "{folder}" && exec "$@"', "sh")
    probe = subprocess.run([*wrapper, "true"], capture_output=True, timeout=60)
    return wrapper if probe.returncode == 0 else None


# target (relative to the test's folder, None for the empty path), the cause the error names,
# whether the render is refused before its first block, and how the child runs.
TARGETS = {
    "missing_folder": ("no_such_folder/mix.wav", "No such file or directory", True, None),
    "folder_as_target": ("a_folder", "not a regular file", True, None),
    "empty_path": (None, "empty path", True, None),
    "home_taken_literally": ("~/mix.wav", "No such file or directory", True, None),
    "read_only_file": ("read_only.wav", "Permission denied", True, "nobody"),
    "sticky_folder_file_of_another_owner": ("theirs.wav", "Operation not permitted", True,
                                            "sticky"),
    "file_size_limit": ("mix.wav", "File too large", False, "limit"),
    "full_disk": ("mix.wav", "No space left on device", False, "tmpfs"),
}


@pytest.mark.parametrize("target, cause, at_once, how", TARGETS.values(), ids=TARGETS.keys())
def test_a_target_that_cannot_be_written_fails_naming_its_cause(tmp_path, target, cause,
                                                                at_once, how):
    """Catches a render that learned of a target it could not write only after all its passes
    (a typo in a folder's name failed an hour-long render at its end), and a failure that said
    "Failed to write output file: <path>" without why. A target that can be judged at once is
    refused in a small part of the time the same render takes into a good folder; a file that
    only the write itself cannot take fails with the system's reason."""
    folder = tmp_path
    wrapper = ()
    limit = 0
    if how in ("nobody", "sticky"):
        wrapper = run_as_nobody()
        if wrapper is None or (how == "sticky" and os.geteuid() != 0):
            pytest.skip("cannot run a child as an unprivileged user here")
        # Under /tmp itself: the test's own folder is closed to other users.
        folder = Path(tempfile.mkdtemp(prefix="sorvel_read_only_", dir="/tmp"))
    elif how == "tmpfs":
        folder = tmp_path / "full"
        folder.mkdir()
        wrapper = in_small_tmpfs(folder)
        if wrapper is None:
            pytest.skip("cannot mount a small tmpfs in a namespace of this test's own")
    elif how == "limit":
        limit = LIMIT
    try:
        (tmp_path / "a_folder").mkdir()
        path = "" if target is None else str(folder / target)
        if target == "~/mix.wav":
            path = target  # taken as it is, relative to the child's folder
        if how == "nobody":
            (folder / target).write_bytes(b"kept")
            (folder / target).chmod(0o444)
            if os.geteuid() == 0:
                os.chown(folder, NOBODY, NOBODY)
                os.chown(folder / target, NOBODY, NOBODY)
        if how == "sticky":
            # As /tmp: anyone may write the folder and the file, only the file's owner (root
            # here) may replace it.
            folder.chmod(0o1777)
            (folder / target).write_bytes(b"kept")
            (folder / target).chmod(0o666)
        home = Path.home() / "mix.wav"
        home_before = home.read_bytes() if home.exists() else None
        reference = folder / "reference.wav"

        def files():
            return {p: p.read_bytes() for p in folder.rglob("*")
                    if p.is_file() and p != reference}

        before = files()
        # Two minutes of audio: the good render beside it takes far longer than a refusal.
        result = run_child(None, 2, path, "WAV", "PCM16", limit=limit, tail=120.0,
                           reference=str(reference) if at_once else None, wrapper=wrapper,
                           cwd=folder)
        assert not result["success"] and not result["cancelled"]
        assert result["error"] == f"Failed to write output file: {path}: {cause}"
        if at_once:
            assert result["seconds"] < result["reference_seconds"] / 10, result
        assert files() == before, "a file was left or changed"
        assert not (folder / "~").exists()
        assert (home.read_bytes() if home.exists() else None) == home_before
    finally:
        if how in ("nobody", "sticky"):
            shutil.rmtree(folder, ignore_errors=True)


# Lines of strace's output (run with -y, which prints each descriptor's path after it): a
# rename that succeeded, relative to a folder's descriptor or not, and a sync.
FD = r'(?:[A-Z_]+|\d+)<([^>]*)>, '
RENAME = re.compile(r'rename(?:at2?)?\((?:' + FD + r')?"([^"]+)", (?:' + FD + r')?"([^"]+)"'
                    r'.*\)\s*= 0')
FSYNC = re.compile(r'fsync\(\d+<([^>]+)>\)\s*= 0')


def folders_synced_after_renames(trace_lines):
    """The targets renamed into place in one thread's trace, each with whether its folder was
    synced after the rename."""
    synced = {}
    pending = {}  # target -> its folder, once renamed
    for line in trace_lines:
        if m := RENAME.search(line):
            target = os.path.join(m[3] or "", m[4])
            pending[target] = os.path.dirname(target)
            synced[target] = False
        elif m := FSYNC.search(line):
            for target, folder in list(pending.items()):
                if m[1] == folder:
                    synced[target] = True
                    del pending[target]
    return synced


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
@pytest.mark.parametrize("linked", [False, True], ids=["one_folder", "stem_linked_elsewhere"])
def test_every_written_file_is_followed_by_a_sync_of_its_folder(tmp_path, linked):
    """Catches a replacement that renamed the new file into place but never synced the folder:
    a power loss right after a render reported as written could bring the old file back; and a
    set that synced the first file's folder only, while a stem's target was a link into another
    folder, where the rename of that stem's file happened."""
    trace = tmp_path / "trace" / "t"
    trace.parent.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    renamed = {n: out / n for n in stem_names("mix.wav")}
    if linked:
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir()
        second = stem_names("mix.wav")[1]
        (elsewhere / "real.wav").write_bytes(b"an earlier take")
        (out / second).symlink_to(elsewhere / "real.wav")
        renamed[second] = elsewhere / "real.wav"
    wrapper = ["strace", "-f", "-ff", "-qq", "-y", "-s", "4096", "-o", str(trace),
               "-e", "trace=rename,renameat,renameat2,open,openat,fsync"]
    for seed in (1, 2):  # a new file at every target, then a replacement of each
        result = run_child(out, seed, "mix.wav", "WAV", "PCM16", stems=True, wrapper=wrapper)
        assert result["success"], result["error"]
        synced = {}
        for log in trace.parent.iterdir():
            synced.update(folders_synced_after_renames(log.read_text().splitlines()))
            log.unlink()
        assert synced == {str(path): True for path in renamed.values()}, synced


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
