"""The offline renderer from Python: its value classes and enums, the renderer tied to its
engine, and the properties of a render of the demo project (metronome, two sampler tracks on
the default bank, a generated clip, a bus with a send): sample-identical to the same project
run through test blocks, byte-identical over repeats and worker counts, valid files, progress,
cancel and a raising callback that leave the engine usable, and the interpreter lock released."""
import gc
import hashlib
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import weakref

import pytest
from conftest import BUILD_DIR, MODULE_DIR
from gil_probe import best_ratio
from worker_start import start_graph_workers

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
HERE = pathlib.Path(__file__).resolve().parent
_spec = importlib.util.spec_from_file_location("sorvel_demo", ROOT / "scripts" / "demo.py")
demo = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(demo)

pytestmark = pytest.mark.timeout(300)


def demo_engine(se, workers=0):
    engine = se.AudioEngine()
    demo.build_demo_project(se, engine)
    if workers:
        start_graph_workers(engine, workers)
    return engine


def request(se, path, **fields):
    config = se.RenderConfig()
    config.output_path = str(path)
    config.include_metronome = True
    for name, value in fields.items():
        setattr(config, name, value)
    return config


# --- value classes and enums ---------------------------------------------------------------

def test_render_config_defaults(se):
    c = se.RenderConfig()
    assert (c.output_path, c.format, c.bit_depth, c.sample_rate, c.channels) == (
        "", se.RenderFormat.WAV, se.RenderBitDepth.Float32, 44100.0, 2)
    assert (c.dither, c.start_beat, c.end_beat, c.tail_seconds, c.include_metronome) == (
        se.DitherType.NONE, 0.0, -1.0, 1.0, False)
    assert (c.source, c.selected_node_ids, c.stems, c.resample_quality) == (
        se.RenderSource.MasterMix, [], [], se.ResampleQuality.Linear)
    assert (c.bypass_fx, c.normalize, c.normalize_target_db, c.mono) == (
        False, se.NormalizeMode.NONE, 0.0, False)
    p = se.RenderProgress()
    assert (p.frames_rendered, p.total_frames, p.percentage, p.elapsed_seconds,
            p.estimated_total_seconds) == (0, 0, 0.0, 0.0, 0.0)
    r = se.RenderResult()
    assert (r.success, r.cancelled, r.error, r.output_path, r.total_frames, r.output_paths,
            r.peak_db) == (False, False, "", "", 0, [], -100.0)


@pytest.mark.parametrize("enum, members", [
    ("RenderFormat", {"WAV": 0, "FLAC": 1}),
    ("RenderBitDepth", {"PCM16": 16, "PCM24": 24, "Float32": 32}),
    ("DitherType", {"NONE": 0, "TPDF": 1}),
    ("RenderSource", {"MasterMix": 0, "Stems": 1, "SelectedNodes": 2}),
    ("ResampleQuality", {"Linear": 0, "Sinc": 1}),
    ("NormalizeMode", {"NONE": 0, "Peak": 1}),
])
def test_enums_and_their_numbers(se, enum, members):
    cls = getattr(se, enum)
    assert {name: int(value) for name, value in cls.__members__.items()} == members
    for name in members:
        assert not hasattr(se, name)  # members stay inside their enum


@pytest.mark.parametrize("target, field, value", [
    ("RenderConfig", "format", 1),
    ("RenderConfig", "bit_depth", 24),
    ("RenderConfig", "selected_node_ids", [-1]),
    ("RenderConfig", "selected_node_ids", [1 << 32]),
    ("StemDescriptor", "midi_channels", [256]),
    ("StemDescriptor", "midi_channels", [-1]),
    ("StemDescriptor", "node_ids", [-1]),
    ("StemDescriptor", "track_indices", [1 << 31]),
    ("RenderConfig", "stems", [1]),
])
def test_conversions_refuse_and_keep_the_field(se, target, field, value):
    obj = getattr(se, target)()
    before = getattr(obj, field)
    with pytest.raises(TypeError):
        setattr(obj, field, value)
    assert getattr(obj, field) == before


