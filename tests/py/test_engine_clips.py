"""AudioEngine's audio-file and latency-test node entries, graph lock, generations, command
queue and render guards, without a device stream."""
import gc
import struct
import weakref

import pytest

pytestmark = pytest.mark.timeout(120)

MEMBER_ORDER = [
    "create_audio_file_node", "destroy_audio_file_node", "destroy_all_audio_file_nodes",
    "create_latency_test_node", "destroy_latency_test_node", "latency_test_node",
    "lock_audio_graph", "unlock_audio_graph", "command_drain_epoch", "timeline_generation",
    "clip_warp_generation", "mix_pdc_generation", "audio_clip_gate_generation",
    "command_queue_empty",
    "flush_command_queue", "flush_command_queue_locked", "audio_file_node",
    "audio_file_node_count", "audio_media_buffer_count", "audio_media_cache_key_count",
    "offline_render_active", "structural_ops_rejected", "cancel_active_renders",
    "commands_dropped", "plugin_inserts_ignored", "capture_events_dropped",
]


def floats(*values):
    return struct.pack(f"<{len(values)}f", *values)


def clip(engine, payload=floats(0.5, 0.25), **kw):
    return engine.create_audio_file_node(payload, 1, 48000, 0.0, 4.0, 0.0, 1.0, **kw)


def test_members_keep_their_order_and_docstrings(se):
    names = list(se.AudioEngine.__dict__)
    assert all(n in names for n in MEMBER_ORDER)
    assert [names.index(n) for n in MEMBER_ORDER] == sorted(names.index(n) for n in MEMBER_ORDER)
    # The group is registered last, in one run.
    members = [n for n in names if not n.startswith("__")]
    assert members[-len(MEMBER_ORDER):] == MEMBER_ORDER
    E = se.AudioEngine
    assert E.create_audio_file_node.__doc__.splitlines()[-1] == (
        "Create an audio file node for clip playback. Returns node ID.")
    assert E.unlock_audio_graph.__doc__.splitlines()[-1] == (
        "Resume graph processing after lock_audio_graph().")
    assert E.command_queue_empty.__doc__ == (
        "True when the UI\u2192audio command queue holds no pending commands.")
    assert E.audio_media_buffer_count.__doc__ == (
        "P11f live decoded-media buffers shared by resident clip nodes.")
    assert not E.audio_file_node_count.__doc__


@pytest.mark.parametrize("name,doc", [
    ("audio_media_cache_key_count", "EF10d live decoded-media registry keys; expired keys are "
     "pruned when their last clip node is destroyed."),
    ("offline_render_active", "True while an offline render session holds the engine. "
     "Control-thread structural mutation is rejected (RuntimeError) and safe-point drains defer "
     "(return False) until it ends."),
    ("structural_ops_rejected", "Count of structural entries rejected/deferred because a render "
     "session was active (diagnostic counter)."),
    ("cancel_active_renders", "Signal every in-flight offline render to cancel (sets each "
     "renderer's cancel flag). The bridge's teardown order calls this, then waits for "
     "offline_render_active to clear, then stops/closes/shuts down the engine \u2014 so no render "
     "traverses the graph while it is torn down."),
    ("commands_dropped", "Count of UI->audio command pushes dropped because the 256-slot command "
     "queue was full (\u00a73.6 backpressure signal)."),
    ("capture_events_dropped", "Count of real-take MIDI capture events dropped at the per-track "
     "capacity cap (C1.2 \u2014 a capture flooded past kCaptureReserve)."),
    ("mix_pdc_generation", "P11e monotonic count of prepared bypass/PDC generations published at "
     "a callback block boundary (or synchronously while the stream is stopped)."),
])
def test_render_guard_and_counter_docstrings(se, name, doc):
    # Methods carry their signature line first; properties only the text.
    assert getattr(se.AudioEngine, name).__doc__.strip().splitlines()[-1] == doc


@pytest.mark.parametrize("payload,frames", [
    (floats(0.1, 0.2, 0.3), 3),
    (floats(0.1, 0.2, 0.3) + b"\x01\x02\x03", 3),  # a partial sample is not read
    (floats(0.1) + b"\x00", 1),
])
def test_payload_gives_whole_samples(engine, payload, frames):
    node = engine.audio_file_node(clip(engine, payload))
    assert node.total_frames == frames
    assert node.file_channels == 1 and node.file_sample_rate == 48000


