"""AudioEngine's MIDI entries over the process's MIDI backend: test injection through the
built-in test input into the block intake and the SysEx7 drain, the UMP test destination's
capture, the track read-backs and the counters."""
import ctypes
import gc
import time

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
    deadline = time.monotonic() + 20  # the owner thread sends on its 2 ms loop
    while len(words) < 3 and time.monotonic() < deadline:
        words += engine.midi_drain_ump_test_capture()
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


# ---- the MIDI record classes ----

RECORD_FIELDS = {
    "MidiSourceInfo": ["unique_id", "stable_id", "name", "manufacturer", "backend", "protocol",
                       "transport", "product_name", "user_name", "identity_strength", "group",
                       "connected", "available", "identity_ambiguous"],
    "MidiDestinationInfo": ["unique_id", "name", "manufacturer"],
    "MidiInEvent": ["host_time", "status", "data1", "data2", "kind", "index2", "value32"],
    "CapturedMidiEvent": ["sample_pos", "status", "data1", "data2", "cycle", "kind", "index2",
                          "value32"],
    "LiveCapturedMidiEvent": ["track_index", "sample_pos", "status", "data1", "data2"],
}


def fields(record):
    return {name: getattr(record, name) for name in RECORD_FIELDS[type(record).__name__]}


def expected_repr(r):
    kind = type(r).__name__
    if kind == "MidiSourceInfo":
        return f"<MidiSourceInfo '{r.name}' id={r.unique_id}{' connected' if r.connected else ''}>"
    if kind == "MidiDestinationInfo":
        return f"<MidiDestinationInfo '{r.name}' id={r.unique_id}>"
    if kind == "MidiInEvent":
        return (f"<MidiInEvent ht={r.host_time} status={r.status} d1={r.data1} d2={r.data2} "
                f"kind={r.kind} v32={r.value32}>")
    if kind == "CapturedMidiEvent":
        return (f"<CapturedMidiEvent sp={r.sample_pos} status={r.status} d1={r.data1} "
                f"d2={r.data2} cyc={r.cycle} kind={r.kind} v32={r.value32}>")
    return (f"<LiveCapturedMidiEvent track={r.track_index} sp={r.sample_pos} status={r.status} "
            f"d1={r.data1} d2={r.data2}>")


@pytest.mark.parametrize("name", list(RECORD_FIELDS))
def test_record_classes_have_no_constructor_and_read_only_fields(se, name):
    cls = getattr(se, name)
    with pytest.raises(TypeError):
        cls()
    for field in RECORD_FIELDS[name]:
        assert isinstance(getattr(cls, field), property)
        assert getattr(cls, field).fset is None


def test_in_event_records_are_copies(se, engine):
    engine.midi_send_test_event(0x90, 60, 100)
    engine.midi_send_test_event(0xB0, 7, 127)
    events = []
    deadline = time.monotonic() + 20  # the owner thread hands the injection to the ring
    while len(events) < 2 and time.monotonic() < deadline:
        events += engine.drain_midi_events(16)
    assert [(e.status, e.data1, e.data2, e.kind, e.index2, e.value32) for e in events] == [
        (0x90, 60, 100, 0, 0, 0), (0xB0, 7, 127, 0, 0, 0)]
    assert 0 < events[0].host_time <= events[1].host_time
    assert [repr(e) for e in events] == [expected_repr(e) for e in events]
    with pytest.raises(AttributeError):
        events[0].status = 1
    assert engine.drain_midi_events() == []  # drained once: the list held copies


def test_in_event_repr_of_the_largest_host_time(se):
    (event,) = se.windows_midi_decode_ump_for_test([0x20903C64], host_time=2**64 - 1)
    assert repr(event) == "<MidiInEvent ht=18446744073709551615 status=144 d1=60 d2=100 kind=0 v32=0>"


