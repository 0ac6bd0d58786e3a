"""The gain effects the plug-in tests host: the project's own test gains (VST 3 and CLAP) and
the same gain written with DPF, Debian's plug-in framework (tests/cpp/fixtures/plugins/dpf), so
that a test meets a plug-in as a real framework answers a host as well as the engine's own
reading of the formats. Every gain plays unity at its Gain's normalised 0.5 (0.25 halves the
signal) and delays its output by LATENCY frames. Each is made in process or in a sandbox
worker."""
import struct
from dataclasses import dataclass

from conftest import BUILD_DIR

PLUGIN_DIR = BUILD_DIR / "test_plugins"
WORKER = str(BUILD_DIR / "sorvel_plugin_host")
MODES = ["in_process", "sandboxed"]
LATENCY = 64


@dataclass(frozen=True)
class Gain:
    file: str
    uid: str
    gain_id: int  # the Gain parameter's id
    component_state: bool  # keeps a component (CLAP: the only) state
    controller_state: bool  # keeps a VST 3 controller state of its own
    # A flush with no block hands the value to the plug-in's processing side: the project's
    # gains read a 0-frame block's changes, CLAP flushes them; a DPF VST 3 reads values only
    # from blocks that have frames.
    flush_reaches_processor: bool = True

    @property
    def path(self):
        return str(PLUGIN_DIR / self.file)

    @property
    def is_dpf(self):
        return "dpf" in self.file.lower()

    def saved_gain(self, state):
        """The normalised gain a component state holds."""
        if self.is_dpf:
            # DPF saves "name\0value\0" pairs of plain values (0 to 2) between markers.
            fields = state.split(b"\0")
            return float(fields[fields.index(b"gain") + 1]) / 2.0
        # The project's gains save one double: the VST 3 one normalised, the CLAP one plain.
        (value,) = struct.unpack("<d", state)
        return value / 2.0 if self.file.endswith(".clap") else value


GAINS = {
    "vst3": Gain("SorvelTestGain.vst3", "5A0B7E116A1E4C019D2B000100000001", 0, True, True),
    "clap": Gain("sorvel_test_gain.clap", "org.sorvel.test.gain", 0, True, False),
    # The DPF VST 3 with an editor has a controller of its own; its first three parameters are
    # the framework's (buffer size, sample rate, latency).
    "dpf_vst3": Gain("SorvelDpfGain.vst3", "2046504473616C636744765300000000", 3, True, False,
                     False),
    # Without an editor its component is its own controller (a latency parameter first).
    "dpf_vst3_plain": Gain("SorvelDpfGainPlain.vst3", "2046504473616C637044765300000000", 1,
                           True, False, False),
    "dpf_clap": Gain("sorvel_dpf_gain.clap", "org.sorvel.dpf.gain", 0, True, False),
    "dpf_clap_stateless": Gain("sorvel_dpf_gain_stateless.clap", "org.sorvel.dpf.gain-stateless",
                               0, False, False),
}


def create(engine, gain, mode, path=None):
    """A published node of `gain` (from `path` when given, a copy) in `mode`: its id and node."""
    path = str(path or gain.path)
    node_id = (engine.create_sandboxed_plugin_node(path, gain.uid, WORKER, "")
               if mode == "sandboxed" else engine.create_plugin_node(path, gain.uid))
    assert node_id != 0
    node = engine.plugin_node(node_id)
    assert node.is_sandboxed == (mode == "sandboxed")
    return node_id, node
