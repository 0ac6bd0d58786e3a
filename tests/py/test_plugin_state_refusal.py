"""A plug-in that refuses to save its state, outright or after writing half of it, gives no bytes
and last_error naming the refusal, VST 3 and CLAP, in process and sandboxed, so that a caller
never takes the refusal for an empty state; the same plug-in saving as usual gives its state
with last_error empty. The test gains refuse under a copy whose name carries the fault. A
plug-in that keeps no state of a kind (a VST 3 controller answering getState with
kNotImplemented, as the SDK's default, DPF's and JUCE's controllers do; a CLAP plug-in without
the state extension) gives no bytes and no error; an empty state given is refused as empty, never
as the plug-in's refusal; and a failed state call's text goes at the next good call of its kind.

Caught faults: the refusal read as an empty state with last_error "", in process (the back ends
dropped the refusal) and sandboxed (the worker reported it as a good empty state); every VST 3
controller without a state of its own (every DPF and JUCE plug-in) read as refusing to save it,
its b"" restored as "the plug-in refused the controller state" though the plug-in was never
asked, and the text left on the node through later good reads."""
import pathlib
import shutil
import struct

import pytest

from gain_plugins import GAINS, MODES, create

pytestmark = pytest.mark.timeout(120)

FAULTS = [None, "refuse-save", "half-save"]
STATE_BYTES = 8  # either project gain saves its value as one double
KINDS = ["component", "controller"]


def load(se, tmp_path, fmt, mode, fault):
    """A node of the gain `fmt`, from a copy named for `fault` when one is given."""
    gain = GAINS[fmt]
    path = None
    if fault:
        source = pathlib.Path(gain.path)
        path = tmp_path / f"gain.fault-{fault}{source.suffix}"
        (shutil.copytree if source.is_dir() else shutil.copyfile)(source, path)
    engine = se.AudioEngine()
    _, node = create(engine, gain, mode, path)
    return engine, node


def get_state(node, kind):
    return getattr(node, f"get_{kind}_state")()


def set_state(node, kind, data):
    return getattr(node, f"set_{kind}_state")(data)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", ["clap", "vst3"])
@pytest.mark.parametrize("fault", FAULTS, ids=["saves", "refuses", "writes_half_then_refuses"])
def test_a_refused_state_save_gives_no_bytes_and_names_the_refusal(se, tmp_path, fault, fmt,
                                                                   mode):
    engine, node = load(se, tmp_path, fmt, mode, fault)
    assert node.last_error == ""
    # VST 3 keeps a controller state beside the component's; CLAP has none to refuse.
    kinds = ["component", "controller"] if fmt == "vst3" else ["component"]
    for kind in kinds:
        state = get_state(node, kind)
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


# The gains that keep no state of some kind: the gain, the fault its copy is named for, and the
# kinds it keeps none of.
WITHOUT_STATE = {
    "vst3_controller_not_implemented": ("vst3", "stateless", ["controller"]),
    "clap_without_state_extension": ("clap", "stateless", KINDS),
    "dpf_vst3": ("dpf_vst3", None, ["controller"]),
    "dpf_vst3_plain": ("dpf_vst3_plain", None, ["controller"]),
    "dpf_clap": ("dpf_clap", None, ["controller"]),
    "dpf_clap_stateless": ("dpf_clap_stateless", None, KINDS),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", WITHOUT_STATE.values(), ids=WITHOUT_STATE.keys())
def test_a_plugin_without_a_state_of_its_own_gives_none_and_no_error(se, tmp_path, case, mode):
    # Catches kNotImplemented taken for a refusal to save, and a CLAP plug-in without the state
    # extension taken as refusing to save.
    fmt, fault, without = case
    engine, node = load(se, tmp_path, fmt, mode, fault)
    for kind in KINDS:
        state = get_state(node, kind)
        assert (state == b"") == (kind in without), kind
        assert node.last_error == "", kind
        if state:  # what it keeps round-trips as usual
            assert set_state(node, kind, state) is True
            assert node.last_error == ""
    del node, engine


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(GAINS))
def test_an_empty_state_given_is_refused_as_empty(se, tmp_path, fmt, mode):
    # Catches an empty state (the b"" a plug-in without a state of its own gives) restored as
    # "the plug-in refused the ... state", which the plug-in was never asked to take.
    engine, node = load(se, tmp_path, fmt, mode, None)
    for kind in KINDS:
        assert set_state(node, kind, b"") is False
        assert node.last_error == f"the {kind} state given is empty"
    del node, engine


def packed_half(fmt):
    """A component (and VST 3 controller) state of the project's gain `fmt` at half gain."""
    return struct.pack("<d", 0.25 if fmt == "vst3" else 0.5)  # normalised / plain


# A failed state call of a kind, the good one of that kind that clears its text, and (where
# the plug-in keeps the other kind) a good call of the other kind, which leaves it.
CLEARING = {
    "vst3_refused_read": ("vst3", "refuse-save", lambda n: get_state(n, "component"),
                          "the plug-in refused to save its component state",
                          lambda n: set_state(n, "component", packed_half("vst3")),
                          lambda n: set_state(n, "controller", packed_half("vst3"))),
    "clap_refused_read": ("clap", "refuse-save", lambda n: get_state(n, "component"),
                          "the plug-in refused to save its component state",
                          lambda n: set_state(n, "component", packed_half("clap")),
                          lambda n: get_state(n, "controller")),
    "vst3_empty_controller_state": ("vst3", None, lambda n: set_state(n, "controller", b""),
                                    "the controller state given is empty",
                                    lambda n: get_state(n, "controller"),
                                    lambda n: get_state(n, "component")),
    "dpf_vst3_empty_state": ("dpf_vst3", None, lambda n: set_state(n, "component", b""),
                             "the component state given is empty",
                             lambda n: get_state(n, "component"),
                             lambda n: get_state(n, "controller")),
    "dpf_clap_empty_state": ("dpf_clap", None, lambda n: set_state(n, "component", b""),
                             "the component state given is empty",
                             lambda n: get_state(n, "component"), None),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", CLEARING.values(), ids=CLEARING.keys())
def test_a_failed_state_calls_text_goes_at_the_next_good_call_of_its_kind(se, tmp_path, case,
                                                                          mode):
    # Catches the text of a refused read left on the node through later good reads.
    fmt, fault, fail, text, good, other_kind = case
    engine, node = load(se, tmp_path, fmt, mode, fault)
    assert not fail(node)
    assert node.last_error == text
    if other_kind:
        other_kind(node)
        assert node.last_error == text  # a call about the other state says nothing of this one
    assert good(node)
    assert node.last_error == ""
    del node, engine