@pytest.mark.parametrize("cls, field", [
    ("RenderProgress", "percentage"), ("RenderResult", "success"), ("RenderResult", "error"),
])
def test_read_only_records(se, cls, field):
    with pytest.raises(AttributeError):
        setattr(getattr(se, cls)(), field, getattr(getattr(se, cls)(), field))


def test_lists_are_copies_and_stems_refer_into_the_config(se):
    s = se.StemDescriptor()
    s.track_indices = [-1, 2]
    s.midi_channels = (0, 255)
    assert s.track_indices == [-1, 2] and s.midi_channels == [0, 255]
    s.track_indices.append(5)
    assert s.track_indices == [-1, 2]

    c = se.RenderConfig()
    c.stems = [se.StemDescriptor(), se.StemDescriptor()]
    first = c.stems[0]
    first.name = "Drums"
    assert c.stems[0].name == "Drums"
    c.stems.append(se.StemDescriptor())
    assert len(c.stems) == 2
    ref = weakref.ref(c)
    del c
    gc.collect()
    assert ref() is not None  # the element keeps its config alive
    assert first.name == "Drums"
    del first
    gc.collect()
    assert ref() is None


def test_a_stem_kept_past_a_reassignment_edits_nothing_the_config_holds(se):
    c = se.RenderConfig()
    c.stems = [se.StemDescriptor()]
    old = c.stems[0]
    c.stems = [se.StemDescriptor() for _ in range(64)]  # the list's storage moves
    old.name = "stale"
    old.node_ids = list(range(1000))
    assert [s.name for s in c.stems] == [""] * 64


def test_render_result_text(se):
    assert repr(se.RenderResult()) == ("<RenderResult success=0 frames=0 duration=0.000000s "
                                       "render_time=0.000000s peak_db=-100.000000>")


def test_renderer_keeps_its_engine_alive(se):
    engine = se.AudioEngine()
    renderer = se.OfflineRenderer(engine)
    ref = weakref.ref(engine)
    del engine
    gc.collect()
    assert ref() is not None
    assert renderer.is_rendering is False
    del renderer
    gc.collect()
    assert ref() is None


def test_render_refuses_a_config_of_another_type(se):
    with pytest.raises(TypeError):
        se.OfflineRenderer(se.AudioEngine()).render(se.StemDescriptor())


# --- renders of the demo project -------------------------------------------------------------

# Run in a child process whose samplers preload every sample whole: a live sampler otherwise
# streams the rest of each sample from a loader thread, which test blocks (run far faster
# than real time) may overtake, while the offline render loads whole files.
EQUALITY_CHILD = """
import importlib.util, struct, sys
sys.path.insert(0, sys.argv[1])
import sorvel_engine as se
from worker_start import start_graph_workers
spec = importlib.util.spec_from_file_location("demo", sys.argv[2])
demo = importlib.util.module_from_spec(spec)
spec.loader.exec_module(demo)
workers, path = int(sys.argv[3]), sys.argv[4]

def project():
    engine = se.AudioEngine()
    demo.build_demo_project(se, engine)
    if workers:
        start_graph_workers(engine, workers)
    return engine

config = se.RenderConfig()
config.output_path = path
config.include_metronome = True
result = se.OfflineRenderer(project()).render(config)
assert result.success, result.error
data, info = se.read_audio_file(path)
offline = struct.unpack("<%df" % (len(data) // 4), data)
assert (info.channels, info.sample_rate) == (2, 44100), info
assert result.total_frames == len(offline) // 2

live_engine = project()
live_engine.metronome.enabled = True
live_engine.master_strip.snap_gain()  # the render starts at the target gain, not gliding to it
live_engine.cmd_play()
live = []
while len(live) < len(offline):
    live += live_engine.render_test_block(512)
assert max(abs(s) for s in offline) > 0.1
mismatch = next((i for i, (a, b) in enumerate(zip(offline, live)) if a != b), None)
assert mismatch is None, "first differing sample %s" % mismatch
print("equal samples:", len(offline))
"""


