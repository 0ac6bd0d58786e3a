"""The README's song rendered offline while its effect plug-in misbehaves: an in-process plug-in
slower than the live block's budget renders exactly as without its slow blocks (sandboxed:
test_offline_render_sandboxed.py); a plug-in that throws or answers its blocks with failure
part-way, or was left inactive by a refused reactivation, in process or sandboxed, CLAP or
VST 3, one that refuses offline processing, and a sandbox worker killed or stopped before the
render or during a stem, fail the render naming the plug-in and the cause, and an existing file
stays as it was. Caught faults: the callback budget applied to an offline render auto-bypassed
a slow plug-in part-way; a plug-in auto-bypassed for an exception, one that answered blocks
with failure, an inactive one, and a sandbox worker gone before the render, were passed through
with success; a worker stopped before the render, and a plug-in that refused offline
processing (sandboxed, or in process), failed it without the cause; a stem render stopped by a
lost worker reported success. A plug-in that throws on a track whose strip is routed to no
other node fails the render too (live play hears that track). A faulted plug-in in no chain
(never inserted, or removed and kept) takes no part in a render: the render succeeds beside it,
in process and sandboxed."""
import os
import shutil
import signal

import pytest

from conftest import BUILD_DIR
from polling import wait_until
from readme_song import (WORKER, assert_same_samples, make_bank, render, render_reference, samples,
                         song, wav_config)

pytestmark = pytest.mark.timeout(240)

PLUGIN_DIR = BUILD_DIR / "test_plugins"
# Effects by format: (module or bundle, id, name). The gains take the fail-run,
# refuse-reactivate and refuse-offline faults, and the VST 3 one throw-run, which the CLAP gain,
# written in C, cannot; the CLAP throwing effect takes it (test_plugin_fault.h).
GAIN = {
    "CLAP": ("sorvel_test_gain.clap", "org.sorvel.test.gain", "Sorvel Test Gain"),
    "VST3": ("SorvelTestGain.vst3", "5A0B7E116A1E4C019D2B000100000001", "Sorvel Test Gain"),
}
THROWING = {
    "CLAP": ("sorvel_test_faults.clap", "org.sorvel.test.faults.throwing", "Sorvel Test Throwing"),
    "VST3": GAIN["VST3"],
}
# Faults from the effect's block 50 on (about 0.6 s into the song): the effects, the cause the
# render names, and whether the node bypasses itself for it in live play too.
PART_WAY = {
    "throw-run": (THROWING, "auto-bypassed after an exception in process()", True),
    "fail-run": (GAIN, "process() reported a failure", False),
}
# Blocks 100 to 102 of the effect (about 1.2 s into the song at 512 frames a block) take 10 ms
# each: each past half the live block's budget, three in a row past the budget check.
SLOW_RUN = {"SORVEL_TEST_PLUGIN_FAULT": "slow-run", "SORVEL_TEST_PLUGIN_SLOW_MS": "10",
            "SORVEL_TEST_PLUGIN_SLOW_FROM": "100", "SORVEL_TEST_PLUGIN_SLOW_COUNT": "3"}
EARLIER = b"the file of an earlier render"


@pytest.fixture(scope="module")
def bank(tmp_path_factory):
    return make_bank(tmp_path_factory.mktemp("bank"))


def fresh_copy(module, folder):
    """A copy of the test plug-in module (a file or a bundle folder) in folder, so that this
    process loads it anew and its fault switches are read from the environment now."""
    source = PLUGIN_DIR / module
    target = folder / module
    folder.mkdir(parents=True, exist_ok=True)
    if source.is_dir():
        shutil.copytree(source, target)
    else:
        shutil.copyfile(source, target)
    return str(target)


def earlier_file(path):
    path.write_bytes(EARLIER)
    return path


def test_the_in_process_song_with_slow_blocks_equals_its_render_without_them(se, bank, tmp_path,
                                                                              monkeypatch):
    reference = render_reference(se, bank, tmp_path / "reference.wav", 0.25)

    for name, value in SLOW_RUN.items():
        monkeypatch.setenv(name, value)
    module = fresh_copy("sorvel_test_gain.clap", tmp_path / "slow")
    engine, node_id = song(se, bank, False, 0.25, module=module)
    node = engine.plugin_node(node_id)
    result = render(se, engine, tmp_path / "slow.wav")
    assert result.success, result.error
    assert result.render_time_seconds > 0.03  # the three slow blocks were rendered
    assert not node.is_auto_bypassed
    assert "budget" not in node.consume_diagnostics()
    assert_same_samples(samples(se, tmp_path / "slow.wav"), reference, engine.sample_rate,
                        "render with slow blocks")


