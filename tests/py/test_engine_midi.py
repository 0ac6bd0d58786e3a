"""AudioEngine's MIDI entries over the process's MIDI backend: test injection through the
built-in test input into the block intake and the SysEx7 drain, the UMP test destination's
capture, the track read-backs and the counters."""
import pytest

pytestmark = pytest.mark.timeout(120)

TEST_INPUT_ID = int.from_bytes(b"SORVELMI", "big")
TEST_OUTPUT_ID = int.from_bytes(b"SORVELMO", "big")


@pytest.fixture
def engine(se, no_jack_server):
    e = se.AudioEngine()
    e.set_midi_input(0)
    e.midi_drain_ump_input_sysex(4096)
    for _ in range(80):  # the intake takes up to 64 waiting events per block
        e.render_test_block(64)
    yield e
    e.midi_destroy_ump_test_destinations()
    e.set_midi_output(0)


def seen_after_block(engine):
    before = engine.midi_events_seen
    engine.render_test_block(64)
    return engine.midi_events_seen - before


def test_test_sources(engine):
    assert engine.midi_create_test_source() == TEST_INPUT_ID
    assert engine.midi_create_test_source("anything") == TEST_INPUT_ID
    assert engine.midi_create_ump_test_source() == 0
    assert engine.midi_destroy_test_sources() is None
    assert engine.midi_send_ump(TEST_INPUT_ID, [0x20903C64]) is None


@pytest.mark.parametrize("status, d1, d2, events", [
    (0x90, 60, 100, 1),
    (0xC0, 5, 99, 1),   # program change: two bytes, still one event
    (0x90, 60, 0, 1),   # velocity 0 reaches the intake (as a note-off for instruments)
    (0xF8, 0, 0, 0),    # a clock byte is counted by the backend only
])
def test_send_test_event_reaches_the_block_intake(engine, status, d1, d2, events):
    engine.midi_send_test_event(status, d1, d2)
    assert seen_after_block(engine) == events


@pytest.mark.parametrize("source, data", [
    (TEST_INPUT_ID + 1, [0x90, 60, 100]),
    (TEST_INPUT_ID, []),
    (TEST_INPUT_ID, [0x01] * 257),
])
def test_send_test_raw_ignored(engine, source, data):
    engine.midi_send_test_raw(source, data)
    assert seen_after_block(engine) == 0


@pytest.mark.parametrize("call", [
    lambda e: e.midi_send_test_event(256, 0, 0),
    lambda e: e.midi_send_test_raw(TEST_INPUT_ID, b"\x90\x3c\x64"),
    lambda e: e.midi_send_ump_output([-1]),
])
def test_argument_conversion(engine, call):
    with pytest.raises(TypeError):
        call(engine)


def test_sysex_through_the_test_input(engine):
    engine.midi_send_test_raw(TEST_INPUT_ID, [0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7])
    assert engine.midi_drain_ump_input_sysex() == [0x30047E7F, 0x06010000]
    assert engine.midi_drain_ump_input_sysex() == []


def test_ump_output_loopback(engine):
    assert engine.midi_send_ump_output([0x20903C64]) is False  # nothing selected
    assert engine.midi_create_ump_test_destination() == TEST_OUTPUT_ID
    engine.set_midi_output(TEST_OUTPUT_ID)
    assert engine.selected_midi_output == TEST_OUTPUT_ID
    assert engine.midi_send_ump_output([0x40903C00, 0x80000000, 0x40903C00]) is False
    assert engine.midi_send_ump_output([0x40903C00, 0x80000000, 0x20803C00]) is True
    words = []
    for _ in range(2000):
        words += engine.midi_drain_ump_test_capture()
        if len(words) >= 3:
            break
        engine.render_test_block(64)
    assert words == [0x40903C00, 0x80000000, 0x20803C00]
    engine.midi_destroy_ump_test_destinations()
    assert engine.selected_midi_output == 0


def test_track_read_backs_and_capture_gate(engine):
    assert engine.track_armed(3) is False
    assert engine.track_monitor_mode(10**6) == 0
    assert engine.captured_event_count(5) == 0
    assert engine.midi_capture_active is False
    engine.start_midi_capture(96000)
    assert engine.midi_capture_active is True
    assert engine.midi_capture_start_sample == 96000
    engine.stop_midi_capture()
    assert engine.midi_capture_active is False
    assert engine.drain_live_midi_events() == []
    assert engine.live_midi_events_dropped == 0
