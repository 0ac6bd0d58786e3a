"""AudioEngine's recording and input entries and the recording value classes: conversion,
defaults, refusals without device input, and takes recorded from a JACK stream's input: refused
starts change no file (also on a full file system and for two paths to one file), and a take
that its stream's close or change ends is still reported."""
import contextlib
import errno
import gc
import os
import pathlib
import struct
import subprocess
import time
import weakref

import pytest

from polling import wait_until

pytestmark = pytest.mark.timeout(120)


def test_target_spec_defaults_fields_and_text(se):
    s = se.RecordingTargetSpec()
    assert (s.track_index, s.input_channel, s.channels, s.path) == (0, 0, 1, "")
    s = se.RecordingTargetSpec(3, -1, 2, "t\u00e4ke.wav")
    assert (s.track_index, s.input_channel, s.channels, s.path) == (3, -1, 2, "t\u00e4ke.wav")
    assert repr(s) == "<RecordingTargetSpec track=3 in=-1 ch=2 path='t\u00e4ke.wav'>"
    s.channels = 4
    s.path = "x"
    assert (s.channels, s.path) == (4, "x")
    with pytest.raises(TypeError):
        se.RecordingTargetSpec(1, 2, "three", "p")


def test_target_result_defaults_are_read_only(se):
    r = se.RecordingTargetResult()
    assert (r.track_index, r.input_channel, r.channels, r.path, r.frames_written, r.ok) == (
        0, 0, 0, "", 0, False)
    assert repr(r) == "<RecordingTargetResult track=0 in=0 ch=0 frames=0 ok=false>"
    with pytest.raises(AttributeError):
        r.ok = True


@pytest.mark.parametrize("name", ["RecordWriter", "InputNode"])
def test_engine_owned_classes_have_no_constructor(se, name):
    with pytest.raises(TypeError):
        getattr(se, name)()


def test_fresh_engine_recording_and_input_reads(engine):
    e = engine
    assert e.is_recording is False
    assert e.recording_frames_written == 0 and e.recording_file_path == ""
    assert e.last_recording_results == [] and e.recording_start_sample == 0
    assert e.input_enabled is False and e.input_channels == 2
    assert e.input_latency_seconds == 0.0 and e.output_latency_seconds == 0.0
    assert e.input_latency_samples == 0 and e.output_latency_samples == 0
    assert e.input_monitoring is False and e.input_gain == 1.0
    assert e.punch_enabled is False


@pytest.mark.parametrize("call", [
    lambda e, d: e.start_recording(os.path.join(d, "a.wav")),
    lambda e, d: e.start_multitrack_recording([]),
    lambda e, d: e.start_multitrack_recording(()),
    lambda e, d: e.start_multitrack_recording([__import__("sorvel_engine").RecordingTargetSpec(
        0, 0, 1, os.path.join(d, "a.wav"))]),
])
def test_start_without_device_input_is_refused(engine, tmp_path, call):
    assert call(engine, str(tmp_path)) is False
    assert engine.is_recording is False
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("targets", ["a.wav", b"a.wav", 5, [1], [None]])
def test_targets_must_be_a_sequence_of_specs(engine, targets):
    with pytest.raises(TypeError):
        engine.start_multitrack_recording(targets)


def test_stop_without_recording_returns_empty_and_records_a_lock_window(engine):
    before = engine.graph_lock_window_count
    assert engine.stop_multitrack_recording() == []
    assert engine.graph_lock_window_count == before + 1
    assert engine.stop_recording() is None
    assert engine.last_recording_results == []


def test_input_entries_store_unchecked_and_input_node_keeps_engine(se):
    e = se.AudioEngine()
    e.set_input_gain(-3.0)
    e.set_input_monitoring(True)
    assert e.input_gain == -3.0 and e.input_monitoring is True
    node = e.input_node
    assert isinstance(node, se.InputNode)
    assert node.gain == -3.0 and node.monitoring is True
    ref = weakref.ref(e)
    del e
    gc.collect()
    assert ref() is not None, "the node reference keeps its engine alive"
    del node
    gc.collect()
    assert ref() is None


def test_punch_entries_show_the_applied_command(engine):
    engine.cmd_set_punch(1.5, 4.0, True)
    engine.render_test_block(64)  # the block's drain applies it
    assert (engine.punch_enabled, engine.punch_in_beat, engine.punch_out_beat) == (
        True, 1.5, 4.0)


def jack_device(se):
    return next(d for d in se.enumerate_devices()
                if d.host_api_type == "jack" and d.max_input_channels >= 2).index


def duplex(device):
    return dict(input_device_index=device, enable_input=True, requested_input_channels=2)


