"""A plug-in's component and controller states cross whole, in process and sandboxed, in both
directions and into a prepared node, at sizes from empty to well past the sandbox's 1 MiB
payload area. The probe plug-in (VST 3 and CLAP) writes a state of the size its Size parameter
asks for and, on restore, checks every byte against the pattern for the length it received,
reading Check 1 (whole) or 0.5 (cut or altered, and refused). Caught faults: a sandboxed state
above 1 MiB came back cut to exactly 1 MiB, was refused on the way in with an empty last_error,
and restore_prepared_plugin_state answered True without the state reaching the plug-in."""
import time

import pytest

from probe_plugins import CHECK, MODES, PROBES, SIZE, SIZE_SCALE, create, prepare

pytestmark = pytest.mark.timeout(300)

MIB = 1 << 20
# Up to eight parts through the sandbox: fresh memory is slow to touch on some machines, and
# the C++ sandbox tests carry a state of 64 MiB there and back.
SIZES = [0, 1, MIB, MIB + 1, 2 * MIB, 8 * MIB]
CASES = [(f, m, s) for f in sorted(PROBES) for m in MODES for s in SIZES]


def probe(engine, fmt, mode):
    return create(engine, PROBES[fmt], mode)


def size_of(node):
    return round(node.get_parameter(SIZE) * SIZE_SCALE)


def probe_with_state_of(engine, fmt, mode, size):
    node_id, node = probe(engine, fmt, mode)
    assert node.set_parameter(SIZE, size / SIZE_SCALE)
    assert engine.flush_plugin_parameters(node_id)
    assert size_of(node) == size
    return node


def assert_taken(node, size):
    assert node.get_parameter(CHECK) == 1.0, node.last_error
    assert size_of(node) == size


@pytest.mark.parametrize("fmt, mode, size", CASES, ids=[f"{f}-{m}-{s}B" for f, m, s in CASES])
def test_a_state_crosses_whole_both_ways(engine, fmt, mode, size):
    started = time.monotonic()
    source = probe_with_state_of(engine, fmt, mode, size)
    state = source.get_component_state()
    assert len(state) == size, source.last_error
    controller_state = source.get_controller_state()
    # The VST 3 probe is its own controller, so both states are the one it keeps; CLAP has none.
    assert controller_state == (state if fmt == "vst3" else b"")
    if size == 0:
        return  # an empty state is not restored
    # What came out is the plug-in's own state, byte for byte: an in-process probe checks it.
    _, checker = probe(engine, fmt, "in_process")
    assert checker.set_component_state(state) is True, checker.last_error
    assert_taken(checker, size)
    # Into the plug-in in this mode: it checks every byte it received.
    _, target = probe(engine, fmt, mode)
    assert target.set_component_state(state) is True, target.last_error
    assert_taken(target, size)
    assert target.last_error == ""
    if fmt == "vst3":
        _, target = probe(engine, fmt, mode)
        assert target.set_controller_state(controller_state) is True, target.last_error
        assert_taken(target, size)
    print(f"{fmt} {mode} {size} bytes: {time.monotonic() - started:.3f} s")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(PROBES))
def test_a_state_restored_into_a_prepared_node_reaches_the_plugin(engine, fmt, mode):
    size = 2 * MIB + 3
    state = probe_with_state_of(engine, fmt, "in_process", size).get_component_state()
    assert len(state) == size
    prepared = prepare(engine, PROBES[fmt], mode)
    assert engine.restore_prepared_plugin_state(prepared, state) is True
    node = engine.plugin_node(engine.publish_prepared_plugin_node(prepared))
    assert_taken(node, size)

    # A state altered in one byte fails the plug-in's check: the restore says so and why.
    altered = bytearray(state)
    altered[size // 2] ^= 0xFF
    prepared = prepare(engine, PROBES[fmt], mode)
    assert engine.restore_prepared_plugin_state(prepared, bytes(altered)) is False
    node = engine.plugin_node(engine.publish_prepared_plugin_node(prepared))
    assert node.get_parameter(CHECK) == 0.5
    assert node.last_error == "the plug-in refused the component state"

    if fmt == "vst3":
        prepared = prepare(engine, PROBES[fmt], mode)
        assert engine.restore_prepared_plugin_state(prepared, b"", state) is True
        node = engine.plugin_node(engine.publish_prepared_plugin_node(prepared))
        assert_taken(node, size)
