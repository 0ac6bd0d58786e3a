"""AudioNode, Connection, AudioGraph, PlanRebuildSite and GraphPlanReport from Python.

Nodes built from Python come from the test-only module _sorvel_graph_test, whose classes
derive from sorvel_engine.AudioNode.
"""
import gc
import math
import weakref

import pytest


@pytest.fixture(scope="module")
def tn(se):
    import _sorvel_graph_test

    return _sorvel_graph_test


def chain(se, tn, values, edges):
    """A graph of constant nodes (id -> value) and edges; returns the graph and the nodes."""
    g = se.AudioGraph()
    nodes = {i: tn.ConstantNode(i, v) for i, v in values.items()}
    for n in nodes.values():
        g.add_node(n)
    for s, d in edges:
        g.connect(s, d)
    return g, nodes


@pytest.mark.parametrize("name", ["AudioNode", "Connection", "GraphPlanReport"])
def test_classes_without_constructor(se, name):
    with pytest.raises(TypeError):
        getattr(se, name)()


def test_new_graph(se):
    g = se.AudioGraph()
    assert (g.node_count, g.connections, g.is_dirty, g.sort_count, g.last_sort_had_cycle) == (
        0, [], True, 0, False)
    assert g.plan_ready(1) is False
    assert g.find_node(1) is None
    g.sort()
    assert g.is_dirty is False
    assert g.plan_ready(0) is False  # a sort leaves a plan rebuild pending


def test_connect_disconnect_and_copies(se):
    g = se.AudioGraph()
    g.connect(1, 2)
    g.connect(1, 2)
    (c,) = g.connections
    assert (c.source_id, c.dest_id, c.gain, c.comp_delay, c.dest_input, c.source_output) == (
        1, 2, 1.0, 0, 0, 0)
    g.set_edge_gain(1, 2, 0.5)
    g.set_edge_comp_delay(1, 2, 100)
    g.set_edge_dest_input(1, 2, 2)
    g.set_edge_source_output(1, 2, 255)
    assert (c.gain, c.comp_delay, c.dest_input, c.source_output) == (1.0, 0, 0, 0)  # a copy
    (now,) = g.connections
    assert (now.gain, now.comp_delay, now.dest_input, now.source_output) == (0.5, 100, 2, 255)
    g.set_edge_gain(7, 8, 0.25)  # no such edge: nothing, no error
    g.disconnect(1, 2)
    assert g.connections == []
    g.sort()
    g.disconnect(7, 8)
    assert g.is_dirty is True


def test_non_finite_gain_is_ignored(se, tn):
    g, _ = chain(se, tn, {1: 0.5, 2: 0.0}, [(1, 2)])
    g.set_edge_gain(1, 2, 0.5)
    for bad in (math.nan, math.inf, -math.inf):
        g.set_edge_gain(1, 2, bad)
    assert g.connections[0].gain == 0.5
    g.prepare(128)
    assert tn.run_block(g, 64) == [0.25] * 128


@pytest.mark.parametrize("call", [
    lambda g, n: g.connect(-1, 2),
    lambda g, n: g.connect(1.0, 2),
    lambda g, n: g.connect(2**32, 2),
    lambda g, n: g.disconnect(1, -2),
    lambda g, n: g.set_edge_gain(1, 2, "loud"),
    lambda g, n: g.set_edge_comp_delay(1, 2, 2**31),
    lambda g, n: g.set_edge_dest_input(1, 2, 256),
    lambda g, n: g.set_edge_source_output(1, 2, -1),
    lambda g, n: g.find_node(-1),
    lambda g, n: g.prepare(-1),
    lambda g, n: g.plan_ready(1.5),
    lambda g, n: g.set_solo_node_ids([1, -1]),
    lambda g, n: g._set_skip_graph_process_for_test(-3, True),
    lambda g, n: g.add_node(object()),
    lambda g, n: setattr(n, "id", -1),
    lambda g, n: setattr(n, "id", 2**32),
], ids=["connect-negative", "connect-float", "connect-too-large", "disconnect-negative",
        "gain-text", "delay-too-large", "dest-input-256", "source-output-negative",
        "find-negative", "prepare-negative", "plan-ready-float", "solo-negative",
        "skip-negative", "add-non-node", "id-negative", "id-too-large"])