@pytest.mark.parametrize("workers", [0, 2])
def test_offline_equals_live_test_blocks(tmp_path, workers):
    env = dict(os.environ, SORVEL_SFIZZ_PRELOAD_FRAMES="1048576",
               PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-c", EQUALITY_CHILD, str(MODULE_DIR),
                          str(ROOT / "scripts" / "demo.py"), str(workers),
                          str(tmp_path / "offline.wav")],
                         env=env, capture_output=True, text=True, timeout=240)
    print(run.stdout, run.stderr)
    assert run.returncode == 0, run.stderr


def test_renders_repeat_byte_for_byte_over_worker_counts(se, tmp_path):
    hashes = {}
    for workers in (1, 2, 8):
        engine = demo_engine(se, workers)
        renderer = se.OfflineRenderer(engine)
        for i in range(10):
            for ext, fmt, depth, dither in [
                    ("wav", se.RenderFormat.WAV, se.RenderBitDepth.Float32, se.DitherType.NONE),
                    ("flac", se.RenderFormat.FLAC, se.RenderBitDepth.PCM16, se.DitherType.TPDF)]:
                path = tmp_path / ("w%d_%d.%s" % (workers, i, ext))
                result = renderer.render(request(se, path, format=fmt, bit_depth=depth,
                                                 dither=dither, end_beat=4.0, tail_seconds=0.25))
                assert result.success, result.error
                hashes.setdefault(ext, set()).add(hashlib.sha256(path.read_bytes()).hexdigest())
                path.unlink()
    print("sha256:", hashes)
    assert all(len(h) == 1 for h in hashes.values())


FORMATS = [
    ("wav", "WAV", "PCM16", 44100.0, False, 16, 2, "Signed Integer PCM"),
    ("wav", "WAV", "PCM24", 48000.0, False, 24, 2, "Signed Integer PCM"),
    ("wav", "WAV", "Float32", 22050.0, True, 32, 1, "Floating Point PCM"),
    ("flac", "FLAC", "PCM16", 44100.0, False, 16, 2, "FLAC"),
    ("flac", "FLAC", "Float32", 96000.0, False, 24, 2, "FLAC"),
    ("flac", "FLAC", "PCM24", 37800.0, True, 24, 1, "FLAC"),
]


@pytest.mark.parametrize("ext, fmt, depth, rate, mono, bits, channels, encoding", FORMATS,
                         ids=["-".join(map(str, f[:5])) for f in FORMATS])
