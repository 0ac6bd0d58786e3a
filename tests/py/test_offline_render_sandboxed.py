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
import shutil
import signal
import subprocess

import numpy as np
import pytest

from conftest import BUILD_DIR, ROOT

pytestmark = pytest.mark.timeout(240)

GAIN_CLAP = str(BUILD_DIR / "test_plugins" / "sorvel_test_gain.clap")
GAIN_ID = "org.sorvel.test.gain"
WORKER = str(BUILD_DIR / "sorvel_plugin_host")
# The sandboxed plug-in's blocks 100 to 102 (about 1.2 s into the song at 512 frames a block)
# take 300 ms each: each one past the audio deadline, the three together past the budget.
SLOW_RUN = {"SORVEL_TEST_PLUGIN_FAULT": "slow-run", "SORVEL_TEST_PLUGIN_SLOW_MS": "300",
            "SORVEL_TEST_PLUGIN_SLOW_FROM": "100", "SORVEL_TEST_PLUGIN_SLOW_COUNT": "3"}


@pytest.fixture(scope="module")
def bank(tmp_path_factory):
    """The default General MIDI bank with its samples made beside it (as scripts/demo makes
    them in the repository)."""
    folder = tmp_path_factory.mktemp("bank")
    shutil.copy(ROOT / "resources" / "sfz" / "default_gm.sfz", folder)
    subprocess.run(["/usr/bin/python3", str(ROOT / "scripts" / "gen_default_gm.py"), "--out",
                    str(folder / "samples")], check=True, timeout=120, stdout=subprocess.DEVNULL)
    return str(folder / "default_gm.sfz")


def song(se, bank, sandboxed, gain):
    """The README's song with the test gain effect on track 1's first insert, in process or
    sandboxed, its gain parameter set when `gain` is given. Returns the engine and the node."""
    engine = se.AudioEngine()
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2, [1, 1], [bank, bank])
    tempo, rate = engine.tempo_map, engine.sample_rate

    def event(kind, beat, track, data1, data2=0):
        ev = se.ScheduledEvent()
        ev.type, ev.track_index, ev.data1, ev.data2 = kind, track, data1, data2
        ev.sample_position = tempo.beats_to_samples(beat, rate)
        ev.beat_position = beat
        return ev

    def note(beat, length, track, key, velocity):
        return [event(se.EventType.NoteOn, beat, track, key, velocity),
                event(se.EventType.NoteOff, beat + length, track, key)]

    events = [event(se.EventType.ProgramChange, 0, 0, 127),
              event(se.EventType.ProgramChange, 0, 1, 33)]
    for beat in range(8):
        events += note(beat, 0.25, 0, 38 if beat % 2 else 36, 110)
        events += note(beat + 0.5, 0.25, 0, 42, 70)
        events += note(beat, 0.9, 1, [40, 40, 43, 45][beat % 4], 100)
    engine.event_scheduler.add_events(events)
    node = (engine.create_sandboxed_plugin_node(GAIN_CLAP, GAIN_ID, WORKER, "") if sandboxed
            else engine.create_plugin_node(GAIN_CLAP, GAIN_ID))
    assert node != 0
    engine.cmd_insert_plugin(se.PluginTarget.Channel, 1, 0, node)
    if gain is not None:
        engine.cmd_set_plugin_parameter(node, 0, gain)
    engine.flush_command_queue()
    return engine, node


def render(se, engine, path, progress=None, stems=()):
    """Renders the song to `path`, or one file beside it per stem, each a list of tracks."""
    config = se.RenderConfig()
    config.output_path = str(path)
    config.format = se.RenderFormat.WAV
    config.bit_depth = se.RenderBitDepth.Float32
    if stems:
        config.source = se.RenderSource.Stems
        parts = []
        for tracks in stems:
            stem = se.StemDescriptor()
            stem.name = "tracks" + "".join(map(str, tracks))
            stem.track_indices, stem.node_ids = tracks, [1500 + t for t in tracks]
            parts.append(stem)
        config.stems = parts
    renderer = se.OfflineRenderer(engine)
    return renderer.render(config, progress) if progress else renderer.render(config)


def samples(se, path):
    return np.frombuffer(se.read_audio_file(str(path))[0], dtype=np.float32).reshape(-1, 2)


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
    engine, _ = song(se, bank, False, gain)
    result = render(se, engine, tmp_path / "in_process.wav")
    assert result.success, result.error
    reference = samples(se, tmp_path / "in_process.wav")
    del engine
    assert np.abs(reference).max() > 0.01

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
        rendered = samples(se, path)
        assert rendered.shape == reference.shape
        differing = np.flatnonzero(np.any(rendered != reference, axis=1))
        assert differing.size == 0, (
            f"render {attempt}: {differing.size} frames differ from the in-process render, "
            f"the first at {differing[0] / engine.sample_rate:.3f} s")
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
