"""AudioFileNode as the engine creates, warps and renders it. The test module _sorvel_clip_test
gives a free-standing node for what an engine clip never shows: a node without a source, an id
outside the clip range, a warp staged but not yet swapped in."""
import gc
import math
import weakref

import numpy as np
import pytest

import audio_files as af


@pytest.fixture(scope="module")
def ct(se):
    import _sorvel_clip_test

    return _sorvel_clip_test


def tone_file(se, tmp_path, file_rate=48000, seconds=3.0, hz=441.0):
    """A mono tone written to a WAV file and read back: (sample bytes, channels, rate)."""
    frames = int(file_rate * seconds)
    path = af.write(tmp_path / "tone.wav", af.tones(frames, 1, file_rate, hz), file_rate,
                    af.SF_FORMAT_WAV | af.SF_FORMAT_FLOAT)
    data, info = se.read_audio_file(path)
    return data, info.channels, info.sample_rate


def engine_clip(engine, payload=b"\x00" * 8, channels=1, rate=48000):
    """A clip of the engine at beat 0, four beats long, gain 1: its node."""
    return engine.audio_file_node(
        engine.create_audio_file_node(payload, channels, rate, 0.0, 4.0, 0.0, 1.0))


def render_engine(engine, frames, block=256):
    """The engine's interleaved output of whole blocks, as (frames, 2)."""
    out = []
    for _ in range(0, frames, block):
        out.extend(engine.render_test_block(block))
    return np.asarray(out, dtype=np.float32).reshape(-1, 2)


def crossings_per_frame(x):
    """Cycles per frame of a tone from its sign changes."""
    sign = np.signbit(x)
    idx = np.nonzero(sign[1:] != sign[:-1])[0]
    return (len(idx) - 1) / 2.0 / (idx[-1] - idx[0])


def test_has_no_constructor_and_no_python_base(se):
    with pytest.raises(TypeError):
        se.AudioFileNode()
    assert not issubclass(se.AudioFileNode, se.AudioNode)
    assert se.AudioFileNode._begin_audibility_transition_for_test.__doc__.splitlines()[-1] == (
        "TEST ONLY: begin the P11f 64-sample resident gain transition.")
    assert se.AudioFileNode.warp_anchors.__doc__.splitlines()[-1] == (
        "Normalized warp anchors [(clip_beat, source_sec)], ends included; empty when warp is "
        "off.")


def test_a_fresh_node_reads_its_defaults(ct):
    node = ct.ClipRig().node
    assert (node.is_loaded, node.file_channels, node.file_sample_rate, node.total_frames) == (
        False, 0, 0, 0)
    assert (node.start_beat, node.duration_beats, node.source_offset_sec, node.gain) == (
        0.0, 4.0, 0.0, 1.0)
    assert (node.fade_in_beats, node.fade_out_beats, node.fade_in_type, node.fade_out_type) == (
        0.0, 0.0, 0, 0)
    assert (node.track_index, node.audible) == (-1, True)
    assert (node.has_warp, node.warp_preserve_pitch, node.warp_pitch_semitones) == (
        False, True, 0.0)
    assert (node.warp_anchor_count, node.warp_anchors()) == (0, [])
    assert repr(node) == "<AudioFileNode id=1000 loaded=false start=0.000000 dur=4.000000>"


def test_loaded_clip_reports_its_file_and_settings(se, engine, tmp_path):
    node = engine_clip(engine, *tone_file(se, tmp_path, seconds=1.0))
    assert (node.is_loaded, node.file_channels, node.file_sample_rate, node.total_frames) == (
        True, 1, 48000, 48000)
    node.set_clip_info(4, 8.0, 0.25, 0.5)
    assert (node.start_beat, node.duration_beats, node.source_offset_sec, node.gain) == (
        4.0, 8.0, 0.25, 0.5)
    assert repr(node) == "<AudioFileNode id=1000 loaded=true start=4.000000 dur=8.000000>"
    # Non-finite values are ignored one by one.
    node.set_clip_info(math.nan, -1.5, math.inf, math.nan)
    assert (node.start_beat, node.duration_beats, node.source_offset_sec, node.gain) == (
        4.0, -1.5, 0.25, 0.5)


def test_repr_shows_ids_beyond_the_clip_range(ct):
    assert repr(ct.ClipRig(node_id=4294967295).node).startswith("<AudioFileNode id=4294967295 ")


@pytest.mark.parametrize("in_type, out_type, stored", [
    (2, 7, (2, 0)), (1, 0, (1, 0)), (-1, 2, (0, 2)), (3, 1, (0, 1))])
def test_set_fade_params_keeps_known_shapes_only(engine, in_type, out_type, stored):
    node = engine_clip(engine)
    node.set_fade_params(1.5, 0.5, in_type, out_type)
    assert (node.fade_in_beats, node.fade_out_beats) == (1.5, 0.5)
    assert (node.fade_in_type, node.fade_out_type) == stored


@pytest.mark.parametrize("name, value", [
    ("gain", 0.5), ("start_beat", 1.0), ("audible", False), ("has_warp", True),
    ("fade_in_type", 1), ("track_index", 2), ("warp_anchor_count", 3), ("is_loaded", True)])
def test_properties_are_read_only(engine, name, value):
    node = engine_clip(engine)
    before = getattr(node, name)
    with pytest.raises(AttributeError):
        setattr(node, name, value)
    assert getattr(node, name) == before


