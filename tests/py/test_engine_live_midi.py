"""Live MIDI reaching the samplers that track set-up builds, from Python: notes through the
built-in test input sound on the armed tracks' own samplers in test blocks, and notes that a
JACK client plays (private server, dummy driver, 48000 Hz, 256 frames) sound on the armed
track's sampler at a running stream's output, with the latency printed.

Track k's bank loops the constant (k + 1) / 32 on every key, so the output level names the
samplers that sound: a centred strip gives level x cos(pi / 4) on the left channel."""
import math
import time

import pytest
from audio_files import write_constant_bank

pytestmark = pytest.mark.timeout(120)

TEST_INPUT_ID = int.from_bytes(b"SORVELMI", "big")
CENTRE = math.cos(math.pi / 4)
SERVER_RATE = 48000


def bank_level(track):
    return (track + 1) / 32


def set_up_tracks(engine, folder):
    paths = [write_constant_bank(folder, "t%d" % k, bank_level(k)) for k in range(2)]
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2, [], paths)


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.002)
    return predicate()


@pytest.fixture
def engine(se, no_jack_server, tmp_path):
    e = se.AudioEngine()
    e.set_midi_input(0)
    for _ in range(80):  # events left by earlier tests: the intake takes 64 per block
        e.render_test_block(64)
    set_up_tracks(e, tmp_path)
    return e


def level(engine):
    """The left output of the last frame of the second of two blocks."""
    engine.render_test_block(256)
    return engine.render_test_block(256)[-2]  # interleaved stereo


@pytest.mark.parametrize("armed, sounding", [
    ([(0, 2)], [0]),
    ([(1, 1)], [1]),          # auto monitoring while the transport is stopped
    ([(0, 2), (1, 2)], [0, 1]),
    ([(0, 0)], []),           # armed with monitoring off
    ([], []),
], ids=["track0-on", "track1-auto", "both", "monitor-off", "unarmed"])
def test_test_input_notes_sound_on_the_armed_tracks_samplers(engine, armed, sounding):
    for track, mode in armed:
        engine.cmd_set_track_armed(track, True)
        engine.cmd_set_track_monitor(track, mode)
    engine.render_test_block(64)
    engine.midi_send_test_event(0x90, 60, 127)
    expected = sum(bank_level(k) for k in sounding) * CENTRE
    assert level(engine) == pytest.approx(expected, abs=1e-5)
    engine.midi_send_test_event(0x90, 60, 0)  # velocity 0: a note-off
    assert level(engine) == 0.0


@pytest.fixture
def keys(sim, jack_server):
    """The JACK client playing into the engine's MIDI input and listening to its output; closed
    before the server stops."""
    k = sim.JackKeysAndEars()
    assert k.open(), k.error
    yield k
    k.close()


def test_jack_client_notes_sound_on_the_armed_tracks_sampler(se, jack_engine, keys, tmp_path):
    e = jack_engine
    set_up_tracks(e, tmp_path)
    device = next(d for d in se.enumerate_devices()
                  if d.host_api_type == "jack" and d.max_output_channels >= 2).index
    r = e.open_stream(device, float(SERVER_RATE), 256)
    assert r.success, (r.error_code, r.error_message)
    e.cmd_set_track_armed(1, True)
    e.cmd_set_track_monitor(1, 2)
    assert keys.listen_to_the_engine()
    e.start()
    assert wait_until(lambda: e.track_armed(1))

    e.set_midi_input(0)  # all inputs: the JACK client's port opens once it is listed
    assert wait_until(lambda: keys.keys_connected)
    assert wait_until(lambda: keys.period_peak == 0.0)

    expected = bank_level(1) * CENTRE  # track 1's sampler; track 0's would give half
    # On a loaded machine the engine's MIDI client may miss JACK cycles: it counts their input
    # as lost and silences the armed samplers (a panic), which ends the note before its note-off
    # comes, or takes the note-on or note-off itself. A try during which a panic was applied
    # shows nothing and is played again; a try without one must show every step.
    for attempt in range(3):
        panics = e.midi_panics_applied
        seen = e.midi_events_seen

        def panicked():
            return e.midi_panics_applied != panics

        keys.note_on()
        heard = wait_until(lambda: keys.heard_frame >= 0 or panicked())
        sent = keys.sent_frame
        at_level = heard and wait_until(
            lambda: abs(keys.last_sample - expected) < 1e-4 or panicked())
        level = keys.last_sample
        keys.note_off()
        released = wait_until(lambda: keys.period_peak == 0.0 and e.midi_events_seen - seen >= 2
                              or panicked())
        if not panicked():
            break
        print("try %d: the engine applied a panic (its MIDI client missed cycles)" % attempt)
        assert wait_until(lambda: keys.period_peak == 0.0)
    assert not panicked(), "every try met a panic"
    assert heard and keys.heard_frame >= 0, (
        "the note never sounded; events seen: %d" % (e.midi_events_seen - seen))
    assert at_level, level
    assert released, ("the note-off left the sampler sounding" if keys.period_peak != 0.0
                      else "events seen: %d" % (e.midi_events_seen - seen))

    latency = keys.heard_frame - sent
    print("JACK MIDI note to engine output: %d frames (%.3f ms at %d Hz)"
          % (latency, latency * 1000.0 / SERVER_RATE, SERVER_RATE))
    assert 0 <= latency < SERVER_RATE
