"""A parameter value set before a render, or before the engine's processing is reconfigured,
reaches the first block after it, for the gains of gain_plugins.py (the project's and DPF's, VST 3
and CLAP), in process and sandboxed: through a command and a flush, through set_parameter, and
as a scheduled event. The level of what comes out shows what the plug-in played, and
get_parameter reads that value back. With no stream running a value set is the plug-in's at
once: get_parameter and the edit controller's state hold it before any block, the component
state from the next block on, and of two changes waiting for a block the later one counts. A
component state restored supersedes the changes queued before it.

Caught faults: the render's switch to offline processing (and a reconfiguration) activated a
VST 3 plug-in again, which emptied its queue of parameter changes and forgot the values owed to
its edit controller, so the file came out at unity gain; a CLAP plug-in's get_parameter read
the value before a change still queued for its next block; a command's value reached a VST 3
edit controller only at a later read or block (its state held the old value), and a DPF VST 3
whose component is its own controller, which leaves a 0-frame block's changes unread, read the
old value until a block had frames; a change queued before a state was restored reached the
plug-in after it."""
import gc
import struct

import numpy as np
import pytest

from gain_plugins import GAINS, MODES, create

pytestmark = pytest.mark.timeout(240)

# Normalised 0.5 is every gain's unity; 0.25 halves the signal.
HALF = 0.25
RATE = 44100  # the engine's rate before any stream
CLIP_LEVEL = 0.5
BLOCK = 256


def scene(se, gain=None, mode="in_process"):
    """An engine of one track playing a constant clip, with `gain` (a gain_plugins.Gain) on the
    track's first insert when given. Returns the engine and the node's id (0 without)."""
    engine = se.AudioEngine()
    engine.set_channel_strip_count(1)
    engine.setup_track_nodes(1)
    clip = struct.pack(f"<{RATE}f", *([CLIP_LEVEL] * RATE))
    engine.create_audio_file_node(clip, 1, RATE, 0.0, 2.0, 0.0, 1.0, track_index=0)
    node_id = 0
    if gain:
        node_id, _ = create(engine, gain, mode)
        engine.cmd_insert_plugin(se.PluginTarget.Channel, 0, 0, node_id)
    assert engine.flush_command_queue()
    return engine, node_id


def level(left):
    """The steady level of the second half of a channel (the plug-in's latency lies before)."""
    return float(np.median(np.abs(np.asarray(left, dtype=np.float64)[len(left) // 2:])))


def rendered_level(se, engine, path):
    config = se.RenderConfig()
    config.output_path = str(path)
    config.format = se.RenderFormat.WAV
    config.bit_depth = se.RenderBitDepth.Float32
    config.start_beat, config.end_beat, config.tail_seconds = 0.0, 1.0, 0.0
    result = se.OfflineRenderer(engine).render(config)
    assert result.success, result.error
    frames = np.frombuffer(se.read_audio_file(str(path))[0], dtype=np.float32).reshape(-1, 2)
    return level(frames[:, 0])


def reconfigured_level(engine):
    """The level of blocks run after the processing is reconfigured to another rate and block
    size, which activates every plug-in again."""
    assert engine.reconfigure_processing(48000.0, BLOCK)
    engine.cmd_play()
    left = []
    for _ in range(40):
        left.extend(engine.render_test_block(BLOCK)[0::2])
    return level(left)


def by_command(se, engine, node_id, param, value=HALF):
    engine.cmd_set_plugin_parameter(node_id, param, value)
    assert engine.flush_command_queue()


def by_setter(se, engine, node_id, param, value=HALF):
    assert engine.plugin_node(node_id).set_parameter(param, value)


def by_event(se, engine, node_id, param, value=HALF):
    event = se.ScheduledEvent()
    event.type = se.EventType.PluginParameter
    event.plugin_node_id, event.plugin_param_id, event.plugin_param_value = node_id, param, value
    event.sample_position = 0
    engine.event_scheduler.add_events([event])


ROUTES = {"command": by_command, "set_parameter": by_setter, "scheduled_event": by_event}


@pytest.fixture(scope="module")
def dry(se, tmp_path_factory):
    """The levels of the scene without a plug-in: rendered, and through reconfigured blocks."""
    engine, _ = scene(se)
    rendered = rendered_level(se, engine, tmp_path_factory.mktemp("dry") / "dry.wav")
    blocks = reconfigured_level(engine)
    assert rendered > 0.01 and blocks > 0.01
    del engine
    gc.collect()
    return {"render": rendered, "reconfigure": blocks}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(GAINS))
@pytest.mark.parametrize("route", ROUTES.values(), ids=ROUTES.keys())
def test_a_value_set_before_a_render_is_heard_and_read_back(se, dry, tmp_path, route, fmt, mode):
    gain = GAINS[fmt]
    engine, node_id = scene(se, gain, mode)
    route(se, engine, node_id, gain.gain_id)
    # Read only after the render: the render must deliver the value whatever reads came before.
    heard = rendered_level(se, engine, tmp_path / "render.wav")
    assert heard == pytest.approx(dry["render"] * 2 * HALF, rel=1e-4), heard / dry["render"]
    assert engine.plugin_node(node_id).get_parameter(gain.gain_id) == pytest.approx(HALF,
                                                                                     abs=1e-6)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(GAINS))
@pytest.mark.parametrize("route", [by_command, by_setter], ids=["command", "set_parameter"])
def test_a_value_set_before_a_reconfiguration_is_heard_and_read_back(se, dry, route, fmt, mode):
    gain = GAINS[fmt]
    engine, node_id = scene(se, gain, mode)
    route(se, engine, node_id, gain.gain_id)
    heard = reconfigured_level(engine)
    assert heard == pytest.approx(dry["reconfigure"] * 2 * HALF, rel=1e-4), \
        heard / dry["reconfigure"]
    assert engine.plugin_node(node_id).get_parameter(gain.gain_id) == pytest.approx(HALF,
                                                                                     abs=1e-6)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(GAINS))
@pytest.mark.parametrize("route", [by_command, by_setter], ids=["command", "set_parameter"])
def test_a_value_waiting_for_the_next_block_reads_back_at_once(se, route, fmt, mode):
    gain = GAINS[fmt]
    engine, node_id = scene(se, gain, mode)
    route(se, engine, node_id, gain.gain_id)
    assert engine.plugin_node(node_id).get_parameter(gain.gain_id) == pytest.approx(HALF,
                                                                                     abs=1e-6)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(GAINS))