def test_files_are_valid_with_the_requested_shape(se, tmp_path, ext, fmt, depth, rate, mono,
                                                  bits, channels, encoding):
    if shutil.which("flac") is None or shutil.which("sox") is None:
        pytest.skip("flac and sox are installed by scripts/bootstrap")
    path = tmp_path / ("mix." + ext)
    config = request(se, path, format=getattr(se.RenderFormat, fmt), end_beat=2.0,
                     bit_depth=getattr(se.RenderBitDepth, depth), sample_rate=rate, mono=mono,
                     resample_quality=se.ResampleQuality.Sinc, tail_seconds=0.1)
    result = se.OfflineRenderer(demo_engine(se)).render(config)
    assert result.success, result.error
    if ext == "flac":
        subprocess.run(["flac", "-t", "-s", str(path)], check=True, timeout=60)
    info = subprocess.run(["sox", "--i", str(path)], check=True, capture_output=True, text=True,
                          timeout=60).stdout
    fields = {k.strip(): v.strip() for k, v in
              (line.split(":", 1) for line in info.splitlines() if ":" in line)}
    assert int(fields["Channels"]) == channels
    assert int(fields["Sample Rate"]) == int(rate)
    assert int(fields["Precision"].split("-")[0]) == (25 if bits == 32 and ext == "wav" else bits)
    assert encoding in fields["Sample Encoding"]
    expected_frames = -(-int((2 * 22050 + 4410) * rate) // 44100)
    assert result.total_frames == expected_frames


def test_stems_are_written_beside_the_master_with_safe_names(se, tmp_path):
    if shutil.which("flac") is None:
        pytest.skip("flac is installed by scripts/bootstrap")
    engine = demo_engine(se)
    config = request(se, tmp_path / "mix.flac", format=se.RenderFormat.FLAC, end_beat=2.0,
                     source=se.RenderSource.Stems, tail_seconds=0.1)
    stems = []
    for name, tracks, nodes in [("Drums/Kit", [0], [1500]), ("Bass", [1], [1501]),
                                ("..\\Clip", [], [1502])]:
        s = se.StemDescriptor()
        s.name, s.track_indices, s.node_ids = name, tracks, nodes
        stems.append(s)
    config.stems = stems
    reports = []
    result = se.OfflineRenderer(engine).render(config, reports.append)
    assert result.success, result.error
    names = [pathlib.Path(p).name for p in result.output_paths]
    assert names == ["mix_Drums_Kit.flac", "mix_Bass.flac", "mix_.._Clip.flac"]
    assert all(pathlib.Path(p).parent == tmp_path for p in result.output_paths)
    for p in result.output_paths:
        subprocess.run(["flac", "-t", "-s", p], check=True, timeout=60)
    percentages = [r.percentage for r in reports]
    assert percentages == sorted(percentages) and percentages[-1] == pytest.approx(100.0)
    assert not (tmp_path / "mix.flac").exists()


def assert_engine_usable(se, engine, renderer, tmp_path, position):
    assert renderer.is_rendering is False
    assert engine.offline_render_active is False
    assert engine.transport.position_samples == position
    assert engine.transport.is_playing is False
    assert len(engine.render_test_block(64)) == 128  # no lock or gate left behind
    result = renderer.render(request(se, tmp_path / "again.wav", end_beat=1.0, tail_seconds=0.0))
    assert result.success, result.error


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt])
def test_a_raising_progress_callback_propagates_and_leaves_the_engine_usable(se, tmp_path, error):
    engine = demo_engine(se)
    engine.transport.seek_to_beat(3.0)
    position = engine.transport.position_samples
    renderer = se.OfflineRenderer(engine)
    calls = []

    def progress(report):
        calls.append(report.frames_rendered)
        if len(calls) == 3:
            raise error("stop")

    with pytest.raises(error):
        renderer.render(request(se, tmp_path / "raised.wav"), progress)
    assert calls == [512, 1024, 1536]
    assert not (tmp_path / "raised.wav").exists()
    assert_engine_usable(se, engine, renderer, tmp_path, position)


def test_a_callback_that_is_not_callable_fails_with_type_error(se, tmp_path):
    engine = demo_engine(se)
    renderer = se.OfflineRenderer(engine)
    with pytest.raises(TypeError):
        renderer.render(request(se, tmp_path / "x.wav"), 42)
    assert_engine_usable(se, engine, renderer, tmp_path, 0)


@pytest.mark.parametrize("how", ["renderer", "engine"])
def test_cancel_from_another_thread_ends_the_render_within_one_block(se, tmp_path, how):
    engine = demo_engine(se)
    renderer = se.OfflineRenderer(engine)
    started, reports = threading.Event(), []
    box = {}

    def run():
        box["result"] = renderer.render(request(se, tmp_path / "c.wav", tail_seconds=60.0),
                                        progress)

    def progress(report):
        reports.append(report.frames_rendered)
        started.set()

    t = threading.Thread(target=run)
    t.start()
    assert started.wait(60)
    (renderer.cancel if how == "renderer" else engine.cancel_active_renders)()
    seen = len(reports)
    t.join(60)
    assert not t.is_alive()
    result = box["result"]
    assert result.cancelled and not result.success
    assert len(reports) <= seen + 1  # at most the block already under way
    assert reports[-1] < 60 * 44100
    assert not (tmp_path / "c.wav").exists()
    assert_engine_usable(se, engine, renderer, tmp_path, 0)


def test_progress_reports_rise_to_100_percent(se, tmp_path):
    reports = []
    result = se.OfflineRenderer(demo_engine(se)).render(
        request(se, tmp_path / "p.wav", end_beat=1.0, tail_seconds=0.0), reports.append)
    assert result.success
    assert [r.frames_rendered for r in reports] == [512 * (i + 1) for i in range(43)] + [22050]
    assert all(r.total_frames == 22050 for r in reports)
    assert reports[-1].percentage == pytest.approx(100.0)
    assert all(r.estimated_total_seconds >= r.elapsed_seconds * 0.999 for r in reports)


