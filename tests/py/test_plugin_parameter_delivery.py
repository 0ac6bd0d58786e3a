"""A parameter value set before a render, or before the engine's processing is reconfigured,
reaches the first block after it, for the VST 3 and CLAP test gains, in process and sandboxed:
through a command and a flush, through set_parameter, and as a scheduled event. The level of
what comes out shows what the plug-in played, and get_parameter reads that value back.

Caught faults: the render's switch to offline processing (and a reconfiguration) activated a
VST 3 plug-in again, which emptied its queue of parameter changes and forgot the values owed to
its edit controller, so the file came out at unity gain; and a CLAP plug-in's get_parameter read
the value before a change still queued for its next block."""
import gc
import struct

import numpy as np
import pytest

from conftest import BUILD_DIR

pytestmark = pytest.mark.timeout(240)

PLUGIN_DIR = BUILD_DIR / "test_plugins"
WORKER = str(BUILD_DIR / "sorvel_plugin_host")
GAINS = {
    "vst3": (str(PLUGIN_DIR / "SorvelTestGain.vst3"), "5A0B7E116A1E4C019D2B000100000001"),
    "clap": (str(PLUGIN_DIR / "sorvel_test_gain.clap"), "org.sorvel.test.gain"),
}
MODES = ["in_process", "sandboxed"]
GAIN_ID = 0
# Normalised 0.5 is either gain's unity; 0.25 halves the signal.
HALF = 0.25
RATE = 44100  # the engine's rate before any stream
CLIP_LEVEL = 0.5
BLOCK = 256


def scene(se, plugin=None, mode="in_process"):
    """An engine of one track playing a constant clip, with `plugin` (a path and uid) on the
    track's first insert when given. Returns the engine and the node's id (0 without)."""
    engine = se.AudioEngine()
    engine.set_channel_strip_count(1)
    engine.setup_track_nodes(1)
    clip = struct.pack(f"<{RATE}f", *([CLIP_LEVEL] * RATE))
    engine.create_audio_file_node(clip, 1, RATE, 0.0, 2.0, 0.0, 1.0, track_index=0)
    node_id = 0
    if plugin:
        path, uid = plugin
        node_id = (engine.create_sandboxed_plugin_node(path, uid, WORKER, "")
                   if mode == "sandboxed" else engine.create_plugin_node(path, uid))
        assert node_id != 0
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


def by_command(se, engine, node_id):
    engine.cmd_set_plugin_parameter(node_id, GAIN_ID, HALF)
    assert engine.flush_command_queue()


def by_setter(se, engine, node_id):
    assert engine.plugin_node(node_id).set_parameter(GAIN_ID, HALF)


def by_event(se, engine, node_id):
    event = se.ScheduledEvent()
    event.type = se.EventType.PluginParameter
    event.plugin_node_id, event.plugin_param_id, event.plugin_param_value = node_id, GAIN_ID, HALF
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
    engine, node_id = scene(se, GAINS[fmt], mode)
    route(se, engine, node_id)
    # Read only after the render: a read before it would hand a VST 3 controller its value early.
    heard = rendered_level(se, engine, tmp_path / "render.wav")
    assert heard == pytest.approx(dry["render"] * 2 * HALF, rel=1e-4), heard / dry["render"]
    assert engine.plugin_node(node_id).get_parameter(GAIN_ID) == pytest.approx(HALF, abs=1e-6)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(GAINS))
@pytest.mark.parametrize("route", [by_command, by_setter], ids=["command", "set_parameter"])
def test_a_value_set_before_a_reconfiguration_is_heard_and_read_back(se, dry, route, fmt, mode):
    engine, node_id = scene(se, GAINS[fmt], mode)
    route(se, engine, node_id)
    heard = reconfigured_level(engine)
    assert heard == pytest.approx(dry["reconfigure"] * 2 * HALF, rel=1e-4), \
        heard / dry["reconfigure"]
    assert engine.plugin_node(node_id).get_parameter(GAIN_ID) == pytest.approx(HALF, abs=1e-6)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(GAINS))
@pytest.mark.parametrize("route", [by_command, by_setter], ids=["command", "set_parameter"])
def test_a_value_waiting_for_the_next_block_reads_back_at_once(se, route, fmt, mode):
    engine, node_id = scene(se, GAINS[fmt], mode)
    route(se, engine, node_id)
    assert engine.plugin_node(node_id).get_parameter(GAIN_ID) == pytest.approx(HALF, abs=1e-6)