def test_ids_media_sharing_and_refusals(engine):
    assert clip(engine, media_key="kick") == 1000
    with pytest.raises(ValueError, match="^create_audio_file_node: media key is not resident "
                                         "and sample payload is empty$"):
        clip(engine, b"", media_key="snare")
    with pytest.raises(ValueError):
        clip(engine, b"\x00\x00")  # shorter than one sample: empty
    # The resident key's payload is not read.
    assert clip(engine, b"", media_key="kick") == 1003
    assert engine.audio_file_node_count == 2
    assert (engine.audio_media_buffer_count, engine.audio_media_cache_key_count) == (1, 1)
    engine.destroy_audio_file_node(1000)
    assert (engine.audio_media_buffer_count, engine.audio_media_cache_key_count) == (1, 1)
    engine.destroy_audio_file_node(1003)
    assert (engine.audio_media_buffer_count, engine.audio_media_cache_key_count) == (0, 0)
    assert engine.audio_file_node(1003) is None
    clip(engine, media_key="a")
    engine.destroy_all_audio_file_nodes()
    assert engine.audio_file_node_count == 0 and engine.audio_media_cache_key_count == 0


@pytest.mark.parametrize("args", [
    (bytearray(8), 1, 48000, 0.0, 4.0, 0.0, 1.0),
    (memoryview(b"\x00" * 8), 1, 48000, 0.0, 4.0, 0.0, 1.0),
    (b"\x00" * 8, 1.0, 48000, 0.0, 4.0, 0.0, 1.0),
    (b"\x00" * 8, 2**31, 48000, 0.0, 4.0, 0.0, 1.0),
    (b"\x00" * 8, 1, 48000, 0.0, 4.0, 0.0, 1.0, 2**31),
])
def test_arguments_that_do_not_convert_raise_type_error(engine, args):
    with pytest.raises(TypeError):
        engine.create_audio_file_node(*args)


def test_clip_settings_and_reference_keeps_the_engine(se):
    e = se.AudioEngine()
    node_id = e.create_audio_file_node(floats(*([0.5] * 8)), 2, 44100, 2.0, 1.5, 0.25, 0.5,
                                       track_index=3, audible=False)
    node = e.audio_file_node(node_id)
    assert isinstance(node, se.AudioFileNode)
    assert (node.start_beat, node.duration_beats, node.source_offset_sec, node.gain) == (
        2.0, 1.5, 0.25, 0.5)
    assert (node.track_index, node.audible, node.file_channels, node.total_frames) == (
        3, False, 2, 4)
    ref = weakref.ref(e)
    del e
    gc.collect()
    assert ref() is not None  # the node reference keeps the engine alive
    del node
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("node_id,ok", [(2, True), (6, True), (3500, True), (0, False),
                                        (3, False), (150, False), (1000, False), (2999, False)])
def test_latency_test_node_ids(engine, se, node_id, ok):
    if ok:
        assert engine.create_latency_test_node(node_id, 20000) == node_id
        node = engine.latency_test_node(node_id)
        assert isinstance(node, se.LatencyTestNode) and node.latency == 20000
    with pytest.raises(ValueError, match=f"^create_latency_test_node: node id {node_id} is "
                                         "reserved or in use$"):
        engine.create_latency_test_node(node_id, 5)
    engine.destroy_latency_test_node(node_id)
    assert engine.latency_test_node(node_id) is None


def test_gates_and_warp_through_python(engine):
    a, b = clip(engine), clip(engine)
    assert engine.cmd_publish_audio_clip_gates([b]) is True
    assert (engine.audio_file_node(a).audible, engine.audio_file_node(b).audible) == (False, True)
    assert engine.cmd_publish_audio_clip_gates([a, 7]) is False
    assert engine.audio_clip_gate_generation == 1
    assert engine.cmd_set_clip_warp(99, []) is False
    assert engine.clip_warp_generation == 0
    assert engine.cmd_set_clip_warp(a, [(0.0, 0.0), (4.0, 1.0)], False) is True
    assert engine.audio_file_node(a).warp_anchor_count == 2
    assert engine.cmd_set_clip_warp(a, [(0.0, 0.0)]) is False  # one anchor: warp off
    assert engine.audio_file_node(a).has_warp is False
    assert engine.clip_warp_generation == 2


def test_lock_flush_and_counters(engine, se):
    for name in ("command_drain_epoch", "timeline_generation", "clip_warp_generation",
                 "audio_clip_gate_generation", "structural_ops_rejected", "commands_dropped",
                 "capture_events_dropped"):
        assert getattr(engine, name) == 0, name
    assert engine.command_queue_empty is True and engine.offline_render_active is False
    assert engine.flush_command_queue_locked() is False
    engine.cmd_play()
    assert engine.command_queue_empty is False
    assert engine.flush_command_queue() is True
    assert engine.command_queue_empty is True and engine.command_drain_epoch >= 1
    engine.lock_audio_graph()
    engine.lock_audio_graph(se.GraphLockReason.TrackSetup, "nested")
    assert engine.flush_command_queue_locked() is True
    engine.unlock_audio_graph()
    engine.unlock_audio_graph()
    engine.unlock_audio_graph()  # nothing left to release: no error
    with pytest.raises((TypeError, RuntimeError)):  # the type follows the installed pybind11
        engine.lock_audio_graph(None)
    assert engine.graph_lock_acquire_count >= 1
    engine.cancel_active_renders()
