"""The built-in node classes, the mixer records and MasterStrip's in-place NumPy processing."""
import math
import sys
import threading

import numpy as np
import pytest

SHAPE_ERROR = "process() expects a writable, C-contiguous (num_frames, 2) float32 array"


def sine(frames, rate=48000.0, hz=1000.0, amp=0.1, right=None):
    t = np.arange(frames, dtype=np.float64)
    s = amp * np.sin(2 * np.pi * hz * t / rate)
    r = s if right is None else right * np.sin(2 * np.pi * hz * t / rate)
    return np.ascontiguousarray(np.stack([s, r], axis=1), dtype=np.float32)


@pytest.mark.parametrize("name", ["LatencyTestNode", "Metronome", "MasterStrip", "ChannelStrip",
                                  "BusNode", "ChannelFxNode", "InputNode"])
def test_node_classes_derive_from_audio_node(se, name):
    assert issubclass(getattr(se, name), se.AudioNode)


@pytest.mark.parametrize("name", ["ChannelFxNode", "InputNode"])
def test_engine_only_nodes_have_no_constructor(se, name):
    with pytest.raises(TypeError):
        getattr(se, name)()


def test_latency_test_node(se):
    n = se.LatencyTestNode()
    assert (n.latency, n.sidechain_passthrough, n.has_sidechain) == (0, False, False)
    assert (n.num_inputs, n.num_outputs, n.local_latency, n.id) == (2, 2, 0, 0)
    n.latency = -5
    assert (n.latency, n.local_latency) == (0, 0)
    n.latency = 20000  # reported as requested; the line applies 16384
    assert (n.latency, n.local_latency) == (20000, 20000)
    n.sidechain_passthrough = True
    assert n.sidechain_passthrough is True
    with pytest.raises(AttributeError):
        n.has_sidechain = True
    with pytest.raises(TypeError):
        n.latency = 1.5


def test_metronome(se):
    m = se.Metronome()
    assert (m.enabled, m.volume, m.time_sig_numerator, m.time_sig_denominator) == (
        True, 0.800000011920929, 4, 4)
    assert (m.num_inputs, m.num_outputs) == (0, 2)
    m.enabled = False
    m.volume = 0.25
    assert (m.enabled, m.volume) == (False, 0.25)
    m.volume = math.nan  # not finite: ignored
    assert m.volume == 0.25
    with pytest.raises(AttributeError):
        m.time_sig_numerator = 3


def test_master_strip_defaults_and_gain(se):
    s = se.MasterStrip()
    assert (s.gain, s.cur_gain, s.width_anchor_slot, s.loudness_enabled) == (
        1.0, 1.0, 4294967295, False)
    assert (s.peak_left, s.peak_right, s.rms_left, s.rms_right) == (0.0, 0.0, 0.0, 0.0)
    assert (s.momentary_lufs, s.short_term_lufs, s.integrated_lufs, s.true_peak) == (
        -120.0, -120.0, -120.0, 0.0)
    s.gain = 0.5
    assert (s.gain, s.cur_gain) == (0.5, 1.0)
    s.snap_gain()
    assert s.cur_gain == 0.5
    s.gain = math.inf
    assert s.gain == 0.5
    s.set_width_anchor_slot(1)
    assert s.width_anchor_slot == 1
    with pytest.raises(TypeError):
        s.set_width_anchor_slot(-1)
    assert "Restart the integrated measurement" in s.request_loudness_reset.__doc__
    assert "through the real master-strip path" in s.process.__doc__


def test_master_strip_process_in_place(se):
    s = se.MasterStrip()
    s.gain = 0.5
    s.snap_gain()
    buf = np.full((256, 2), 0.8, dtype=np.float32)
    assert s.process(buf) is None
    assert np.all(buf == np.float32(0.4))
    assert s.peak_left == pytest.approx(0.4)
    assert s.rms_right == pytest.approx(0.4)
    # A row slice of a larger array is processed in the parent's memory: no copy is made.
    parent = np.ones((100, 2), dtype=np.float32)
    s.process(parent[10:20])
    assert np.all(parent[10:20] == 0.5) and np.all(parent[:10] == 1.0)
    empty = np.zeros((0, 2), dtype=np.float32)
    s.process(empty)


@pytest.mark.parametrize("make", [
    lambda: np.zeros((256, 1), dtype=np.float32),
    lambda: np.zeros((2, 256), dtype=np.float32),
    lambda: np.zeros((256, 2, 1), dtype=np.float32),
    lambda: np.asfortranarray(np.zeros((256, 2), dtype=np.float32)),
    lambda: np.zeros((512, 2), dtype=np.float32)[::2],
    lambda: np.zeros((256, 4), dtype=np.float32)[:, :2],
], ids=["one_channel", "wrong_shape", "three_dims", "fortran", "every_second_frame",
        "column_slice"])
