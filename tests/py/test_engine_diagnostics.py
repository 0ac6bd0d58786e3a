"""The engine's statistics, profiler, idle-gating, critical-path and executor entries, and the
node-profile and sleep report classes, from Python (no device: blocks come from
render_test_block)."""
import gc
import os
import subprocess
import sys
import weakref

import pytest
from worker_start import start_graph_workers

pytestmark = pytest.mark.timeout(120)


@pytest.fixture
def engine(se):
    return se.AudioEngine()


@pytest.mark.parametrize("name", ["NodeProfileRow", "NodeProfileReport", "SleepReport"])
def test_report_classes_have_no_constructor(se, name):
    with pytest.raises(TypeError):
        getattr(se, name)()


def test_sleep_report_fields_and_text(engine):
    engine.reset_sleep_report()
    for _ in range(3):
        engine.render_test_block(64)
    r = engine.sleep_report()
    fields = ["enabled", "blocks", "nodes_visited", "nodes_slept", "clears_skipped",
              "edge_sums_skipped", "leaf_sums_skipped", "silent_outputs", "sampler_blocks",
              "sampler_blocks_slept", "sampler_render_skipped", "plugin_blocks",
              "plugin_blocks_slept", "strip_meter_fast_blocks"]
    for name in fields:
        value = getattr(r, name)
        assert isinstance(value, bool if name == "enabled" else int), name
        with pytest.raises(AttributeError):
            setattr(r, name, value)
    assert r.enabled is True and r.blocks == 3
    assert repr(r) == (f"<SleepReport blocks=3 nodes_slept={r.nodes_slept}/{r.nodes_visited} "
                       f"sampler={r.sampler_blocks_slept}/{r.sampler_blocks}>")
    with pytest.raises(AttributeError):
        r.something_new = 1


def test_idle_gating_switch_zeroes_only_on_change(engine):
    engine.render_test_block(64)
    engine.idle_gating_enabled = True  # unchanged
    assert engine.sleep_report().blocks == 1
    engine.idle_gating_enabled = False
    assert engine.idle_gating_enabled is False
    assert engine.sleep_report().blocks == 0


def test_node_profile_report_rows(engine):
    r = engine.node_profile_report()
    assert r.enabled is False and r.window_seconds == 0.0
    assert [row.kind for row in r.nodes] == ["metronome", "global_sfizz", "master_strip", "input"]
    assert all(row.kind_index == -1 and not row.sd_valid and row.mean_us == 0.0 for row in r.nodes)
    assert r.plugins == []
    assert (r.callback.kind, r.graph.kind, r.graph_output_mix.kind) == (
        "callback", "graph", "graph_output_mix")
    assert r.callback.node_id == 0 and r.callback.label == ""
    assert repr(r.nodes[0]) == "<NodeProfileRow id=1 metronome n=0 mean=0.000000us>"
    assert repr(r).startswith("<sorvel_engine.NodeProfileReport object")


def test_rows_are_records_inside_the_report(engine):
    r = engine.node_profile_report()
    first = r.nodes[0]
    assert r.nodes[0] is first, "the same object while one is alive"
    assert r.callback is r.callback
    ref = weakref.ref(r)
    del r
    gc.collect()
    assert ref() is not None, "a row keeps its report alive"
    assert first.kind == "metronome"
    nodes = ref().nodes
    nodes.clear()
    assert len(ref().nodes) == 4, "a new list at every read"


def test_profiling_switch(engine):
    engine.node_profiling_enabled = True
    engine.render_test_block(128)
    engine.render_test_block(128)
    assert engine.node_profile_report().graph.blocks == 2
    engine.node_profiling_enabled = True
    assert engine.node_profile_report().graph.blocks == 2, "unchanged: no reset"
    engine.node_profiling_enabled = False
    r = engine.node_profile_report()
    assert r.graph.blocks == 2 and r.enabled is False
    engine.reset_node_profile()
    assert engine.node_profile_report().graph.blocks == 0


