"""What an offline render checks of its targets before its first block, for what the commit of
its files will need, and what it leaves in the user's folders when it ends: two stems that are
one file through a link or a hard link are refused at once, naming both; a relative target is
the file of the working folder when the call is made, whatever the application does with that
folder meanwhile; and a render cut short by the interpreter's exit or by SIGTERM (on a daemon
thread) takes its hidden temporary files with it; temporaries that a render cannot remove are
named in its result and its log."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

from conftest import MODULE_DIR
from render_requests import two_strip_stems
from signalled_child import run_signalled_child
from unprivileged import NOBODY, run_as_nobody

pytestmark = pytest.mark.timeout(120)


def project(se):
    """Two tracks, a second of noise each, from a fixed seed."""
    import random
    import struct
    engine = se.AudioEngine()
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2)
    rng = random.Random(7)
    print("noise seed", 7)
    frames = 44100
    for track in (0, 1):
        noise = [rng.uniform(-0.5, 0.5) for _ in range(frames)]
        engine.create_audio_file_node(struct.pack("<%df" % frames, *noise), 1, 44100, 0.0, 2.0,
                                      0.0, 1.0, track_index=track)
    return engine


def stems_config(se, path):
    config = se.RenderConfig()
    config.output_path = str(path)
    config.end_beat = 2.0
    config.tail_seconds = 0.0
    config.source = se.RenderSource.Stems
    config.stems = two_strip_stems(se)
    return config


@pytest.mark.parametrize("link", ["symbolic", "hard"])
def test_two_stems_that_are_one_file_are_refused_at_once_naming_both(se, tmp_path, link):
    """Catches a render that compared its targets' paths as text: the second stem's target, a
    link to the first's file, took both stems' audio in turn, and the render reported success
    with one stem lost."""
    one, two = tmp_path / "mix_one.wav", tmp_path / "mix_two.wav"
    one.write_bytes(b"the earlier take")
    if link == "symbolic":
        two.symlink_to(one.name)
    else:
        os.link(one, two)
    before = sorted(os.listdir(tmp_path))
    reports = []
    result = se.OfflineRenderer(project(se)).render(stems_config(se, tmp_path / "mix.wav"),
                                                    reports.append)
    assert not result.success and not result.cancelled
    assert result.error == f"Two stems would write the same file: {one} and {two}"
    assert reports == []  # refused before the first block
    assert one.read_bytes() == b"the earlier take"
    assert sorted(os.listdir(tmp_path)) == before, "a temporary was left"


def test_a_relative_target_is_the_file_of_the_working_folder_at_the_call(se, tmp_path,
                                                                        monkeypatch):
    """Catches a render that kept a relative target as text: an application that changed its
    working folder during the render (here from the progress callback) made the commit look
    for the render's files in the new folder, so the render failed after its last block and
    left its full-size temporary files in the first one."""
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    monkeypatch.chdir(first)
    config = stems_config(se, "mix.wav")

    def progress(report):
        os.chdir(second)

    result = se.OfflineRenderer(project(se)).render(config, progress)
    assert result.success, result.error
    assert list(result.output_paths) == ["mix_one.wav", "mix_two.wav"]
    assert sorted(os.listdir(first)) == ["mix_one.wav", "mix_two.wav"]
    assert os.listdir(second) == []


CHILD = """
import os, sys, threading, time
sys.path.insert(0, sys.argv[1])
import sorvel_engine as se
folder, how = sys.argv[2:4]

engine = se.AudioEngine()
config = se.RenderConfig()
config.output_path = folder + "/mix.wav"
config.tail_seconds = 3600.0  # an hour of the project's tail: minutes of work
renderer = se.OfflineRenderer(engine)
threading.Thread(target=renderer.render, args=(config,), daemon=True).start()
# The render makes its temporary before its first block, some time after is_rendering turns
# true; the process ends only once it is there.
deadline = time.monotonic() + 30
while not [n for n in os.listdir(folder) if n.startswith(".sorvel-")]:
    if time.monotonic() > deadline:
        print("no temporary before the first block", flush=True)
        sys.exit(3)
    time.sleep(0.005)
print("rendering", flush=True)
if how == "sigterm":
    time.sleep(60)  # the parent ends the process meanwhile
"""


@pytest.mark.parametrize("how", ["interpreter_exit", "sigterm"])
def test_a_render_cut_short_by_the_end_of_the_process_leaves_no_temporary(tmp_path, how):
    """Catches hidden temporary files left in the user's folder by a render on a daemon thread
    when the interpreter exited, or SIGTERM ended the process, before the render did."""
    returncode, _, err, _ = run_signalled_child(
        [sys.executable, "-c", CHILD, str(MODULE_DIR), str(tmp_path), how],
        signal.SIGTERM if how == "sigterm" else None, 60)
    assert returncode == (-signal.SIGTERM if how == "sigterm" else 0), err
    assert os.listdir(tmp_path) == [], "a temporary was left"


READ_ONLY_CHILD = """
import json, os, sys
sys.path.insert(0, sys.argv[1])
import sorvel_engine as se
folder = sys.argv[2]

