"""Solo passes of the offline renderer under delay compensation: with latency on one track
(a latency-test node in its clip's path, or the 64-frame test gain effect in its insert chain),
every stem and a SelectedNodes render hold each sample at the timeline position the full mix
gives it, and nothing at the start is cut. Caught fault: a solo pass took the master's leading
trim, so a dry clip's stem and selection started that many samples into the clip."""
import random
import struct

import numpy as np
import pytest

from conftest import BUILD_DIR

pytestmark = pytest.mark.timeout(120)

RATE = 44100  # the engine's rate without a stream, so the render needs no resampling
FRAMES_PER_BEAT = RATE // 2  # the default tempo of 120 bpm
MASTER = 3
STRIP_BASE = 1500
INSERT_BASE = 2500
LATENCY_NODE = 40
GAIN_CLAP = BUILD_DIR / "test_plugins" / "sorvel_test_gain.clap"
SEED = 61


def clip_samples(seed, frames):
    """Seeded noise that never rounds to silence, so a cut or a shift shows at any sample."""
    rng = random.Random(seed)
    return [rng.choice((-1.0, 1.0)) * rng.uniform(0.05, 0.5) for _ in range(frames)]


def project(se, how, latency):
    """Two tracks: track 1 holds a dry clip from sample 0, track 0 a clip from beat 0.5 behind
    `latency` frames of a latency-test node or of the test gain effect. Returns the engine and
    the two clip ids."""
    print("clip seed", SEED)
    engine = se.AudioEngine()
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2)
    frames = FRAMES_PER_BEAT // 2
    late = engine.create_audio_file_node(struct.pack(f"<{frames}f", *clip_samples(SEED, frames)),
                                         1, RATE, 0.5, 0.5, 0.0, 1.0, track_index=0)
    dry = engine.create_audio_file_node(
        struct.pack(f"<{frames}f", *clip_samples(SEED + 1, frames)), 1, RATE, 0.0, 0.5, 0.0,
        1.0, track_index=1)
    if how == "latency_node":
        engine.lock_audio_graph(se.GraphLockReason.TrackSetup, "latency fixture")
        assert engine.create_latency_test_node(LATENCY_NODE, latency) == LATENCY_NODE
        engine.graph.disconnect(late, INSERT_BASE)
        engine.graph.connect(late, LATENCY_NODE)
        engine.graph.connect(LATENCY_NODE, INSERT_BASE)
        engine.unlock_audio_graph()
    elif how == "plugin":
        prepared = engine.prepare_plugin_node(str(GAIN_CLAP), "org.sorvel.test.gain")
        assert prepared is not None and prepared.valid
        node = engine.publish_prepared_plugin_node(prepared)
        engine.cmd_insert_plugin(se.PluginTarget.Channel, 0, 0, node)
        engine.render_test_block(64)  # the command drain places it
        assert engine.plugin_node(node).latency_samples == latency
    engine.solve_and_apply_pdc()
    assert engine.max_pipeline_latency_samples == latency
    return engine, late, dry


def render(se, renderer, path, **fields):
    config = se.RenderConfig()
    config.output_path = str(path)
    config.end_beat = 1.5
    config.tail_seconds = 0.0
    for name, value in fields.items():
        setattr(config, name, value)
    result = renderer.render(config)
    assert result.success, result.error
    paths = result.output_paths or [str(path)]
    return [np.frombuffer(se.read_audio_file(p)[0], dtype=np.float32).reshape(-1, 2)
            for p in paths]


def stem(se, name, node_ids):
    s = se.StemDescriptor()
    s.name, s.node_ids = name, node_ids
    return s


CASES = {
    "no_latency": ("none", 0),
    "gain_effect_64": ("plugin", 64),
    "latency_node_100": ("latency_node", 100),
    "latency_node_1000": ("latency_node", 1000),
}


@pytest.mark.parametrize("how, latency", CASES.values(), ids=CASES.keys())
def test_stems_and_selections_sit_where_the_full_mix_puts_them(se, tmp_path, how, latency):
    engine, late, dry = project(se, how, latency)
    renderer = se.OfflineRenderer(engine)
    (mix,) = render(se, renderer, tmp_path / "mix.wav")
    stems = render(se, renderer, tmp_path / "stem.wav", source=se.RenderSource.Stems,
                   stems=[stem(se, "late", [STRIP_BASE]), stem(se, "dry", [STRIP_BASE + 1])])
    (selected,) = render(se, renderer, tmp_path / "sel.wav",
                         source=se.RenderSource.SelectedNodes, selected_node_ids=[dry])
    assert mix.shape == (3 * FRAMES_PER_BEAT // 2, 2)
    assert all(s.shape == mix.shape for s in stems + [selected])

    # The clips do not overlap: each stem is the full mix over its own clip and silent
    # elsewhere.
    frames = FRAMES_PER_BEAT // 2
    regions = [slice(frames, 2 * frames), slice(0, frames)]
    for name, s, region in zip(("late", "dry"), stems, regions):
        outside = np.ones(len(mix), dtype=bool)
        outside[region] = False
        assert np.all(s[outside] == 0.0), f"{name} sounds outside its clip"
        different = np.flatnonzero(np.abs(s[region] - mix[region]).max(axis=1) > 1e-6)
        assert different.size == 0, f"{name} first differs from the mix at {different[:1]}"

    # The selected clip is the dry clip itself, from its first sample on: the mix's strip
    # scales it by one factor throughout.
    source = np.array(clip_samples(SEED + 1, frames), dtype=np.float32)
    assert selected[0, 0] == pytest.approx(source[0], rel=1e-6), "the clip's start was cut"
    assert np.allclose(selected[:frames, 0], source, rtol=1e-5, atol=1e-7)
    assert np.all(selected[frames:] == 0.0)
    factor = mix[0, 0] / selected[0, 0]
    assert np.allclose(mix[:frames], selected[:frames] * factor, rtol=1e-5, atol=1e-7)


def test_a_selection_of_nodes_with_unequal_latencies_lines_up_as_in_the_mix(se, tmp_path):
    """Both strips soloed at once: the late track's strip carries the latency, the dry one
    none, and the selection still equals the full mix sample for sample."""
    engine, _, _ = project(se, "latency_node", 300)
    renderer = se.OfflineRenderer(engine)
    (mix,) = render(se, renderer, tmp_path / "mix.wav")
    (both,) = render(se, renderer, tmp_path / "both.wav", source=se.RenderSource.SelectedNodes,
                     selected_node_ids=[STRIP_BASE, STRIP_BASE + 1])
    assert both.shape == mix.shape
    different = np.flatnonzero(np.abs(both - mix).max(axis=1) > 1e-6)
    assert different.size == 0, f"first differs at {different[:1]}"


def test_without_the_leading_trim_a_solo_pass_keeps_its_own_latency(se, tmp_path):
    engine, late, _ = project(se, "latency_node", 300)
    renderer = se.OfflineRenderer(engine)
    renderer.disable_leading_trim()
    (raw,) = render(se, renderer, tmp_path / "raw.wav", source=se.RenderSource.SelectedNodes,
                    selected_node_ids=[LATENCY_NODE])
    first = int(np.flatnonzero(raw[:, 0])[0])
    source = clip_samples(SEED, 1)[0]
    assert first == FRAMES_PER_BEAT // 2 + 300
    assert raw[first, 0] == pytest.approx(source, rel=1e-6)
