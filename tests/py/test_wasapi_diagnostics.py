"""The WasapiRenderDiagnostics record class (no constructor, read-only properties in the
engine record's order), and the AudioEngine's WASAPI render-diagnostics and render-thread entries
on a simulated WASAPI render stream, on a JACK stream and without a stream; and a paced endpoint
playing on its own clock, heard by the loopback monitor: clean playback, and a stalled render
thread as a gap."""
import gc
import time

import pytest
from polling import wait_until

pytestmark = pytest.mark.timeout(120)

PROPERTIES = """
supported stream_open wasapi portaudio_error size version enabled stream_running event_driven
shared_mode reset_generation buffer_size_frames block_align_bytes last_padding_frames
min_padding_frames max_padding_frames padding_sample_count get_current_padding_calls
get_current_padding_failures get_buffer_calls get_buffer_failures get_buffer_too_large
get_buffer_too_large_skips get_buffer_null_skips release_buffer_calls release_buffer_failures
frames_released bytes_released fingerprint_lane1 fingerprint_lane2 fingerprint_bytes stall_armed
stall_in_progress stall_completed stall_requested_milliseconds stall_boundary stall_safe_boundary
stall_render_buffer_held_at_trigger stall_trigger_thread_id stall_arm_count stall_trigger_count
stall_completion_count stall_observed_qpc_ticks stall_qpc_frequency stall_observed_microseconds
stall_padding_calls_at_trigger stall_get_buffer_calls_at_trigger
stall_release_buffer_calls_at_trigger zero_padding_observations queue_depletion_events
event_wait_timeouts unexpected_stream_stops clock_available clock_get_position_calls
clock_get_position_failures clock_frequency last_clock_position last_clock_qpc_position
clock_position_regressions clock_qpc_regressions coverage_valid coverage_baseline_position
coverage_baseline_padding_frames coverage_deficit_events current_coverage_deficit_frames
max_coverage_deficit_frames clock_correlation_samples last_clock_correlation_error_100ns
max_abs_clock_correlation_error_100ns last_get_current_padding_hresult last_get_buffer_hresult
last_release_buffer_hresult last_clock_hresult
""".split()


def test_properties_are_read_only_and_in_order(se):
    cls = se.WasapiRenderDiagnostics
    props = [n for n, v in vars(cls).items() if isinstance(v, property)]
    assert props == PROPERTIES
    assert all(vars(cls)[n].fset is None for n in props)


def test_has_no_constructor(se):
    with pytest.raises(TypeError):
        se.WasapiRenderDiagnostics()


# ---- the AudioEngine entries on a simulated WASAPI render stream ----
SPEAKERS = "{speakers}"
FRAMES = 480  # 10 ms at 48000 Hz
SEED_LANE1, SEED_LANE2 = 0xCBF29CE484222325, 0x6C62272E07BB0142
COUNTERS = [
    "get_current_padding_calls", "get_current_padding_failures", "get_buffer_calls",
    "get_buffer_failures", "get_buffer_too_large", "get_buffer_too_large_skips",
    "get_buffer_null_skips", "release_buffer_calls", "release_buffer_failures",
    "frames_released", "bytes_released", "fingerprint_bytes", "padding_sample_count",
    "zero_padding_observations", "queue_depletion_events", "clock_get_position_calls",
    "coverage_deficit_events", "clock_correlation_samples", "stall_arm_count",
    "stall_trigger_count", "stall_completion_count",
]
THREAD_FLAGS = ["registration_attempted", "registration_succeeded", "mmcss_handle_active",
                "revert_attempted", "revert_succeeded", "callback_matches_portaudio",
                "callback_matches_mmcss"]


def close_engine(e):
    e.stop()
    e.close_stream()
    e.shutdown()


@pytest.fixture
def wasapi(se, sim, audio_library):
    """An initialised engine and the index of a simulated WASAPI render endpoint paced in real
    time (the library is re-initialised so that its device table holds the endpoint)."""
    assert sim.release_library() == 0
    sim.add_endpoint(SPEAKERS, "Speakers (Sim)")
    assert sim.hold_library() == 0
    sim.set_pacing("realtime")
    device = next(d.index for d in se.enumerate_devices()
                  if d.host_api_type == "wasapi" and d.name == "Speakers (Sim)")
    e = se.AudioEngine()
    e.initialize()
    yield e, device
    close_engine(e)
    del e
    gc.collect()