def test_master_strip_process_refuses_layouts(se, make):
    s = se.MasterStrip()
    buf = make()
    buf += 0.5
    with pytest.raises(ValueError, match=r"process\(\) expects a writable, C-contiguous"):
        s.process(buf)
    assert np.all(buf == 0.5)
    assert s.peak_left == 0.0


def test_master_strip_process_read_only_and_other_types(se):
    s = se.MasterStrip()
    ro = np.full((64, 2), 0.5, dtype=np.float32)
    ro.flags.writeable = False
    with pytest.raises(ValueError):  # the array's own refusal
        s.process(ro)
    assert s.peak_left == 0.0
    s.gain = 0.5
    s.snap_gain()
    f64 = np.full((64, 2), 0.5, dtype=np.float64)
    s.process(f64)  # a float32 copy is processed; the caller's array stays as it was
    assert np.all(f64 == 0.5)
    assert s.peak_left == pytest.approx(0.25)
    s.process([[0.5, 0.5]] * 8)
    with pytest.raises(TypeError):
        s.process("not audio")


def test_master_strip_process_releases_the_interpreter_lock(se):
    # With a long switch interval the worker keeps the lock until it releases it itself; the
    # main thread can only see the worker still inside process when process released it.
    s = se.MasterStrip()
    s.set_sample_rate(48000.0)
    s.loudness_enabled = True
    big = np.full((1 << 22, 2), 0.1, dtype=np.float32)
    done = []

    def worker():
        s.process(big)
        done.append(True)

    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        t = threading.Thread(target=worker)
        t.start()
        inside = not done
        t.join()
    finally:
        sys.setswitchinterval(old)
    assert inside
    assert done == [True]


@pytest.mark.parametrize("width,side_factor", [(1.0, 1.0), (0.5, 0.5), (3.0, 2.0), (-1.0, 0.0),
                                               (math.nan, 2.0)])
def test_master_strip_width_is_clamped(se, width, side_factor):
    s = se.MasterStrip()
    s.set_sample_rate(48000.0)
    s.set_width_state(True, width, 0.0, 0.0, 0.0)
    buf = sine(96000, amp=0.25, right=0.05)  # two seconds: the glide has settled
    src = buf.copy()
    s.process(buf)
    side_in = (src[-1000:, 0] - src[-1000:, 1]) / 2
    side_out = (buf[-1000:, 0] - buf[-1000:, 1]) / 2
    np.testing.assert_allclose(side_out, side_factor * side_in, atol=1e-5)
    np.testing.assert_allclose(buf[-1000:].sum(axis=1), src[-1000:].sum(axis=1), atol=1e-5)


def test_master_strip_width_setters_and_mono_maker(se):
    s = se.MasterStrip()
    s.set_sample_rate(48000.0)
    s.set_width_state(True, 1.0, 0.0, 0.0, 0.0)
    s.set_mid_gain_db(-20.0)  # clamped to -12
    s.set_side_gain_db(0.0)
    s.set_width_value(1.0)
    s.set_mono_maker_hz(500.0)  # clamped to 300: a 40 Hz side signal is removed
    buf = sine(96000, hz=40.0, amp=0.3, right=-0.3)
    s.process(buf)
    assert np.max(np.abs(buf[-4800:])) < 0.03
    mono = sine(96000, hz=1000.0, amp=0.3)
    s.process(mono)
    assert np.max(np.abs(mono[-4800:, 0])) == pytest.approx(0.3 * 10 ** (-12 / 20), rel=1e-3)


def test_master_strip_loudness(se):
    s = se.MasterStrip()
    s.set_sample_rate(48000.0)
    s.loudness_enabled = True
    s.process(sine(48000 * 4, amp=10 ** (-20 / 20)))
    assert s.momentary_lufs == pytest.approx(-20.0, abs=0.1)
    assert s.short_term_lufs == pytest.approx(-20.0, abs=0.1)
    assert s.integrated_lufs == pytest.approx(-20.0, abs=0.1)
    assert s.true_peak == pytest.approx(0.1, rel=0.01)
    s.request_loudness_reset()
    s.process(np.zeros((48, 2), dtype=np.float32))
    assert (s.integrated_lufs, s.true_peak) == (-120.0, 0.0)
    s.process(sine(48000, amp=0.5))
    s.loudness_enabled = False
    assert (s.momentary_lufs, s.short_term_lufs, s.integrated_lufs, s.true_peak) == (
        -120.0, -120.0, -120.0, 0.0)


