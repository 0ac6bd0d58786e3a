"""Audio clips created through AudioEngine and rendered block by block with render_test_block
(no device stream: publications apply at once, at the boundary before the next block): a clip
sounds from its timeline sample through its track, warp and gates change what is heard, a clip
destroyed between blocks falls silent, and latency-test nodes are compensated against the dry
path."""
import gc
import struct

import pytest

pytestmark = pytest.mark.timeout(300)

RATE = 44100  # the engine's rate before any stream
FRAMES_PER_BEAT = RATE * 60 // 120  # the default tempo
SOURCE_SECONDS = 2.0
MASTER = 3
INSERT_BASE = 2500


def floats(values):
    return struct.pack(f"<{len(values)}f", *values)


def source_value(seconds):
    """The ramp every source holds, so that a sample names its source position."""
    return 0.1 + 0.8 * seconds / SOURCE_SECONDS


def ramp(rate):
    return floats([source_value(i / rate) for i in range(int(rate * SOURCE_SECONDS))])


def constant(level, frames=RATE):
    return floats([level] * frames)


def start_sample(beat):
    return int(beat * FRAMES_PER_BEAT)


def render(engine, until, block=256, left=None):
    """Renders blocks until `left` (the left channel so far) holds at least `until` frames."""
    left = [] if left is None else left
    while len(left) < until:
        left.extend(engine.render_test_block(block)[0::2])
    return left


def edges(engine):
    return {(c.source_id, c.dest_id) for c in engine.graph.connections}


@pytest.fixture
def engine(se):
    """An engine of two tracks (insert points 2500 and 2501)."""
    e = se.AudioEngine()
    e.set_channel_strip_count(2)
    e.setup_track_nodes(2)
    yield e
    e.destroy_all_audio_file_nodes()
    del e
    gc.collect()


# (track_index, start_beat, file_rate, source_offset_sec, block frames); the start beats fall on
# whole samples.
PLACEMENTS = {
    "master": (-1, 0.5, 44100, 0.0, 256),
    "track_0_resampled": (0, 1.0, 48000, 0.0, 97),
    "track_1_offset": (1, 1.5, 44100, 0.5, 512),
    "missing_track_goes_to_master": (7, 2.0, 44100, 0.25, 128),
}


@pytest.mark.parametrize("track,beat,file_rate,offset,block", PLACEMENTS.values(),
                         ids=PLACEMENTS.keys())
def test_clip_sounds_from_its_timeline_sample(engine, track, beat, file_rate, offset, block):
    duration = 0.5
    clip = engine.create_audio_file_node(ramp(file_rate), 1, file_rate, beat, duration, offset,
                                         1.0, track_index=track)
    dest = INSERT_BASE + track if 0 <= track < 2 else MASTER
    assert (clip, dest) in edges(engine)
    engine.cmd_play()
    s = start_sample(beat)
    end = s + start_sample(duration)
    left = render(engine, end + 2000, block)
    early = [i for i in range(s) if left[i] != 0.0]
    assert not early, f"sounds {s - early[0]} frames early"
    assert left[s] != 0.0
    tolerance = 1e-3 if file_rate == RATE else 0.01
    # The route scales by a fixed factor; the ramp's shape shows the source position.
    for k in (1000, 5000, 10000):
        expected = source_value(offset + k / RATE) / source_value(offset)
        assert left[s + k] / left[s] == pytest.approx(expected, rel=tolerance), k
    assert all(v == 0.0 for v in left[end + 256:end + 2000]), "sounds past its end"


@pytest.mark.parametrize("muted,heard", [(None, 0.75), (0, 0.25), (1, 0.5)])
def test_clip_plays_through_its_track(engine, se, muted, heard):
    # Reference level: both tracks sounding.
    levels = []
    for mute in (None, muted):
        e = se.AudioEngine()
        e.set_channel_strip_count(2)
        e.setup_track_nodes(2)
        e.create_audio_file_node(constant(0.5), 1, RATE, 0.5, 0.5, 0.0, 1.0, track_index=0)
        e.create_audio_file_node(constant(0.25), 1, RATE, 0.5, 0.5, 0.0, 1.0, track_index=1)
        if mute is not None:
            e.cmd_set_channel_mute(mute, True)
        e.cmd_play()
        levels.append(render(e, start_sample(0.5) + 1000)[start_sample(0.5) + 500])
    assert levels[1] / levels[0] == pytest.approx(heard / 0.75, rel=1e-5)


