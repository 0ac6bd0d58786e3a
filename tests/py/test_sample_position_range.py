"""Sample positions stay inside the signed 64-bit range on every public route: a render range
whose positions, frame count or end position leave it fails with "Render too long"; a seek or a
tempo whose sample positions would leave it is ignored, the play head and the tempo staying as
they were; the play head that reaches the end of the range stays there. Each case runs in a
child interpreter: under the ASan+UBSan module a signed overflow ends the child (UBSan halts on
its first report), so the case fails with the report."""
import pytest

from child_sources import SIM_STREAM
from test_fault_regressions import assert_child_ok

pytestmark = pytest.mark.timeout(240)

# The engine's rate without a stream is 44100 Hz and its tempo 120 bpm: beat b lies at sample
# b * 22050. Beat 4.2e14 is the last whole beat the range holds (9.26e18 > 2^63 > 9.24e18).
RENDER_PRELUDE = """
import os, tempfile
e = se.AudioEngine()
e.create_audio_file_node(bytes(4 * 2 * 4800), 2, 48000, 0.0, 1.0, 0.0, 0.5)

def render(start, end, tail):
    config = se.RenderConfig()
    config.output_path = os.path.join(tempfile.mkdtemp(), "range.wav")
    config.start_beat, config.end_beat, config.tail_seconds = start, end, tail
    return se.OfflineRenderer(e).render(config)
"""

TOO_LONG = "Render too long: its sample positions leave the signed 64-bit range"

# start_beat, end_beat (-1: the end of the project), tail_seconds; the error, or None for a
# render that succeeds with that many frames.
RANGES = {
    "start -1e308": (-1e308, 8.0, 0.0, TOO_LONG),
    "start -1e300 end 1e300": (-1e300, 1e300, 0.0, TOO_LONG),
    "start -1e300 to the project's end": (-1e300, -1.0, 0.0, TOO_LONG),
    "end 1e300": (0.0, 1e300, 0.0, TOO_LONG),
    "start = end = 1e15 with a tail": (1e15, 1e15, 0.5, TOO_LONG),
    "end past the range's end by its tail": (4.18e14, 4.18e14 + 1.0, 2e11, TOO_LONG),
    "tail 1e300": (0.0, 8.0, 1e300, TOO_LONG),
    "start = end = 1e14 with a tail": (1e14, 1e14, 0.5, 22050),
    "frames beyond the render buffer": (0.0, 1e12, 0.0,
                                        "Render too long: 22050000000000000 frames exceed"),
    "start = end": (4.0, 4.0, 0.0, "Nothing to render (empty project or invalid range)"),
}


@pytest.mark.parametrize("case", list(RANGES))
def test_a_render_range_outside_the_sample_range_is_too_long(case):
    # Catches the range's frame count or end position overflowing (before: "Nothing to render"
    # after a signed overflow in render_length_frames, and a file rendered at position
    # 2^63 - 1 reported as success).
    start, end, tail, expected = RANGES[case]
    out = assert_child_ok(RENDER_PRELUDE + f"""
result = render({start!r}, {end!r}, {tail!r})
expected = {expected!r}
if isinstance(expected, int):
    assert result.success and result.total_frames == expected, (result.error, result.total_frames)
else:
    assert not result.success and result.error.startswith(expected), result.error
print("ok")
""")
    assert out.rstrip().endswith("ok"), out


# What moves the play head (also by a loop wrap) or changes the tempo on the engine of a playing
# stream, as Python calls it. After it the tempo is still 120 bpm and the play head has not
# jumped; a seek to beat 4 then lands where it should.
STREAM_PRELUDE = """
import time
e = se.AudioEngine()
""" + SIM_STREAM + """
e.cmd_play()

def blocks(count):
    start = e.stream_frame_clock
    deadline = time.monotonic() + 30
    while e.stream_frame_clock < start + count * 480:
        assert time.monotonic() < deadline, "the stream stopped"
        time.sleep(0.005)

blocks(4)
"""

ROUTES = {
    "cmd_seek 1e308": "e.cmd_seek(1e308)",
    "cmd_seek 1e15": "e.cmd_seek(1e15)",
    "cmd_seek -1e308": "e.cmd_seek(-1e308)",
    "transport.seek_to_beat 1e300": "e.transport.seek_to_beat(1e300)",
    "transport.seek_to_measure 1e300": "e.transport.seek_to_measure(1e300)",
    "cmd_set_loop from 1e300": "e.cmd_set_loop(1e300, 1.0, True)",
    "cmd_set_tempo 1e-300": "e.cmd_set_tempo(1e-300)",
    "cmd_set_tempo 1e-310": "e.cmd_set_tempo(1e-310)",
    "cmd_set_tempo_map 1e-300": "e.cmd_set_tempo_map([(0.0, 120.0), (2.0, 1e-300)], [])",
    "cmd_publish_timeline 1e-300": "e.cmd_publish_timeline([], [], 1e-300, [])",
    "tempo_map.set_default_bpm 1e-300": "e.tempo_map.set_default_bpm(1e-300)",
    "tempo_map.add_tempo_change 1e-300": "e.tempo_map.add_tempo_change(1.0, 1e-300)",
    "tempo_map.set_changes 5e-324": "e.tempo_map.set_changes([(0.0, 5e-324)])",
}


@pytest.mark.parametrize("route", list(ROUTES))
def test_a_seek_or_tempo_beyond_the_sample_range_is_ignored(no_jack_server, route):
    # Catches a play head sent past the sample range (before: stuck at 2^63 - 1 with a signed
    # overflow in the audio callback's dispatch window, reported by UBSan).
    out = assert_child_ok(STREAM_PRELUDE + f"""
{ROUTES[route]}
blocks(4)
assert e.tempo_map.bpm_at_beat(3.0) == 120.0, e.tempo_map.bpm_at_beat(3.0)
assert e.transport.position_beats < 1000.0, e.transport.position_beats
e.cmd_seek(4.0)
blocks(4)
position = e.transport.position_samples
# Generous: a loaded machine may hold this thread back for seconds between blocks.
assert 4 * 24000 <= position < 4 * 24000 + 10 * 48000, position
finish()
print("ok")
""", timeout=200)
    assert out.rstrip().endswith("ok"), out


def test_the_play_head_at_the_end_of_the_sample_range_stays_there(no_jack_server):
    # Catches position arithmetic that overflows once the play head reaches 2^63 - 1: the
    # last in-range seek, then blocks that would carry it past the end.
    out = assert_child_ok(STREAM_PRELUDE + """
e.cmd_seek(2**63 / 24000.0 - 1.0)  # a beat's 24000 samples before the end
blocks(80)
assert e.transport.position_samples == 2**63 - 1, e.transport.position_samples
finish()
print("ok")
""", timeout=200)
    assert out.rstrip().endswith("ok"), out


def test_a_free_standing_tempo_map_plays_a_beat_too_long_for_seconds_as_its_default():
    # Catches a tempo whose beat length overflows (60 / bpm is infinite) filling the table with
    # infinities: every conversion gave NaN.
    out = assert_child_ok("""
import math
m = se.TempoMap(1e-310)
assert m.bpm_at_beat(3.0) == 120.0 and m.default_bpm == 1e-310
m.add_tempo_change(4.0, 5e-324)
assert m.bpm_at_beat(5.0) == 120.0
t = se.Transport(m, 48000.0)
t.seek_to_beat(6.0)
assert t.position_samples == 6 * 24000 and math.isfinite(t.position_beats)
print("ok")
""")
    assert out.rstrip().endswith("ok"), out