@pytest.mark.parametrize("route", [by_command, by_setter], ids=["command", "set_parameter"])
def test_a_flushed_value_is_the_plugins_before_any_block(se, route, fmt, mode):
    # Catches a value the edit controller hears only at a later read or block (its state held
    # the old one), and a controller that takes values only from blocks with frames read before
    # one had run (DPF's VST 3 without an editor: 0.5 until then).
    gain = GAINS[fmt]
    engine, node_id = scene(se, gain, mode)
    node = engine.plugin_node(node_id)
    route(se, engine, node_id, gain.gain_id)
    assert engine.flush_plugin_parameters(node_id)
    if gain.controller_state:
        assert struct.unpack("<d", node.get_controller_state()) == (HALF,)
    else:
        assert node.get_controller_state() == b""
    assert node.last_error == ""
    assert node.get_parameter(gain.gain_id) == pytest.approx(HALF, abs=1e-6)
    if gain.component_state:
        before = gain.saved_gain(node.get_component_state())
        assert before == pytest.approx(HALF if gain.flush_reaches_processor else 0.5, abs=1e-6)
        engine.render_test_block(BLOCK)  # the plug-in's next processed block
        assert gain.saved_gain(node.get_component_state()) == pytest.approx(HALF, abs=1e-6)
    assert node.get_parameter(gain.gain_id) == pytest.approx(HALF, abs=1e-6)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(GAINS))
@pytest.mark.parametrize("route", [by_command, by_setter], ids=["command", "set_parameter"])
def test_of_two_changes_waiting_for_a_block_the_later_is_read_and_heard(se, dry, tmp_path, route,
                                                                        fmt, mode):
    # Catches a read of the older of two queued changes (a CLAP queue searched from its front
    # read 0.75 while the plug-in played 0.25).
    gain = GAINS[fmt]
    engine, node_id = scene(se, gain, mode)
    route(se, engine, node_id, gain.gain_id, 0.75)
    route(se, engine, node_id, gain.gain_id, HALF)
    node = engine.plugin_node(node_id)
    assert node.get_parameter(gain.gain_id) == pytest.approx(HALF, abs=1e-6)
    heard = rendered_level(se, engine, tmp_path / "render.wav")
    assert heard == pytest.approx(dry["render"] * 2 * HALF, rel=1e-4), heard / dry["render"]
    assert node.get_parameter(gain.gain_id) == pytest.approx(HALF, abs=1e-6)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", [fmt for fmt in sorted(GAINS) if GAINS[fmt].component_state])
@pytest.mark.parametrize("flushed", [True, False], ids=["flushed", "waiting"])
def test_a_restored_state_supersedes_the_changes_queued_before_it(se, dry, tmp_path, flushed, fmt,
                                                                  mode):
    # Catches a change set before a component state was restored reaching the plug-in after it
    # (a VST 3's flushed points kept for its next block, a CLAP plug-in's queued events): the
    # restored project played the older change.
    gain = GAINS[fmt]
    engine, node_id = scene(se, gain, mode)
    node = engine.plugin_node(node_id)
    by_setter(se, engine, node_id, gain.gain_id, HALF)
    assert engine.flush_plugin_parameters(node_id)
    engine.render_test_block(BLOCK)  # the component state follows at a processed block
    state = node.get_component_state()
    by_setter(se, engine, node_id, gain.gain_id, 0.5)
    if flushed:
        assert engine.flush_plugin_parameters(node_id)
    assert node.set_component_state(state)
    assert node.get_parameter(gain.gain_id) == pytest.approx(HALF, abs=1e-6)
    heard = rendered_level(se, engine, tmp_path / "render.wav")
    assert heard == pytest.approx(dry["render"] * 2 * HALF, rel=1e-4), heard / dry["render"]
    assert node.get_parameter(gain.gain_id) == pytest.approx(HALF, abs=1e-6)
