"""The probe test plug-ins (tests/cpp/fixtures/plugins/probe_core.h), VST 3 and CLAP: the
probe with its large self-checking state and its count of out-of-range parameter calls, and
the plug-ins without an audio output. Each is made in process or in a sandbox worker."""
from conftest import BUILD_DIR

PLUGIN_DIR = BUILD_DIR / "test_plugins"
WORKER = str(BUILD_DIR / "sorvel_plugin_host")
VST3 = str(PLUGIN_DIR / "SorvelTestProbe.vst3")
CLAP = str(PLUGIN_DIR / "sorvel_test_probe.clap")
PROBES = {
    "vst3": (VST3, "5A0B7E116A1E4C019D2B0B0000000001"),
    "clap": (CLAP, "org.sorvel.test.probe"),
}
WITHOUT_OUTPUT = {
    "vst3_midi_effect": (VST3, "5A0B7E116A1E4C019D2B0B0000000002"),
    "vst3_sink": (VST3, "5A0B7E116A1E4C019D2B0B0000000003"),
    "clap_midi_effect": (CLAP, "org.sorvel.test.probe.midi-effect"),
    "clap_sink": (CLAP, "org.sorvel.test.probe.sink"),
}
MODES = ["in_process", "sandboxed"]
# The probe's parameters, read back normalised: Size (bytes / 2^30), Check (1 passed, 0.5
# failed), Out of range (calls / 2^20).
SIZE, CHECK, OUT_OF_RANGE = 0, 1, 2
SIZE_SCALE = 1 << 30
COUNT_SCALE = 1 << 20


def create(engine, plugin, mode):
    """A published node of `plugin` (a path and uid) in `mode`: its id and node."""
    path, uid = plugin
    node_id = (engine.create_sandboxed_plugin_node(path, uid, WORKER, "") if mode == "sandboxed"
               else engine.create_plugin_node(path, uid))
    assert node_id != 0
    node = engine.plugin_node(node_id)
    assert node.is_sandboxed == (mode == "sandboxed")
    return node_id, node


def prepare(engine, plugin, mode):
    """A prepared node of `plugin` in `mode`."""
    path, uid = plugin
    prepared = (engine.prepare_sandboxed_plugin_node(path, uid, WORKER, "")
                if mode == "sandboxed" else engine.prepare_plugin_node(path, uid))
    assert prepared is not None and prepared.valid
    return prepared
