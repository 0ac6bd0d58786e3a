"""Regressions for faults reachable from Python: each case once crashed the interpreter, hung,
or gave a wrong result. Cases that crashed run in a child interpreter, so a relapse fails the
test instead of ending the run."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import MODULE_DIR


def run_child(body, timeout=60):
    """Runs body in a fresh interpreter with the module importable as se; returns the result."""
    code = f"import sys\nsys.path.insert(0, {str(MODULE_DIR)!r})\nimport sorvel_engine as se\n"
    code += textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=os.environ.copy())


def assert_child_ok(body, timeout=60):
    out = run_child(body, timeout)
    assert out.returncode == 0, f"exit {out.returncode}\n{out.stdout}\n{out.stderr}"
    return out.stdout


# ---- loudness meter -----------------------------------------------------------------------

@pytest.mark.parametrize("rate", [1000.0, 2000.0, 3000.0, 3400.0])
def test_loudness_meter_stays_finite_where_its_shelf_cannot_run(rate):
    out = assert_child_ok(f"""
        import numpy as np
        s = se.MasterStrip()
        s.set_sample_rate({rate})
        s.loudness_enabled = True
        t = np.arange(40000) / {rate}
        tone = (0.1 * np.sin(2 * np.pi * 100.0 * t)).astype(np.float32)
        s.process(np.ascontiguousarray(np.stack([tone, tone], axis=1)))
        print(s.momentary_lufs, s.short_term_lufs, s.integrated_lufs)
    """)
    readings = [float(v) for v in out.split()]
    assert all(math.isfinite(v) for v in readings), readings
    # A 100 Hz tone at 0.1 in both channels: about -20 LUFS with the shelf bypassed.
    assert all(-24.0 < v < -16.0 for v in readings), readings


def test_loudness_meter_from_four_threads_on_one_strip():
    # Before: process from several threads corrupted the meter (crash, or stuck garbage).
    out = assert_child_ok("""
        import threading
        import numpy as np
        rate = 48000.0
        t = np.arange(4800) / rate
        tone = (0.1 * np.sin(2 * np.pi * 997.0 * t)).astype(np.float32)
        block = np.ascontiguousarray(np.stack([tone, tone], axis=1))
        s = se.MasterStrip()
        s.set_sample_rate(rate)
        s.loudness_enabled = True

        def worker():
            for _ in range(40):
                s.process(block.copy())

        threads = [threading.Thread(target=worker) for _ in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        s.process(block.copy())
        print(s.momentary_lufs, s.short_term_lufs, s.integrated_lufs)
    """, timeout=120)
    readings = [float(v) for v in out.split()]
    # A 997 Hz sine of 0.1 in both channels reads about -20 LUFS whatever the interleaving.
    assert all(-22.0 < v < -18.0 for v in readings), readings


# ---- objects made without their constructor ---------------------------------------------

@pytest.mark.parametrize("body", [
    "se.TempoMap.__new__(se.TempoMap).beats_to_seconds(1.0)",
    "se.TempoMap.beats_to_seconds(se.TempoMap.__new__(se.TempoMap), 1.0)",
    "g = se.AudioGraph.__new__(se.AudioGraph); g.add_node(se.Metronome()); g.sort()",
    "se.AudioGraph().add_node(se.MasterStrip.__new__(se.MasterStrip))",
    "se.MasterStrip.__new__(se.MasterStrip).gain",
    "se.Transport(se.TempoMap.__new__(se.TempoMap))",
    "repr(se.AudioFileInfo.__new__(se.AudioFileInfo))",
    "int(se.EventType.__new__(se.EventType))",
])
def test_object_made_by_new_refuses_use(body):
    out = assert_child_ok(f"""
        try:
            {body}
        except TypeError as e:
            print("TypeError", e)
        else:
            print("no error")
    """)
    assert out.startswith("TypeError"), out


def test_constructed_objects_and_engine_references_still_work(se):
    g = se.AudioGraph()
    m = se.Metronome()
    m.id = 1
    g.add_node(m)
    assert g.find_node(1) is m
    assert se.TempoMap(120.0).beats_to_seconds(2.0) == pytest.approx(1.0)
    assert int(se.EventType.NoteOn) == int(se.EventType(int(se.EventType.NoteOn)))


# ---- sizes and values given from Python ---------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda se: se.stretch_buffer(np.zeros(130, np.float32).tobytes(), 65, 48000.0, 1.0),
    lambda se: se.stretch_latencies(65, 48000.0),
    lambda se: se.stretch_latencies(1 << 30, 48000.0),
])
def test_stretch_channel_count_is_bounded(se, call):
    with pytest.raises(ValueError, match="channels"):
        call(se)


def test_stretch_of_an_empty_payload_is_empty(se):
    # Before: copied into a null pointer (undefined behaviour, caught by UBSan).
    assert se.stretch_buffer(b"", 1, 48000.0, 1.0) == b""
    assert se.stretch_buffer(b"", 2, 48000.0, 1.5, mode="varispeed") == b""


@pytest.mark.parametrize("max_frames,rate,match", [
    (512, 4e8, "sample_rate"),
    (512, 1048576.0, "sample_rate"),
    (1 << 40, 48000.0, "max_frames"),
    ((1 << 20) + 1, 48000.0, "max_frames"),
])
def test_sfizz_prepare_bounds(se, max_frames, rate, match):
    node = se.SfizzNode()
    with pytest.raises(ValueError, match=match):
        node.prepare(max_frames, rate)


def test_sfizz_prepare_limits_are_usable(se):
    node = se.SfizzNode()
    node.prepare(1 << 20, 1048575.0)
    node.prepare(512, 48000.0)


def test_sine_generator_constructor_ignores_non_finite_values(se):
    g = se.SineGenerator(math.nan, math.inf)
    assert (g.frequency, g.amplitude) == (440.0, pytest.approx(0.3))
    g = se.SineGenerator(-math.inf, 0.5)
    assert (g.frequency, g.amplitude) == (440.0, 0.5)


@pytest.mark.parametrize("rate", [math.nan, math.inf, -math.inf])
def test_transport_constructor_ignores_non_finite_rate(se, rate):
    tm = se.TempoMap(120.0)
    t = se.Transport(tm, rate)
    assert t.sample_rate == 44100.0
    t.seek_to_beat(1.0)
    assert t.position_samples == 22050


# ---- paths --------------------------------------------------------------------------------

def write_wav(path, frames=480):
    import wave

    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(np.zeros(frames, np.int16).tobytes())


@pytest.mark.parametrize("reader,message", [
    ("read_audio_file", "Failed to read audio file: "),
    ("audio_file_info", "Failed to read audio file info: "),
])
def test_path_with_nul_is_refused(se, tmp_path, reader, message):
    write_wav(tmp_path / "a.wav")
    getattr(se, reader)(str(tmp_path / "a.wav"))  # the file itself reads
    path = str(tmp_path / "a.wav") + "\0x.wav"
    with pytest.raises(RuntimeError) as e:
        getattr(se, reader)(path)
    assert str(e.value) == message + path


@pytest.mark.parametrize("reader", ["read_audio_file", "audio_file_info"])
@pytest.mark.parametrize("kind", ["fifo", "dev_zero", "directory"])
def test_audio_file_that_is_not_a_regular_file_fails_at_once(tmp_path, reader, kind):
    path = tmp_path / "x.wav"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "dev_zero":
        os.symlink("/dev/zero", path)
    else:
        path.mkdir()
    # Before: a FIFO blocked the reader for good; the child's time-out catches a relapse.
    out = assert_child_ok(f"""
        try:
            se.{reader}({str(path)!r})
        except RuntimeError as e:
            print("RuntimeError", e)
    """, timeout=30)
    assert out.startswith("RuntimeError"), out


# ---- graph --------------------------------------------------------------------------------

def test_node_renamed_to_a_taken_id_is_a_topology_error(se):
    import _sorvel_graph_test as tn

    g = se.AudioGraph()
    a, b = tn.ConstantNode(1, 0.5), tn.ConstantNode(2, 0.25)
    g.add_node(a)
    g.add_node(b)
    g.sort()
    assert g.chain_report.topology_errors == 0
    b.id = 1
    g.sort()
    r = g.chain_report
    assert r.topology_errors == 1
    assert not r.valid


def test_solo_list_is_bounded(se):
    g = se.AudioGraph()
    g.set_solo_node_ids(list(range(1024)))
    with pytest.raises(ValueError, match="solo"):
        g.set_solo_node_ids(list(range(1025)))
    g.clear_solo_node_ids()
