"""A plug-in that refuses to save its state, outright or after writing half of it, gives no bytes
and last_error naming the refusal, VST 3 and CLAP, in process and sandboxed, so that a caller
never takes the refusal for an empty state; the same plug-in saving as usual gives its state
with last_error empty. The test gains refuse under a copy whose name carries the fault.

Caught fault: the refusal read as an empty state with last_error "", in process (the back ends
dropped the refusal) and sandboxed (the worker reported it as a good empty state)."""
import shutil

import pytest

from conftest import BUILD_DIR

pytestmark = pytest.mark.timeout(120)

PLUGIN_DIR = BUILD_DIR / "test_plugins"
WORKER = str(BUILD_DIR / "sorvel_plugin_host")
GAINS = {
    "vst3": ("SorvelTestGain.vst3", "5A0B7E116A1E4C019D2B000100000001"),
    "clap": ("sorvel_test_gain.clap", "org.sorvel.test.gain"),
}
MODES = ["in_process", "sandboxed"]
FAULTS = [None, "refuse-save", "half-save"]
STATE_BYTES = 8  # either gain saves its value as one double


def load(se, tmp_path, fmt, mode, fault):
    """A node of the test gain, from a copy named for `fault` when one is given."""
    name, uid = GAINS[fmt]
    source = PLUGIN_DIR / name
    path = source
    if fault:
        path = tmp_path / f"gain.fault-{fault}{source.suffix}"
        (shutil.copytree if source.is_dir() else shutil.copyfile)(source, path)
    engine = se.AudioEngine()
    node_id = (engine.create_sandboxed_plugin_node(str(path), uid, WORKER, "")
               if mode == "sandboxed" else engine.create_plugin_node(str(path), uid))
    assert node_id != 0
    return engine, engine.plugin_node(node_id)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(GAINS))
@pytest.mark.parametrize("fault", FAULTS, ids=["saves", "refuses", "writes_half_then_refuses"])
def test_a_refused_state_save_gives_no_bytes_and_names_the_refusal(se, tmp_path, fault, fmt,
                                                                   mode):
    engine, node = load(se, tmp_path, fmt, mode, fault)
    assert node.last_error == ""
    # VST 3 keeps a controller state beside the component's; CLAP has none to refuse.
    kinds = ["component", "controller"] if fmt == "vst3" else ["component"]
    for kind in kinds:
        state = getattr(node, f"get_{kind}_state")()
        if fault:
            assert state == b""
            assert node.last_error == f"the plug-in refused to save its {kind} state"
        else:
            assert len(state) == STATE_BYTES
            assert node.last_error == ""
    if fmt == "clap":
        refusal = node.last_error
        assert node.get_controller_state() == b""
        assert node.last_error == refusal  # no state to keep is no refusal
    del node, engine
