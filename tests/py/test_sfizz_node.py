"""SfizzNode from Python: construction, loading, events at exact offsets, the queue limit,
requests, counters and sleep, conversions, docstrings, lifetime and the preload setting.

Banks are written by each test into tmp_path: 16-bit WAV files holding one constant value (a
power of two, so it converts exactly) and SFZ text that loops them.
"""
import gc
import os
import struct
import subprocess
import sys
import wave
import weakref

import pytest

from conftest import MODULE_DIR

RATE = 48000
A = 0.25  # the sample value of key 60
B = 0.125  # key 62


def write_constant_wav(path, value, frames=4800, rate=RATE):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<h", int(value * 32768)) * frames)


@pytest.fixture
def bank(tmp_path):
    write_constant_wav(tmp_path / "a.wav", A)
    write_constant_wav(tmp_path / "b.wav", B)
    sfz = tmp_path / "bank.sfz"
    sfz.write_text("<region> sample=a.wav key=60 loop_mode=loop_continuous\n"
                   "<region> sample=b.wav key=62 loop_mode=loop_continuous\n")
    return str(sfz)


@pytest.fixture(scope="module")
def tn(se):
    import _sorvel_graph_test

    return _sorvel_graph_test


def event(se, type_, data1, data2=0, channel=0):
    e = se.ScheduledEvent()
    e.type = type_
    e.data1 = data1
    e.data2 = data2
    e.channel = channel
    return e


def playing(se, bank, frames=256):
    """A loaded node (id 4) in a graph of its own, prepared for blocks of frames at 48 kHz."""
    node = se.SfizzNode()
    node.id = 4
    node.prepare(frames, float(RATE))
    assert node.load_sfz(bank)
    g = se.AudioGraph()
    g.add_node(node)
    g.prepare(frames * 2)
    return g, node


COUNTERS = ["idle_blocks", "rendered_blocks", "quiet_frames", "zero_frames",
            "render_skipped_blocks"]


def test_new_node(se):
    n = se.SfizzNode()
    assert isinstance(n, se.AudioNode)
    assert (n.id, n.num_inputs, n.num_outputs, n.local_latency) == (0, 0, 2, 0)
    assert (n.is_loaded, n.sfz_path, n.gain) == (False, "", 1.0)
    assert [getattr(n, c) for c in COUNTERS] == [0] * 5
    for c in COUNTERS + ["is_loaded", "sfz_path"]:
        with pytest.raises(AttributeError):
            setattr(n, c, 1)


def test_load_success_and_failure(se, bank, tmp_path):
    n = se.SfizzNode()
    assert n.load_sfz(str(tmp_path / "missing.sfz")) is False
    assert (n.is_loaded, n.sfz_path) == (False, "")
    assert n.load_sfz(bank) is True
    assert (n.is_loaded, n.sfz_path, n.quiet_frames, n.zero_frames) == (True, bank, 0, 0)
    assert n.load_sfz(str(tmp_path / "missing.sfz")) is False
    assert (n.is_loaded, n.sfz_path) == (False, "")


def test_note_on_at_offset_100(se, tn, bank):
    g, n = playing(se, bank)
    n.handle_event(event(se, se.EventType.NoteOn, 60, 127), 100)
    out = tn.run_block(g, 256)
    assert out[:200] == [0.0] * 200  # frames 0-99, both channels
    assert out[200:] == [A] * 312
    assert n.rendered_blocks == 1


@pytest.mark.parametrize("controllers, sounds", [(511, True), (512, False)])
def test_queue_keeps_the_first_512_events(se, tn, bank, controllers, sounds):
    g, n = playing(se, bank)
    for i in range(controllers):
        n.handle_event(event(se, se.EventType.CC, 1, i % 128), 0)
    n.handle_event(event(se, se.EventType.NoteOn, 60, 127), 0)  # the 512th or the 513th
    out = tn.run_block(g, 256)
    assert out[-1] == (A if sounds else 0.0)


