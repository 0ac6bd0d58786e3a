"""AudioEngine's stream members on a private JACK server (dummy driver, 48000 Hz, 256 frames):
the lifecycle end to end, probe and open results, statistics, telemetry and lock windows read
from Python, interpreter-lock release, device events, and an engine collected mid-stream."""
import gc
import sys
import time

import pytest
from gil_probe import best_ratio
from polling import wait_until

pytestmark = pytest.mark.timeout(300)


@pytest.fixture(scope="module")
def probe(se):
    import _sorvel_engine_probe

    return _sorvel_engine_probe


@pytest.fixture
def jack_device(se, jack_audio_library):
    return next(d for d in se.enumerate_devices()
                if d.host_api_type == "jack" and d.max_output_channels >= 2).index


@pytest.fixture
def engine(jack_engine):
    return jack_engine


def open_jack(e, device):
    r = e.open_stream(device, 48000.0, 256)
    assert r.success, (r.error_code, r.error_message)
    return r


def test_lifecycle_end_to_end(se, engine, jack_device, probe):
    e = engine
    r = open_jack(e, jack_device)
    assert r.is_open and not r.is_running and r.output_device == jack_device
    assert r.effective_sample_rate == 48000.0 and e.sample_rate == 48000.0
    assert r.host_api_type == "jack"
    e.start()
    assert e.is_running
    assert e.last_sine_start_frame == 2**64 - 1 and e.recording_first_stream_frame == 2**64 - 1
    assert wait_until(lambda: e.callback_epoch >= 10)
    e.cmd_play()
    e.cmd_set_tempo(150.0)  # waits for the block that takes it
    assert probe.timeline(e)[0] == 150.0
    e.cmd_set_tempo_map([(0.0, 100.0), (8.0, 75.0)], [(0.0, 6, 8)], 110.0)
    assert probe.timeline(e) == (110.0, [(0.0, 100.0, False), (8.0, 75.0, False)],
                                 [(0.0, 6, 8)])
    e.cmd_stop()
    state = e.stream_state()
    assert state.is_open and state.is_running
    e.stop()
    assert not e.is_running and not e.stream_state().is_running
    e.close_stream()
    assert not e.stream_state().is_open
    e.shutdown()
    assert not e.is_initialized


def test_statistics_telemetry_and_lock_windows_from_python(se, engine, jack_device, probe):
    e = engine
    open_jack(e, jack_device)
    e.start()
    assert wait_until(lambda: e.callback_telemetry_count >= 20)
    assert e.last_callback_frame_count == 256
    records = e.get_callback_telemetry()
    seqs = [r.seq for r in records]
    assert seqs == sorted(seqs) and len(seqs) == len(set(seqs)) and seqs[0] >= 1
    assert all(r.frame_count == 256 and r.sample_rate == 48000.0 for r in records)
    assert all(abs(r.expected_period_us - 256 / 48000.0 * 1e6) < 1e-6 for r in records)
    since = seqs[-1]
    assert all(r.seq > since for r in e.get_callback_telemetry(since))

    before = e.graph_lock_window_count
    probe.lock_window(e, int(se.GraphLockReason.TrackSetup), "python-test")
    assert e.graph_lock_window_count == before + 1
    w = e.get_graph_lock_windows(before)[0]
    assert w.reason_name == "track_setup" and w.lock_site == "python-test"
    assert w.sample_rate == 48000.0 and w.silence_callbacks >= 1
    assert w.silence_frames == 256 * w.silence_callbacks
    assert w.silence_ms == pytest.approx(w.silence_frames / 48.0)
    totals = e.get_graph_lock_reason_totals()["track_setup"]
    assert totals == {"windows": 1, "silence_callbacks": w.silence_callbacks}
    assert e.silence_callback_count >= w.silence_callbacks
    assert e.silence_frame_count >= w.silence_frames

    e.callback_telemetry_enabled = False
    frozen = e.callback_telemetry_count
    epoch = e.callback_epoch
    assert wait_until(lambda: e.callback_epoch >= epoch + 5)
    assert e.callback_telemetry_count == frozen
    e.callback_telemetry_enabled = True
    assert wait_until(lambda: e.callback_telemetry_count > frozen)
    first = e.get_callback_telemetry(frozen)[0]
    assert first.seq == frozen + 1 and first.inter_arrival_us == 0.0


def test_probe_stream_defaults_and_results(se, engine, jack_device):
    r = engine.probe_stream()
    assert r.requested_output_device == -1 and r.requested_sample_rate == 44100.0
    assert r.requested_frames_per_buffer == 128
    ok = engine.probe_stream(jack_device, 48000.0, 256, output_channel_map=[1, 0])
    assert ok.supported, (ok.error_code, ok.error_message)
    assert ok.output_device == jack_device and ok.device_sample_rate == 48000.0
    first = ok.output_channel_map
    assert first == [1, 0] and first is not ok.output_channel_map
    first.append(7)
    assert ok.output_channel_map == [1, 0]
    with pytest.raises(AttributeError):
        ok.supported = False
    assert not engine.stream_state().is_open  # a probe opens nothing


