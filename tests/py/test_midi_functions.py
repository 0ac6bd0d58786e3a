"""Module functions over the process-wide MIDI backend: the diagnostic snapshots as dicts with
fixed keys and types, the test hooks over call-local structures (bursts, decoding, capability,
de-duplication, selection), the built-in test endpoints and the shutdown trace."""
import gc
import time

import pytest

pytestmark = pytest.mark.timeout(120)

TEST_INPUT_ID = int.from_bytes(b"SORVELMI", "big")
TEST_OUTPUT_ID = int.from_bytes(b"SORVELMO", "big")

RUNTIME_KEYS = [
    ("mode", str), ("reason", str), ("apartment", str), ("owner_thread_id", int),
    ("caller_thread_id", int), ("owner_is_mta", bool), ("windows_major", int),
    ("windows_minor", int), ("windows_build", int), ("windows_version_query_succeeded", bool),
    ("supported_install_target", bool), ("windows_midi_services_supported_by_os", bool),
    ("windows_midi_services_installer_offer", bool), ("winmm_available", bool),
    ("service_installed", bool), ("sdk_initialized", bool), ("bootstrapper_compatible", bool),
    ("service_available", bool), ("runtime_version", str), ("compile_sdk_version", str),
    ("install_url", str), ("modern_endpoint_count", int), ("legacy_endpoint_count", int),
    ("legacy_only_endpoint_count", int), ("inventory_revision", int),
    ("inventory_delta_count", int), ("inventory_delta_drops", int), ("watcher_running", bool),
    ("shutdown_complete", bool),
]
ENDPOINT_KEYS = [
    ("unique_id", int), ("stable_key", str), ("name", str), ("manufacturer", str),
    ("backend", str), ("protocol", str), ("transport", str), ("endpoint_device_id", str),
    ("device_interface_id", str), ("device_instance_id", str), ("hardware_id", str),
    ("product_name", str), ("user_name", str), ("identity_strength", str), ("group", int),
    ("input", bool), ("output", bool), ("available", bool), ("selected", bool),
    ("identity_ambiguous", bool),
]
QUEUE_KEYS = [
    ("callback_packets", int), ("delivered_packets", int), ("callback_drops", int),
    ("downstream_drops", int), ("invalid_packets", int), ("panic_requests", int),
    ("pending_panic_requests", int), ("panic_deliveries", int), ("timestamp_regressions", int),
    ("timestamp_future_clamps", int), ("realtime_bytes_filtered", int), ("sysex_packets", int),
    ("maximum_callback_depth", int), ("callback_capacity", int), ("callback_used_python", bool),
    ("callback_used_qt", bool), ("callback_used_logging", bool), ("callback_blocked", bool),
    ("callback_allocated", bool),
]
OUTPUT_KEYS = [
    ("enqueue_calls", int), ("enqueued_packets", int), ("sent_packets", int),
    ("scheduled_packets", int), ("queue_drops", int), ("invalid_packets", int),
    ("disconnected_drops", int), ("protocol_rejections", int), ("native_send_failures", int),
    ("late_packets", int), ("capture_drops", int), ("maximum_queue_depth", int),
    ("queue_capacity", int), ("qpc_frequency", int), ("bounded", bool),
    ("native_calls_owner_thread_only", bool),
]
CAPTURE_KEYS = [
    ("destination_unique_id", int), ("due_qpc", int), ("sent_qpc", int), ("sequence", int),
    ("words", list), ("midi1_bytes", list),
]
DELTA_KEYS = [
    ("published", int), ("retained", int), ("drops", int), ("capacity", int),
    ("rescan_required_before_drain", bool), ("rescan_required_after_drain", bool),
]
SEQUENCE_KEYS = [("mapped_qpc", list), ("regressions", int), ("future_clamps", int)]
DEDUP_KEYS = [
    ("stable_key", str), ("device_instance_id", str), ("name", str), ("backend", str),
    ("input", bool), ("output", bool), ("available", bool), ("selected", bool), ("group", int),
    ("identity_ambiguous", bool),
]
SELECTION_KEYS = [
    ("unique_id", int), ("stable_identity", str), ("all_inputs", bool), ("connected", bool),
    ("identity_ambiguous", bool),
]


def assert_shape(d, table):
    """Exactly the table's keys, in its order, each value of its exact type."""
    assert list(d) == [key for key, _ in table]
    for key, kind in table:
        assert type(d[key]) is kind, key
        if kind is int:
            assert d[key] >= 0, key


def odd_fnv1a(data):
    h = 0xcbf29ce484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) % 2**64
    return h | 1