def open_wasapi(e, device):
    r = e.open_stream(device, 48000.0, FRAMES)
    assert r.success, (r.error_code, r.error_message)
    assert r.host_api_type == "wasapi"
    return r


def diag(e):
    d = e.wasapi_render_diagnostics()
    assert d.supported and d.stream_open and d.wasapi and d.portaudio_error == 0
    assert (d.size, d.version) == (448, 2)
    return d


def test_realtime_thread_info_follows_the_render_thread(wasapi):
    e, device = wasapi
    open_wasapi(e, device)
    info = e.realtime_thread_info()
    assert info.supported and info.stream_open
    assert (info.requested_priority, info.mmcss_task) == (6, "Pro Audio")
    assert (info.portaudio_thread_id, info.mmcss_thread_id) == (0, 0), "no thread before start"
    assert not any(getattr(info, f) for f in THREAD_FLAGS[:5])

    for run in range(2):
        e.start()
        # The callback records its thread on its first block; the task facts are set by the
        # processing thread before it.
        assert wait_until(lambda: e.realtime_thread_info().callback_matches_mmcss), run
        info = e.realtime_thread_info()
        assert info.portaudio_thread_id != 0
        assert info.mmcss_thread_id == info.portaudio_thread_id == info.callback_thread_id
        assert info.callback_matches_portaudio and info.callback_matches_mmcss
        assert info.registration_attempted and info.registration_succeeded
        assert info.mmcss_handle_active
        assert not info.revert_attempted and not info.revert_succeeded, "a start clears them"
        running_thread = info.portaudio_thread_id

        e.stop()
        info = e.realtime_thread_info()
        assert info.supported and info.stream_open
        assert not info.mmcss_handle_active
        assert info.revert_attempted and info.revert_succeeded
        assert info.mmcss_thread_id == running_thread  # the facts of the latest run stay

    e.close_stream()
    info = e.realtime_thread_info()
    assert not info.supported and not info.stream_open and info.mmcss_task == "n/a"
    assert info.callback_thread_id == running_thread, "filled even without a stream"
    assert (info.portaudio_thread_id, info.mmcss_thread_id, info.requested_priority) == (0, 0, 0)
    assert not any(getattr(info, f) for f in THREAD_FLAGS)


def test_counters_advance_while_enabled_and_reset_zeroes_the_interval(wasapi):
    e, device = wasapi
    open_wasapi(e, device)
    d = diag(e)
    assert not d.enabled and not d.stream_running
    assert d.event_driven and d.shared_mode
    assert d.buffer_size_frames >= FRAMES and d.block_align_bytes == 8
    assert all(getattr(d, c) == 0 for c in COUNTERS)
    assert (d.fingerprint_lane1, d.fingerprint_lane2) == (SEED_LANE1, SEED_LANE2)

    assert e.set_wasapi_render_diagnostics_enabled(True) is True
    e.start()
    assert wait_until(lambda: diag(e).get_buffer_calls >= 10)
    first = diag(e)
    assert first.enabled and first.stream_running
    assert wait_until(lambda: diag(e).release_buffer_calls >= first.release_buffer_calls + 10)
    d = diag(e)
    assert d.get_buffer_failures == d.release_buffer_failures == 0
    assert d.frames_released > first.frames_released
    assert d.bytes_released == 8 * d.frames_released
    assert d.fingerprint_bytes == d.bytes_released
    assert d.get_current_padding_calls > 0 and d.padding_sample_count > 0
    assert d.min_padding_frames <= d.last_padding_frames <= d.max_padding_frames
    assert d.max_padding_frames <= d.buffer_size_frames
    assert d.clock_available and d.clock_frequency > 0 and d.clock_get_position_calls > 0

    # Switched off, the counters hold still while blocks keep running; the reset then zeroes
    # them exactly and keeps the clock.
    assert e.set_wasapi_render_diagnostics_enabled(False) is True
    frozen = diag(e)
    epoch = e.callback_epoch
    assert wait_until(lambda: e.callback_epoch >= epoch + 5)
    held = diag(e)
    assert not held.enabled
    assert all(getattr(held, c) == getattr(frozen, c) for c in COUNTERS)
    assert e.reset_wasapi_render_diagnostics() is True
    z = diag(e)
    assert not z.enabled, "a reset keeps the switch as it was"
    assert z.reset_generation == frozen.reset_generation + 1
    assert all(getattr(z, c) == 0 for c in COUNTERS), [c for c in COUNTERS if getattr(z, c)]
    assert (z.fingerprint_lane1, z.fingerprint_lane2) == (SEED_LANE1, SEED_LANE2)
    assert z.clock_available and z.clock_frequency == frozen.clock_frequency

    # A reset of an enabled stream keeps it enabled and starts a new interval.
    assert e.set_wasapi_render_diagnostics_enabled(True) is True
    assert wait_until(lambda: diag(e).release_buffer_calls >= 20)
    before = diag(e)
    assert e.reset_wasapi_render_diagnostics() is True
    after = diag(e)
    assert after.enabled and after.reset_generation == before.reset_generation + 1
    assert after.release_buffer_calls < before.release_buffer_calls
    assert wait_until(lambda: diag(e).release_buffer_calls >= 5)