def test_conversion_failures_raise_type_error_and_change_nothing(se, tn, call):
    g, nodes = chain(se, tn, {1: 0.5, 2: 0.0}, [(1, 2)])
    g.prepare(64)
    with pytest.raises(TypeError):
        call(g, nodes[1])
    assert (g.node_count, len(g.connections), g.is_dirty, g.plan_ready(64)) == (2, 1, False, True)
    assert nodes[1].id == 1


def test_ids_are_unsigned_32_bit_patterns(se, tn):
    g = se.AudioGraph()
    n = tn.ConstantNode(0, 1.0)
    n.id = 4294967295
    g.add_node(n)
    g.connect(4294967295, 7)
    assert n.id == 4294967295
    assert g.connections[0].source_id == 4294967295
    assert g.find_node(4294967295) is n


def test_add_node_ignores_none_and_duplicate_ids(se, tn):
    g = se.AudioGraph()
    g.add_node(None)
    assert (g.node_count, g.is_dirty) == (0, True)
    first, second = tn.ConstantNode(1, 0.5), tn.ConstantNode(1, 0.25)
    g.add_node(first)
    g.add_node(second)
    assert g.node_count == 1
    assert g.find_node(1) is first


def test_node_properties(se, tn):
    n = tn.ConstantNode(3, 1.0)
    assert (n.id, n.num_inputs, n.num_outputs, n.local_latency, n.accumulated_latency) == (
        3, 0, 2, 0, 0)
    assert (tn.GainNode(4, 1.0).num_inputs, isinstance(n, se.AudioNode)) == (2, True)


def test_find_node_returns_the_python_object_and_the_graph_keeps_it_alive(se, tn):
    base = tn.live_nodes()
    g = se.AudioGraph()
    n = tn.ConstantNode(1, 0.5)
    g.add_node(n)
    ref = weakref.ref(n)
    del n
    gc.collect()
    found = g.find_node(1)
    assert found is ref()
    assert type(found).__name__ == "ConstantNode"
    assert g.find_node(2) is None
    del found
    del g
    gc.collect()
    assert ref() is None
    assert tn.live_nodes() == base


def test_node_in_two_graphs_lives_until_both_are_gone(se, tn):
    base = tn.live_nodes()
    a, b = se.AudioGraph(), se.AudioGraph()
    n = tn.GainNode(5, 1.0)
    a.add_node(n)
    b.add_node(n)
    ref = weakref.ref(n)
    del n, a
    gc.collect()
    assert ref() is not None and b.find_node(5) is ref()
    b.prepare(64)
    assert tn.run_block(b, 32) == [0.0] * 64
    del b
    gc.collect()
    assert ref() is None and tn.live_nodes() == base


def test_cycle_is_reported_not_raised(se, tn):
    g, _ = chain(se, tn, {1: 1.0, 2: 1.0, 3: 0.25}, [(1, 2), (2, 1)])
    g.sort()
    assert (g.last_sort_had_cycle, g.sort_count) == (True, 1)
    g.prepare(64)
    assert g.plan_report.nodes == 1
    assert tn.run_block(g, 32) == [0.25] * 64  # the free node still runs


def test_plan_ready_follows_prepare(se, tn):
    g, _ = chain(se, tn, {1: 1.0, 2: 1.0}, [(1, 2)])
    assert g.plan_ready(256) is False
    g.prepare(256)
    assert g.is_dirty is False
    assert all(g.plan_ready(n) for n in (0, 1, 255, 256))
    assert g.plan_ready(257) is False
    g.connect(2, 3)
    assert g.plan_ready(256) is False


def test_failed_growth_raises_and_keeps_the_plan(se, tn):
    g, _ = chain(se, tn, {1: 1.0}, [])
    g.prepare(128)
    with pytest.raises(OverflowError):
        g.prepare(2**62)
    assert g.plan_ready(128) and g.plan_report.block_floats == 128


