"""AudioEngine.render_test_block: one block of the real block body on the calling thread, with
the test sine adding its exact 32-bit samples."""
import math
import struct

import pytest

LIMIT_TEXT = ("render_test_block: {} frames exceeds the prepared engine block of 512 "
              "(use reconfigure_processing with a larger frames_per_buffer)")


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


class SineModel:
    """The engine's test sine: float(sin(phase)) x amplitude in both channels, the phase
    advancing in double precision and taken modulo 2 pi after each block."""

    def __init__(self, frequency=440.0, amplitude=0.3, rate=44100.0):
        self.step = f32(frequency) * (2.0 * math.pi) / rate
        self.amplitude = f32(amplitude)
        self.phase = 0.0

    def block(self, frames):
        out = []
        for _ in range(frames):
            s = f32(f32(math.sin(self.phase)) * self.amplitude)
            out += [s, s]
            self.phase += self.step
        self.phase = math.fmod(self.phase, 2.0 * math.pi)
        return out


@pytest.mark.parametrize("frames, floats", [(0, 2), (1, 2), (256, 512), (511, 1022), (512, 1024)])
def test_block_sizes_and_silence(se, frames, floats):
    engine = se.AudioEngine()
    block = engine.render_test_block(frames)
    assert isinstance(block, list)
    assert len(block) == floats
    assert all(s == 0.0 for s in block)


def test_default_is_256_frames(se):
    assert len(se.AudioEngine().render_test_block()) == 512


@pytest.mark.parametrize("frames", [513, 600, 4096])
def test_block_above_the_prepared_engine_block_is_refused(se, frames):
    engine = se.AudioEngine()
    with pytest.raises(ValueError) as err:
        engine.render_test_block(frames)
    assert str(err.value) == LIMIT_TEXT.format(frames)
    assert len(engine.render_test_block(num_frames=4)) == 8  # the engine stays usable


@pytest.mark.parametrize("bad", [-1, 1.5, "8", None])
def test_frames_conversion_refuses(se, bad):
    with pytest.raises(TypeError):
        se.AudioEngine().render_test_block(bad)


# Blocks of these sizes in a row, with (frequency, amplitude) set before some of them.
SINE_RUNS = {
    "one_block": [(256, None)],
    "phase_carries_over": [(256, None), (100, None), (1, None), (512, None)],
    "settings_change_between_blocks": [(64, None), (64, (1000.0, 0.5)), (128, (55.5, 1.0))],
}


@pytest.mark.parametrize("run", SINE_RUNS.values(), ids=SINE_RUNS.keys())
def test_sine_blocks_are_exact(se, run):
    engine = se.AudioEngine()
    engine.sine_enabled = True
    model = SineModel()
    for frames, settings in run:
        if settings:
            engine.sine_generator.frequency, engine.sine_generator.amplitude = settings
            model.step = f32(settings[0]) * (2.0 * math.pi) / 44100.0
            model.amplitude = f32(settings[1])
        assert engine.render_test_block(frames) == model.block(frames)


def test_sine_restarts_at_phase_zero_when_enabled_again(se):
    engine = se.AudioEngine()
    engine.sine_enabled = True
    engine.render_test_block(100)
    engine.sine_enabled = False
    assert all(s == 0.0 for s in engine.render_test_block(50))
    engine.sine_enabled = True
    assert engine.render_test_block(64) == SineModel().block(64)
