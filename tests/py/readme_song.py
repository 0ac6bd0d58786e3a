"""The README's first song for render tests: two sampler tracks on the default General MIDI bank
(drums on track 0, bass on track 1) with an effect plug-in on the bass track's first insert,
in process or in a sandbox worker."""
import shutil
import subprocess

import numpy as np

from conftest import BUILD_DIR, ROOT

GAIN_CLAP = str(BUILD_DIR / "test_plugins" / "sorvel_test_gain.clap")
GAIN_ID = "org.sorvel.test.gain"
WORKER = str(BUILD_DIR / "sorvel_plugin_host")


def make_bank(folder):
    """The default General MIDI bank with its samples made beside it in folder (as scripts/demo
    makes them in the repository); returns the bank's path."""
    shutil.copy(ROOT / "resources" / "sfz" / "default_gm.sfz", folder)
    subprocess.run(["/usr/bin/python3", str(ROOT / "scripts" / "gen_default_gm.py"), "--out",
                    str(folder / "samples")], check=True, timeout=120, stdout=subprocess.DEVNULL)
    return str(folder / "default_gm.sfz")


def song(se, bank, sandboxed, gain, module=GAIN_CLAP, uid=GAIN_ID):
    """The song with the effect (module, uid) on track 1's first insert, in process or
    sandboxed, its parameter 0 set when `gain` is given. Returns the engine and the node id."""
    engine = se.AudioEngine()
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2, [1, 1], [bank, bank])
    tempo, rate = engine.tempo_map, engine.sample_rate

    def event(kind, beat, track, data1, data2=0):
        ev = se.ScheduledEvent()
        ev.type, ev.track_index, ev.data1, ev.data2 = kind, track, data1, data2
        ev.sample_position = tempo.beats_to_samples(beat, rate)
        ev.beat_position = beat
        return ev

    def note(beat, length, track, key, velocity):
        return [event(se.EventType.NoteOn, beat, track, key, velocity),
                event(se.EventType.NoteOff, beat + length, track, key)]

    events = [event(se.EventType.ProgramChange, 0, 0, 127),
              event(se.EventType.ProgramChange, 0, 1, 33)]
    for beat in range(8):
        events += note(beat, 0.25, 0, 38 if beat % 2 else 36, 110)
        events += note(beat + 0.5, 0.25, 0, 42, 70)
        events += note(beat, 0.9, 1, [40, 40, 43, 45][beat % 4], 100)
    engine.event_scheduler.add_events(events)
    node = (engine.create_sandboxed_plugin_node(module, uid, WORKER, "") if sandboxed
            else engine.create_plugin_node(module, uid))
    assert node != 0
    engine.cmd_insert_plugin(se.PluginTarget.Channel, 1, 0, node)
    if gain is not None:
        engine.cmd_set_plugin_parameter(node, 0, gain)
    engine.flush_command_queue()
    return engine, node


def wav_config(se, path):
    """A 32-bit float WAV render of the whole song to path."""
    config = se.RenderConfig()
    config.output_path = str(path)
    config.format = se.RenderFormat.WAV
    config.bit_depth = se.RenderBitDepth.Float32
    return config


def render(se, engine, path, progress=None, stems=()):
    """Renders the song to `path`, or one file beside it per stem, each a list of tracks."""
    config = wav_config(se, path)
    if stems:
        config.source = se.RenderSource.Stems
        parts = []
        for tracks in stems:
            stem = se.StemDescriptor()
            stem.name = "tracks" + "".join(map(str, tracks))
            stem.track_indices, stem.node_ids = tracks, [1500 + t for t in tracks]
            parts.append(stem)
        config.stems = parts
    renderer = se.OfflineRenderer(engine)
    return renderer.render(config, progress) if progress else renderer.render(config)


def samples(se, path):
    return np.frombuffer(se.read_audio_file(str(path))[0], dtype=np.float32).reshape(-1, 2)


def render_reference(se, bank, path, gain):
    """The song rendered with the effect in process as it is, into path; its samples."""
    engine, _ = song(se, bank, False, gain)
    result = render(se, engine, path)
    assert result.success, result.error
    reference = samples(se, path)
    assert np.abs(reference).max() > 0.01
    return reference


def assert_same_samples(rendered, reference, rate, what):
    """rendered equals reference frame by frame; the message names the first frame that does
    not, as `what` differing from the reference."""
    assert rendered.shape == reference.shape
    differing = np.flatnonzero(np.any(rendered != reference, axis=1))
    assert differing.size == 0, (
        f"{what}: {differing.size} frames differ from the reference, the first at "
        f"{differing[0] / rate:.3f} s")