def add_notes(se, engine, notes):
    """Half-beat notes of velocity 100 into the engine's scheduler: (track, key, beat) each."""
    tempo, rate = engine.tempo_map, engine.sample_rate
    events = []
    for track, key, beat in notes:
        for kind, at in ((se.EventType.NoteOn, beat), (se.EventType.NoteOff, beat + 0.5)):
            ev = se.ScheduledEvent()
            ev.type, ev.track_index, ev.data1, ev.data2 = kind, track, key, 100
            ev.sample_position, ev.beat_position = tempo.beats_to_samples(at, rate), at
            events.append(ev)
    engine.event_scheduler.add_events(events)


def test_notes_into_a_sampler_whose_bank_did_not_load_are_logged(se, tmp_path, capfd):
    """Catches a render that played notes into a sampler without an instrument (its bank's path
    wrong, or its samples not made yet) and said nothing: the file was silent and the render a
    success. The render still succeeds (the project is rendered as it stands), and the log
    names the track."""
    engine = se.AudioEngine()
    engine.set_channel_strip_count(2)
    bank = str(ROOT / "resources" / "sfz" / "default_gm.sfz")
    engine.setup_track_nodes(2, [1, 1], [str(tmp_path / "missing.sfz"), bank])
    add_notes(se, engine, [(track, 40, 0.0) for track in (0, 1)])
    capfd.readouterr()
    result = se.OfflineRenderer(engine).render(request(se, tmp_path / "notes.wav",
                                                       include_metronome=False))
    assert result.success, result.error
    assert result.peak_db > -60.0  # track 1 sounds
    log = capfd.readouterr().err
    assert "[sorvel] render: track 0's sampler has no instrument loaded" in log, log
    assert "track 1's" not in log, log


@pytest.mark.parametrize("sandboxed", [False, True], ids=["in_process", "sandboxed"])
def test_notes_into_a_sandboxed_instrument_are_logged(se, tmp_path, capfd, sandboxed):
    """Catches a render whose sandboxed instrument dropped every note (a sandbox worker receives
    no MIDI) while the render reported success for a silent file and said so only in the node's
    diagnostics. The render still succeeds, and the log names the track and the instrument,
    once; the same instrument in process sounds, and nothing is logged."""
    sine = str(BUILD_DIR / "test_plugins" / "sorvel_test_sine.clap")
    engine = se.AudioEngine()
    engine.set_channel_strip_count(1)
    engine.setup_track_nodes(1)
    node = (engine.create_sandboxed_plugin_node(sine, "org.sorvel.test.sine",
                                                str(BUILD_DIR / "sorvel_plugin_host"), "")
            if sandboxed else engine.create_plugin_node(sine, "org.sorvel.test.sine"))
    assert node != 0
    engine.cmd_insert_plugin(se.PluginTarget.Channel, 0, 0, node)  # the track's instrument
    engine.flush_command_queue()
    add_notes(se, engine, [(0, 69, beat) for beat in (0.0, 1.0)])
    capfd.readouterr()
    result = se.OfflineRenderer(engine).render(request(se, tmp_path / "notes.wav",
                                                       include_metronome=False))
    assert result.success, result.error
    log = capfd.readouterr().err
    line = ("[sorvel] render: track 0's instrument 'Sorvel Test Sine' runs in a sandbox worker, "
            "which receives no MIDI; its notes are dropped")
    assert log.count(line) == (1 if sandboxed else 0), log
    assert (result.peak_db > -60.0) == (not sandboxed)


@pytest.mark.parametrize("how, reason", [("an_existing_file", "is not a folder"),
                                         ("a_path_under_a_file", "Not a directory")])
def test_the_demo_refuses_an_output_folder_it_cannot_use_in_one_line(tmp_path, how, reason):
    """Catches scripts/demo --out ending in a traceback for a folder it could not use (an
    existing file, or a path that cannot be made): it says why in one line instead."""
    existing = tmp_path / "take.wav"
    existing.write_bytes(b"kept")
    out = existing if how == "an_existing_file" else existing / "sub"
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "demo.py"), "--build",
                          str(BUILD_DIR), "--out", str(out)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 2, run.stderr
    assert run.stdout == ""
    assert len(run.stderr.splitlines()) == 1 and reason in run.stderr, run.stderr
    assert existing.read_bytes() == b"kept"