@pytest.mark.parametrize("call", [
    lambda n: n.set_clip_info("1", 4.0, 0.0, 1.0),
    lambda n: n.set_clip_info(0.0, 4.0, 0.0),
    lambda n: n.set_fade_params(1.0, 1.0, 1.5, 0),
    lambda n: n.set_fade_params(1.0, 1.0, 0, 2 ** 31),
    lambda n: n._begin_audibility_transition_for_test("yes"),
])
def test_bad_arguments_raise_type_error_and_change_nothing(engine, call):
    node = engine_clip(engine)
    with pytest.raises(TypeError):
        call(node)
    assert (node.start_beat, node.fade_in_beats, node.fade_in_type, node.audible) == (
        0.0, 0.0, 0, True)


def test_audibility_transition_reads_false_at_once_and_ramps_over_64_frames(se, engine,
                                                                            tmp_path):
    # The engine's rate: the clip's samples reach the output unresampled.
    node = engine_clip(engine, *tone_file(se, tmp_path, file_rate=44100, hz=375.0))
    engine.cmd_play()
    reference = render_engine(engine, 256)[:, 0]
    engine.cmd_stop()
    engine.cmd_seek(0.0)
    engine.cmd_play()
    engine.flush_command_queue()
    node._begin_audibility_transition_for_test(False)
    assert node.audible is False
    out = render_engine(engine, 512)
    ramp = 1.0 - np.arange(1, 65) / 64.0
    np.testing.assert_allclose(out[:64, 0], reference[:64] * ramp, atol=1e-6)
    assert not out[63:].any()
    node._begin_audibility_transition_for_test(True)
    assert node.audible is True


# Out of order and with two anchors at one beat (one of them stays); tape mode a minor third down.
UNSORTED_ANCHORS = [(4.0, 2.0), (0.0, 0.0), (2.0, 1.5), (2.0, 1.0)]


def assert_unsorted_anchors_installed(node):
    assert node.warp_anchors() == [(0.0, 0.0), (2.0, 1.0), (4.0, 2.0)]
    assert (node.has_warp, node.warp_anchor_count) == (True, 3)
    assert (node.warp_preserve_pitch, node.warp_pitch_semitones) == (False, -3.0)
    anchors = node.warp_anchors()
    anchors.clear()
    assert node.warp_anchor_count == 3  # the list is a copy


def test_engine_warp_installs_normalised_anchors_and_one_anchor_turns_it_off(engine):
    clip = engine.create_audio_file_node(np.zeros(96000, np.float32).tobytes(), 2, 48000, 0.0,
                                         4.0, 0.0, 1.0)
    node = engine.audio_file_node(clip)
    assert engine.cmd_set_clip_warp(clip, UNSORTED_ANCHORS, False, -3.0)
    assert_unsorted_anchors_installed(node)
    assert engine.cmd_set_clip_warp(clip, [(1.0, 0.5)]) is False
    assert (node.has_warp, node.warp_anchor_count, node.warp_anchors()) == (False, 0, [])


def test_one_anchor_leaves_warp_off_and_two_anchors_install_after_the_swap(ct):
    rig = ct.ClipRig()
    rig.load(np.zeros(96000, np.float32).tobytes(), 2, 48000)
    node = rig.node
    assert rig.set_clip_warp([(1.0, 0.5)]) is False
    rig.swap_staged_warp()
    assert (node.has_warp, node.warp_anchor_count, node.warp_anchors()) == (False, 0, [])
    assert rig.set_clip_warp(UNSORTED_ANCHORS, False, -3.0)
    assert node.has_warp is False  # staged only until the swap
    rig.swap_staged_warp()
    assert_unsorted_anchors_installed(node)


@pytest.mark.parametrize("warp, preserve_pitch, pitch_factor", [
    (None, True, 1.0),          # plain: the 48 kHz file plays at its own speed at 44.1 kHz
    ([(0, 0), (8, 2)], True, 1.0),   # half speed, pitch kept
    ([(0, 0), (8, 2)], False, 0.5),  # half speed as tape: an octave down
    ([(0, 0), (4, 3)], False, 1.5),  # one and a half times as fast as tape
])
def test_a_tone_keeps_or_moves_its_pitch_by_mode(se, engine, tmp_path, warp, preserve_pitch,
                                                 pitch_factor):
    clip = engine.create_audio_file_node(*tone_file(se, tmp_path), 0.0, 8.0, 0.0, 1.0)
    if warp:
        assert engine.cmd_set_clip_warp(clip, warp, preserve_pitch)
        assert engine.clip_warp_generation == 1
    engine.cmd_play()
    out = render_engine(engine, 44100)
    np.testing.assert_array_equal(out[:, 0], out[:, 1])
    measured = crossings_per_frame(out[8192:, 0])
    assert measured == pytest.approx(441.0 / 44100.0 * pitch_factor, rel=0.01)


def test_node_reference_keeps_its_clip_alive(ct):
    rig = ct.ClipRig()
    alive = weakref.ref(rig)
    node = rig.node
    del rig
    gc.collect()
    assert alive() is not None
    node.set_clip_info(1.0, 2.0, 0.0, 0.5)
    assert node.gain == 0.5
    del node
    gc.collect()
    assert alive() is None