def test_the_armed_stall_is_observed(wasapi):
    e, device = wasapi
    open_wasapi(e, device)
    assert e.arm_wasapi_render_diagnostics_stall(250) is False, "stopped"
    assert e.set_wasapi_render_diagnostics_enabled(True) is True
    e.start()
    assert wait_until(lambda: diag(e).get_buffer_calls >= 3)
    for refused in (249, 251, 0):
        assert e.arm_wasapi_render_diagnostics_stall(refused) is False, refused
    # Arming is refused while the render thread holds a buffer, which a loaded machine's slow
    # blocks make likely at any one moment: the first arm taken counts.
    assert wait_until(lambda: e.arm_wasapi_render_diagnostics_stall(250))
    assert e.arm_wasapi_render_diagnostics_stall(250) is False, "one stall an interval"
    assert wait_until(lambda: diag(e).stall_completion_count >= 1)
    d = diag(e)
    assert not d.stall_armed and not d.stall_in_progress and d.stall_completed
    assert (d.stall_arm_count, d.stall_trigger_count, d.stall_completion_count) == (1, 1, 1)
    assert d.stall_requested_milliseconds == 250 and d.stall_boundary == 1
    assert d.stall_safe_boundary and not d.stall_render_buffer_held_at_trigger
    assert d.stall_trigger_thread_id == e.realtime_thread_info().portaudio_thread_id
    assert d.stall_observed_microseconds >= 250000
    assert d.stall_qpc_frequency > 0
    assert d.stall_observed_qpc_ticks * 1000000 // d.stall_qpc_frequency >= 250000 - 1
    assert 0 < d.stall_get_buffer_calls_at_trigger <= d.get_buffer_calls
    assert 0 < d.stall_release_buffer_calls_at_trigger <= d.release_buffer_calls
    assert d.coverage_deficit_events == d.queue_depletion_events
    # The sleep is a gap between two callbacks of the engine.
    assert wait_until(lambda: any(r.inter_arrival_us >= 240000.0
                                  for r in e.get_callback_telemetry()))
    # The stop clears a stall armed in a new interval.
    assert e.reset_wasapi_render_diagnostics() is True
    e.stop()
    assert e.arm_wasapi_render_diagnostics_stall(250) is False


def test_arming_needs_enabled_diagnostics(wasapi):
    e, device = wasapi
    open_wasapi(e, device)
    e.start()
    assert wait_until(lambda: e.callback_epoch >= 3)
    assert e.arm_wasapi_render_diagnostics_stall(250) is False
    assert diag(e).stall_arm_count == 0


