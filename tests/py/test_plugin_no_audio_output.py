"""A plug-in that declares no audio output (a MIDI effect with no audio bus at all, a sink with
only an input) leaves the audio of the chain it sits in as it was, in process, sandboxed and in
an offline render, although it clears every buffer it is handed, as plug-ins built on some
frameworks clear the outputs they were given but did not declare. Caught fault: the host handed
it the chain's own buffers as one stereo bus, and the chain went silent."""
import struct

import numpy as np
import pytest

from probe_plugins import MODES, WITHOUT_OUTPUT, create

pytestmark = pytest.mark.timeout(120)

RATE = 44100  # the engine's rate without a stream
FRAMES_PER_BEAT = RATE // 2
STRIP_BASE = 1500


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", sorted(WITHOUT_OUTPUT))
def test_a_block_passes_through_unchanged(engine, name, mode):
    node_id, node = create(engine, WITHOUT_OUTPUT[name], mode)
    block = np.empty((512, 2), dtype=np.float32)
    block[:, 0] = 0.25
    block[:, 1] = np.linspace(-0.5, 0.5, 512, dtype=np.float32)
    expected = block.copy()
    for _ in range(3):
        assert engine.process_plugin_block(node_id, block) is True
        np.testing.assert_array_equal(block, expected)
    assert node.processed_blocks == 3
    assert not node.is_auto_bypassed, node.consume_diagnostics()


def render_stem(se, engine, path):
    config = se.RenderConfig()
    config.output_path = str(path)
    config.end_beat = 1.0
    config.tail_seconds = 0.0
    config.source = se.RenderSource.Stems
    stem = se.StemDescriptor()
    stem.name, stem.node_ids = "track", [STRIP_BASE]
    config.stems = [stem]
    result = se.OfflineRenderer(engine).render(config)
    assert result.success, result.error
    (written,) = result.output_paths
    return np.frombuffer(se.read_audio_file(written)[0], dtype=np.float32).reshape(-1, 2)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", ["vst3_midi_effect", "clap_midi_effect"])
def test_a_track_stem_through_it_renders_as_without_it(se, tmp_path, name, mode):
    engine = se.AudioEngine()
    engine.set_channel_strip_count(1)
    engine.setup_track_nodes(1)
    frames = FRAMES_PER_BEAT
    engine.create_audio_file_node(struct.pack(f"<{frames}f", *[0.25] * frames), 1, RATE, 0.0,
                                  1.0, 0.0, 1.0, track_index=0)
    dry = render_stem(se, engine, tmp_path / "dry.wav")
    assert np.abs(dry).max() > 0.1

    node_id, _ = create(engine, WITHOUT_OUTPUT[name], mode)
    engine.cmd_insert_plugin(se.PluginTarget.Channel, 0, 0, node_id)
    engine.render_test_block(64)  # the command drain places it
    assert [slot.node_id for slot in engine.channel_plugin_chain(0)] == [node_id]
    through = render_stem(se, engine, tmp_path / "through.wav")
    assert through.shape == dry.shape
    np.testing.assert_array_equal(through, dry)