config = se.RenderConfig()
config.output_path = folder + "/mix.wav"
config.tail_seconds = 5.0
renderer = se.OfflineRenderer(se.AudioEngine())


def progress(report):
    if renderer.is_rendering and os.stat(folder).st_mode & 0o222:
        os.chmod(folder, 0o555)  # the folder made read-only while the render runs
        renderer.cancel()


result = renderer.render(config, progress)
print(json.dumps({"success": result.success, "cancelled": result.cancelled,
                  "error": result.error}))
"""


def test_temporaries_a_cancelled_render_cannot_remove_are_named(tmp_path):
    """Catches a render that let the removal of its temporary fail silently: a folder made
    read-only during the render kept the hidden file, and neither the result nor the log said
    so. Run as nobody, whom the folder's permission bits bind."""
    wrapper = run_as_nobody()
    if wrapper is None:
        pytest.skip("cannot run a child as an unprivileged user here")
    # Under /tmp itself: the test's own folder is closed to other users.
    folder = tempfile.mkdtemp(prefix="sorvel_read_only_", dir="/tmp")
    try:
        if os.geteuid() == 0:
            os.chown(folder, NOBODY, NOBODY)
        run = subprocess.run([*wrapper, sys.executable, "-c", READ_ONLY_CHILD, str(MODULE_DIR),
                              folder], capture_output=True, text=True, timeout=100)
        assert run.returncode == 0, run.stderr
        result = json.loads(run.stdout.strip().splitlines()[-1])
        os.chmod(folder, 0o755)
        left = os.listdir(folder)
        assert len(left) == 1 and left[0].startswith(".sorvel-"), left
        temporary = os.path.join(folder, left[0])
        assert not result["success"] and result["cancelled"]
        assert result["error"] == ("could not remove the render's temporary files: "
                                   f"{temporary} (Permission denied)")
        assert f"could not remove the temporary file '{temporary}': Permission denied" \
            in run.stderr
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder, ignore_errors=True)


def single_config(se, path):
    config = se.RenderConfig()
    config.output_path = str(path)
    config.end_beat = 2.0
    config.tail_seconds = 0.0
    return config


FOLDER_FATES = {
    "single_renamed": (False, "renamed"),
    "single_removed": (False, "removed"),
    "stems_renamed": (True, "renamed"),
    "stems_removed": (True, "removed"),
    "stem_linked_into_a_renamed_folder": (True, "linked_renamed"),
}


@pytest.mark.parametrize("stems, fate", FOLDER_FATES.values(), ids=FOLDER_FATES.keys())
def test_a_render_whose_target_folder_goes_fails_naming_it_and_leaves_nothing(se, tmp_path,
                                                                              stems, fate):
    """Catches a render whose target folder was moved (a file manager, a project saved
    elsewhere) or removed while it ran: it failed with "No such file or directory" and left
    its full-size hidden temporary files in the moved folder, named nowhere, since the
    abandon's unlink of the old path met ENOENT and took each file for gone."""
    root = tmp_path.resolve()
    out, moved, elsewhere = root / "out", root / "moved", root / "elsewhere"
    out.mkdir()
    names = ["mix_one.wav", "mix_two.wav"] if stems else ["mix.wav"]
    for name in names:
        (out / name).write_bytes(b"old " + name.encode())
    goes = out
    if fate == "linked_renamed":  # the second stem's target is a link into another folder
        elsewhere.mkdir()
        (elsewhere / "real.wav").write_bytes(b"old real")
        (out / names[1]).unlink()
        (out / names[1]).symlink_to(elsewhere / "real.wav")
        goes = elsewhere
    before = {folder: sorted(os.listdir(folder)) for folder in (out, elsewhere)
              if folder.exists()}
    config = (stems_config if stems else single_config)(se, out / "mix.wav")

    def progress(report):
        if goes.exists():
            if fate == "removed":
                shutil.rmtree(goes)
            else:
                goes.rename(moved)

    result = se.OfflineRenderer(project(se)).render(config, progress)
    assert not result.success and not result.cancelled
    failed = out / (names[1] if fate == "linked_renamed" else names[0])
    kind = "stem" if stems else "output"
    went = "was removed" if fate == "removed" else f"was moved to '{moved}'"
    assert result.error == (f"Failed to write {kind} file: {failed}: its folder '{goes}' {went} "
                            "while the file was written")
    if fate == "removed":
        assert not goes.exists()
    else:
        assert sorted(os.listdir(moved)) == before[goes], "a temporary was left"
    if goes != out:
        assert sorted(os.listdir(out)) == before[out]
        assert (out / names[0]).read_bytes() == b"old mix_one.wav"
    elif fate != "removed":
        for name in names:
            assert (moved / name).read_bytes() == b"old " + name.encode()