def test_skip_hook(se, tn):
    g, _ = chain(se, tn, {1: 0.5, 2: 0.25}, [])
    g.sort()
    assert g._set_skip_graph_process_for_test(99, True) is False
    assert g.is_dirty is False
    assert g._set_skip_graph_process_for_test(2, True) is True
    assert g.is_dirty is True
    g.prepare(64)
    assert g.find_node(2) is not None
    assert tn.run_block(g, 16) == [0.5] * 32


def test_plan_report(se, tn):
    g, _ = chain(se, tn, {1: 0.25, 2: 0.5, 3: 0.0}, [(1, 2)])
    g.prepare(100)
    r = g.plan_report
    assert (r.valid, r.nodes, r.edges, r.leaves, r.solo_taps, r.output_holds) == (
        True, 3, 1, 2, 0, 2)
    assert (r.block_floats, r.stride_floats, r.pool_buffers, r.arena_bytes) == (100, 112, 3, 1344)
    assert (r.generation, r.rebuilds, r.rebuilds_at_safe_point, r.arena_resizes) == (1, 1, 0, 1)
    assert r.arena_aligned is True
    assert repr(r) == ("<GraphPlanReport nodes=3 edges=1 arena=1344B live_peak=0 stale=0 "
                       "rt_rebuilds=0>")
    with pytest.raises(AttributeError):
        r.nodes = 7
    assert tn.run_block(g, 50) == [0.75] * 100
    tn.run_block(g, 51)  # larger than the plan: refused as stale
    after = g.plan_report
    assert (after.buffer_blocks, after.stale_blocks, after.live_buffers) == (1, 1, 0)
    assert after.buffer_acquires == after.buffer_releases == 3
    assert after.peak_live_buffers >= 2 and after.peak_live_bytes == after.peak_live_buffers * 448
    assert (after.buffer_acquire_failures, after.buffer_release_errors,
            after.buffer_unbalanced_blocks, after.buffer_reference_underflows) == (0, 0, 0, 0)
    assert r.buffer_blocks == 0  # a report is a snapshot


def test_solo_lists(se, tn):
    g, _ = chain(se, tn, {1: 0.25, 2: 0.5}, [])
    g.prepare(64)
    g.set_solo_node_ids([1, 1])
    assert (g.plan_report.solo_taps, g.plan_report.output_holds) == (2, 1)
    assert tn.run_block(g, 8) == [0.5] * 16
    g.set_solo_node_ids([42])
    assert tn.run_block(g, 8) == [0.0] * 16
    g.clear_solo_node_ids()
    assert tn.run_block(g, 8) == [0.75] * 16


def test_signal_and_its_inverse_cancel(se, tn):
    g, nodes = chain(se, tn, {1: 0.3}, [])
    inverse = tn.GainNode(2, -1.0)
    total = tn.GainNode(3, 1.0)
    g.add_node(inverse)
    g.add_node(total)
    for s, d in [(1, 2), (1, 3), (2, 3)]:
        g.connect(s, d)
    g.prepare(128)
    assert tn.run_block(g, 64) == [0.0] * 128
    nodes[1].value = 0.5
    g.set_edge_gain(2, 3, 0.5)
    out = tn.run_block(g, 64)
    assert out == [0.25] * 128


def test_plan_rebuild_site_enum(se):
    site = se.PlanRebuildSite
    assert list(site.__members__) == ["ControlThread", "CallbackSafePoint"]
    assert (int(site.ControlThread), site.CallbackSafePoint.value) == (0, 1)
    assert site(1) == site.CallbackSafePoint
    assert site.ControlThread != 0
    assert str(site.CallbackSafePoint) == "PlanRebuildSite.CallbackSafePoint"
    assert repr(site.ControlThread) == "<PlanRebuildSite.ControlThread: 0>"
    assert not hasattr(se, "ControlThread")
    for bad in (256, -1, 1.0):
        with pytest.raises(TypeError):
            site(bad)
