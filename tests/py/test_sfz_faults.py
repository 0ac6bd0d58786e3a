"""SfizzNode.load_sfz on banks from outside: one that multiplies itself through #include is
refused quickly, and names that are not regular files (a device, a FIFO) never hang the
caller."""
import os
import struct
import threading
import time
import wave

import pytest


def write_wav(path):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(struct.pack("<h", 8192) * 4800)


def load_without_hanging(node, path, fifo):
    """Loads on a thread; a load blocked on the FIFO is released by opening its write end."""
    result = []
    worker = threading.Thread(target=lambda: result.append(node.load_sfz(path)))
    started = time.monotonic()
    worker.start()
    worker.join(20.0)
    while worker.is_alive():
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        os.close(fd)
        worker.join(0.1)
    return result[0], time.monotonic() - started


def doubling_includes(tmp_path):
    # Twenty files each including the next twice: a million regions unbounded.
    for i in range(20):
        (tmp_path / f"d{i}.sfz").write_text(f'#include "d{i + 1}.sfz"\n' * 2)
    (tmp_path / "d20.sfz").write_text("<region> sample=a.wav\n")
    return '#include "d0.sfz"\n'


# (name, the bank's text or None to load the FIFO itself, whether the load succeeds)
CASES = [
    ("doubling_includes", doubling_includes, False),
    ("device_include", '#include "/dev/zero"\n<region> sample=a.wav\n', True),
    ("fifo_include", '#include "fifo"\n<region> sample=a.wav\n', True),
    ("fifo_sample", "<region> sample=fifo\n", False),
    ("fifo_bank", None, False),
]


@pytest.mark.parametrize("name, text, loads", CASES, ids=[c[0] for c in CASES])
def test_load_ends_quickly(se, tmp_path, name, text, loads):
    write_wav(tmp_path / "a.wav")
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    path = fifo
    if text is not None:
        (tmp_path / "bank.sfz").write_text(text(tmp_path) if callable(text) else text)
        path = str(tmp_path / "bank.sfz")
    node = se.SfizzNode()
    loaded, seconds = load_without_hanging(node, path, fifo)
    assert seconds < 10.0
    assert loaded is loads
    assert node.is_loaded is loads
