"""A component state restored supersedes the parameter changes made before it and none made
after it: a change made after set_component_state returns, by any route, is what the plug-in
plays from its next block and what get_parameter reads; a change made before it, flushed or
not, is not heard after the restore. For the gains of gain_plugins.py and a VST 3 gain whose
processor and controller share one value (as the plug-ins of frameworks that keep one processor
behind both sides do), in process and sandboxed, in renders, in a node's own blocks, on the
project-load path and on a running stream.

Caught faults: the first block after a VST 3 restore dropped every change queued since the
restore as well as those before it (a command's point, a scheduled event's, every change a
sandbox worker took with its block), so the file played the state while get_parameter read the
newer value; a value the processing side owed the edit controller from before the restore was
handed to it after the state, which a plug-in sharing one value between controller and
processor then played over the restored state."""
import numpy as np
import pytest

from gain_plugins import GAINS, MODES, WORKER, Gain
from polling import wait_until
from test_plugin_host_rules import blocks_pass, start_on_jack
from test_plugin_parameter_delivery import BLOCK, by_command, by_event, by_setter, dry, scene, \
    rendered_level

pytestmark = pytest.mark.timeout(240)

assert dry  # the module fixture of the levels without a plug-in, used by name below

RESTORED = 0.25  # the gain the restored state holds (the signal halved)
CHANGED = 0.4  # the other change

FORMATS = {fmt: gain for fmt, gain in GAINS.items() if gain.component_state}
FORMATS["vst3_shared"] = Gain("SorvelTestSharedGain.vst3", "5A0B7E116A1E4C019D2B000500000001",
                              0, True, False)


def by_setter_and_flush(se, engine, node_id, param, value):
    by_setter(se, engine, node_id, param, value)
    assert engine.flush_plugin_parameters(node_id)


def by_command_and_flush(se, engine, node_id, param, value):
    by_command(se, engine, node_id, param, value)  # the command queue's flush
    assert engine.flush_plugin_parameters(node_id)


def by_command_queued(se, engine, node_id, param, value):
    # Made now, still in the command queue when the call returns: a later drain applies it.
    engine.cmd_set_plugin_parameter(node_id, param, value)


ROUTES = {"set_parameter": by_setter, "set_parameter_flushed": by_setter_and_flush,
          "command": by_command, "command_flushed": by_command_and_flush,
          "scheduled_event": by_event}
# A scheduled event is made when its block dispatches it: none is dispatched before a restore
# without being played by then. A command left queued across the restore is flushed after it.
BEFORE_ROUTES = {name: route for name, route in ROUTES.items() if name != "scheduled_event"}
BEFORE_ROUTES["command_queued"] = by_command_queued


def saved_state(se, engine, node, node_id, gain, value):
    """The component state of the plug-in once it has played `value`."""
    by_setter_and_flush(se, engine, node_id, gain.gain_id, value)
    engine.render_test_block(BLOCK)  # the component state follows at a processed block
    state = node.get_component_state()
    assert gain.saved_gain(state) == pytest.approx(value, abs=1e-6)
    return state


def check_plays(se, engine, node, gain, dry_level, path, value, read_first=True):
    """The plug-in reads `value` (a scheduled event's only once its block dispatched it), plays
    it through a render, reads and saves it after."""
    if read_first:
        assert node.get_parameter(gain.gain_id) == pytest.approx(value, abs=1e-6)
    heard = rendered_level(se, engine, path)
    assert heard == pytest.approx(dry_level * 2 * value, rel=1e-4), heard / dry_level
    assert node.get_parameter(gain.gain_id) == pytest.approx(value, abs=1e-6)
    assert gain.saved_gain(node.get_component_state()) == pytest.approx(value, abs=1e-6)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("route", ROUTES.values(), ids=ROUTES.keys())
def test_a_change_made_after_a_restore_is_played_and_read(se, dry, tmp_path, route, fmt, mode):
    gain = FORMATS[fmt]
    engine, node_id = scene(se, gain, mode)
    node = engine.plugin_node(node_id)
    state = saved_state(se, engine, node, node_id, gain, RESTORED)
    assert node.set_component_state(state)
    route(se, engine, node_id, gain.gain_id, CHANGED)
    check_plays(se, engine, node, gain, dry["render"], tmp_path / "render.wav", CHANGED,
                route is not by_event)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("route", BEFORE_ROUTES.values(), ids=BEFORE_ROUTES.keys())
def test_a_change_made_before_a_restore_is_not_heard(se, dry, tmp_path, route, fmt, mode):
    gain = FORMATS[fmt]
    engine, node_id = scene(se, gain, mode)
    node = engine.plugin_node(node_id)
    state = saved_state(se, engine, node, node_id, gain, RESTORED)
    route(se, engine, node_id, gain.gain_id, CHANGED)
    assert node.set_component_state(state)
    assert engine.flush_command_queue()
    check_plays(se, engine, node, gain, dry["render"], tmp_path / "render.wav", RESTORED)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("route", ROUTES.values(), ids=ROUTES.keys())
