"""AudioEngine's plug-in node entries: preparation, publication, placeholders and their swap,
state restore, destruction, chain commands and reads, and in-place blocks through a node.
The in-process test effects (VST 3 and CLAP, the project's and DPF's: gain_plugins.py) apply a
gain with 64 frames of latency."""
import gc

import numpy as np
import pytest

from conftest import BUILD_DIR
from gain_plugins import GAINS, LATENCY

pytestmark = pytest.mark.timeout(120)

PLUGIN_DIR = BUILD_DIR / "test_plugins"
GAIN_PLUGINS = [
    ("SorvelTestGain.vst3", "5A0B7E116A1E4C019D2B000100000001"),
    ("sorvel_test_gain.clap", "org.sorvel.test.gain"),
]
SHAPE_ERROR = "expects a writable, C-contiguous"


def drain(engine):
    engine.render_test_block(64)


def placeholder(engine, instrument=False, name="Lost"):
    return engine.prepare_offline_plugin_placeholder_node(
        "/nowhere/lost.vst3", "00", "VST3", name, "missing", False, instrument)


def prepare_gain(engine, file, uid):
    prepared = engine.prepare_plugin_node(str(PLUGIN_DIR / file), uid)
    assert prepared is not None and prepared.valid
    return prepared


def test_publication_ids_count_up_from_200_and_a_holder_publishes_once(se, engine):
    first, second = placeholder(engine), placeholder(engine)
    assert isinstance(first, se.PreparedPluginNode)
    assert engine.publish_prepared_plugin_node(first) == 200
    assert first.valid is False
    assert engine.publish_prepared_plugin_node(first) == 0  # empty holder: nothing happens
    assert engine.publish_prepared_plugin_node(second) == 201
    assert engine.plugin_node_count == 2
    assert engine.retired_plugin_node_count == 0
    node = engine.plugin_node(201)
    assert isinstance(node, se.PluginNode) and node.id == 201
    assert node.is_offline_placeholder and node.plugin_name == "Lost"
    assert engine.plugin_node(202) is None


@pytest.mark.parametrize("call", [
    lambda e, p: e.destroy_plugin_node(-1),
    lambda e, p: e.plugin_node(2**32),
    lambda e, p: e.cmd_insert_plugin(0, 0, 0, 200),
    lambda e, p: e.flush_plugin_parameters(-200),
    lambda e, p: e.restore_prepared_plugin_state(p, bytearray(b"x")),
    lambda e, p: e.track_instrument_node_id(-1),
], ids=["destroy", "lookup", "target_not_enum", "flush", "bytearray_state", "track"])
def test_argument_conversions_raise_type_error(engine, call):
    with pytest.raises(TypeError):
        call(engine, placeholder(engine))


def test_failed_preparation_gives_none_and_zero(engine, capfd):
    assert engine.prepare_plugin_node("/nowhere/none.vst3", "00") is None
    assert engine.create_plugin_node("/nowhere/none.clap", "x") == 0
    err = capfd.readouterr().err
    assert "AudioEngine: create_plugin_node load failed for '/nowhere/none.vst3'" in err
    assert engine.plugin_node_count == 0


def test_chains_place_and_remove_nodes_and_destroy_frees_them(se, engine):
    engine.cmd_create_bus(101)
    ids = [engine.publish_prepared_plugin_node(placeholder(engine)) for _ in range(3)]
    engine.cmd_insert_plugin(se.PluginTarget.Master, 0, 0, ids[0])
    engine.cmd_insert_plugin(se.PluginTarget.Bus, 101, 0, ids[1])
    engine.cmd_insert_plugin(se.PluginTarget.Bus, 101, 0, ids[2])  # before the first
    drain(engine)
    assert [s.node_id for s in engine.master_plugin_chain] == [ids[0]]
    assert [s.node_id for s in engine.bus_plugin_chain(101)] == [ids[2], ids[1]]
    assert engine.bus_plugin_chain(150) == [] and engine.channel_plugin_chain(7) == []
    copy = engine.master_plugin_chain
    copy[0].bypass = True  # a copy: the engine's slot is unchanged
    assert engine.master_plugin_chain[0].bypass is False
    engine.cmd_remove_plugin(se.PluginTarget.Bus, 101, 0)
    drain(engine)
    assert [s.node_id for s in engine.bus_plugin_chain(101)] == [ids[1]]
    assert engine.plugin_node(ids[2]) is not None  # removal from a chain keeps the node
    engine.destroy_plugin_node(ids[1])
    engine.destroy_plugin_node(ids[0])
    engine.destroy_plugin_node(999)  # unknown: nothing changes
    assert engine.bus_plugin_chain(101) == [] and engine.master_plugin_chain == []
    assert engine.plugin_node_count == 1
    drain(engine)  # the graph plays on without the deleted nodes
    engine.destroy_all_plugin_chains()  # takes the graph lock itself
    assert engine.plugin_node_count == 0