REFUSED = [
    ("open_stream", (), {"output_channel_map": "01"}),
    ("open_stream", (), {"frames_per_buffer": 128.0}),
    ("probe_stream", (2**31,), {}),
    ("replace_stream", (), {"input_channel_map": [0.5]}),
    ("probe_stream", (), {"mode": 3}),
    ("show_asio_control_panel", (0, -1), {}),
    ("reconfigure_processing", (48000.0, 256.0), {}),
    ("inject_stream_open_failures_for_test", (1.5,), {}),
    ("inject_device_event_for_test", (1,), {}),
]


@pytest.mark.parametrize("name,args,kwargs", REFUSED,
                         ids=[f"{n}{a}{k}" for n, a, k in REFUSED])
def test_stream_arguments_that_do_not_convert(se, name, args, kwargs):
    with pytest.raises(TypeError):
        getattr(se.AudioEngine(), name)(*args, **kwargs)


@pytest.mark.parametrize("call,exc,text", [
    (lambda e: e.show_asio_control_panel(0), RuntimeError, "Engine not initialized"),
    (lambda e: e.inject_stream_open_failures_for_test(-1), ValueError,
     "Injected stream-open failure count cannot be negative"),
    (lambda e: e.inject_device_event_for_test("bogus"), ValueError,
     "unknown device event kind: bogus"),
    (lambda e: e.open_stream(), RuntimeError, "Engine not initialized"),
    (lambda e: e.reconfigure_processing(0, 256), ValueError,
     "Processing configuration requires a positive sample rate and block size"),
])
def test_engine_refusals_pass_through(se, call, exc, text):
    with pytest.raises(exc, match=text):
        call(se.AudioEngine())


def test_reconfigure_accepts_an_integer_rate(se):
    assert se.AudioEngine().reconfigure_processing(48000, 256) in (True, False)


@pytest.mark.parametrize("rate,frames,argument", [
    (96000.0, 2**24, "frames_per_buffer"),
    (48000.0, 2**20 + 1, "frames_per_buffer"),
    (2000000.0, 256, "sample_rate"),
])
def test_reconfigure_refuses_what_a_node_cannot_take_before_changing_anything(
        se, rate, frames, argument):
    """Catches a refusal that comes only after the format was stored and buffers for it were
    made (seconds of work and gigabytes kept)."""
    e = se.AudioEngine()
    e.render_test_block(64)
    before = se.process_rss_bytes()
    started = time.monotonic()
    with pytest.raises(ValueError, match=argument):
        e.reconfigure_processing(rate, frames)
    assert time.monotonic() - started < 2.0
    assert se.process_rss_bytes() - before < 64 * 2**20
    assert e.sample_rate == 44100.0
    with pytest.raises(ValueError, match="prepared engine block of 512 "):
        e.render_test_block(513)
    assert len(e.render_test_block(512)) == 1024


def test_device_events(se):
    e = se.AudioEngine()
    ev = e.get_device_events()
    assert repr(ev) == "<DeviceEvents died=0 gone=0 default=0 rate=0>"
    e.inject_device_event_for_test("sample_rate_changed")
    ev2 = e.get_device_events()
    assert repr(ev2) == "<DeviceEvents died=0 gone=0 default=0 rate=1>"
    assert ev2.new_sample_rate == 96000.0 and ev.sample_rate_changed is False
    e.inject_device_event_for_test("stream_died", 0.0)
    assert e.get_device_events().stream_died is True
    e.clear_device_events()
    assert repr(e.get_device_events()) == "<DeviceEvents died=0 gone=0 default=0 rate=0>"


def test_lock_releasing_entries_keep_other_threads_counting(se, engine, jack_device):
    e = engine
    assert best_ratio(lambda: open_jack(e, jack_device), between=e.close_stream) >= 0.9

    open_jack(e, jack_device)
    e.start()
    assert best_ratio(lambda: e.replace_stream(jack_device, 48000.0, 256)) >= 0.9
    assert e.stream_state().is_running

    # The device-loss halt releases the lock too; each one is followed (unmeasured) by a
    # fresh open and start.
    def reopen():
        e.close_stream()
        open_jack(e, jack_device)
        e.start()

    assert best_ratio(e.halt_stream_after_device_loss, between=reopen) >= 0.9
    e.stop()
    e.close_stream()
    assert best_ratio(e.refresh_device_list) >= 0.9
    made = []  # collected unmeasured: the destructor runs with the lock held
    assert best_ratio(lambda: made.append(se.AudioEngine.create_offline()),
                      between=made.clear) >= 0.9


def test_an_engine_collected_while_its_stream_runs_stops_cleanly(se, jack_audio_library,
                                                                  jack_device, sim):
    e = se.AudioEngine()
    e.initialize()
    open_jack(e, jack_device)
    e.start()
    assert wait_until(lambda: e.callback_epoch >= 10)
    ref = __import__("weakref").ref(e)
    del e
    gc.collect()
    assert ref() is None
    assert sim.open_stream_count() == 0  # the destructor closed the stream
