#!/usr/bin/python3
"""Generates the samples of the default General MIDI stand-in bank.

Writes 16-bit mono 44.1 kHz WAV files into resources/sfz/samples/ (git-ignored), the files
that resources/sfz/default_gm.sfz plays. Every signal is synthesised here with a fixed seed,
so the output is the same on every machine. Existing files are kept unless --force is given.

Sustained sounds (organ, strings, lead) hold a whole number of periods, so the bank loops
each file from its first frame to its last.
"""
import argparse
import pathlib
import sys
import wave

import numpy as np

RATE = 44100
SEED = 8101
ROOT = pathlib.Path(__file__).resolve().parents[1]
OUT = ROOT / "resources" / "sfz" / "samples"


def hz(note):
    return 440.0 * 2.0 ** ((note - 69) / 12.0)


def seconds(s):
    return np.arange(int(round(s * RATE))) / RATE


def normalise(x, peak=0.7):
    top = np.max(np.abs(x))
    return x * (peak / top) if top > 0 else x


def fade_in(x, ms=3.0):
    n = min(len(x), int(RATE * ms / 1000.0))
    x[:n] *= np.linspace(0.0, 1.0, n, endpoint=False)
    return x


def harmonics(freq, t, amps, decays=None, inharmonic=0.0):
    out = np.zeros_like(t)
    for k, a in enumerate(amps, start=1):
        f = freq * k * np.sqrt(1.0 + inharmonic * k * k)
        if f >= RATE / 2 * 0.9:
            break
        partial = a * np.sin(2 * np.pi * f * t)
        if decays is not None:
            partial *= np.exp(-t * decays[k - 1])
        out += partial
    return out


def periodic(note, periods, amps):
    """A whole number of periods close to the note's pitch: the file loops seamlessly."""
    length = int(round(periods * RATE / hz(note)))
    t = np.arange(length) / RATE
    return harmonics(periods * RATE / length, t, amps)


def piano(note):
    t = seconds(2.0)
    amps = [1.0, 0.5, 0.33, 0.22, 0.15, 0.1, 0.07, 0.05]
    decays = [1.5 + 0.8 * k for k in range(len(amps))]
    return fade_in(harmonics(hz(note), t, amps, decays, inharmonic=0.0004))


def guitar(note, rng):
    t = seconds(1.5)
    amps = [1.0 / k for k in range(1, 13)]
    decays = [2.0 + 1.5 * k for k in range(12)]
    x = harmonics(hz(note), t, amps, decays)
    x[: RATE // 100] += rng.normal(0.0, 0.2, RATE // 100) * np.linspace(1, 0, RATE // 100)
    return fade_in(x, 1.0)


def bass(note):
    t = seconds(1.5)
    return fade_in(harmonics(hz(note), t, [1.0, 0.6, 0.3, 0.15, 0.08], [1.5, 2.5, 3.5, 5, 6]))


def organ(note):
    return periodic(note, 200, [1.0, 0.7, 0.5, 0.35, 0.0, 0.25, 0.0, 0.15])


def strings(note):
    return periodic(note, 200, [1.0 / k for k in range(1, 24)])


def lead(note):
    return periodic(note, 200, [1.0 / k if k % 2 else 0.0 for k in range(1, 24)])


def noise(rng, dur):
    return rng.normal(0.0, 1.0, int(round(dur * RATE)))


def highpass(x):
    return np.diff(x, prepend=0.0)


def drums(rng):
    out = {}
    t = seconds(0.6)
    sweep = 2 * np.pi * np.cumsum(50.0 + 110.0 * np.exp(-t * 30.0)) / RATE
    out["kick"] = np.sin(sweep) * np.exp(-t * 7.0)
    t = seconds(0.4)
    out["snare"] = 0.6 * noise(rng, 0.4) * np.exp(-t * 14.0) + np.sin(2 * np.pi * 185 * t) * np.exp(-t * 20.0)
    t = seconds(0.15)
    out["stick"] = highpass(noise(rng, 0.15)) * np.exp(-t * 60.0) + np.sin(2 * np.pi * 900 * t) * np.exp(-t * 50.0)
    t = seconds(0.5)
    bursts = sum(np.exp(-np.maximum(t - d, 0) * 60.0) * (t >= d) for d in (0.0, 0.012, 0.024))
    out["clap"] = highpass(noise(rng, 0.5)) * bursts
    t = seconds(0.12)
    out["hihat_closed"] = highpass(highpass(noise(rng, 0.12))) * np.exp(-t * 45.0)
    t = seconds(0.9)
    out["hihat_open"] = highpass(highpass(noise(rng, 0.9))) * np.exp(-t * 5.0)
    t = seconds(0.8)
    tom_sweep = 2 * np.pi * np.cumsum(100.0 + 40.0 * np.exp(-t * 20.0)) / RATE
    out["tom"] = np.sin(tom_sweep) * np.exp(-t * 6.0)
    t = seconds(2.5)
    out["crash"] = highpass(noise(rng, 2.5)) * np.exp(-t * 1.8)
    t = seconds(2.0)
    bell = harmonics(620.0, t, [0.0, 0.0, 0.0, 0.3, 0.0, 0.0, 0.2], None)
    out["ride"] = (0.5 * highpass(noise(rng, 2.0)) + bell) * np.exp(-t * 2.2)
    return {k: fade_in(v, 0.5) for k, v in out.items()}


def all_samples():
    rng = np.random.default_rng(SEED)
    samples = {}
    for note in (36, 48, 60, 72, 84):
        samples[f"piano_{note}"] = piano(note)
        samples[f"organ_{note}"] = organ(note)
        samples[f"guitar_{note}"] = guitar(note, rng)
        samples[f"strings_{note}"] = strings(note)
        samples[f"lead_{note}"] = lead(note)
    for note in (28, 40, 52):
        samples[f"bass_{note}"] = bass(note)
    samples.update({f"drum_{k}": v for k, v in drums(rng).items()})
    return samples


def write_wav(path, x):
    data = np.clip(np.round(normalise(x) * 32767.0), -32768, 32767).astype("<i2")
    tmp = path.with_suffix(".tmp")
    with wave.open(str(tmp), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data.tobytes())
    tmp.replace(path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--force", action="store_true", help="rewrite existing files")
    parser.add_argument("--out", type=pathlib.Path, default=OUT)
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    samples = all_samples()  # always made whole, so the random draws never depend on what exists
    written = 0
    for name, x in samples.items():
        path = args.out / f"{name}.wav"
        if args.force or not path.exists():
            write_wav(path, x)
            written += 1
    print(f"gen_default_gm: {written} of {len(samples)} samples written to {args.out}")


if __name__ == "__main__":
    main(sys.argv[1:])