@pytest.mark.parametrize("anchor,count,expected", [(4294967295, 3, 3), (1, 3, 1), (0, 0, 0),
                                                   (2, 5, 2), (7, 5, 5)])
def test_resolve_width_anchor(se, anchor, count, expected):
    assert se.resolve_width_anchor(anchor, count) == expected


@pytest.mark.parametrize("args", [(-1, 3), (1, -3), (1.0, 3), (1 << 32, 3)])
def test_resolve_width_anchor_refuses(se, args):
    with pytest.raises(TypeError):
        se.resolve_width_anchor(*args)


def test_channel_strip(se):
    c = se.ChannelStrip()
    assert (c.gain, c.pan, c.muted, c.solo, c.effectively_muted, c.midi_channel) == (
        1.0, 0.0, False, False, False, 0)
    assert (c.insert_latency, c.compensation_delay, c.peak_left, c.rms_right) == (0, 0, 0.0, 0.0)
    c.pan = 1.5  # finite values are stored as given
    c.gain = -0.5
    c.muted = True
    c.solo = 1
    c.midi_channel = 9
    assert (c.pan, c.gain, c.muted, c.solo, c.midi_channel) == (1.5, -0.5, True, True, 9)
    c.pan = math.nan
    assert c.pan == 1.5
    with pytest.raises(TypeError):
        c.muted = "yes"
    with pytest.raises(AttributeError):
        c.insert_latency = 3


def test_bus_node(se):
    b = se.BusNode()
    assert (b.gain, b.pan, b.muted, b.solo, b.effectively_muted, b.label) == (
        1.0, 0.0, False, False, False, "")
    assert b.sidechain_source_type == se.SidechainSourceType.NoSidechain
    assert (b.sidechain_source_id, b.insert_latency, b.compensation_delay) == (0, 0, 0)
    b.label = "Drums — bus"
    b.pan = -0.25
    b.effectively_muted = True
    assert (b.label, b.pan, b.effectively_muted) == ("Drums — bus", -0.25, True)


def test_sidechain_source_type(se):
    t = se.SidechainSourceType
    assert [int(t.NoSidechain), int(t.ChannelStrip), int(t.Bus)] == [0, 1, 2]
    assert t(2) == t.Bus
    assert not hasattr(se, "NoSidechain")
    assert se.ChannelStrip is not t.ChannelStrip


def test_routing_entry(se):
    r = se.RoutingEntry()
    assert (r.source_id, r.dest_id, r.is_bus_source) == (0, 0, False)
    assert repr(r) == "<RoutingEntry src=0 dst=0 strip_src>"
    assert repr(se.RoutingEntry(2, 3, False)) == "<RoutingEntry src=2 dst=3 strip_src>"
    r = se.RoutingEntry(7, 4294967295, True)
    assert repr(r) == "<RoutingEntry src=7 dst=4294967295 bus_src>"
    assert r.dest_id == 4294967295
    r.source_id = 9
    assert r.source_id == 9
    with pytest.raises(TypeError):
        se.RoutingEntry(-1, 3, False)
    with pytest.raises(TypeError):
        se.RoutingEntry(1, 2)


def test_bus_send(se):
    s = se.BusSend()
    assert (s.strip_index, s.bus_id, s.level, s.pre_fader) == (0, 0, 0.0, False)
    assert repr(s) == "<BusSend strip=0 bus=0 level=0.000000 post>"
    s = se.BusSend(2, 7, 0.5, True)
    assert repr(s) == "<BusSend strip=2 bus=7 level=0.500000 pre>"
    s.level = 0.25
    s.bus_id = 100
    assert (s.level, s.bus_id) == (0.25, 100)
    with pytest.raises(TypeError):
        se.BusSend(2, 7, 0.5)
    with pytest.raises(TypeError):
        se.BusSend(-2, 7, 0.5, True)


def test_python_graph_finds_its_own_nodes(se):
    g = se.AudioGraph()
    lt = se.LatencyTestNode()
    ms = se.MasterStrip()
    lt.id, ms.id = 10, 3
    g.add_node(lt)
    g.add_node(ms)
    g.connect(10, 3)
    g.prepare(1024)
    assert g.find_node(3) is ms
    assert g.find_node(10) is lt
    assert g.find_node(99) is None
    assert g.plan_ready(1024)
