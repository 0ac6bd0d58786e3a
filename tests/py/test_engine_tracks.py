"""AudioEngine's track, sampler-bank and engine-owned-object members: conversions and
refusals, references that are the engine's own objects (identity pinned, engine kept alive),
and a bank switch that keeps the sampler objects.

Banks are written by each test into tmp_path: 16-bit WAV files holding one constant value and
SFZ text that loops them on every key.
"""
import gc
import weakref

import pytest
from audio_files import write_constant_bank as write_bank

pytestmark = pytest.mark.timeout(120)


@pytest.fixture
def engine(se):
    return se.AudioEngine()


def test_setup_builds_tracks_with_their_own_banks(se, engine, tmp_path):
    paths = [write_bank(tmp_path, "t%d" % i, (i + 1) / 32) for i in range(4)]
    engine.set_channel_strip_count(4)
    engine.setup_track_nodes(4, [], paths)
    assert engine.channel_strip_count == 4
    assert engine.sfizz_node is None
    for i in range(4):
        node = engine.track_sfizz_node(i)
        assert node.sfz_path == paths[i]
        assert engine.channel_strip(i).id == 1500 + i
        assert engine.channel_fx_node(i).id == 2500 + i
    assert engine.channel_strip(4) is None
    assert engine.channel_fx_node(4) is None
    assert engine.track_sfizz_node(4) is None
    assert engine.track_effect_sfizz_node(0) is None


@pytest.mark.parametrize("getter", [
    lambda e: e.transport, lambda e: e.tempo_map, lambda e: e.graph, lambda e: e.event_scheduler,
    lambda e: e.metronome, lambda e: e.master_strip, lambda e: e.sfizz_node,
    lambda e: e.channel_strip(0), lambda e: e.channel_fx_node(0), lambda e: e.track_sfizz_node(0),
], ids=["transport", "tempo_map", "graph", "event_scheduler", "metronome", "master_strip",
        "sfizz_node", "channel_strip", "channel_fx_node", "track_sfizz_node"])
def test_owned_objects_are_references_that_keep_the_engine_alive(se, getter):
    eng = se.AudioEngine()
    if getter(eng) is None:  # the track objects need a track
        eng.set_channel_strip_count(1)
        eng.setup_track_nodes(1)
    first = getter(eng)
    assert first is getter(eng)
    alive = weakref.ref(eng)
    del eng
    gc.collect()
    assert alive() is not None  # the reference keeps the engine
    assert first is not None
    del first
    gc.collect()
    assert alive() is None


def test_graph_reference_finds_the_same_node_objects(engine):
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2)
    assert engine.graph.find_node(1501) is engine.channel_strip(1)
    assert engine.graph.find_node(2000) is engine.track_sfizz_node(0)


def test_bank_switch_keeps_the_sampler_objects(engine, tmp_path):
    first = write_bank(tmp_path, "first", 0.25)
    second = write_bank(tmp_path / "zweite bänk", "klänge", 0.5)
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2, [], [first, first])
    node = engine.track_sfizz_node(1)
    generation = engine.sfz_publication_generation
    assert engine.cmd_load_sfz_bank(second)
    assert engine.sfz_publication_generation == generation + 1
    assert engine.track_sfizz_node(1) is node
    assert node.sfz_path == second
    assert engine.selected_sfz_path == second
    # Missing or malformed banks fail and leave everything as it was.
    missing = str(tmp_path / "missing.sfz")
    assert not engine.cmd_load_sfz_bank(missing)
    assert not engine.cmd_load_sfz_bank(str(tmp_path))
    assert node.sfz_path == second
    assert engine.selected_sfz_path == second


@pytest.mark.parametrize("call, error", [
    (lambda e: e.set_channel_strip_count(501), ValueError),
    (lambda e: e.setup_track_nodes(501), ValueError),
    (lambda e: e.prepare_track_nodes(65), ValueError),
    (lambda e: e.setup_track_nodes(2, [256]), TypeError),
    (lambda e: e.setup_track_nodes(2, [-1]), TypeError),
    (lambda e: e.track_sfizz_node(-1), TypeError),
    (lambda e: e.cmd_set_track_effect_sfz(-1, "x"), TypeError),
], ids=["strips_above_500", "tracks_above_500", "prepared_above_64", "mask_256", "mask_minus_1",
        "negative_index", "negative_track"])
def test_refusals(engine, call, error):
    with pytest.raises(error):
        call(engine)
    assert engine.channel_strip_count == 0
    assert engine.sfizz_node is not None


def test_limit_messages(engine):
    with pytest.raises(ValueError, match="AudioEngine supports at most 500 tracks"):
        engine.setup_track_nodes(501)
    with pytest.raises(ValueError, match="AudioEngine supports at most 64 prepared track nodes"):
        engine.prepare_track_nodes(65)


@pytest.mark.parametrize("with_tracks, path_kind, result, refusal", [
    (False, "readable", True, ""),
    (False, "empty", False, "empty_path"),
    (False, "missing", False, "bank_not_readable"),
    (True, "readable", False, "tracks_already_exist"),
])
def test_select_bank_refusals(engine, tmp_path, with_tracks, path_kind, result, refusal):
    bank = write_bank(tmp_path, "sel", 0.25)
    path = {"readable": bank, "empty": "", "missing": bank + ".gone"}[path_kind]
    if with_tracks:
        engine.setup_track_nodes(1, [0])
    assert engine.cmd_select_sfz_bank(path) is result
    assert engine.select_sfz_bank_refusal == refusal


def test_track_space_fills_the_record_in_argument_order(engine):
    engine.set_channel_strip_count(1)
    engine.setup_track_nodes(1)
    assert engine.cmd_set_track_space(0, True, 0.2, 0.3, 0.5, 0.4, 1.0, False, 0.0, 7.0, 0.8, 3)
    assert engine.cmd_set_track_space(0, True, 0.2, 0.3, 0.5, 0.4, 1.0, False, 0.0, 7.0, 0.8, -1)
    assert not engine.cmd_set_track_space(1, True, 0.2, 0.3, 0.5, 0.4, 1.0, False, 0.0, 7.0,
                                          0.8, 3)


def test_setup_offline_runs_on_a_stopped_engine(engine):
    # Without a stream the offline set-up runs at once.
    engine.setup_track_nodes_offline(2)
    assert engine.channel_strip_count == 0
    assert engine.track_sfizz_node(1) is not None


def test_docstrings(se):
    assert se.AudioEngine.cmd_load_sfz_bank.__doc__.strip().splitlines()[-1].startswith(
        "A1b/L2/S2: prepare replacement sampled nodes off-graph")
    assert se.AudioEngine.sfizz_node.__doc__ == (
        "Zero-track preview SfizzNode, or None after per-track routing exists.")
