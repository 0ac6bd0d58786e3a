"""WindowsWasapiLoopbackMonitor from Python: the report dictionary, argument checks, a ruler
played on the simulated default endpoint, failures and the capture thread's lifetime."""
import gc
import os
import time

import pytest

pytestmark = pytest.mark.timeout(120)

REPORT_KEYS = [
    "supported", "ready", "running", "stopped_cleanly", "endpoint_id", "error", "sample_rate",
    "channels", "bits_per_sample", "ieee_float", "packet_count", "capture_frames",
    "silent_packet_frames", "data_discontinuity_flags", "timestamp_error_flags",
    "device_position_regressions", "device_position_gap_frames", "peak", "zero_run_count",
    "zero_run_frames", "marker_count", "marker_interval_count", "marker_interval_fault_count",
    "positive_marker_interval_fault_count", "negative_marker_interval_fault_count",
    "positive_marker_interval_error_frames", "negative_marker_interval_error_frames",
    "signed_marker_interval_error_frames", "markers_masked_or_missing",
    "max_abs_unattributed_interval_error_frames", "first_marker_frame", "last_marker_frame",
    "first_marker_faults",
]
FAULT_KEYS = ["capture_frame", "observed_interval_frames", "attributed_zero_frames",
              "source_interval_frames", "nearest_ruler_intervals", "unattributed_error_frames"]


@pytest.fixture
def speakers(sim):
    sim.reset()
    sim.add_endpoint("{speakers}", "Speakers (Sim)")
    assert sim.set_default_endpoint("render", "console", "{speakers}")
    yield "{speakers}"
    sim.clear_failures()
    sim.reset()


def ruler(starts, width, half, frames):
    """Stereo frames: a quiet tone at half the rate, with a click at each start."""
    x = [0.001 if i % 2 == 0 else -0.001 for i in range(frames)]
    for s in starts:
        for i in range(width):
            sign = -1.0 if (i // half) % 2 else 1.0
            x[s + i] += 0.5 * sign * (1.0 - i / width)
    return [v for v in x for _ in range(2)]


def captured(monitor, frames, timeout=30.0):
    deadline = time.monotonic() + timeout
    while monitor.report()["capture_frames"] < frames:
        assert monitor.report()["error"] == ""
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


def loopback_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names.count("sorvel-loopback")


def test_a_new_monitor_reports_every_key_empty(se):
    report = se.WindowsWasapiLoopbackMonitor().report()
    assert list(report) == REPORT_KEYS
    assert report["first_marker_faults"] == []
    assert report["peak"] == 0.0 and isinstance(report["peak"], float)
    assert report["endpoint_id"] == "" and report["error"] == ""
    assert all(report[k] in (0, False) for k in REPORT_KEYS
               if k not in ("endpoint_id", "error", "first_marker_faults", "peak"))


def test_docstrings(se):
    cls = se.WindowsWasapiLoopbackMonitor
    assert cls.start.__doc__.rstrip().endswith(
        "Start a bounded WASAPI render-loopback continuity witness on the Windows default "
        "output endpoint.")
    assert cls.report.__doc__.rstrip().endswith(
        "Return counters and a bounded first-fault sample; no PCM is kept.")


@pytest.mark.parametrize("args, error", [
    ((63, 8, 4), ValueError),
    ((4800, 24, 13), ValueError),
    ((4800, 24, 6, 0.0), ValueError),
    ((4800, 24, 6, 0.45, 0), ValueError),
    ((-1, 8, 4), TypeError),
    ((4800.0, 24, 6), TypeError),
    ((2**32, 24, 6), TypeError),
])
def test_bad_arguments_are_refused_before_the_monitor_starts(se, args, error):
    monitor = se.WindowsWasapiLoopbackMonitor()
    with pytest.raises(error) as e:
        monitor.start(*args)
    if error is ValueError:
        assert str(e.value) == "invalid WASAPI loopback ruler settings"
    assert monitor.report()["ready"] is False


def test_a_played_ruler_is_measured_with_the_default_tolerance(se, sim, speakers):
    monitor = se.WindowsWasapiLoopbackMonitor()
    monitor.start(click_interval_frames=4800, click_width_frames=24, click_half_period_frames=6)
    report = monitor.report()
    assert (report["ready"], report["running"], report["endpoint_id"]) == (True, True, speakers)
    assert (report["sample_rate"], report["channels"], report["ieee_float"]) == (48000, 2, True)
    # Intervals 4800, 4830 (within 32 frames) and 4840 (a fault of +40).
    starts = [1000, 5800, 10630, 15470]
    frames = 16000
    assert sim.play(speakers, ruler(starts, 24, 6, frames), 2)
    assert captured(monitor, frames)
    monitor.stop()
    first, second = monitor.report(), monitor.report()
    assert first is not second and first == second
    first["marker_count"] = -1
    assert monitor.report()["marker_count"] == 4
    assert (second["marker_interval_count"], second["marker_interval_fault_count"]) == (3, 1)
    assert second["signed_marker_interval_error_frames"] == 70
    assert second["stopped_cleanly"] is True and second["running"] is False
    (fault,) = second["first_marker_faults"]
    assert list(fault) == FAULT_KEYS
    assert fault == {"capture_frame": 15470, "observed_interval_frames": 4840,
                     "attributed_zero_frames": 0, "source_interval_frames": 4840,
                     "nearest_ruler_intervals": 1, "unattributed_error_frames": 40}


def test_the_fault_list_stops_at_64_while_the_count_goes_on(se, sim, speakers):
    monitor = se.WindowsWasapiLoopbackMonitor()
    monitor.start(480, 16, 4)
    starts = [500 + i * 540 for i in range(71)]
    frames = starts[-1] + 200
    assert sim.play(speakers, ruler(starts, 16, 4, frames), 2)
    assert captured(monitor, frames)
    monitor.stop()
    report = monitor.report()
    assert report["marker_interval_fault_count"] == 70
    assert len(report["first_marker_faults"]) == 64


def test_a_failed_start_raises_the_runs_error(se, sim, speakers):
    sim.inject_failure(speakers, "activate", 0x80070005, 1)
    monitor = se.WindowsWasapiLoopbackMonitor()
    with pytest.raises(RuntimeError) as e:
        monitor.start(4800, 24, 6)
    assert str(e.value) == "IMMDevice::Activate(IAudioClient) failed (HRESULT 0x80070005)"
    assert monitor.report()["error"] == str(e.value)
    assert loopback_threads() == 0


def test_a_lost_device_ends_the_run_without_raising(se, sim, speakers):
    monitor = se.WindowsWasapiLoopbackMonitor()
    monitor.start(4800, 24, 6)
    assert sim.unplug(speakers)
    deadline = time.monotonic() + 30
    while monitor.report()["running"] and time.monotonic() < deadline:
        time.sleep(0.002)
    report = monitor.report()
    assert report["running"] is False
    assert report["error"] == "IAudioCaptureClient::GetNextPacketSize failed (HRESULT 0x88890004)"
    monitor.stop()


def test_dropping_a_running_monitor_joins_its_thread(se, speakers):
    monitor = se.WindowsWasapiLoopbackMonitor()
    monitor.start(4800, 24, 6)
    assert loopback_threads() == 1
    monitor.start(4800, 24, 6)  # a new start replaces the run
    assert loopback_threads() == 1
    del monitor
    gc.collect()
    assert loopback_threads() == 0