@pytest.mark.parametrize("data1, data2, channel, expected", [
    (62, 127, 0, B),
    (62 | 0x80, 0xFF, 0, B),  # data bytes are masked to 7 bits
    (62, 127, 15, B),
    (62, 127, 16, 0.0),  # channels above 15 are dropped
])
def test_bad_event_data(se, tn, bank, data1, data2, channel, expected):
    g, n = playing(se, bank)
    n.handle_event(event(se, se.EventType.NoteOn, data1, data2, channel), 0)
    assert tn.run_block(g, 64)[10] == expected


def test_all_sound_off_and_gain(se, tn, bank):
    g, n = playing(se, bank)
    n.gain = 0.5
    n.gain = float("nan")  # ignored: the previous value stays
    assert n.gain == 0.5
    n.gain = 0.1
    assert n.gain == pytest.approx(0.1) and n.gain != 0.1  # stored as a 32-bit float
    n.gain = 0.5
    n.handle_event(event(se, se.EventType.NoteOn, 62, 127), 0)
    assert tn.run_block(g, 64)[5] == B * 0.5
    n.all_sound_off()
    assert tn.run_block(g, 64) == [0.0] * 128


def test_counters_sleep_and_prepare(se, tn, bank):
    g, n = playing(se, bank, frames=512)
    n.handle_event(event(se, se.EventType.NoteOn, 60, 127), 0)
    n.handle_event(event(se, se.EventType.NoteOff, 60, 0), 256)
    tn.run_block(g, 512)
    assert (n.rendered_blocks, n.quiet_frames, n.zero_frames) == (1, 0, 0)
    # 200 ms of exact silence (9600 frames at 48 kHz), then the node sleeps.
    for _ in range(19):
        tn.run_block(g, 512)
    assert (n.idle_blocks, n.quiet_frames, n.zero_frames) == (0, 19 * 512, 19 * 512)
    tn.run_block(g, 512)
    assert (n.idle_blocks, n.rendered_blocks) == (1, 20)
    n.prepare(512, 48000.0)
    assert (n.quiet_frames, n.zero_frames, n.idle_blocks, n.rendered_blocks) == (0, 0, 1, 20)
    assert n.render_skipped_blocks == 0


def test_conversion_errors(se):
    n = se.SfizzNode()
    with pytest.raises(TypeError):
        n.handle_event(5, 0)
    with pytest.raises(TypeError):
        n.handle_event(se.ScheduledEvent(), -1)
    with pytest.raises(TypeError):
        n.prepare(-1, 48000.0)
    with pytest.raises(TypeError):
        n.load_sfz(None)
    with pytest.raises(TypeError):
        n.gain = "loud"


@pytest.mark.parametrize("method, text", [
    ("load_sfz", "Load an SFZ file. Returns true on success."),
    ("prepare", "Prepare internal buffers and configure sample rate / block size."),
    ("all_sound_off", "Silence all voices immediately."),
    ("handle_event", "Queue a MIDI event for processing."),
])
def test_docstrings(se, method, text):
    assert getattr(se.SfizzNode, method).__doc__.strip().endswith(text)


def test_lifetime_and_find_node(se):
    g = se.AudioGraph()
    n = se.SfizzNode()
    n.id = 7
    g.add_node(n)
    ref = weakref.ref(n)
    del n
    gc.collect()
    assert ref() is not None  # the graph object keeps its node alive
    assert g.find_node(7) is ref()
    assert type(g.find_node(7)) is se.SfizzNode
    del g
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("value, warns", [
    (None, False), ("", False), ("64", False), ("1048576", False),
    ("63", True), ("1048577", True), ("4096abc", True), ("-64", True),
])
def test_preload_setting_is_read_once(value, warns):
    env = {k: v for k, v in os.environ.items() if k != "SORVEL_SFIZZ_PRELOAD_FRAMES"}
    if value is not None:
        env["SORVEL_SFIZZ_PRELOAD_FRAMES"] = value
    code = (f"import sys; sys.path.insert(0, {str(MODULE_DIR)!r})\n"
            "import sorvel_engine as se\n"
            "nodes = [se.SfizzNode(), se.SfizzNode()]\n")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    expected = (f"SfizzNode: ignoring invalid SORVEL_SFIZZ_PRELOAD_FRAMES={value} "
                "(want 64..1048576)\n") if warns else ""
    assert out.stderr == expected
