"""Sizes and ranges that no render, clip or graph can serve are refused with a clear error
instead of a MemoryError, a library text or a silently wrong result. Each case runs in a child
interpreter under a time and memory limit (see test_hostile_paths)."""
import pytest

from test_hostile_paths import UNDER_ASAN, run_case

pytestmark = pytest.mark.timeout(240)

RENDER = """
e = se.AudioEngine()
c = se.RenderConfig()
c.end_beat = 1.0
c.tail_seconds = 0.0
c.output_path = os.path.join(d, "out.wav")
{setting}
r = se.OfflineRenderer(e).render(c)
assert r.success is False
assert r.error.startswith({error!r}), r.error
assert not os.path.exists(c.output_path)
"""

RANGE = "Invalid render range"
TOO_LONG = "Render too long"

RENDER_CASES = {
    "sample_rate_2_31": ("c.sample_rate = 2.0 ** 31", TOO_LONG),
    "tail_1e9": ("c.tail_seconds = 1e9", TOO_LONG),
    "tail_infinite": ("c.tail_seconds = float('inf')", RANGE),
    "tail_nan": ("c.tail_seconds = float('nan')", RANGE),
    "end_infinite": ("c.end_beat = float('inf')", RANGE),
    "end_nan": ("c.end_beat = float('nan')", RANGE),
    "start_nan": ("c.start_beat = float('nan')", RANGE),
    "start_infinite": ("c.start_beat = -float('inf')", RANGE),
    "same_stem_names": ("""
c.source = se.RenderSource.Stems
a, b = se.StemDescriptor(), se.StemDescriptor()
a.name, b.name = "Drums/1", "Drums\\\\1"  # both become Drums_1
c.stems = [a, b]""", "Two stems would write the same file"),
}


@pytest.mark.parametrize("case", list(RENDER_CASES))
def test_render_requests_no_render_can_serve(tmp_path, case):
    setting, error = RENDER_CASES[case]
    run_case(RENDER.format(setting=setting, error=error), tmp_path)


OTHER_CASES = {
    "graph_prepare_2_31": """
try:
    se.AudioGraph().prepare(2**31 - 1)
except OverflowError as error:  # as for any block the graph cannot grow to
    assert "at most" in str(error)
else:
    raise AssertionError("accepted")
""",
}
for name, args in {"channels_0": "0, 48000", "channels_negative": "-1, 48000",
                   "channels_65535": "65535, 48000", "rate_0": "1, 0",
                   "rate_negative": "1, -1"}.items():
    OTHER_CASES["clip_" + name] = f"""
e = se.AudioEngine()
try:
    e.create_audio_file_node(b"\\0" * 4096, {args}, 0.0, 4.0, 0.0, 1.0)
except ValueError as error:
    assert str(error).startswith("create_audio_file_node: "), str(error)
else:
    raise AssertionError("accepted")
assert e.audio_file_node_count == 0
"""


for hook in ("callback_burst", "services_callback_burst", "inject_burst",
             "inventory_delta_burst"):
    OTHER_CASES["midi_" + hook] = f"""
try:
    se.windows_midi_{hook}_for_test(2**31 - 1)
except ValueError as error:
    assert "at most 1000000 items" in str(error), str(error)
else:
    raise AssertionError("accepted")
"""


# A mismatched argument next to a 64 MiB buffer: the TypeError names the parameter instead of
# printing every argument (which once took more than a minute).
for name, call, text in (
        ("stretch_buffer", "se.stretch_buffer(big, 'two', 44100.0, 1.0)",
         "stretch_buffer(): argument 'channels' must be int, not str"),
        ("create_audio_file_node",
         "se.AudioEngine().create_audio_file_node(big, 2, 48000, 'x', 4.0, 0.0, 1.0)",
         "create_audio_file_node(): argument 'start_beat' must be float, not str"),
        ("create_audio_file_node_payload",
         "se.AudioEngine().create_audio_file_node(bytearray(big), 2, 48000, 0.0, 4.0, 0.0, 1.0)",
         "create_audio_file_node(): argument 'sample_bytes' must be bytes, not bytearray"),
        ("restore_prepared_plugin_state",
         "e = se.AudioEngine(); e.restore_prepared_plugin_state(e.prepare_offline_plugin_"
         "placeholder_node('/a.vst3', '00', 'VST3', 'A', 'gone', False, False), big, "
         "bypass='yes')",
         "restore_prepared_plugin_state(): argument 'bypass' must be bool, not str")):
    OTHER_CASES["type_error_beside_64_mib_" + name] = f"""
big = bytes(64 << 20)
try:
    {call}
except TypeError as error:
    assert str(error) == {text!r}, str(error)[:200]
else:
    raise AssertionError("accepted")
"""


@pytest.mark.parametrize("case", list(OTHER_CASES))
def test_clip_and_graph_sizes_are_refused(tmp_path, case):
    run_case(OTHER_CASES[case], tmp_path)


@pytest.mark.skipif(UNDER_ASAN, reason="a time bound for the uninstrumented module")
def test_creating_3000_latency_test_nodes_takes_seconds_not_minutes(tmp_path):
    # Each creation rebuilds the graph's plan; while that zero-filled fresh storage for every
    # node's output each time, 3,000 creations took minutes.
    run_case("""
e = se.AudioEngine()
for i in range(3000):
    e.create_latency_test_node(3500 + i, 64)
assert e.latency_test_node(6499).latency == 64
""", tmp_path, seconds=120)
