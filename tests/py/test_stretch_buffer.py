"""stretch_buffer and stretch_latencies: the whole-buffer stretch surface."""
import math
import threading

import numpy as np
import pytest

RATE = 48000.0


def tone(frames, channels=2, hz=441.0):
    t = np.arange(frames) / RATE
    return np.repeat((0.5 * np.sin(2 * np.pi * hz * t))[:, None], channels, axis=1).astype(
        np.float32)


def frames_of(data, channels=2):
    return np.frombuffer(data, dtype=np.float32).reshape(-1, channels)


@pytest.mark.parametrize("mode", ["stretch", "cheaper", "varispeed"])
@pytest.mark.parametrize("ratio, expected_ratio", [(0.5, 0.5), (1.5, 1.5), (0.0, 1.0),
                                                    (100.0, 16.0), (float("nan"), 1.0)])
def test_output_length_is_the_rounded_ratio(se, mode, ratio, expected_ratio):
    out = frames_of(se.stretch_buffer(tone(6001).tobytes(), 2, RATE, ratio, 0.0, mode))
    # Halves round away from zero (3000.5 gives 3001), unlike Python's round.
    assert out.shape == (math.floor(6001 * expected_ratio + 0.5), 2)


def test_modes_are_matched_exactly(se):
    data = tone(30000).tobytes()
    stretch = se.stretch_buffer(data, 2, RATE, 1.3)
    assert se.stretch_buffer(data, 2, RATE, 1.3, 0.0, "stretch") == stretch
    assert se.stretch_buffer(data, 2, RATE, 1.3, 0.0, "Varispeed") == stretch
    assert se.stretch_buffer(data, 2, RATE, 1.3, 0.0, "no such mode") == stretch
    assert se.stretch_buffer(data, 2, RATE, 1.3, 0.0, "cheaper") != stretch
    varispeed = se.stretch_buffer(data, 2, RATE, 1.3, 0.0, "varispeed")
    assert se.stretch_buffer(data, 2, 1.0, 1.3, 7.0, "varispeed") == varispeed


def test_semitones_transpose_the_stretch(se):
    out = frames_of(se.stretch_buffer(tone(48000).tobytes(), 2, RATE, 1.0, 12.0))
    body = out[8000:40000, 0]
    crossings = np.count_nonzero(np.diff(np.signbit(body)))
    assert crossings / 2 / (len(body) / RATE) == pytest.approx(882.0, rel=0.01)


def test_only_whole_samples_are_read(se):
    assert se.stretch_buffer(b"", 2, RATE, 1.5) == b""
    ten = np.array([0.25, -0.5], dtype=np.float32).tobytes() + b"\x01\x02"
    assert len(se.stretch_buffer(ten, 1, RATE, 1.0, mode="varispeed")) == 8
    assert se.stretch_buffer(b"\x00\x00\x80", 1, RATE, 1.0) == b""


@pytest.mark.parametrize("args", [(b"\0" * 64, 0, RATE, 1.0), (b"\0" * 64, 2, 0.0, 1.0),
                                  (b"\0" * 4, 2, RATE, 1.0)])
def test_impossible_parameters_give_empty_bytes(se, args):
    assert se.stretch_buffer(*args) == b""


@pytest.mark.parametrize("args", [(bytearray(8), 1, RATE, 1.0), (b"\0" * 8, 1.0, RATE, 1.0),
                                  (b"\0" * 8, 2 ** 31, RATE, 1.0), ("text", 1, RATE, 1.0)])
def test_arguments_of_the_wrong_type_are_refused(se, args):
    with pytest.raises(TypeError):
        se.stretch_buffer(*args)


def test_stretch_releases_the_interpreter_lock(se):
    data = tone(96000).tobytes()
    ticks = 0
    stop = threading.Event()

    def spin():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        before = ticks
        se.stretch_buffer(data, 2, RATE, 2.0)
        during = ticks - before
    finally:
        stop.set()
        spinner.join(timeout=10)
    assert during > 1000


def test_stretch_latencies(se):
    latencies = se.stretch_latencies()
    assert latencies == se.stretch_latencies(2, 44100.0)
    assert isinstance(latencies, tuple) and len(latencies) == 2
    assert all(isinstance(v, int) and v > 0 for v in latencies)
    assert se.stretch_latencies(0, 44100.0) == (0, 0)
    assert se.stretch_latencies(channels=1, sample_rate=96000.0)[0] > 0


def test_docstrings(se):
    assert se.stretch_buffer.__doc__.splitlines()[-1].startswith(
        "Whole-buffer offline stretch (WP1 test surface). Interleaved float32 bytes in/out;")
    assert se.stretch_latencies.__doc__.splitlines()[-1] == (
        "(input_latency, output_latency) in samples for the default stretch preset at the given "
        "rate \u2014 the exact accessors WP2's node-internal compensation relies on.")
