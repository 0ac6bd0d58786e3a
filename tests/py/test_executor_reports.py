"""CriticalPathSample, CriticalPathReport and GraphExecutorReport from Python.

The engine hands these out; here the test-only module _sorvel_graph_test makes them from an
executor and a profiler of its own.
"""
import struct

import pytest


@pytest.fixture(scope="module")
def tn(se):
    import _sorvel_graph_test

    return _sorvel_graph_test


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


@pytest.mark.parametrize("name", ["CriticalPathSample", "CriticalPathReport",
                                  "GraphExecutorReport"])
def test_classes_without_constructor(se, name):
    with pytest.raises(TypeError):
        getattr(se, name)()


@pytest.mark.parametrize("make, attribute", [
    (lambda tn: tn.executor_report(0), "worker_count"),
    (lambda tn: tn.critical_path_profile([10.0], 4)[0], "blocks"),
    (lambda tn: tn.critical_path_sample(1, 1.0, 2.0, 3.0, 0), "cp_us"),
])
def test_properties_are_read_only_and_instances_take_nothing_new(tn, make, attribute):
    obj = make(tn)
    with pytest.raises(AttributeError):
        setattr(obj, attribute, 1)
    with pytest.raises(AttributeError):
        obj.something_new = 1


@pytest.mark.parametrize("workers", [0, 3])
def test_executor_report(tn, workers):
    r = tn.executor_report(workers)
    assert r.worker_count == workers
    assert r.participant_count == workers + 1
    assert r.threads_started == workers
    assert r.serial_threshold_us == 500.0
    assert r.scheduler_capacity_nodes == (4096 if workers else 0)
    for name, length in [("participant_work_us", 33), ("participant_load_pct", 33),
                         ("participant_nodes", 33), ("worst_block_participant_work_us", 33),
                         ("worst_block_participant_span_us", 33),
                         ("worst_block_participant_entry_us", 33),
                         ("worst_block_participant_nodes", 33), ("worst_block_top_node_slots", 8),
                         ("worst_block_top_node_ids", 8), ("worst_block_top_node_us", 8)]:
        value = getattr(r, name)
        assert isinstance(value, list) and len(value) == length, name
    assert all(isinstance(v, float) for v in r.participant_work_us)
    assert all(isinstance(v, int) for v in r.participant_nodes)
    assert isinstance(r.parallel_graph_requested, bool)
    assert isinstance(r.automatic_serial_fallback_reason, int)
    scratch = (4 * 256 + 2 * 256 * 2) * 4 * (workers + 1)
    assert r.scratch_bytes_total == scratch
    assert repr(r) == (f"<GraphExecutorReport workers={workers} started={workers} joined=0 "
                       f"timeouts=0 scratch={scratch}B>")
    assert str(r) == repr(r)


def test_report_lists_are_new_copies(tn):
    r = tn.executor_report(0)
    first = r.participant_nodes
    first[0] = 99
    assert r.participant_nodes[0] == 0
    assert r.participant_nodes is not r.participant_nodes


def test_critical_path_report_and_trace(tn):
    report, trace = tn.critical_path_profile([10.0, 20.0, 20000.0], 2)
    assert report.armed is True and report.est_sized is True
    assert (report.blocks, report.skipped_blocks, report.aborted_blocks) == (3, 0, 0)
    assert report.parallel_blocks == 1
    assert report.cp_overflow_blocks == 1
    assert report.histogram_bucket_us == 16.0
    assert report.cp_p50_us == 32.0
    assert report.cp_p999_us == 16384.0
    assert report.cp_max_us == 20000.0
    assert (report.trace_capacity, report.trace_count, report.trace_full) == (2, 2, True)
    assert repr(report) == "<CriticalPathReport armed=1 blocks=3 cp_p99=16384.000000us skipped=0>"
    assert [s.sequence for s in trace] == [0, 1]
    assert [s.parallel for s in trace] == [False, True]
    assert [s.nodes for s in trace] == [1, 1]


def test_critical_path_report_disarmed(tn):
    report, trace = tn.critical_path_profile([10.0], 4, arm=False)
    assert trace == []
    assert (report.armed, report.blocks, report.skipped_blocks) == (False, 0, 0)
    assert report.cp_mean_us == 0.0
    assert repr(report) == "<CriticalPathReport armed=0 blocks=0 cp_p99=0.000000us skipped=0>"


@pytest.mark.parametrize("flags, parallel", [(0, False), (1, True), (2, False), (3, True)])
def test_sample_parallel_is_bit_zero_of_flags(tn, flags, parallel):
    s = tn.critical_path_sample(0, 1.0, 1.0, 1.0, flags)
    assert s.flags == flags
    assert s.parallel is parallel


def test_sample_floats_widen_exactly_and_print_six_decimals(tn):
    s = tn.critical_path_sample(5, 0.1, 2.0, 0.0, 0)
    assert s.cp_us == f32(0.1)
    assert s.cp_us != 0.1
    assert repr(s) == "<CriticalPathSample seq=5 cp=0.100000us total=2.000000us graph=0.000000us>"