# ---- the endpoint's own clock, heard through the loopback monitor ----
RATE = 48000
PERIOD_NS = FRAMES * 1_000_000_000 // RATE
CLICK_INTERVAL, CLICK_WIDTH, CLICK_HALF_PERIOD = 4093, 16, 1  # the probe's default ruler


@pytest.fixture
def heard(se, sim, wasapi):
    """A paced WASAPI stream playing the continuity probe with render diagnostics on, and the
    loopback monitor listening to the endpoint."""
    e, device = wasapi
    assert sim.set_default_endpoint("render", "console", SPEAKERS)
    open_wasapi(e, device)
    e.configure_continuity_probe(click_interval_frames=CLICK_INTERVAL,
                                 click_width_frames=CLICK_WIDTH,
                                 click_half_period_frames=CLICK_HALF_PERIOD)
    e.continuity_probe_enabled = True
    monitor = se.WindowsWasapiLoopbackMonitor()
    monitor.start(CLICK_INTERVAL, CLICK_WIDTH, CLICK_HALF_PERIOD)
    assert e.set_wasapi_render_diagnostics_enabled(True) is True
    started = time.monotonic()
    e.start()
    yield e, monitor, started
    monitor.stop()


def play(e, seconds):
    released = diag(e).frames_released
    assert wait_until(lambda: diag(e).frames_released >= released + int(seconds * RATE), 60)


def stop_and_listen(sim, e, monitor, started):
    """Stops the stream, lets the monitor hear all the endpoint played, and returns the
    diagnostics, the monitor's report and the seconds the stream ran."""
    e.stop()
    ran = time.monotonic() - started
    assert wait_until(
        lambda: monitor.report()["capture_frames"] >= sim.device_position(SPEAKERS), 60)
    monitor.stop()
    return diag(e), monitor.report(), ran


def check_heard_in_order(d, r, ran):
    """What holds however late a loaded machine ran the render thread: the device took one period
    per period of wall time and played the probe in order, any silence it inserted heard as a
    zero run (give or take a sine sample within 1e-8 of zero at its edges). A gap that cuts the
    tone at a zero crossing can read as one false click, so each gap may fault two intervals."""
    assert r["error"] == "" and r["stopped_cleanly"]
    assert d.last_clock_position <= ran * RATE + FRAMES
    assert d.get_buffer_failures == d.release_buffer_failures == 0
    assert d.clock_position_regressions == 0
    assert r["marker_count"] >= 10
    assert r["data_discontinuity_flags"] == r["device_position_regressions"] == 0
    assert r["device_position_gap_frames"] == 0
    gaps = r["zero_run_count"]
    assert 0 <= r["zero_run_frames"] - r["silent_packet_frames"] <= 2 * gaps
    assert r["marker_interval_fault_count"] <= 2 * gaps, r["first_marker_faults"]


def test_clean_playback_is_heard_without_a_gap(sim, heard):
    e, monitor, started = heard
    play(e, 3.0)
    d, r, ran = stop_and_listen(sim, e, monitor, started)
    check_heard_in_order(d, r, ran)
    # The endpoint buffer holds two periods: a render thread that always filled within one and a
    # half periods of the device's event left no gap. A loaded machine can hold it back longer;
    # the gap it then left is real, and only the checks above apply.
    if sim.worst_fill_delay_ns(SPEAKERS) < PERIOD_NS * 3 // 2:
        assert d.queue_depletion_events == d.coverage_deficit_events == 0
        assert d.max_coverage_deficit_frames == 0
        assert r["zero_run_count"] == r["silent_packet_frames"] == 0
        assert r["marker_interval_fault_count"] == 0


# The device plays what was queued when the render thread stopped (at most two periods), then
# silence until the thread is back.
STALL_GAP_FRAMES = RATE // 4 - 2 * FRAMES