@pytest.mark.parametrize("sandboxed", [False, True], ids=["in_process", "sandboxed"])
@pytest.mark.parametrize("fmt", sorted(GAIN))
@pytest.mark.parametrize("fault", sorted(PART_WAY))
def test_a_plugin_failing_part_way_fails_the_render_and_keeps_the_file(se, bank, tmp_path,
                                                                        monkeypatch, fault, fmt,
                                                                        sandboxed):
    effects, cause, bypasses = PART_WAY[fault]
    module, uid, name = effects[fmt]
    monkeypatch.setenv("SORVEL_TEST_PLUGIN_FAULT", fault)
    monkeypatch.setenv("SORVEL_TEST_PLUGIN_THROW_FROM", "50")
    monkeypatch.setenv("SORVEL_TEST_PLUGIN_FAIL_FROM", "50")
    engine, node_id = song(se, bank, sandboxed, None, module=fresh_copy(module, tmp_path),
                           uid=uid)
    node = engine.plugin_node(node_id)
    target = earlier_file(tmp_path / "song.wav")
    reports = []
    result = render(se, engine, target, reports.append)
    assert not result.success and not result.cancelled
    assert result.error == f"Plug-in '{name}' failed during the render: {cause}"
    assert 0 < reports[-1].percentage < 100  # the render stopped at the plug-in's fault
    assert target.read_bytes() == EARLIER
    assert node.is_auto_bypassed == bypasses
    assert not node.is_offline_placeholder
    if bypasses:
        assert cause in node.consume_diagnostics()


def test_a_plugin_throwing_on_a_track_routed_to_no_node_fails_the_render(se, bank, tmp_path,
                                                                          monkeypatch):
    """Catches a render of the whole mix that started from the master strip alone: a track
    whose strip is routed to no other node, which live play hears through that strip, took no
    part, and its plug-in's exception went unnoticed by a render that reported success."""
    effects, cause, _ = PART_WAY["throw-run"]
    module, uid, name = effects["CLAP"]
    monkeypatch.setenv("SORVEL_TEST_PLUGIN_FAULT", "throw-run")
    monkeypatch.setenv("SORVEL_TEST_PLUGIN_THROW_FROM", "50")
    engine, _ = song(se, bank, False, None, module=fresh_copy(module, tmp_path), uid=uid)
    engine.graph.disconnect(1501, 3)  # track 1's strip, whose chain holds the plug-in
    target = earlier_file(tmp_path / "song.wav")
    result = render(se, engine, target)
    assert not result.success and not result.cancelled
    assert result.error == f"Plug-in '{name}' failed during the render: {cause}"
    assert target.read_bytes() == EARLIER


@pytest.mark.parametrize("sandboxed", [False, True], ids=["in_process", "sandboxed"])
@pytest.mark.parametrize("fmt", sorted(GAIN))
def test_a_plugin_left_inactive_fails_the_render_and_keeps_the_file(se, bank, tmp_path,
                                                                     monkeypatch, fmt, sandboxed):
    module, uid, name = GAIN[fmt]
    monkeypatch.setenv("SORVEL_TEST_PLUGIN_FAULT", "refuse-reactivate")
    engine, node_id = song(se, bank, sandboxed, None, module=fresh_copy(module, tmp_path),
                           uid=uid)
    node = engine.plugin_node(node_id)
    # Live, its reactivation is refused: the node stays in the project, its plug-in inactive.
    assert not engine.refresh_plugin_after_state_restore(node_id)
    target = earlier_file(tmp_path / "song.wav")
    result = render(se, engine, target)
    assert not result.success and not result.cancelled
    assert result.error == f"Plug-in '{name}' failed during the render: the plug-in is not active"
    assert target.read_bytes() == EARLIER
    assert not node.is_auto_bypassed and not node.is_offline_placeholder


@pytest.mark.parametrize("sandboxed", [False, True], ids=["in_process", "sandboxed"])
@pytest.mark.parametrize("fmt", sorted(GAIN))
def test_a_plugin_refusing_offline_processing_fails_the_render_with_the_cause(
        se, bank, tmp_path, monkeypatch, fmt, sandboxed):
    module, uid, name = GAIN[fmt]
    monkeypatch.setenv("SORVEL_TEST_PLUGIN_FAULT", "refuse-offline")
    engine, node_id = song(se, bank, sandboxed, None, module=fresh_copy(module, tmp_path),
                           uid=uid)
    node = engine.plugin_node(node_id)
    target = earlier_file(tmp_path / "song.wav")
    reports = []
    result = render(se, engine, target, reports.append)
    cause = "the plug-in refused the switch to offline render mode"
    assert not result.success and not result.cancelled
    assert result.error == f"Plug-in '{name}' failed during the render: {cause}"
    assert reports == []  # refused before the first block
    assert target.read_bytes() == EARLIER
    assert node.last_error == cause
    # The plug-in stays (in its worker), in realtime processing.
    assert node.sandbox_worker_alive == sandboxed and not node.is_offline_placeholder