# (anchors, preserve_pitch) commands in order, the speed the last one leaves, the generations
WARPS = {
    "plain": ([], 1.0, 0),
    "twice_the_speed": ([([(0.0, 0.0), (1.0, 1.0)], False)], 2.0, 1),
    "half_the_speed": ([([(0.0, 0.0), (1.0, 0.25)], False)], 0.5, 1),
    "warp_then_off": ([([(0.0, 0.0), (1.0, 1.0)], False), ([(0.0, 0.0)], False)], 1.0, 2),
}


@pytest.mark.parametrize("during", [False, True], ids=["before_play", "mid_clip"])
@pytest.mark.parametrize("commands,speed,generations", WARPS.values(), ids=WARPS.keys())
def test_warp_from_python_sets_the_source_speed(engine, commands, speed, generations, during):
    beat, ref_beat = 1.0, 3.0
    clip = engine.create_audio_file_node(ramp(RATE), 1, RATE, beat, 1.0, 0.0, 1.0)
    engine.create_audio_file_node(ramp(RATE), 1, RATE, ref_beat, 0.5, 0.0, 1.0)  # plain
    s = start_sample(beat)
    engine.cmd_play()
    left = render(engine, s + 2205) if during else []  # 0.05 s into the clip
    for anchors, preserve_pitch in commands:
        engine.cmd_set_clip_warp(clip, anchors, preserve_pitch)
    assert engine.clip_warp_generation == generations
    assert engine.audio_file_node(clip).has_warp is (speed != 1.0)
    left = render(engine, start_sample(ref_beat) + 100, left=left)
    factor = left[start_sample(ref_beat)] / source_value(0.0)
    for seconds in (0.1, 0.3):
        heard = left[s + int(seconds * RATE)] / factor
        assert heard == pytest.approx(source_value(speed * seconds), abs=0.01), seconds


def test_stretched_warp_keeps_sounding(engine):
    clip = engine.create_audio_file_node(ramp(RATE), 1, RATE, 0.5, 1.0, 0.0, 1.0)
    assert engine.cmd_set_clip_warp(clip, [(0.0, 0.0), (1.0, 0.2)], True, 0.0) is True
    node = engine.audio_file_node(clip)
    assert node.has_warp and node.warp_preserve_pitch
    assert node.warp_anchors() == [(0.0, 0.0), (1.0, 0.2)]
    engine.cmd_play()
    s = start_sample(0.5)
    left = render(engine, s + FRAMES_PER_BEAT)
    assert all(v == 0.0 for v in left[:s])
    assert sum(abs(v) for v in left[s + 2000:s + FRAMES_PER_BEAT - 2000]) > 1.0


# Gate sets published one after another mid-clip ("a", "b" name the clips) and the level heard
# after each, as a share of both clips together (a holds 0.5, b 0.25).
GATE_RUNS = {
    "a_only_then_none_then_both": [(["a"], 0.5), ([], 0.0), (["a", "b"], 0.75)],
    "b_twice_then_a": [(["b", "b"], 0.25), (["a"], 0.5)],
    "same_set_again": [(["a", "b"], 0.75), (["a", "b"], 0.75)],
}


@pytest.mark.parametrize("block", [256, 37])
@pytest.mark.parametrize("run", GATE_RUNS.values(), ids=GATE_RUNS.keys())
def test_gates_from_python_switch_at_the_next_block(engine, run, block):
    ids = {
        "a": engine.create_audio_file_node(constant(0.5), 1, RATE, 0.5, 1.0, 0.0, 1.0,
                                           track_index=0),
        "b": engine.create_audio_file_node(constant(0.25), 1, RATE, 0.5, 1.0, 0.0, 1.0,
                                           track_index=1),
    }
    engine.cmd_play()
    left = render(engine, start_sample(0.5) + 300, block)
    both = left[-1]
    assert both > 0.0
    for step, (names, share) in enumerate(run, start=1):
        assert engine.cmd_publish_audio_clip_gates([ids[n] for n in names]) is True
        assert engine.audio_clip_gate_generation == step
        for name, node_id in ids.items():
            assert engine.audio_file_node(node_id).audible is (name in names)
        first = len(left)
        render(engine, first + 2 * block, block, left)
        assert left[first:] == pytest.approx([both * share / 0.75] * (len(left) - first),
                                             abs=1e-6), step