def open_duplex(se, e):
    """Opens a stream with 2 inputs and 2 outputs on the private JACK server; its device."""
    device = jack_device(se)
    r = e.open_stream(device, 48000.0, 256, **duplex(device))
    assert r.success, (r.error_code, r.error_message)
    return device


def record_two_takes(se, e, tmp_path):
    """A running duplex stream recording a mono and a stereo take, both past 4800 frames;
    the device and the takes' paths."""
    device = open_duplex(se, e)
    e.start()
    spec = se.RecordingTargetSpec
    paths = [str(tmp_path / "l.wav"), str(tmp_path / "st.wav")]
    assert e.start_multitrack_recording([spec(0, 0, 1, paths[0]), spec(1, 0, 2, paths[1])])
    assert wait_until(lambda: e.recording_frames_written >= 4800, 30)
    return device, paths


def test_takes_from_a_jack_stream_input(se, jack_engine, tmp_path):
    e = jack_engine
    open_duplex(se, e)
    assert e.input_enabled and e.input_channels == 2
    spec = se.RecordingTargetSpec
    targets = [spec(0, 0, 1, str(tmp_path / "l.wav")), spec(5, 1, 1, str(tmp_path / "r.wav")),
               spec(2, 0, 2, str(tmp_path / "st.wav"))]
    assert e.start_multitrack_recording([spec(0, 1, 2, str(tmp_path / "bad.wav"))]) is False
    assert not (tmp_path / "bad.wav").exists()
    e.start()
    assert e.start_multitrack_recording(targets) is True
    targets[0].path = "changed"  # a copy was taken
    assert e.is_recording and e.recording_file_path == str(tmp_path / "l.wav")
    assert e.start_recording(str(tmp_path / "second.wav")) is False
    deadline = time.monotonic() + 30
    while e.recording_frames_written < 4800 and time.monotonic() < deadline:
        time.sleep(0.02)
    results = e.stop_multitrack_recording()
    assert [x.track_index for x in results] == [0, 5, 2]
    assert all(x.ok for x in results), results
    span = e.recording_last_stream_frame - e.recording_first_stream_frame
    for x, ch in zip(results, (1, 1, 2)):
        assert x.frames_written == span and x.channels == ch
        _, info = se.read_audio_file(x.path)
        assert (info.channels, info.sample_rate, info.total_frames) == (ch, 48000, span)
    assert e.last_recording_results[0].path == str(tmp_path / "l.wav")
    assert e.recording_frames_written == span


@pytest.mark.parametrize("closing", ["close_stream", "shutdown"])
def test_no_take_starts_once_the_input_stream_is_closed(se, jack_engine, tmp_path, closing):
    """Closing the stream takes its input with it: catches a start that still records (and
    makes a file) from the input of a stream that is gone."""
    e = jack_engine
    open_duplex(se, e)
    assert e.input_enabled and e.input_channels == 2
    getattr(e, closing)()
    assert (e.input_enabled, e.input_channels) == (False, 0)
    spec = se.RecordingTargetSpec
    assert e.start_recording(str(tmp_path / "one.wav")) is False
    assert e.start_multitrack_recording([spec(0, 0, 1, str(tmp_path / "multi.wav"))]) is False
    assert e.is_recording is False
    assert list(tmp_path.iterdir()) == []


def test_replace_stream_ends_a_running_take_as_close_stream_does(se, jack_engine, tmp_path):
    e = jack_engine
    device, paths = record_two_takes(se, e, tmp_path)
    r = e.replace_stream(device, 48000.0, 256, **duplex(device))
    assert r.success and r.is_running, (r.error_code, r.error_message)
    # The take ended before the old stream closed: nothing was carried into the new stream.
    assert not e.is_recording
    results = e.last_recording_results
    assert [x.path for x in results] == paths
    epoch = e.callback_epoch
    assert wait_until(lambda: e.callback_epoch >= epoch + 20, 30)
    for x, ch in zip(results, (1, 2)):
        assert x.ok and x.frames_written >= 4800, x
        _, info = se.read_audio_file(x.path)
        assert (info.channels, info.total_frames) == (ch, x.frames_written)
    assert [x.frames_written for x in e.last_recording_results] == [
        x.frames_written for x in results]


# ---- refused starts change no file; ended takes are reported --------------------------------

TAKE = bytes((i * 7 + 3) & 0xFF for i in range(104000))  # an earlier take's bytes


@contextlib.contextmanager
def mounted(point, *args):
    """`mount ARGS point` on a new folder, unmounted on the way out. A mount is seen by the
    whole machine, so the point lies inside the test's own temporary folder."""
    if os.geteuid() != 0:
        pytest.skip("mounting a file system needs root")
    point.mkdir()
    subprocess.run(["mount", *args, str(point)], check=True, timeout=30)
    try:
        yield point
    finally:
        if subprocess.run(["umount", str(point)], timeout=30).returncode != 0:
            subprocess.run(["umount", "-l", str(point)], timeout=30, check=True)


