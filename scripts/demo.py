"""Renders a short demo project offline to WAV and FLAC and prints, for each file, its name,
length, integrated loudness and true peak.

The project: the metronome, a drum and bass pattern on the default General MIDI bank (two
sampler tracks), a generated clip on a third track, and a bus fed by a send from the drum track.
Run through scripts/demo (which builds the module first) or with the module on sys.path:
    /usr/bin/python3 scripts/demo.py [--out DIR] [--build DIR]
"""
import argparse
import math
import os
import pathlib
import struct
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
RATE = 44100.0
BEATS = 8  # two bars of 4/4 at 120 bpm
SAMPLES_PER_BEAT = RATE * 60.0 / 120.0

DRUM_KIT_PROGRAM = 127
BASS_PROGRAM = 33
KICK, SNARE, HAT = 36, 38, 42
BUS_ID = 101


def event(se, kind, beat, track=-1, data1=0, data2=0):
    ev = se.ScheduledEvent()
    ev.type = kind
    ev.beat_position = float(beat)
    ev.sample_position = int(round(beat * SAMPLES_PER_BEAT))
    ev.track_index = track
    ev.data1 = data1
    ev.data2 = data2
    return ev


def note(se, beat, length, track, key, velocity):
    return [event(se, se.EventType.NoteOn, beat, track, key, velocity),
            event(se, se.EventType.NoteOff, beat + length, track, key, 0)]


def generated_clip(seconds=1.5):
    """A stereo chord swelling in and out, as raw little-endian float32 bytes."""
    frames = int(RATE * seconds)
    out = bytearray()
    for i in range(frames):
        t = i / RATE
        env = math.sin(math.pi * i / frames) ** 2
        left = sum(math.sin(2 * math.pi * f * t) for f in (220.0, 277.18, 329.63)) / 3
        right = sum(math.sin(2 * math.pi * f * t) for f in (220.0, 277.18, 440.0)) / 3
        out += struct.pack("<ff", 0.25 * env * left, 0.25 * env * right)
    return bytes(out)


def build_demo_project(se, engine):
    """Fills a stopped engine with the demo project; returns its scheduled events."""
    bank = str(ROOT / "resources" / "sfz" / "default_gm.sfz")
    engine.set_channel_strip_count(3)
    engine.setup_track_nodes(3, [1, 1, 0], [bank, bank, bank])
    engine.cmd_create_bus(BUS_ID, "Room")
    engine.cmd_set_bus_send_level(0, BUS_ID, 0.4)
    if not engine.flush_command_queue():
        raise RuntimeError("the engine must be stopped to build the demo project")

    events = [event(se, se.EventType.ProgramChange, 0, 0, DRUM_KIT_PROGRAM),
              event(se, se.EventType.ProgramChange, 0, 1, BASS_PROGRAM)]
    for beat in range(BEATS):
        events.append(event(se, se.EventType.MetronomeClick, beat, data1=int(beat % 4 == 0)))
        events += note(se, beat, 0.25, 0, SNARE if beat % 2 else KICK, 110)
        events += note(se, beat + 0.5, 0.25, 0, HAT, 70)
    for i, key in enumerate([40, 40, 43, 45, 40, 40, 47, 45]):
        events += note(se, i, 0.9, 1, key, 100)
    engine.event_scheduler.add_events(events)
    engine.create_audio_file_node(generated_clip(), 2, int(RATE), 4.0, 3.0, 0.0, 0.8,
                                  track_index=2)
    engine.master_strip.gain = 0.5  # headroom: the drums and bass peak above full scale
    return events


def measure(se, path):
    """(seconds, integrated loudness in LUFS, true peak in dBTP) of a rendered file, measured by the
    engine's own master-strip meters."""
    import numpy as np
    data, info = se.read_audio_file(path)
    samples = np.frombuffer(data, dtype=np.float32).reshape(-1, info.channels)
    if info.channels == 1:
        samples = np.repeat(samples, 2, axis=1)
    meter = se.MasterStrip()
    meter.set_sample_rate(float(info.sample_rate))
    meter.loudness_enabled = True
    for start in range(0, len(samples), 512):
        meter.process(np.array(samples[start:start + 512], dtype=np.float32))  # a writable copy
    peak = meter.true_peak  # linear
    peak_db = 20.0 * math.log10(peak) if peak > 0.0 else float("-inf")
    return len(samples) / info.sample_rate, meter.integrated_lufs, peak_db


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=None, help="output folder (default: a new temporary one)")
    parser.add_argument("--build", default=str(ROOT / "build" / "release"),
                        help="build folder holding python/sorvel_engine*.so")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import sorvel_engine as se

    out_dir = pathlib.Path(args.out or tempfile.mkdtemp(prefix="sorvel_demo_"))
    if out_dir.exists() and not out_dir.is_dir():
        print("demo: --out %s is not a folder" % out_dir, file=sys.stderr)
        return 2
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        print("demo: cannot make the folder %s: %s" % (out_dir, error.strerror or error),
              file=sys.stderr)
        return 2
    engine = se.AudioEngine()
    build_demo_project(se, engine)
    renderer = se.OfflineRenderer(engine)
    failed = False
    for fmt, depth, name in [(se.RenderFormat.WAV, se.RenderBitDepth.Float32, "demo.wav"),
                             (se.RenderFormat.FLAC, se.RenderBitDepth.PCM24, "demo.flac")]:
        config = se.RenderConfig()
        config.output_path = str(out_dir / name)
        config.format = fmt
        config.bit_depth = depth
        config.include_metronome = True
        result = renderer.render(config)
        if not result.success:
            print("%s: render failed: %s" % (config.output_path, result.error))
            failed = True
            continue
        seconds, lufs, peak = measure(se, config.output_path)
        print("%s: %.3f s, integrated loudness %.1f LUFS, true peak %.2f dBTP"
              % (config.output_path, seconds, lufs, peak))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