@pytest.mark.parametrize("block", [256, 37])
def test_audibility_transition_ramps_over_64_frames(engine, block):
    clip = engine.create_audio_file_node(constant(0.5), 1, RATE, 0.5, 1.0, 0.0, 1.0)
    engine.cmd_play()
    left = render(engine, start_sample(0.5) + 300, block)
    full = left[-1]
    node = engine.audio_file_node(clip)
    for audible, target in ((False, 0.0), (True, full)):
        node._begin_audibility_transition_for_test(audible)
        first = len(left)
        render(engine, first + 64 + 2 * block, block, left)
        ramp_part = left[first:first + 64]
        steps = [b - a for a, b in zip([left[first - 1]] + ramp_part, ramp_part)]
        # Equal steps of a 64th each: no step larger than that, so no click.
        assert all(abs(d) == pytest.approx(full / 64, rel=1e-3) for d in steps), audible
        assert ramp_part[-1] == pytest.approx(target, abs=1e-6)
        assert left[first + 64:] == pytest.approx([target] * (len(left) - first - 64), abs=1e-6)


@pytest.mark.parametrize("how", ["one", "all"])
def test_clip_destroyed_between_blocks_falls_silent(engine, how):
    a = engine.create_audio_file_node(constant(0.5), 1, RATE, 0.5, 1.0, 0.0, 1.0, media_key="a")
    b = engine.create_audio_file_node(constant(0.25), 1, RATE, 0.5, 1.0, 0.0, 1.0,
                                      media_key="b")
    engine.cmd_play()
    left = render(engine, start_sample(0.5) + 300)
    both = left[-1]
    if how == "one":
        engine.destroy_audio_file_node(b)
        remaining, level = 1, both * 0.5 / 0.75
    else:
        engine.destroy_all_audio_file_nodes()
        remaining, level = 0, 0.0
    assert engine.audio_file_node(b) is None
    assert engine.audio_file_node_count == remaining
    assert engine.audio_media_buffer_count == remaining
    assert engine.audio_media_cache_key_count == remaining
    assert (b, MASTER) not in edges(engine)
    first = len(left)
    render(engine, first + 1024, left=left)
    assert left[first:] == pytest.approx([level] * (len(left) - first), abs=1e-6)
    if how == "one":
        assert engine.audio_file_node(a) is not None


@pytest.mark.parametrize("latencies", [[0, 100, 333, 1000], [64], [2000, 1]],
                         ids=["four", "one", "two"])
def test_latency_test_nodes_arrive_with_the_dry_path(se, latencies):
    beat = 0.5
    s = start_sample(beat)

    def impulse_engine(latency_nodes):
        e = se.AudioEngine()
        clip = e.create_audio_file_node(floats([1.0]), 1, RATE, beat, 0.5, 0.0, 1.0)
        e.lock_audio_graph(se.GraphLockReason.TrackSetup, "latency-test wiring")
        for node_id, latency in enumerate(latency_nodes, start=10):
            assert e.create_latency_test_node(node_id, latency) == node_id
            e.graph.connect(clip, node_id)
            e.graph.connect(node_id, MASTER)
        e.unlock_audio_graph()
        e.solve_and_apply_pdc()
        e.cmd_play()
        return render(e, s + max(latency_nodes, default=0) + 512)

    dry = impulse_engine([])
    assert [i for i, v in enumerate(dry) if v != 0.0] == [s]
    left = impulse_engine(latencies)
    sounding = [i for i, v in enumerate(left) if v != 0.0]
    assert sounding == [s + max(latencies)], "the paths arrived apart"
    assert left[sounding[0]] == pytest.approx(dry[s] * (1 + len(latencies)), rel=1e-5)