@pytest.mark.parametrize("stall", ["armed", "scripted"])
def test_a_stalled_render_thread_is_heard_as_a_gap(sim, heard, stall):
    e, monitor, started = heard
    play(e, 0.5)
    if stall == "armed":
        assert e.arm_wasapi_render_diagnostics_stall(250) is True
    else:
        assert sim.script_blocks(SPEAKERS, [(0, 0.0, 250)])
    play(e, 1.0)
    d, r, ran = stop_and_listen(sim, e, monitor, started)
    check_heard_in_order(d, r, ran)
    assert d.stall_completion_count == (1 if stall == "armed" else 0)
    assert d.queue_depletion_events >= 1 and d.zero_padding_observations >= 1
    assert d.max_coverage_deficit_frames >= STALL_GAP_FRAMES
    assert r["zero_run_count"] >= 1 and r["silent_packet_frames"] >= STALL_GAP_FRAMES


@pytest.mark.parametrize("pause", [0.0, 0.3])
def test_a_stall_armed_right_after_a_reset_is_counted(wasapi, pause):
    """The device runs dry during the stall whether or not a padding sample followed the reset
    first; catches a depletion seen only through a baseline taken after the silence."""
    e, device = wasapi
    open_wasapi(e, device)
    assert e.set_wasapi_render_diagnostics_enabled(True) is True
    e.start()
    assert wait_until(lambda: diag(e).release_buffer_calls >= 5)
    assert e.reset_wasapi_render_diagnostics() is True
    assert wait_until(lambda: diag(e).frames_released >= int(pause * RATE))
    assert e.arm_wasapi_render_diagnostics_stall(250) is True
    assert wait_until(lambda: diag(e).stall_completion_count == 1)
    released = diag(e).release_buffer_calls
    assert wait_until(lambda: diag(e).release_buffer_calls >= released + 3)
    d = diag(e)
    assert d.zero_padding_observations >= 1
    assert d.queue_depletion_events >= 1, (d.queue_depletion_events, d.coverage_deficit_events)
    assert d.coverage_deficit_events == d.queue_depletion_events


def check_fails_closed(e, stream_open, error):
    assert e.set_wasapi_render_diagnostics_enabled(True) is False
    assert e.set_wasapi_render_diagnostics_enabled(False) is False
    assert e.reset_wasapi_render_diagnostics() is False
    assert e.arm_wasapi_render_diagnostics_stall(250) is False
    d = e.wasapi_render_diagnostics()
    assert not d.supported and not d.wasapi
    assert d.stream_open is stream_open and d.portaudio_error == error
    assert not d.enabled and not d.stream_running and not d.clock_available
    assert all(getattr(d, c) == 0 for c in COUNTERS)
    assert d.fingerprint_lane1 == d.fingerprint_lane2 == 0
    info = e.realtime_thread_info()
    assert not info.supported and info.stream_open is stream_open and info.mmcss_task == "n/a"
    assert (info.portaudio_thread_id, info.mmcss_thread_id, info.requested_priority) == (0, 0, 0)
    assert not any(getattr(info, f) for f in THREAD_FLAGS)


BAD_STREAM_PTR, INCOMPATIBLE_HOST_API = -9988, -9973


def test_fails_closed_without_a_stream(se):
    check_fails_closed(se.AudioEngine(), False, BAD_STREAM_PTR)


def test_fails_closed_after_the_wasapi_stream_closes(wasapi):
    e, device = wasapi
    open_wasapi(e, device)
    assert e.set_wasapi_render_diagnostics_enabled(True) is True
    e.start()
    assert wait_until(lambda: diag(e).get_buffer_calls >= 3)
    e.stop()
    e.close_stream()
    check_fails_closed(e, False, BAD_STREAM_PTR)


def test_fails_closed_on_a_jack_stream(se, jack_audio_library):
    device = next(d.index for d in se.enumerate_devices()
                  if d.host_api_type == "jack" and d.max_output_channels >= 2)
    e = se.AudioEngine()
    e.initialize()
    try:
        r = e.open_stream(device, 48000.0, 256)
        assert r.success and r.host_api_type == "jack", (r.error_code, r.error_message)
        e.start()
        assert wait_until(lambda: e.callback_epoch >= 3)
        check_fails_closed(e, True, INCOMPATIBLE_HOST_API)
        assert e.realtime_thread_info().callback_thread_id != 0
    finally:
        close_engine(e)
        del e
        gc.collect()