def fill(folder, what):
    """Uses up the file system's blocks ("no_space") or inodes ("no_inodes")."""
    with pytest.raises(OSError) as full:
        if what == "no_space":
            with open(folder / "filler", "wb", buffering=0) as f:
                while True:
                    f.write(b"\xAA" * 4096)
        else:
            for n in range(1 << 16):
                (folder / f"filler{n}").touch()
    assert full.value.errno == errno.ENOSPC


def assert_take_file(result, channels):
    """The header states the frames reported, and the file holds exactly them."""
    data = pathlib.Path(result.path).read_bytes()
    riff, riff_size = struct.unpack_from("<4sI", data, 0)
    data_size = struct.unpack_from("<I", data, 40)[0]
    assert riff == b"RIFF" and data_size == result.frames_written * channels * 4
    assert riff_size == data_size + 36 and len(data) == 44 + data_size


@pytest.mark.parametrize("full", ["no_space", "no_inodes"])
def test_a_target_on_a_full_file_system_refuses_the_start_and_changes_no_file(
        se, jack_engine, tmp_path, full):
    """Catches takes opened (and emptied) one by one before every target was known to take its
    file: the target on the full file system failed only after the existing take was cut to its
    header."""
    options = "size=64k" if full == "no_space" else "size=1m,nr_inodes=4"
    with mounted(tmp_path / "full", "-t", "tmpfs", "-o", options, "tmpfs") as full_fs:
        fill(full_fs, full)
        listing = sorted(os.listdir(full_fs))
        take = tmp_path / "take.wav"
        take.write_bytes(TAKE)
        e = jack_engine
        open_duplex(se, e)
        e.start()
        spec = se.RecordingTargetSpec
        assert e.start_multitrack_recording([spec(0, 0, 1, str(take)),
                                             spec(1, 1, 1, str(full_fs / "new.wav"))]) is False
        assert e.is_recording is False
        assert take.read_bytes() == TAKE
        assert sorted(os.listdir(full_fs)) == listing


@pytest.mark.parametrize("how", ["hard_link", "bind_mount_existing", "bind_mount_new"])
def test_two_paths_to_one_file_refuse_the_start(se, jack_engine, tmp_path, how):
    """Catches a duplicate check that compared paths: both takes wrote into one file and one
    was lost without a word."""
    folder = tmp_path / "takes"
    folder.mkdir()
    take = folder / "take.wav"
    take.write_bytes(TAKE)
    with contextlib.ExitStack() as stack:
        if how == "hard_link":
            os.link(take, folder / "link.wav")
            paths = [take, folder / "link.wav"]
        else:
            other = stack.enter_context(mounted(tmp_path / "other", "--bind", str(folder)))
            name = "take.wav" if how == "bind_mount_existing" else "new.wav"
            paths = [folder / name, other / name]
        listing = sorted(os.listdir(folder))
        e = jack_engine
        open_duplex(se, e)
        e.start()
        spec = se.RecordingTargetSpec
        assert e.start_multitrack_recording([spec(0, 0, 1, str(paths[0])),
                                             spec(1, 1, 1, str(paths[1]))]) is False
        assert e.is_recording is False
        assert take.read_bytes() == TAKE
        assert sorted(os.listdir(folder)) == listing


@pytest.mark.parametrize("ending", ["close_stream", "replace_stream"])
def test_a_take_its_stream_ended_is_reported_by_the_next_stop(se, jack_engine, tmp_path, ending):
    """Catches the result of a take ended by its stream lost to the next stop, which found no
    take running, while the file stayed on disk."""
    e = jack_engine
    device, paths = record_two_takes(se, e, tmp_path)
    if ending == "close_stream":
        e.close_stream()
        open_duplex(se, e)
        e.start()
    else:
        r = e.replace_stream(device, 48000.0, 256, **duplex(device))
        assert r.success and r.is_running, (r.error_code, r.error_message)
    assert e.is_recording is False
    ended = [(x.path, x.frames_written, x.ok) for x in e.last_recording_results]
    assert [x[0] for x in ended] == paths

    results = e.stop_multitrack_recording()
    assert [(x.path, x.frames_written, x.ok) for x in results] == ended
    for x, channels in zip(results, (1, 2)):
        assert x.ok and x.frames_written >= 4800, x
        assert_take_file(x, channels)
    assert [(x.path, x.frames_written, x.ok) for x in e.last_recording_results] == ended
    # Reported once: the stop after it finds nothing, as after any stop.
    assert e.stop_multitrack_recording() == []
    assert e.last_recording_results == []
