"""The module's entry point, docstring, registration order and import-time behaviour."""
import os
import subprocess
import sys
import threading

import pytest

from conftest import MODULE_DIR, VERSION_PROBE_DIR
from registration_list import EXPORTED_VALUES, REGISTRATION_LIST


def test_registration_list_is_complete_and_distinct():
    assert len(REGISTRATION_LIST) == 126
    assert len(set(REGISTRATION_LIST)) == 126


def test_docstring(se):
    assert se.__doc__ == "sorvel_studio C++ audio engine"


def test_registered_names_follow_the_list_order(se):
    exported = {v for enum, values in EXPORTED_VALUES.items() if enum in vars(se) for v in values}
    public = [n for n in vars(se) if not n.startswith("_")]
    # Module attributes keep insertion order; a rebound name (TempoChange) keeps its place.
    registered = [n for n in public if n in REGISTRATION_LIST]
    expected_order = [n for n in REGISTRATION_LIST if n in registered]
    assert registered == expected_order
    strays = [n for n in public if n not in REGISTRATION_LIST and n not in exported]
    assert strays == []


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
