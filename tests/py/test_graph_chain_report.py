"""GraphChainNode, GraphChainReport, AudioGraph.chain_report and apply_edge_compensation."""
import gc
import weakref

import pytest


@pytest.fixture(scope="module")
def tn(se):
    import _sorvel_graph_test

    return _sorvel_graph_test


def graph_of(se, tn, ids, edges):
    g = se.AudioGraph()
    for i in ids:
        g.add_node(tn.ConstantNode(i, 0.5))
    for s, d in edges:
        g.connect(s, d)
    return g


def diamond(se, tn):
    """1 -> 2, 1 -> 3, 2 -> 4, 3 -> 4, sorted 1, 3, 2, 4."""
    g = graph_of(se, tn, [1, 2, 3, 4], [(1, 2), (1, 3), (2, 4), (3, 4)])
    g.sort()
    return g


@pytest.mark.parametrize("name", ["GraphChainNode", "GraphChainReport"])
def test_classes_without_constructor(se, name):
    with pytest.raises(TypeError):
        getattr(se, name)()


def test_diamond_report(se, tn):
    r = diamond(se, tn).chain_report
    assert (r.valid, r.source_graph_had_cycle, r.generation, r.node_count, r.dependency_count,
            r.terminal_count, r.excluded_edges, r.topology_errors) == (
        True, False, 1, 4, 4, 1, 0, 0)
    assert [n.node_id for n in r.nodes] == [1, 3, 2, 4]
    assert [n.slot for n in r.nodes] == [0, 1, 2, 3]
    assert [n.init_refcount for n in r.nodes] == [0, 1, 1, 2]
    assert [(n.first_downstream, n.downstream_count) for n in r.nodes] == [
        (0, 2), (2, 1), (3, 1), (4, 0)]
    assert [n.terminal for n in r.nodes] == [False, False, False, True]
    first = r.nodes[0]
    assert (first.profile_blocks, first.weight_us, first.bottom_level_us,
            first.callback_thread_only) == (0, 0.0, 0.0, False)
    assert type(first.weight_us) is float and type(first.terminal) is bool
    assert r.downstream_indices == [2, 1, 3, 3]
    assert r.terminal_indices == [3]
    assert r.ready_indices == [0]
    assert r.priority_downstream_indices == [1, 2, 3, 3]  # equal levels: by slot
    assert repr(r) == "<GraphChainReport nodes=4 deps=4 terminals=1 generation=1>"
    assert str(r) == repr(r)


@pytest.mark.parametrize("target, attribute", [
    ("report", "valid"), ("report", "nodes"), ("report", "ready_indices"),
    ("node", "slot"), ("node", "bottom_level_us"), ("node", "terminal"),
])
def test_properties_are_read_only(se, tn, target, attribute):
    r = diamond(se, tn).chain_report
    obj = r if target == "report" else r.nodes[0]
    with pytest.raises(AttributeError):
        setattr(obj, attribute, 1)
    with pytest.raises(AttributeError):
        obj.extra = 1


def test_rows_live_inside_their_report(se, tn):
    r = diamond(se, tn).chain_report
    report_ref = weakref.ref(r)
    row = r.nodes[0]
    assert r.nodes[0] is row
    assert r.nodes is not r.nodes
    del r
    gc.collect()
    assert report_ref() is not None  # kept alive by the row
    assert row.node_id == 1 and row.downstream_count == 2
    del row
    gc.collect()
    assert report_ref() is None


def test_index_lists_are_copies_and_reports_are_snapshots(se, tn):
    g = diamond(se, tn)
    r = g.chain_report
    lst = r.downstream_indices
    lst.append(99)
    assert r.downstream_indices == [2, 1, 3, 3]
    g.connect(4, 5)
    assert r.valid is True  # the earlier snapshot
    assert g.chain_report.valid is False  # every edit invalidates the chain
    g.sort()
    after = g.chain_report
    assert (after.valid, after.generation, after.excluded_edges) == (True, 2, 1)


@pytest.mark.parametrize("ids, edges, sort, expected", [
    ([], [], False, (False, False, 0, 0, 0)),
    ([], [], True, (True, False, 1, 0, 0)),
    ([1, 2, 3], [(1, 2), (2, 1), (3, 1)], True, (True, True, 1, 1, 3)),
], ids=["new-graph", "empty-order", "cycle"])
def test_chain_states(se, tn, ids, edges, sort, expected):
    g = graph_of(se, tn, ids, edges)
    if sort:
        g.sort()
    r = g.chain_report
    assert (r.valid, r.source_graph_had_cycle, r.generation, r.node_count,
            r.excluded_edges) == expected
    assert r.topology_errors == 0


def test_node_ids_read_back_unsigned(se, tn):
    g = se.AudioGraph()
    g.add_node(tn.ConstantNode(4294967295, 0.5))
    g.sort()
    (row,) = g.chain_report.nodes
    assert row.node_id == 4294967295


@pytest.mark.parametrize("delay, frames, first_sound", [
    (0, 64, 0), (-3, 64, 0), (100, 256, 100), (20000, 16400, 16384),
], ids=["none", "negative", "hundred", "clamped"])
def test_apply_edge_compensation_delays_the_edge(se, tn, delay, frames, first_sound):
    g = graph_of(se, tn, [1], [])
    g.add_node(tn.GainNode(2, 1.0))
    g.connect(1, 2)
    g.set_edge_comp_delay(1, 2, delay)
    g.apply_edge_compensation()  # prepares the dirty graph itself
    assert g.plan_ready(0) is True
    g.prepare(2 * frames)
    out = tn.run_block(g, frames)
    assert out[:2 * first_sound] == [0.0] * (2 * first_sound)
    assert out[2 * first_sound:] == [0.5] * (2 * (frames - first_sound))
    assert g.connections[0].comp_delay == delay  # the connection keeps what it asked for