@pytest.fixture
def no_engine():
    """No engine keeps the backend alive: each backend call starts and ends its own."""
    gc.collect()


# ---- shapes of every result ----

SHAPES = [
    ("runtime_info", lambda se: se.windows_midi_runtime_info(), RUNTIME_KEYS),
    ("queue_stats", lambda se: se.windows_midi_queue_stats(), QUEUE_KEYS),
    ("output_stats", lambda se: se.windows_midi_output_stats(), OUTPUT_KEYS),
    ("output_clock", lambda se: se.windows_midi_output_clock(), [("now", int), ("frequency", int)]),
    ("capability", lambda se: se.windows_midi_resolve_capability_for_test({}), RUNTIME_KEYS),
    ("callback_burst", lambda se: se.windows_midi_callback_burst_for_test(5), QUEUE_KEYS),
    ("services_burst", lambda se: se.windows_midi_services_callback_burst_for_test(5), QUEUE_KEYS),
    ("inject_burst", lambda se: se.windows_midi_inject_burst_for_test(3), QUEUE_KEYS),
    ("delta_burst", lambda se: se.windows_midi_inventory_delta_burst_for_test(3), DELTA_KEYS),
    ("timestamps", lambda se: se.windows_midi_timestamp_sequence_for_test([], [], 1, 1),
     SEQUENCE_KEYS),
    ("dedup", lambda se: se.windows_midi_deduplicate_for_test([{}])[0], DEDUP_KEYS),
    ("selection", lambda se: se.windows_midi_resolve_selection_for_test([], ""), SELECTION_KEYS),
]


@pytest.mark.parametrize("name, call, table", SHAPES, ids=[s[0] for s in SHAPES])
def test_result_shapes_and_fresh_objects(se, no_engine, name, call, table):
    first = call(se)
    assert_shape(first, table)
    second = call(se)
    assert second is not first
    first.clear()
    assert_shape(second, table)


def test_runtime_info_describes_a_fresh_backend_per_call(se, no_engine):
    first = se.windows_midi_runtime_info()
    second = se.windows_midi_runtime_info()
    assert first["mode"] in ("Unavailable", "LegacyMode", "FullWindowsMidiServicesMode",
                             "HybridLegacyMode")
    assert first["owner_thread_id"] != 0 and second["owner_thread_id"] != 0
    assert first["owner_thread_id"] != second["owner_thread_id"]  # its own owner thread
    assert first["caller_thread_id"] == second["caller_thread_id"] != first["owner_thread_id"]
    assert first["shutdown_complete"] is False


def test_output_clock_and_fixed_ids(se):
    clock = se.windows_midi_output_clock()
    assert clock["frequency"] > 0
    assert 0 < clock["now"] <= se.windows_midi_output_clock()["now"]
    assert se.windows_midi_test_input_id() == TEST_INPUT_ID == 6003107358791454025
    assert se.windows_midi_test_output_id() == TEST_OUTPUT_ID == 6003107358791454031
    assert se.windows_midi_output_stats()["qpc_frequency"] == clock["frequency"]


def test_endpoints_end_with_the_test_destination_while_it_exists(se, no_jack_server):
    for record in se.windows_midi_endpoints():
        assert_shape(record, ENDPOINT_KEYS)
    engine = se.AudioEngine()  # keeps the backend alive, and the destination with it
    try:
        assert engine.midi_create_ump_test_destination("Probe Sink") == TEST_OUTPUT_ID
        records = se.windows_midi_endpoints()
        last = records[-1]
        assert_shape(last, ENDPOINT_KEYS)
        assert (last["unique_id"], last["name"], last["output"], last["input"]) == (
            TEST_OUTPUT_ID, "Probe Sink", True, False)
        engine.midi_destroy_ump_test_destinations()
        assert TEST_OUTPUT_ID not in [r["unique_id"] for r in se.windows_midi_endpoints()]
    finally:
        del engine
        gc.collect()


