"""The module's entry point, docstring, registration order and import-time behaviour."""
import os
import subprocess
import sys
import threading

import pytest

from conftest import MODULE_DIR, VERSION_PROBE_DIR
from registration_list import (EXPORTED_VALUES, KIND, REGISTRATION_LIST,
                               expected_public_names)

# The binding layer's flag for a type that Python code may subclass (not final).
BASETYPE_FLAG = 1 << 10


def test_registration_list_is_complete_and_distinct():
    assert len(REGISTRATION_LIST) == 126
    assert len(set(REGISTRATION_LIST)) == 126
    counts = {k: sum(1 for v in KIND.values() if v in kinds)
              for k, kinds in (("function", ("function",)), ("class", ("class", "node")),
                               ("enum", ("enum", "exported enum")))}
    assert counts == {"function": 44, "class": 67, "enum": 15}
    assert len(expected_public_names()) == 142


def test_docstring(se):
    assert se.__doc__ == "sorvel_studio C++ audio engine"


def describe_namespace_difference(actual, expected):
    """A readable account of how the module's public names differ from the expected ones."""
    missing = [n for n in expected if n not in actual]
    extra = [n for n in actual if n not in expected]
    common = [n for n in actual if n in expected]
    in_order = [n for n in expected if n in actual]
    misordered = [f"{a} (expected {b})" for a, b in zip(common, in_order) if a != b]
    lines = [f"missing ({len(missing)}): {missing}", f"extra ({len(extra)}): {extra}"]
    if misordered:
        lines.append(f"first misordered: {misordered[:5]}")
    return "\n".join(lines)


def test_registered_names_follow_the_list_order(se):
    # Module attributes keep insertion order; a rebound name (TempoChange) keeps its place.
    public = [n for n in vars(se) if not n.startswith("_")]
    expected = expected_public_names()
    assert public == expected, describe_namespace_difference(public, expected)


def registered_class(se, name):
    """The class registered under name, also when an exported value has taken its attribute."""
    obj = getattr(se, name)
    if isinstance(obj, type):
        return obj
    base = se.SineGenerator.__mro__[1]
    found = [c for c in base.__subclasses__() if c.__name__ == name and c.__module__ == se.__name__]
    assert len(found) == 1, (name, found)
    return found[0]


def kind_fault(se, name, kind):
    """Why the registered entry name is not of kind, or None when it is."""
    if not hasattr(se, name):
        return "not registered"
    common_base = se.SineGenerator.__mro__[1]
    if kind == "function":
        fn = getattr(se, name)
        if type(fn).__name__ != "builtin_function_or_method":
            return f"a {type(fn).__name__}, not a native function"
        if (fn.__doc__ or "").lstrip().startswith("Overloaded function"):
            return "overloaded"
        return None
    if kind in ("class", "node"):
        cls = registered_class(se, name)
        bases = (se.AudioNode,) if kind == "node" else (common_base,)
        if hasattr(cls, "__members__"):
            return "an enum"
        if cls.__bases__ != bases:
            return f"bases {cls.__bases__}"
        if cls.__doc__ is not None:
            return f"docstring {cls.__doc__!r}"
        if cls.__dictoffset__ != 0:
            return "instances take new attributes"
        if not cls.__flags__ & BASETYPE_FLAG:
            return "final"
        return None
    enum = getattr(se, name)
    if not isinstance(enum, type) or not hasattr(enum, "__members__"):
        return "not an enum"
    if enum.__bases__ != (common_base,):
        return f"bases {enum.__bases__}"
    members = enum.__members__
    if kind == "exported enum":
        if list(members) != EXPORTED_VALUES[name]:
            return f"values {list(members)}"
        leaked = [v for v, value in members.items() if getattr(se, v, None) is not value]
        return f"values not exported: {leaked}" if leaked else None
    leaked = [v for v, value in members.items() if getattr(se, v, None) is value]
    return f"values exported: {leaked}" if leaked else None


@pytest.mark.parametrize("kind", ["function", "class", "node", "enum", "exported enum"])
def test_registered_entries_have_their_kind(se, kind):
    faults = {n: kind_fault(se, n, kind) for n in REGISTRATION_LIST if KIND[n] == kind}
    wrong = [f"{n}: {f}" for n, f in faults.items() if f]
    assert not wrong, f"{len(wrong)} {kind} entries wrong:\n" + "\n".join(wrong)


def test_signatures_name_classes_registered_before_them(se):
    # The MIDI test decoder is registered before MidiInEvent, so its signature can only name the
    # native type; the engine member, registered after it, names the Python class.
    decoder = se.windows_midi_decode_ump_for_test.__doc__.splitlines()[0]
    assert "List[sorvel::MidiInEvent]" in decoder, decoder
    drain = se.AudioEngine.drain_midi_events.__doc__.splitlines()[0]
    assert "MidiInEvent" in drain and "sorvel::" not in drain, drain


def test_import_starts_nothing():
    code = (
        "import sys, threading, os\n"
        f"sys.path.insert(0, {str(MODULE_DIR)!r})\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import signal; handlers = [signal.getsignal(s) for s in (signal.SIGSEGV, signal.SIGABRT)]\n"
        "import sorvel_engine\n"
        "after = len(os.listdir('/proc/self/task'))\n"
        "assert after == before, (before, after)\n"
        "assert [signal.getsignal(s) for s in (signal.SIGSEGV, signal.SIGABRT)] == handlers\n"
        "assert 'numpy' not in sys.modules\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_version_mismatch_refuses_import():
    code = (
        "import sys\n"
        f"sys.path.insert(0, {str(VERSION_PROBE_DIR)!r})\n"
        "try:\n"
        "    import sorvel_engine\n"
        "except ImportError as e:\n"
        "    print(str(e))\n"
        "else:\n"
        "    print('imported')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    expected = (
        "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
        f"version is incompatible: {sys.version}."
    )
    assert out.stdout.strip() == expected


def test_only_the_entry_point_is_exported():
    so = next(MODULE_DIR.glob("sorvel_engine*.so"))
    out = subprocess.run(["nm", "-D", "--defined-only", str(so)], capture_output=True, text=True,
                         check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_sorvel_engine"]