def test_captured_and_live_records(se, engine):
    engine.setup_track_nodes(1)
    engine.cmd_set_track_armed(0, True)
    engine.cmd_set_track_monitor(0, 2)
    engine.transport.play()
    engine.render_test_block(64)
    position = engine.transport.position_samples
    engine.start_midi_capture(position)
    engine.midi_send_test_event(0x91, 61, 90)
    # A live event lands in the block by its arrival time against the previous intake; once
    # more than four blocks have passed since, it belongs at the block's first frame.
    time.sleep(0.02)
    engine.render_test_block(64)
    engine.stop_midi_capture()
    engine.transport.stop()
    (captured,) = engine.drain_captured_midi(0)
    assert fields(captured) == {"sample_pos": position, "status": 0x91, "data1": 61, "data2": 90,
                                "cycle": 0, "kind": 0, "index2": 0, "value32": 0}
    assert repr(captured) == f"<CapturedMidiEvent sp={position} status=145 d1=61 d2=90 cyc=0 kind=0 v32=0>"
    live = [e for e in engine.drain_live_midi_events() if e.status == 0x91]
    assert [fields(e) for e in live] == [{"track_index": 0, "sample_pos": position,
                                          "status": 0x91, "data1": 61, "data2": 90}]
    assert repr(live[0]) == f"<LiveCapturedMidiEvent track=0 sp={position} status=145 d1=61 d2=90>"
    assert engine.drain_captured_midi(0) == []


def test_destination_record_of_the_test_destination(se, engine):
    engine.midi_create_ump_test_destination("Sink \u00e9")
    (dest,) = [d for d in engine.list_midi_outputs() if d.unique_id == TEST_OUTPUT_ID]
    assert (dest.name, type(dest.manufacturer)) == ("Sink \u00e9", str)
    assert repr(dest) == f"<MidiDestinationInfo 'Sink \u00e9' id={TEST_OUTPUT_ID}>"


def _jack_midi_client(name):
    """A JACK client (through libjack) with one MIDI output and one MIDI input port."""
    jack = ctypes.CDLL("libjack.so.0")
    jack.jack_client_open.restype = ctypes.c_void_p
    jack.jack_client_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    jack.jack_port_register.restype = ctypes.c_void_p
    jack.jack_port_register.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                                        ctypes.c_ulong, ctypes.c_ulong]
    jack.jack_activate.argtypes = [ctypes.c_void_p]
    jack.jack_client_close.argtypes = [ctypes.c_void_p]
    status = ctypes.c_int(0)
    client = jack.jack_client_open(name.encode(), 1, ctypes.byref(status))  # JackNoStartServer
    assert client, status
    midi = b"8 bit raw midi"
    assert jack.jack_port_register(client, b"out", midi, 0x2, 0)  # JackPortIsOutput
    assert jack.jack_port_register(client, b"in", midi, 0x1, 0)  # JackPortIsInput
    assert jack.jack_activate(client) == 0
    return jack, client


def test_source_and_destination_records_of_a_jack_client(se, jack_server):
    jack, client = _jack_midi_client("sorvel-py-keys")
    engine = se.AudioEngine()
    try:
        sources = []
        deadline = time.monotonic() + 20
        while not sources and time.monotonic() < deadline:  # the owner's inventory rescan
            sources = [s for s in engine.list_midi_inputs() if s.name == "sorvel-py-keys:out"]
            engine.render_test_block(64)
        (source,) = sources
        values = fields(source)
        assert [type(values[k]) for k in RECORD_FIELDS["MidiSourceInfo"]] == \
            [int] + [str] * 9 + [int] + [bool] * 3
        assert source.unique_id != 0 and source.available and source.connected  # 0 = all inputs
        assert source.stable_id and source.backend
        assert repr(source) == f"<MidiSourceInfo 'sorvel-py-keys:out' id={source.unique_id} connected>"
        engine.set_midi_input(source.unique_id)
        assert engine.selected_midi_input == source.unique_id
        (again,) = [s for s in engine.list_midi_inputs() if s.unique_id == source.unique_id]
        assert again is not source and fields(again) == fields(source)
        (dest,) = [d for d in engine.list_midi_outputs() if d.name == "sorvel-py-keys:in"]
        assert repr(dest) == f"<MidiDestinationInfo 'sorvel-py-keys:in' id={dest.unique_id}>"
    finally:
        engine.set_midi_input(0)
        del engine
        gc.collect()
        jack.jack_client_close(client)