def test_drain_output_capture(se, no_jack_server):
    engine = se.AudioEngine()
    try:
        assert se.windows_midi_drain_output_capture_for_test() == []
        engine.midi_create_ump_test_destination()
        engine.set_midi_output(TEST_OUTPUT_ID)
        sent = [[0x20903C64], [0x40903C00, 0x80000000], [0x10F80000]]
        assert engine.midi_send_ump_output([w for p in sent for w in p]) is True
        captured = []
        deadline = time.monotonic() + 20  # the owner thread sends on its 2 ms loop
        while len(captured) < len(sent) and time.monotonic() < deadline:
            captured += se.windows_midi_drain_output_capture_for_test()
            time.sleep(0.001)
        for packet in captured:
            assert_shape(packet, CAPTURE_KEYS)
            assert packet["destination_unique_id"] == TEST_OUTPUT_ID
            assert packet["sent_qpc"] >= packet["due_qpc"] > 0
        assert [p["words"] for p in captured] == sent
        assert [p["sequence"] for p in captured] == sorted(p["sequence"] for p in captured)
        assert captured[0]["midi1_bytes"] == [0x90, 0x3C, 0x64]
        assert captured[1]["midi1_bytes"] == [0x90, 0x3C, 0x40]  # 16-bit velocity, top 7 bits
        assert captured[2]["midi1_bytes"] == [0xF8]
        assert se.windows_midi_drain_output_capture_for_test() == []
    finally:
        engine.midi_destroy_ump_test_destinations()
        engine.set_midi_output(0)
        del engine
        gc.collect()


# ---- capability resolution ----

@pytest.mark.parametrize("given, expected", [
    ({}, {"mode": "Unavailable", "windows_build": 22000, "windows_version_query_succeeded": True,
          "winmm_available": False, "owner_thread_id": 0, "caller_thread_id": 0,
          "apartment": "not-started", "runtime_version": "0.0.0"}),
    ({"winmm_available": None}, {"winmm_available": False, "mode": "Unavailable"}),
    ({"winmm_available": 1}, {"winmm_available": True, "mode": "LegacyMode"}),
    ({"winmm_available": 0.5, "unknown_key": object()}, {"winmm_available": True}),
    ({"windows_major": 10, "windows_build": 19045, "winmm_available": True},
     {"mode": "LegacyMode", "windows_build": 19045,
      "reason": "Windows MIDI Services requires Windows 11; WinMM selected"}),
    ({"winmm_available": True, "failure_reason": b"probe failed"},
     {"mode": "LegacyMode", "reason": "probe failed; WinMM selected"}),
    ({"sdk_initialized": True, "version_query_succeeded": True, "bootstrapper_compatible": True,
      "service_available": True, "service_installed": True, "runtime_major": 1,
      "runtime_minor": 0, "runtime_patch": 17, "modern_endpoint_count": 3},
     {"mode": "FullWindowsMidiServicesMode", "runtime_version": "1.0.17",
      "modern_endpoint_count": 3, "service_installed": True}),
    ({"sdk_initialized": True, "version_query_succeeded": True, "bootstrapper_compatible": True,
      "service_available": True, "winmm_available": True, "legacy_only_endpoint_count": 2},
     {"mode": "HybridLegacyMode", "legacy_only_endpoint_count": 2}),
])
def test_resolve_capability(se, given, expected):
    info = se.windows_midi_resolve_capability_for_test(given)
    assert_shape(info, RUNTIME_KEYS)
    assert {key: info[key] for key in expected} == expected


@pytest.mark.parametrize("given, error", [
    ({"windows_major": None}, RuntimeError),
    ({"windows_major": -1}, RuntimeError),
    ({"windows_major": 2**32}, RuntimeError),
    ({"runtime_major": 2**16}, RuntimeError),
    ({"windows_build": 1.0}, RuntimeError),
    ({"winmm_available": "yes"}, RuntimeError),
    ({"failure_reason": 5}, RuntimeError),
    ({"failure_reason": b"\xff"}, UnicodeDecodeError),  # copied into `reason`
    ([("winmm_available", True)], TypeError),
    (None, TypeError),
])
def test_resolve_capability_refusals(se, given, error):
    with pytest.raises(error):
        se.windows_midi_resolve_capability_for_test(given)


# ---- call-local bursts ----

@pytest.mark.parametrize("burst", ["windows_midi_callback_burst_for_test",
                                   "windows_midi_services_callback_burst_for_test"])
@pytest.mark.parametrize("packets", [0, 1, 1023, 1024, 10_000])
def test_callback_bursts(se, burst, packets):
    stats = getattr(se, burst)(packets=packets)
    dropped = max(0, packets - 1023)
    expected = {key: 0 for key, kind in QUEUE_KEYS if kind is int}
    expected.update(callback_packets=packets, callback_drops=dropped, panic_requests=dropped,
                    maximum_callback_depth=min(packets, 1023), callback_capacity=1023)
    assert {key: stats[key] for key in expected} == expected
    assert not any(stats[key] for key, kind in QUEUE_KEYS if kind is bool)


