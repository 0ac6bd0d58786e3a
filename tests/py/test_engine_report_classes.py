"""The engine's report and result classes: no constructor, read-only copies, conversions and
text forms. Records with chosen fields come from the test-only module _sorvel_report_test."""
import numpy as np
import pytest

pytestmark = pytest.mark.timeout(60)

CLASSES = ["StreamProbeResult", "StreamOpenResult", "RealtimeThreadInfo",
           "WasapiRenderDiagnostics", "DeviceEvents", "AudioStats", "GraphLockWindow",
           "CallbackTelemetry", "ContinuityCaptureSnapshot"]


@pytest.fixture(scope="module")
def rt(se):
    import _sorvel_report_test

    return _sorvel_report_test


@pytest.mark.parametrize("name", CLASSES)
def test_classes_have_no_constructor(se, name):
    if not hasattr(se, name):
        pytest.skip(f"{name} not registered in this build")
    with pytest.raises(TypeError):
        getattr(se, name)()


def test_graph_lock_reason_enum(se):
    r = se.GraphLockReason
    assert list(r.__members__)[0] == "Unspecified"
    assert int(r.ControlExplicit) == 18 and int(r.PdcSolve) == 12
    assert r.TempoChange != se.EventType.TempoChange
    assert r.TempoChange != 2
    for absent in ("PdcSolve", "ControlExplicit", "ControlThread"):
        assert not hasattr(se, absent)
    with pytest.raises(TypeError):
        r(256)


@pytest.mark.parametrize("mask,names", [
    (0, []),
    ((1 << 12) | (1 << 2), ["tempo_change", "pdc_solve"]),
    (1 << 40, []),
    (1, ["unspecified"]),
    ((1 << 18) | (1 << 19), ["control_explicit"]),
])
def test_nested_reason_names(rt, mask, names):
    w = rt.graph_lock_window(nested_reason_mask=mask)
    assert w.nested_reason_mask == mask
    assert w.nested_reason_names == names


@pytest.mark.parametrize("frames,rate,ms", [
    (48000, 48000.0, 1000.0), (12345, 0.0, 0.0), (480, 44100.0, 480 / 44100.0 * 1000.0),
    (10, -1.0, 0.0)])
def test_silence_ms(rt, frames, rate, ms):
    assert rt.graph_lock_window(silence_frames=frames, sample_rate=rate).silence_ms == ms


@pytest.mark.parametrize("reason,name", [(12, "pdc_solve"), (0, "unspecified"),
                                         (19, "unspecified"), (255, "unspecified"),
                                         (1, "device_reconfig")])
def test_window_reason_is_plain_int(se, rt, reason, name):
    w = rt.graph_lock_window(reason=reason)
    assert type(w.reason) is int and w.reason == reason
    assert w.reason_name == name
    if reason == 12:
        assert w.reason != se.GraphLockReason.PdcSolve
        assert w.reason == int(se.GraphLockReason.PdcSolve)


def test_window_text_form_and_copies(rt):
    w = rt.graph_lock_window(seq=7, reason=4, silence_callbacks=3, silence_frames=768,
                             held_ms=1.5, operation_id=2**64 - 1, operation_name=b"load")
    assert repr(w) == ("<GraphLockWindow #7 track_setup silence=3 frames=768 "
                       "op=18446744073709551615:load held=1.500000ms>")
    assert str(w) == repr(w)
    empty = rt.graph_lock_window(seq=1, operation_name=b"")
    assert "op=0: held=0.000000ms>" in repr(empty)
    ids = w.participant_operation_ids
    ids.append(5)
    assert w.participant_operation_ids == [2**64 - 1, 0]  # the id wraps in the fixture's + 1
    assert w.participant_operation_names == ["a", "b"]
    assert w.participant_lock_sites == ["s1", "s2"]
    with pytest.raises(AttributeError):
        w.seq = 3


def test_window_invalid_utf8_raises_on_read(rt):
    w = rt.graph_lock_window(operation_name=b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        w.operation_name
    with pytest.raises(UnicodeDecodeError):
        repr(w)


@pytest.mark.parametrize("utilization,load", [
    (0.45, 45), (0.57, 56), (1.0, 100), (0.0, 0), (-0.5, -50), (float("nan"), 0),
    (1e12, 2147483647), (-1e12, -2147483648)])
def test_audio_stats_load_figure(rt, utilization, load):
    s = rt.audio_stats(utilization)
    assert repr(s).endswith(f" load={load}%>")


def test_audio_stats_text_and_wide_counters(rt):
    s = rt.audio_stats(0.25, xruns=2**64 - 2, avg_us=100.0)
    assert repr(s) == ("<AudioStats avg=100.000000us max=200.000000us p99=150.000000us "
                       "xruns=18446744073709551614 misses=3 load=25%>")
    assert s.xrun_count == 2**64 - 2
    assert s.last_callback_frame_count == 256
    with pytest.raises(AttributeError):
        s.xrun_count = 0


def test_continuity_snapshot_arrays_are_fresh_copies(rt):
    s = rt.continuity_snapshot([0.5, -0.25, 1.0])
    a, b = s.internal_output, s.internal_output
    assert a is not b and a.dtype == np.float32 and a.shape == (3,)
    assert a.base is None and a.flags.writeable and a.flags.c_contiguous
    a[0] = 9.0
    assert b[0] == 0.5 and s.internal_output[0] == 0.5
    assert s.loopback_input.shape == (0,) and s.loopback_available is False
    del s
    assert a[1] == -0.25  # the array outlives its snapshot


def test_continuity_snapshot_empty_and_single_precision(rt):
    s = rt.continuity_snapshot([], [0.125], tone_amplitude=0.18, click_amplitude=0.45)
    assert s.internal_output.shape == (0,) and s.internal_output.dtype == np.float32
    assert s.loopback_available is True and list(s.loopback_input) == [0.125]
    assert s.tone_amplitude == float(np.float32(0.18)) and s.tone_amplitude != 0.18
    assert s.click_amplitude == float(np.float32(0.45))
