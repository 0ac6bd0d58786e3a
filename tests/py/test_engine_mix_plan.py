"""AudioEngine's bus, routing and send members, their reads under the structure-access hold,
and the latency, compensation and bypass members. Commands are applied by the drain of a test
block."""
import gc
import weakref

import pytest

pytestmark = pytest.mark.timeout(60)


def drain(engine):
    engine.render_test_block(64)


@pytest.mark.parametrize("call", [
    lambda e: e.cmd_create_bus(-1),
    lambda e: e.cmd_remove_bus(2**32),
    lambda e: e.cmd_set_bus_send_level(-1, 101, 0.5),
    lambda e: e.cmd_set_routing(0, -101, False),
    lambda e: e.cmd_set_sidechain_route(1500, 200, 300),
    lambda e: e.cmd_set_plugin_output_route(200, 101, source_output=-1),
    lambda e: e.bus(-1),
    lambda e: e.bus_by_id(-5),
    lambda e: e.would_create_cycle(-1, 3),
    lambda e: e.cmd_set_plugin_bypass(-200, True),
], ids=["create_bus", "remove_bus", "send_strip", "routing_dest", "dest_input", "source_output",
        "bus_index", "bus_id", "cycle_source", "bypass_node"])
def test_out_of_range_arguments_raise_type_error(engine, call):
    with pytest.raises(TypeError):
        call(engine)


def test_busses_are_created_read_and_removed(se, engine):
    engine.cmd_create_bus(101, "Drums")
    engine.cmd_create_bus(130)
    drain(engine)
    assert engine.bus_count == 2
    assert engine.next_bus_id == 131
    first = engine.bus(0)
    assert isinstance(first, se.BusNode)
    assert first.label == "Drums"
    assert engine.bus_by_id(130).label == ""  # only an id: an empty label
    assert engine.bus(2) is None
    assert engine.bus_by_id(150) is None
    engine.cmd_remove_bus(101)
    drain(engine)
    assert engine.bus_count == 1
    assert engine.bus_by_id(101) is None


def test_bus_reference_keeps_the_engine_alive(se):
    e = se.AudioEngine()
    e.cmd_create_bus(101)
    drain(e)
    bus = e.bus_by_id(101)
    ref = weakref.ref(e)
    del e
    gc.collect()
    assert ref() is not None
    assert bus.label == ""
    del bus
    gc.collect()
    assert ref() is None


def test_routings_and_sends_are_fresh_copies(se, engine):
    engine.cmd_create_bus(101)
    engine.cmd_create_bus(102)
    drain(engine)
    engine.cmd_set_routing(0, 101, False)
    engine.cmd_set_routing(101, 102, True)
    engine.cmd_set_bus_send_level(3, 102, 0.25, pre_fader=True)
    drain(engine)
    routings = engine.routings
    assert [(r.source_id, r.dest_id, r.is_bus_source) for r in routings] == [
        (0, 101, False), (101, 102, True)]
    sends = engine.sends
    assert [(s.strip_index, s.bus_id, s.level, s.pre_fader) for s in sends] == [
        (3, 102, 0.25, True)]
    routings[0].dest_id = 102
    sends[0].level = 1.0
    assert engine.routings[0].dest_id == 101
    assert engine.sends[0].level == 0.25
    assert engine.routings is not engine.routings

    engine.clear_routing_state()
    assert engine.routings == []
    assert engine.sends == []
    assert engine.bus_count == 2


@pytest.mark.parametrize("source, dest, cycle", [
    (7, 7, True),       # the same id
    (7000, 7001, False),  # two unconnected ids
    (3, 101, True),     # the master back into a bus that feeds it
    (101, 102, False),
])
def test_would_create_cycle(engine, source, dest, cycle):
    engine.cmd_create_bus(101)
    engine.cmd_create_bus(102)
    drain(engine)
    assert engine.would_create_cycle(source, dest) is cycle


def test_latency_members_on_a_plain_engine(engine):
    assert engine.max_pdc_delay_frames == 16384
    assert engine.mix_pdc_generation == 0
    engine.recompute_pdc()
    engine.compute_local_latencies()
    assert engine.solve_latency() is True
    engine.solve_and_apply_pdc()
    assert engine.max_pipeline_latency_samples == 0
    assert engine.max_pipeline_latency_ms == 0.0
    assert engine.pdc_over_budget_edge_count == 0
    assert engine.pdc_max_comp_delay_samples == 0
    engine.cmd_set_plugin_bypass(4242, True)  # no such plug-in: nothing happens
    assert engine.mix_pdc_generation == 0


def test_mix_pdc_generation_docstring(se):
    assert se.AudioEngine.mix_pdc_generation.__doc__ == (
        "P11e monotonic count of prepared bypass/PDC generations published at a callback "
        "block boundary (or synchronously while the stream is stopped).")


def test_queued_bus_controls_reach_the_bus(engine, se):
    engine.cmd_create_bus(101)
    drain(engine)
    engine.cmd_set_bus_gain(101, 0.5)
    engine.cmd_set_bus_pan(101, -0.25)
    engine.cmd_set_bus_mute(101, True)
    engine.cmd_set_bus_sidechain(101, se.SidechainSourceType.ChannelStrip, 2)
    drain(engine)
    bus = engine.bus_by_id(101)
    assert bus.sidechain_source_type == se.SidechainSourceType.ChannelStrip
    assert bus.sidechain_source_id == 2