def test_node_profiler_environment_switch():
    code = ("import sorvel_engine as se; e = se.AudioEngine(); "
            "print(e.node_profiling_enabled, e.node_profile_report().window_seconds > 0)")
    for value, expected in [("1", "True True"), ("0", "False False"), ("", "False False")]:
        env = dict(os.environ, SORVEL_NODE_PROFILER=value)
        env["PYTHONPATH"] = os.pathsep.join(sys.path)
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                             text=True, timeout=60)
        assert out.stdout.strip() == expected, (value, out.stderr)


def test_critical_path_entries(engine):
    assert engine.critical_path_trace() == []
    assert engine.critical_path_live_source_node_ids() == []
    assert engine.arm_critical_path([5, 5, 2], 8) is True
    assert engine.critical_path_armed is True
    assert engine.critical_path_live_source_node_ids() == [2, 5]
    for _ in range(3):
        engine.render_test_block(64)
    assert len(engine.critical_path_trace(0, 10)) == engine.critical_path_report().trace_count
    engine.disarm_critical_path()
    assert engine.critical_path_armed is False
    assert engine.default_live_source_node_ids() == []


@pytest.mark.parametrize("args", [(["1"],), ("12",), (b"12",), ([-1],), ([1], -1)])
def test_arm_critical_path_conversion_errors(engine, args):
    with pytest.raises(TypeError):
        engine.arm_critical_path(*args)


def test_arm_critical_path_accepts_any_sequence(engine):
    assert engine.arm_critical_path((7, 3, 3)) is True
    assert engine.critical_path_live_source_node_ids() == [3, 7]


@pytest.mark.parametrize("value, stored", [(-7, None), (99, 32), (0, 0), (3, 3)])
def test_graph_worker_count_preference(engine, monkeypatch, value, stored):
    monkeypatch.delenv("SORVEL_GRAPH_WORKERS", raising=False)  # it would decide over the preference
    engine.graph_worker_count = value
    if stored is not None:
        assert engine.graph_worker_count == stored
    else:
        assert 0 <= engine.graph_worker_count <= 32


def test_device_free_pool_and_scratch_hooks(engine):
    assert engine._graph_scratch_sets_aligned_for_test() is True
    start_graph_workers(engine, 2)
    try:
        assert engine.graph_worker_count == 2
        with pytest.raises(RuntimeError, match="already running"):
            engine._start_graph_executor_for_test(2)
        with pytest.raises(RuntimeError, match="Graph worker preference requires a closed"):
            engine.graph_worker_count = 1
        addresses = engine._graph_scratch_addresses_for_test()
        assert len(addresses) % 6 == 0 and len(addresses) >= 6
        assert engine._graph_scratch_sets_aligned_for_test() is True
        before = engine._graph_scratch_oversize_blocks_for_test()
        assert engine._probe_graph_scratch_for_test(0, 2) is False
        assert engine._graph_scratch_oversize_blocks_for_test() == before + 1
        assert engine._probe_graph_scratch_for_test(256, 2) is True
        assert len(engine._graph_worker_fp_modes_for_test()) == 2
        assert engine._quiesce_graph_executor_for_test() is True
        assert engine.graph_executor_report().worker_count == 2
        engine.reset_graph_executor_report()
    finally:
        engine._stop_graph_executor_for_test()


def test_serial_policy_latch_wins(engine):
    assert engine._latch_parallel_serial_policy_failure() is True
    engine.parallel_graph_enabled = True
    assert engine.parallel_graph_enabled is False
    assert engine._latch_parallel_serial_policy_failure() is False


@pytest.mark.parametrize("reason", [0, 13])
def test_guard_fault_refuses_bad_reasons(engine, reason):
    assert engine._arm_automatic_serial_fallback_for_test(reason, False) is False