@pytest.mark.parametrize("second_target, second_id", [(0, 0), (1, 101), (2, 3)])
def test_a_second_insert_of_a_chained_node_is_ignored_and_counted(
        se, engine, second_target, second_id):
    engine.cmd_create_bus(101)
    node = engine.publish_prepared_plugin_node(placeholder(engine))
    engine.cmd_insert_plugin(se.PluginTarget.Bus, 101, 0, node)
    drain(engine)
    assert engine.plugin_inserts_ignored == 0
    engine.cmd_insert_plugin(se.PluginTarget(second_target), second_id, 0, node)
    drain(engine)
    assert engine.plugin_inserts_ignored == 1
    assert [s.node_id for s in engine.bus_plugin_chain(101)] == [node]
    assert engine.master_plugin_chain == [] and engine.channel_plugin_chain(3) == []


@pytest.mark.parametrize("prepared_instrument, expect_swap", [(False, True), (True, False)])
def test_swap_replaces_a_placeholder_in_its_slot(se, engine, prepared_instrument, expect_swap):
    old = engine.publish_prepared_plugin_node(placeholder(engine))
    engine.cmd_insert_plugin(se.PluginTarget.Master, 0, 0, old)
    drain(engine)
    fresh = placeholder(engine, instrument=prepared_instrument, name="Found")
    # Wrong slot, wrong id: no match, the holder keeps its node.
    assert engine.swap_prepared_plugin_node(se.PluginTarget.Master, 0, 1, old, fresh) == 0
    assert engine.swap_prepared_plugin_node(se.PluginTarget.Master, 0, 0, old + 1, fresh) == 0
    new_id = engine.swap_prepared_plugin_node(se.PluginTarget.Master, 0, 0, old, fresh)
    if expect_swap:
        assert new_id == old + 1 and fresh.valid is False
        assert [s.node_id for s in engine.master_plugin_chain] == [new_id]
        assert engine.plugin_node(old) is None and engine.plugin_node_count == 1
    else:
        assert new_id == 0 and fresh.valid is True
        assert [s.node_id for s in engine.master_plugin_chain] == [old]


def test_serial_process_only_on_holder_and_live_node(engine):
    prepared = placeholder(engine)
    assert engine.set_prepared_plugin_serial_process_only(prepared, True) is True
    node_id = engine.publish_prepared_plugin_node(prepared)
    assert engine.set_prepared_plugin_serial_process_only(prepared, False) is False
    assert engine.plugin_node(node_id).serial_process_only is True
    assert engine.set_plugin_serial_process_only(node_id, False) is True
    assert engine.plugin_node(node_id).serial_process_only is False
    assert engine.set_plugin_serial_process_only(node_id + 1, True) is False


def impulse_block(frames=512, at=10):
    block = np.zeros((frames, 2), dtype=np.float32)
    block[at, :] = 1.0
    return block


@pytest.mark.parametrize("fmt", sorted(GAINS))
def test_gain_effect_is_heard_late_by_its_latency(engine, fmt):
    gain = GAINS[fmt]
    node_id = engine.publish_prepared_plugin_node(prepare_gain(engine, gain.file, gain.uid))
    node = engine.plugin_node(node_id)
    assert node.latency_samples == LATENCY
    block = impulse_block()
    assert engine.process_plugin_block(node_id, block) is True
    peak = int(np.argmax(np.abs(block[:, 0])))
    assert peak == 10 + LATENCY  # aligned with a dry path delayed by the reported latency
    assert block[peak, 0] == pytest.approx(1.0, abs=1e-6)  # default gain is unity


@pytest.mark.parametrize("fmt", [fmt for fmt in sorted(GAINS) if GAINS[fmt].component_state])
def test_state_bytes_round_trip_into_a_prepared_node(engine, fmt):
    gain = GAINS[fmt]
    file, uid = gain.file, gain.uid
    source_id = engine.publish_prepared_plugin_node(prepare_gain(engine, file, uid))
    source = engine.plugin_node(source_id)
    param = gain.gain_id
    info = source.get_parameter_info(param)  # parameters are listed in id order
    assert (info.id, info.title) == (param, "Gain")
    assert source.set_parameter(param, 0.25) is True
    assert engine.flush_plugin_parameters(source_id) is True
    if not gain.flush_reaches_processor:
        # Its component state follows at its next processed block.
        engine.process_plugin_block(source_id, impulse_block())
    state = source.get_component_state()
    assert isinstance(state, bytes) and len(state) > 0

    target = prepare_gain(engine, file, uid)
    assert engine.restore_prepared_plugin_state(target, state, bypass=False) is True
    target_id = engine.publish_prepared_plugin_node(target)
    restored = engine.plugin_node(target_id)
    assert restored.get_parameter(param) == pytest.approx(0.25)
    block = impulse_block()
    engine.process_plugin_block(target_id, block)
    assert block[10 + LATENCY, 0] == pytest.approx(0.5, abs=1e-6)  # 0.25 normalised = x0.5


@pytest.mark.parametrize("sandboxed, enabled", [(False, True), (True, False)],
                         ids=["in_process", "sandboxed"])