def test_callback_bursts_concurrency_on_several_threads(se):
    # The bursts release the interpreter lock and fill call-local rings: bursts on several
    # threads at once neither share nor disturb each other's counts.
    from concurrent.futures import ThreadPoolExecutor
    calls = [se.windows_midi_callback_burst_for_test,
             se.windows_midi_services_callback_burst_for_test] * 4
    with ThreadPoolExecutor(max_workers=len(calls)) as pool:
        results = list(pool.map(lambda burst: burst(20_000), calls))
    for stats in results:
        assert (stats["callback_packets"], stats["callback_drops"]) == (20_000, 20_000 - 1023)


@pytest.mark.parametrize("deltas, retained, drops", [(0, 0, 0), (1, 1, 0), (128, 128, 0),
                                                     (129, 128, 1), (1000, 128, 872)])
def test_inventory_delta_burst(se, deltas, retained, drops):
    assert se.windows_midi_inventory_delta_burst_for_test(deltas=deltas) == {
        "published": deltas, "retained": retained, "drops": drops, "capacity": 128,
        "rescan_required_before_drain": deltas > 0, "rescan_required_after_drain": False}


@pytest.mark.parametrize("native, arrival, native_hz, qpc_hz, wraps, mapped", [
    ([], [], 1000, 1000, False, []),
    ([5], [], 1000, 1000, False, []),
    ([1, 2, 3], [10, 20], 1000, 1000, False, [10, 11]),         # pairs of the shorter list
    ([100, 110, 130], [1000, 2000, 3000], 1000, 10_000, False, [1000, 1100, 1300]),
])
def test_timestamp_sequence(se, native, arrival, native_hz, qpc_hz, wraps, mapped):
    result = se.windows_midi_timestamp_sequence_for_test(native, arrival, native_hz, qpc_hz, wraps)
    assert result == {"mapped_qpc": mapped, "regressions": 0, "future_clamps": 0}


def test_timestamp_sequence_counts_a_regression(se):
    result = se.windows_midi_timestamp_sequence_for_test(
        native_timestamps=[100, 50], arrival_qpc=[1000, 2000], native_frequency=1000,
        qpc_frequency=1000)
    assert result["mapped_qpc"] == [1000] and result["regressions"] == 1


# ---- UMP decoding ----

@pytest.mark.parametrize("words, kwargs, expected", [
    ([], {}, []),
    ([0x20903C64], {}, [(1, 0x90, 60, 100, 0, 0)]),
    ([0x20903C64], {"host_time": 2**64 - 1}, [(2**64 - 1, 0x90, 60, 100, 0, 0)]),
    ([0x40903C00, 0x80000000], {"host_time": 7}, [(7, 0x90, 60, 64, 1, 0x8000)]),
    ([0x20903C64, 0x40903C00], {}, [(1, 0x90, 60, 100, 0, 0)]),  # trailing packet lacks a word
    ([0x10F80000, 0x20803C00], {}, [(1, 0x80, 60, 0, 0, 0)]),      # system message: no event
])
def test_decode_ump(se, words, kwargs, expected):
    events = se.windows_midi_decode_ump_for_test(words, **kwargs)
    assert all(type(e) is se.MidiInEvent for e in events)
    assert [(e.host_time, e.status, e.data1, e.data2, e.kind, e.value32) for e in events] == \
        expected


def test_decode_signature_names_the_native_event_type(se):
    assert "-> List[sorvel::MidiInEvent]" in se.windows_midi_decode_ump_for_test.__doc__


# ---- the built-in test input ----

@pytest.mark.parametrize("data, taken", [
    ([0x90, 60, 100], True),
    ([0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7], True),
    ([0x01] * 256, True),
    ([], False),
    ([0x01] * 257, False),
])
def test_inject_raw(se, no_engine, data, taken):
    assert se.windows_midi_inject_raw_for_test(data) is taken


def test_inject_burst_counts_10000_events_exactly(se, no_engine):
    # With nothing draining ring A, the backend delivers what fits into it and counts the rest
    # as callback drops, each with a panic request waiting for an engine.
    stats = se.windows_midi_inject_burst_for_test(packets=10_000)
    print("inject burst:", stats)
    assert (stats["callback_packets"], stats["delivered_packets"], stats["callback_drops"]) == (
        10_000, 1023, 8977)
    assert stats["panic_requests"] == stats["pending_panic_requests"] == 8977
    assert stats["invalid_packets"] == stats["downstream_drops"] == 0
    assert stats["maximum_callback_depth"] == 1023