def test_docstrings(se):
    e = se.AudioEngine
    assert e.get_audio_stats.__doc__.rstrip().endswith(
        "Get current audio callback statistics (lock-free snapshot)")
    assert e.node_profiling_enabled.__doc__ == (
        "EF2 DSP attribution switch. Off by default; setting it True zeroes every "
        "per-node/per-plugin cell and restarts the window.")
    assert e.idle_gating_enabled.__doc__ == (
        "EF4 idle-gating switch. On by default; setting it zeroes the sleep counters and "
        "restarts their window.")
    assert e.critical_path_armed.__doc__ in (None, "")


def test_continuity_probe_without_a_stream(engine):
    engine.configure_continuity_probe(float("nan"), 2.0, 10, -1.0, 1, 0)
    engine.continuity_probe_enabled = True
    with pytest.raises(RuntimeError, match="Disable the continuity probe before changing"):
        engine.configure_continuity_probe()
    with pytest.raises(RuntimeError, match="Disable the continuity probe before resetting"):
        engine.reset_continuity_probe()
    engine.continuity_probe_enabled = False
    engine.start_continuity_capture(100)
    assert engine.continuity_capture_active is True
    with pytest.raises(RuntimeError, match="Stop continuity capture before reading"):
        engine.get_continuity_capture()
    engine.stop_continuity_capture()
    assert engine.continuity_capture_active is False
    for bad in (0, 30000001):
        with pytest.raises(ValueError):
            engine.start_continuity_capture(bad)


def test_device_diagnostics_without_a_stream(engine):
    assert engine.set_wasapi_render_diagnostics_enabled(True) is False
    assert engine.reset_wasapi_render_diagnostics() is False
    assert engine.arm_wasapi_render_diagnostics_stall(250) is False
    info = engine.realtime_thread_info()
    assert info.stream_open is False and info.supported is False
    assert info.mmcss_task == "n/a"
    d = engine.wasapi_render_diagnostics()
    assert d.supported is False and d.stream_open is False and d.wasapi is False


def test_audio_stats_of_a_new_engine(engine):
    s = engine.get_audio_stats()
    assert s.callback_count == 0
    assert (s.callback_p95_us, s.callback_p99_us, s.callback_p999_us, s.callback_p9999_us) == (
        0.0, 0.0, 0.0, 0.0)
    engine.reset_audio_stats()
    assert engine.get_audio_stats().silence_callback_count == s.silence_callback_count


def test_empty_capture_snapshot(engine, se):
    import numpy as np

    engine.start_continuity_capture(10)
    engine.stop_continuity_capture()
    snap = engine.get_continuity_capture()
    assert isinstance(snap, se.ContinuityCaptureSnapshot)
    assert snap.total_frames == 0 and snap.capacity_frames == 10
    assert snap.internal_output.dtype == np.float32 and snap.internal_output.shape == (0,)
    assert snap.tone_hz == 997.0 and snap.click_interval_frames == 4093


def test_configured_probe_settings_read_back(engine):
    engine.configure_continuity_probe(float("nan"), 2.0, 10, -1.0, 1, 0)
    engine.start_continuity_capture(4)
    engine.stop_continuity_capture()
    snap = engine.get_continuity_capture()
    assert (snap.tone_hz, snap.tone_amplitude, snap.click_interval_frames, snap.click_amplitude,
            snap.click_width_frames, snap.click_half_period_frames) == (
        997.0, pytest.approx(0.45), 64, 0.0, 2, 1)


def test_plan_report_reset(engine):
    for _ in range(3):
        engine.render_test_block(64)
    before = engine.graph_plan_report()
    assert before.buffer_blocks > 0
    engine.reset_graph_plan_report()
    after = engine.graph_plan_report()
    assert (after.buffer_blocks, after.buffer_acquires, after.rebuilds) == (0, 0, 0)
    assert after.generation == before.generation and after.live_buffers == before.live_buffers