def stop_worker(node, how):
    """Ends (SIGKILL, waited for) or stops (SIGSTOP) the node's sandbox worker."""
    pid = node.sandbox_worker_pid
    assert pid > 0
    os.kill(pid, signal.SIGKILL if how == "killed" else signal.SIGSTOP)
    if how == "killed":
        assert wait_until(lambda: not node.sandbox_worker_alive, 20)
    return pid


@pytest.mark.parametrize("how, cause", [
    ("killed", "Sandbox worker exited before audio block"),
    ("stopped", "sandbox worker hung during control command"),
])
def test_a_worker_gone_before_the_render_fails_it_with_the_cause(se, bank, tmp_path, how,
                                                                  cause):
    engine, node_id = song(se, bank, True, None)
    node = engine.plugin_node(node_id)
    pid = stop_worker(node, how)
    try:
        target = earlier_file(tmp_path / "song.wav")
        result = render(se, engine, target)
        assert not result.success and not result.cancelled
        assert result.error == f"Plug-in 'Sorvel Test Gain' failed during the render: {cause}"
        assert target.read_bytes() == EARLIER
        assert node.is_offline_placeholder and not node.sandbox_worker_alive
        assert node.last_error == cause
    finally:
        if how == "stopped" and node.sandbox_worker_alive:
            os.kill(pid, signal.SIGCONT)


def test_a_stem_render_whose_worker_dies_fails(se, bank, tmp_path):
    engine, node_id = song(se, bank, True, None)
    node = engine.plugin_node(node_id)
    config = wav_config(se, tmp_path / "song.wav")
    config.source = se.RenderSource.Stems
    stems = []
    for stem_name, track in [("Bass", 1), ("Drums", 0)]:  # the plug-in's stem first
        stem = se.StemDescriptor()
        stem.name, stem.track_indices, stem.node_ids = stem_name, [track], [1500 + track]
        stems.append(stem)
    config.stems = stems
    killed = []

    def progress(report):
        if not killed and report.percentage > 15.0:
            killed.append(stop_worker(node, "killed"))

    result = se.OfflineRenderer(engine).render(config, progress)
    assert killed
    assert not result.success and not result.cancelled
    assert result.error.startswith("Plug-in 'Sorvel Test Gain' failed during the render: "), \
        result.error
    assert "exited" in result.error.lower(), result.error
    assert result.output_paths == []
    assert not any(tmp_path.glob("song_*.wav"))


@pytest.mark.parametrize("sandboxed", [False, True], ids=["in_process", "sandboxed"])
@pytest.mark.parametrize("where", ["never_inserted", "removed"])
def test_a_faulted_plugin_in_no_chain_takes_no_part_in_the_render(se, bank, tmp_path,
                                                                   monkeypatch, where, sandboxed):
    """Catches a render that processed, switched and watched every plug-in node of the engine:
    a node in no chain (never inserted, or taken out with cmd_remove_plugin and kept) that threw
    in process, or whose sandbox worker was stopped, failed every render of its engine. The
    render equals the song without it, and the node is left as it was."""
    reference = render_reference(se, bank, tmp_path / "reference.wav", 0.25)
    monkeypatch.setenv("SORVEL_TEST_PLUGIN_FAULT", "throw-run")
    monkeypatch.setenv("SORVEL_TEST_PLUGIN_THROW_FROM", "0")
    module, uid, name = THROWING["VST3"]
    engine, _ = song(se, bank, False, 0.25)
    module = fresh_copy(module, tmp_path / "outsider")
    outsider = (engine.create_sandboxed_plugin_node(module, uid, WORKER, "") if sandboxed
                else engine.create_plugin_node(module, uid))
    assert outsider != 0
    node = engine.plugin_node(outsider)
    if where == "removed":
        engine.cmd_insert_plugin(se.PluginTarget.Channel, 0, 0, outsider)
        engine.flush_command_queue()
    pid = 0
    if sandboxed:
        pid = stop_worker(node, "stopped")  # any wait for it would run out its limit
    else:
        engine.render_test_block(512)  # live play: it throws and bypasses itself
        assert node.is_auto_bypassed
    try:
        if where == "removed":
            engine.cmd_remove_plugin(se.PluginTarget.Channel, 0, 0)
            engine.flush_command_queue()
        result = render(se, engine, tmp_path / "song.wav")
        assert result.success, result.error
        assert result.render_time_seconds < 4.0  # not the worker's 5 s limit
        assert_same_samples(samples(se, tmp_path / "song.wav"), reference, engine.sample_rate,
                            "render beside a faulted plug-in in no chain")
        assert node.is_auto_bypassed == (not sandboxed)
        if sandboxed:
            assert node.sandbox_worker_alive and not node.is_offline_placeholder
    finally:
        if pid:
            os.kill(pid, signal.SIGCONT)