@pytest.mark.parametrize("call", [
    lambda se: se.windows_midi_inject_raw_for_test([256]),
    lambda se: se.windows_midi_inject_raw_for_test([-1]),
    lambda se: se.windows_midi_inject_raw_for_test(b"\x90\x3c\x64"),
    lambda se: se.windows_midi_inject_burst_for_test(-1),
    lambda se: se.windows_midi_callback_burst_for_test(1.0),
    lambda se: se.windows_midi_services_callback_burst_for_test(2**64),
    lambda se: se.windows_midi_inventory_delta_burst_for_test(),
    lambda se: se.windows_midi_decode_ump_for_test([2**32]),
    lambda se: se.windows_midi_timestamp_sequence_for_test([-1], [0], 1, 1),
    lambda se: se.windows_midi_runtime_info(1),
    lambda se: se.windows_midi_test_input_id(0),
    lambda se: se.windows_midi_resolve_capability_for_test(arg0={}),
    lambda se: se.windows_midi_deduplicate_for_test(({},)),
    lambda se: se.windows_midi_resolve_selection_for_test([], 5),
])
def test_argument_refusals(se, call):
    with pytest.raises(TypeError):
        call(se)


# ---- de-duplication and selection ----

def test_deduplicate(se):
    assert se.windows_midi_deduplicate_for_test([]) == []
    assert len(se.windows_midi_deduplicate_for_test([{}, {}])) == 1
    kept = se.windows_midi_deduplicate_for_test([
        {"stable_key": "winmm:in:keys", "device_instance_id": "USB\\VID_1", "name": "Keys",
         "backend": "WinMM", "input": True, "available": True, "group": 3,
         "endpoint_device_id": "\\\\?\\swd#midisrv#a", "device_interface_id": "iface"},
    ])
    assert kept == [{"stable_key": "winmm:in:keys", "device_instance_id": "USB\\VID_1",
                     "name": "Keys", "backend": "WinMM", "input": True, "output": False,
                     "available": True, "selected": False, "group": 3,
                     "identity_ambiguous": False}]
    # Elements that are not dicts go through dict().
    assert se.windows_midi_deduplicate_for_test([[("name", "Pairs")]])[0]["name"] == "Pairs"


@pytest.mark.parametrize("items, error", [
    ([5], TypeError),
    ([["ab", "c"]], ValueError),
    ([{"group": 256}], RuntimeError),
    ([{"input": "yes"}], RuntimeError),
    ([{"name": b"\xff\xfe"}], UnicodeDecodeError),
])
def test_deduplicate_refusals(se, items, error):
    with pytest.raises(error):
        se.windows_midi_deduplicate_for_test(items)


def test_resolve_selection(se):
    endpoints = [
        {"stable_key": "winmm:in:keys", "name": "Keys", "input": True, "available": True},
        {"stable_key": "winmm:in:pads", "name": "Pads", "input": True, "available": True,
         "unique_id": 77},
    ]
    assert se.windows_midi_resolve_selection_for_test(endpoints, "") == {
        "unique_id": 0, "stable_identity": "", "all_inputs": True, "connected": True,
        "identity_ambiguous": False}
    keys = se.windows_midi_resolve_selection_for_test(endpoints, "winmm:in:keys")
    assert keys["unique_id"] == odd_fnv1a(b"winmm:in:keys")
    assert (keys["stable_identity"], keys["all_inputs"], keys["connected"]) == (
        "winmm:in:keys", False, True)
    pads = se.windows_midi_resolve_selection_for_test(
        endpoints=endpoints, stable_identity=b"winmm:in:pads")
    assert pads["unique_id"] == 77
    with pytest.raises(UnicodeDecodeError):
        se.windows_midi_resolve_selection_for_test(endpoints, b"\xff")


# ---- shutdown ----

SHUTDOWN_STEPS = ["connections-stopped", "watchers-stopped", "session-closed",
                  "sdk-redirection-shut-down", "mta-uninitialized"]


def test_shutdown_trace_without_an_engine(se, no_engine):
    assert se.windows_midi_shutdown_trace_for_test() == SHUTDOWN_STEPS
    # That backend is gone: the next call starts and stops a fresh one.
    assert se.windows_midi_runtime_info()["shutdown_complete"] is False
    assert se.windows_midi_shutdown_trace_for_test() == SHUTDOWN_STEPS


def test_shutdown_trace_with_an_engine_keeping_the_backend(se, no_jack_server):
    engine = se.AudioEngine()
    try:
        assert se.windows_midi_shutdown_trace_for_test() == SHUTDOWN_STEPS
        assert se.windows_midi_shutdown_trace_for_test() == SHUTDOWN_STEPS
        info = se.windows_midi_runtime_info()
        assert info["shutdown_complete"] is True  # stopped, not restarted
        assert se.windows_midi_inject_raw_for_test([0x90, 60, 100]) is False
    finally:
        del engine
        gc.collect()
    assert se.windows_midi_runtime_info()["shutdown_complete"] is False
