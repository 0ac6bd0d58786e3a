"""The README's first song (two sampler tracks on the default General MIDI bank, the test gain
effect on the bass track) rendered offline with the effect in a sandbox worker equals its render
with the effect in process, with the machine loaded beside it and with three blocks in a row
that each take longer than the audio block's deadline; a sandbox worker that dies part-way
fails the render, naming the plug-in and the cause, and in a stems render leaves the earlier
stems' files as they were. A worker stopped after the last block cannot take the switch back to
realtime processing, which comes once the file is in place: the render succeeds, and the node
and the log tell of the trouble. Caught faults: the sandbox's blocks kept the audio deadline
(0.25 s) and the callback budget in an offline render, so a slow block, or a few in a row,
dropped the plug-in out part-way while the render reported success and nothing in the node's
state told of it."""
import os
import signal
import subprocess

import pytest

from readme_song import assert_same_samples, make_bank, render, render_reference, samples, song

pytestmark = pytest.mark.timeout(240)

# The sandboxed plug-in's blocks 100 to 102 (about 1.2 s into the song at 512 frames a block)
# take 300 ms each: each one past the audio deadline, the three together past the budget.
SLOW_RUN = {"SORVEL_TEST_PLUGIN_FAULT": "slow-run", "SORVEL_TEST_PLUGIN_SLOW_MS": "300",
            "SORVEL_TEST_PLUGIN_SLOW_FROM": "100", "SORVEL_TEST_PLUGIN_SLOW_COUNT": "3"}


@pytest.fixture(scope="module")
def bank(tmp_path_factory):
    return make_bank(tmp_path_factory.mktemp("bank"))


@pytest.fixture
def load():
    """Two busy processes beside the render, ended after the test."""
    burners = [subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"])
               for _ in range(2)]
    yield
    for p in burners:
        p.kill()
        p.wait()


@pytest.mark.parametrize("gain", [None, 0.25], ids=["unity", "gain_0_25"])
def test_the_sandboxed_song_equals_the_in_process_render(se, bank, tmp_path, monkeypatch, load,
                                                        gain):
    reference = render_reference(se, bank, tmp_path / "in_process.wav", gain)

    for name, value in SLOW_RUN.items():
        monkeypatch.setenv(name, value)
    for attempt in range(2):
        engine, node_id = song(se, bank, True, gain)
        node = engine.plugin_node(node_id)
        path = tmp_path / f"sandboxed_{attempt}.wav"
        result = render(se, engine, path)
        assert result.success, result.error
        assert result.error == ""
        assert result.render_time_seconds > 0.85  # the three slow blocks were rendered
        assert node.sandbox_worker_alive and node.last_error == ""
        assert not node.is_auto_bypassed and not node.is_offline_placeholder
        assert_same_samples(samples(se, path), reference, engine.sample_rate,
                            f"sandboxed render {attempt}")
        del node, engine


def test_a_worker_that_dies_part_way_fails_the_render(se, bank, tmp_path):
    engine, node_id = song(se, bank, True, None)
    node = engine.plugin_node(node_id)
    pid = node.sandbox_worker_pid
    assert pid > 0
    killed = []

    def progress(report):
        if not killed and report.percentage > 30.0:
            os.kill(pid, signal.SIGKILL)
            killed.append(report.percentage)

    result = render(se, engine, tmp_path / "song.wav", progress)
    assert killed
    assert not result.success
    assert result.error.startswith("Plug-in 'Sorvel Test Gain' failed during the render: "), \
        result.error
    assert "exited" in result.error.lower(), result.error
    assert not (tmp_path / "song.wav").exists()
    assert not node.sandbox_worker_alive
    assert node.is_offline_placeholder
    assert node.last_error != "" and node.last_error in result.error


def test_a_worker_that_dies_in_the_second_stem_keeps_every_stem_file(se, bank, tmp_path):
    """Catches a stems render that put each stem in place as soon as it was written: the worker
    killed in the second stem's pass failed the render with the first stem's file already
    replaced. Both stems hold the bass through the effect, whose gain the second render
    changes."""
    stems = [[1], [0, 1]]
    engine, _ = song(se, bank, True, 0.25)
    earlier = render(se, engine, tmp_path / "song.wav", stems=stems)
    assert earlier.success, earlier.error
    del engine
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    assert sorted(before) == ["song_tracks01.wav", "song_tracks1.wav"]

    engine, node_id = song(se, bank, True, None)  # unity gain: other stem files
    pid = engine.plugin_node(node_id).sandbox_worker_pid
    killed = []

    def progress(report):
        if not killed and report.percentage > 60.0:
            os.kill(pid, signal.SIGKILL)
            killed.append(report.percentage)

    result = render(se, engine, tmp_path / "song.wav", progress, stems=stems)
    assert killed
    assert not result.success and not result.cancelled
    assert result.error.startswith("Plug-in 'Sorvel Test Gain' failed during the render: "), \
        result.error
    assert list(result.output_paths) == []
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_a_worker_stopped_after_the_last_block_leaves_the_render_a_success(se, bank, tmp_path,
                                                                           capfd):
    """Catches a render that reported failure while its new, complete file already stood where
    the old one was: the worker stopped after the last block cannot switch back to realtime
    processing, which comes after the file is in place and can no longer undo it."""
    (tmp_path / "song.wav").write_bytes(b"the earlier take")
    engine, node_id = song(se, bank, True, None)
    node = engine.plugin_node(node_id)
    pid = node.sandbox_worker_pid
    stopped = []

    def progress(report):
        if not stopped and report.frames_rendered == report.total_frames:
            os.kill(pid, signal.SIGSTOP)
            stopped.append(report.frames_rendered)

    try:
        result = render(se, engine, tmp_path / "song.wav", progress)
    finally:
        os.kill(pid, signal.SIGKILL)
    assert stopped
    assert result.success, result.error
    assert result.error == ""
    assert samples(se, tmp_path / "song.wav").shape == (result.total_frames, 2)
    assert os.listdir(tmp_path) == ["song.wav"], "a temporary was left"
    assert node.last_error != ""
    log = capfd.readouterr().err
    assert "[sorvel] the render's files are in place, but failed to restore plugin " \
           "'Sorvel Test Gain' to realtime render mode" in log, log