# Calls the render gate refuses (an exception) or defers (a result of doing nothing) while a
# render runs, and what they then give.
GATED_CALLS = {
    "reconfigure_processing": (lambda e: e.reconfigure_processing(96000.0, 1024), RuntimeError),
    "cmd_set_tempo": (lambda e: e.cmd_set_tempo(60.0), RuntimeError),
    "set_channel_strip_count": (lambda e: e.set_channel_strip_count(8), RuntimeError),
    "solve_latency": (lambda e: e.solve_latency(), False),
    "flush_command_queue": (lambda e: e.flush_command_queue(), False),
}


def render_with_a_gated_call(se, engine, tmp_path, name, thread):
    """Renders the engine's project twice, the second time trying the gated call `name` from
    the progress callback or from another thread that it waits for: the call is refused or
    deferred, and the second file is the first byte for byte."""
    rate = engine.sample_rate
    renderer = se.OfflineRenderer(engine)
    config = request(se, tmp_path / "reference.wav", end_beat=4.0, tail_seconds=0.0)
    reference = renderer.render(config)
    assert reference.success, reference.error
    call, refusal = GATED_CALLS[name]
    outcome = []

    def attempt():
        try:
            outcome.append(call(engine))
        except RuntimeError as e:
            outcome.append(e)

    def progress(report):
        if report.frames_rendered != 8 * 512:
            return
        if thread == "progress_callback":
            attempt()
        else:
            other = threading.Thread(target=attempt)
            other.start()
            other.join(60)

    rejected = engine.structural_ops_rejected
    config.output_path = str(tmp_path / "gated.wav")
    result = renderer.render(config, progress)
    assert len(outcome) == 1
    if refusal is RuntimeError:
        assert isinstance(outcome[0], RuntimeError), outcome
        assert str(outcome[0]).startswith(
            f"AudioEngine::{name} rejected: offline render in progress")
    else:
        assert outcome[0] is refusal
    assert engine.structural_ops_rejected == rejected + 1
    assert engine.sample_rate == rate
    assert result.success, result.error
    assert result.total_frames == reference.total_frames
    assert (tmp_path / "gated.wav").read_bytes() == (tmp_path / "reference.wav").read_bytes()


@pytest.mark.parametrize("thread", ["progress_callback", "another_thread"])
@pytest.mark.parametrize("name", list(GATED_CALLS))
def test_gated_calls_are_refused_during_a_render_from_every_thread(se, tmp_path, name, thread):
    """Catches the render's own progress callback passing the gate as its thread: it could
    reconfigure the engine in the middle of the render, which then reported success for a
    file cut short."""
    render_with_a_gated_call(se, demo_engine(se), tmp_path, name, thread)


@pytest.mark.parametrize("thread", ["progress_callback", "another_thread"])
@pytest.mark.parametrize("running", [False, True], ids=["stream_open", "stream_running"])
def test_reconfigure_is_refused_during_a_render_beside_a_jack_stream(
        se, jack_engine, tmp_path, running, thread):
    """The same with a stream with input open (or running) on a private JACK server, as a
    recording session has it: catches a reconfigure from the progress callback that changed the
    rate under the render, which then reported success for a file cut short."""
    demo.build_demo_project(se, jack_engine)
    device = next(d for d in se.enumerate_devices()
                  if d.host_api_type == "jack" and d.max_input_channels >= 2).index
    r = jack_engine.open_stream(device, 48000.0, 256, input_device_index=device,
                                enable_input=True, requested_input_channels=2)
    assert r.success, (r.error_code, r.error_message)
    if running:
        jack_engine.start()
    render_with_a_gated_call(se, jack_engine, tmp_path, "reconfigure_processing", thread)


def test_render_releases_the_interpreter_lock(se, tmp_path):
    engine = demo_engine(se)
    renderer = se.OfflineRenderer(engine)
    config = request(se, tmp_path / "gil.wav", end_beat=8.0)
    assert best_ratio(lambda: renderer.render(config)) >= 0.9