def test_multi_out_reads_what_the_back_end_took(engine, sandboxed, enabled):
    """The sandbox carries no aux outputs: a request for them enables none and the node reads
    False, while an in-process back end takes the request."""
    file, uid = GAIN_PLUGINS[1]
    path = str(PLUGIN_DIR / file)
    node_id = (engine.create_sandboxed_plugin_node(path, uid, str(BUILD_DIR / "sorvel_plugin_host"),
                                                   "") if sandboxed
               else engine.create_plugin_node(path, uid))
    node = engine.plugin_node(node_id)
    assert node.is_sandboxed == sandboxed
    assert engine.set_plugin_multi_out(node_id, True) == 0
    assert node.multi_out_enabled is enabled
    assert node.aux_output_count == 0
    assert engine.set_plugin_multi_out(node_id, False) == 0
    assert node.multi_out_enabled is False


def test_restore_without_state_sets_parameters_and_bypass(engine):
    file, uid = GAIN_PLUGINS[1]
    prepared = prepare_gain(engine, file, uid)
    node_id = engine.publish_prepared_plugin_node(placeholder(engine))  # id 200 taken
    assert engine.restore_prepared_plugin_state(prepared) is True  # nothing to restore
    assert engine.restore_prepared_plugin_state(prepared, parameters=[(0, 0.0)], bypass=True)
    node_id = engine.publish_prepared_plugin_node(prepared)
    node = engine.plugin_node(node_id)
    assert node.bypass is True and node.bypass_mix == 1.0


@pytest.mark.parametrize("make", [
    lambda: np.zeros((512, 1), np.float32),
    lambda: np.zeros((512, 2, 1), np.float32),
    lambda: np.zeros(1024, np.float32),
    lambda: np.asfortranarray(np.zeros((512, 2), np.float32)),
    lambda: np.zeros((512, 4), np.float32)[:, 1:3],
], ids=["one_channel", "three_dims", "flat", "fortran", "column_slice"])
def test_process_plugin_block_refuses_wrong_layouts(engine, make):
    node_id = engine.publish_prepared_plugin_node(placeholder(engine))
    with pytest.raises(ValueError, match=SHAPE_ERROR):
        engine.process_plugin_block(node_id, make())


def test_process_plugin_block_conversions(engine):
    node_id = engine.publish_prepared_plugin_node(placeholder(engine))
    doubles = np.ones((512, 2), np.float64)
    assert engine.process_plugin_block(node_id, doubles) is True  # a converted copy
    assert np.all(doubles == 1.0)
    assert engine.process_plugin_block(node_id, np.zeros((0, 2), np.float32)) is True
    assert engine.process_plugin_block(node_id + 5, np.zeros((8, 2), np.float32)) is False
    read_only = np.zeros((8, 2), np.float32)
    read_only.flags.writeable = False
    with pytest.raises((ValueError, BufferError)):
        engine.process_plugin_block(node_id, read_only)


def test_plugin_description_records(se):
    assert repr(se.PluginSlot(5, True)) == "<PluginSlot node=5 bypassed>"
    assert repr(se.PluginSlot(5)) == "<PluginSlot node=5>"
    assert se.PluginSlot(4294967295).node_id == 4294967295
    with pytest.raises(TypeError):
        se.PluginSlot(-1)
    info = se.ParameterInfoResult()
    assert repr(info) == "<ParameterInfoResult id=0 ''>"
    assert (info.max, info.min, info.step_count, info.plain_value) == (1.0, 0.0, 0, 0.0)
    with pytest.raises(AttributeError):
        info.title = "x"
    assert int(se.PluginTarget.Channel) == 2 and not hasattr(se, "Master")
    assert int(se.PluginSleepOverride.Allow) == 2


def test_a_python_owned_node_answers_as_a_node_without_back_end(se):
    node = se.PluginNode()
    assert isinstance(node, se.AudioNode)
    assert (node.is_loaded, node.is_sandboxed, node.plugin_name, node.latency_samples) == (
        False, False, "", 0)
    assert node.get_component_state() == b"" and node.bus_layout() == []
    assert node.param_normalized_for_display(0, "1") == (False, 0.0)
    assert node.editor_idle() is None  # no editor: nothing to run
    node.bypass = True
    assert (node.is_bypassed, node.bypass_mix) == (True, 1.0)
    node.sleep_override = se.PluginSleepOverride.Never
    assert node.sleep_override == se.PluginSleepOverride.Never
    with pytest.raises(TypeError):
        node.set_component_state(bytearray(b"x"))


@pytest.mark.parametrize("setter", [
    "set_editor_resize_callback", "set_editor_visibility_callback", "set_editor_closed_callback"])
def test_editor_callback_setters_take_callables_or_none(se, setter):
    node = se.PluginNode()
    with pytest.raises(TypeError, match="editor callback must be callable or None"):
        getattr(node, setter)(5)
    getattr(node, setter)(lambda *args: True)
    getattr(node, setter)(None)


def test_engine_node_reference_keeps_the_engine_alive(se):
    import weakref
    engine = se.AudioEngine()
    node_id = engine.publish_prepared_plugin_node(placeholder(engine))
    node = engine.plugin_node(node_id)
    ref = weakref.ref(engine)
    del engine
    gc.collect()
    assert ref() is not None and node.id == node_id
    del node
    gc.collect()
    assert ref() is None