def test_a_change_after_a_project_load_restore_is_played_and_read(se, dry, tmp_path, route, fmt,
                                                                  mode):
    # The project-load path: a prepared node takes its state, is published and inserted, and
    # then its automation (or the user) moves the parameter.
    gain = FORMATS[fmt]
    engine, node_id = scene(se, gain, mode)
    state = saved_state(se, engine, engine.plugin_node(node_id), node_id, gain, RESTORED)
    engine.cmd_remove_plugin(se.PluginTarget.Channel, 0, 0)
    assert engine.flush_command_queue()
    prepared = (engine.prepare_sandboxed_plugin_node(gain.path, gain.uid, WORKER, "")
                if mode == "sandboxed" else engine.prepare_plugin_node(gain.path, gain.uid))
    assert prepared is not None and prepared.valid
    assert engine.restore_prepared_plugin_state(prepared, state)
    loaded_id = engine.publish_prepared_plugin_node(prepared)
    assert loaded_id != 0
    engine.cmd_insert_plugin(se.PluginTarget.Channel, 0, 0, loaded_id)
    assert engine.flush_command_queue()
    route(se, engine, loaded_id, gain.gain_id, CHANGED)
    check_plays(se, engine, engine.plugin_node(loaded_id), gain, dry["render"],
                tmp_path / "render.wav", CHANGED, route is not by_event)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("route", [by_setter, by_command], ids=["set_parameter", "command"])
def test_a_change_after_a_restore_reaches_a_plugin_block(se, route, fmt, mode):
    # process_plugin_block runs the node's block alone, outside any render.
    gain = FORMATS[fmt]
    engine, node_id = scene(se, gain, mode)
    node = engine.plugin_node(node_id)
    state = saved_state(se, engine, node, node_id, gain, RESTORED)
    assert node.set_component_state(state)
    route(se, engine, node_id, gain.gain_id, CHANGED)
    block = np.full((BLOCK, 2), 0.5, dtype=np.float32)
    for _ in range(2):  # the second block lies past the gain's latency
        block[:] = 0.5
        assert engine.process_plugin_block(node_id, block) is True
    assert float(np.median(np.abs(block[:, 0]))) == pytest.approx(0.5 * 2 * CHANGED, rel=1e-4)
    assert node.get_parameter(gain.gain_id) == pytest.approx(CHANGED, abs=1e-6)


def saved_gain_is(node, gain, value):
    return abs(gain.saved_gain(node.get_component_state()) - value) < 1e-6


def playing_with_a_state_saved(se, engine, gain, mode):
    """The gain playing on the engine's stream, with a state saved at RESTORED and then left
    at 0.5 (each seen in the plug-in's own state): (node, node id, the saved state)."""
    node, node_id = start_on_jack(se, engine, gain.path, gain.uid, mode == "sandboxed")
    assert node.set_parameter(gain.gain_id, RESTORED)
    assert wait_until(lambda: saved_gain_is(node, gain, RESTORED))
    state = node.get_component_state()
    assert node.set_parameter(gain.gain_id, 0.5)
    assert wait_until(lambda: saved_gain_is(node, gain, 0.5))
    return node, node_id, state


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", ["clap", "vst3", "vst3_shared"])
def test_a_command_after_a_restore_is_played_on_a_stream(se, jack_engine, fmt, mode):
    # The command reaches the plug-in in the first block after the restore, as a point the
    # audio thread queues.
    gain = FORMATS[fmt]
    node, node_id, state = playing_with_a_state_saved(se, jack_engine, gain, mode)
    assert node.set_component_state(state)
    jack_engine.cmd_set_plugin_parameter(node_id, gain.gain_id, CHANGED)
    assert wait_until(lambda: saved_gain_is(node, gain, CHANGED), timeout=5.0)
    assert node.get_parameter(gain.gain_id) == pytest.approx(CHANGED, abs=1e-6)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", ["clap", "vst3", "vst3_shared"])
def test_a_command_queued_before_a_restore_on_a_stream_is_not_heard(se, jack_engine, fmt, mode):
    # The audio thread drains the command at one of its next blocks, which without an order
    # falls after the restore: the restored state lost to the older change.
    gain = FORMATS[fmt]
    node, node_id, state = playing_with_a_state_saved(se, jack_engine, gain, mode)
    jack_engine.cmd_set_plugin_parameter(node_id, gain.gain_id, CHANGED)
    assert node.set_component_state(state)
    assert blocks_pass(node, 8)
    assert saved_gain_is(node, gain, RESTORED), gain.saved_gain(node.get_component_state())
    assert node.get_parameter(gain.gain_id) == pytest.approx(RESTORED, abs=1e-6)
