#!/usr/bin/python3
"""Checks that the thread-safety pass refuses a read without its lock.

Compiles tests/thread_safety/unguarded_read.cpp with the flags the pass compiled a binding
source with (taken from the pass's compile database): without the lock the compiler must refuse
every read of the probe (the plug-in node list, the graph, the event scheduler) naming the
control mutex, with the control mutex alone it must refuse each naming the structure access, and
with both the file must compile. Then looks for what the analysis cannot
see: a binding that hands pybind11 a pointer to an engine member whose declaration requires a
lock (a call through a member pointer is never checked), which must be a function that takes
the lock in its body instead. Usage: check_thread_safety_pass.py BUILD_DIR (the thread-safety
preset's folder). Exits 1, saying why, when any of them fails.
"""
import json
import pathlib
import re
import shlex
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROBE = ROOT / "tests" / "thread_safety" / "unguarded_read.cpp"
MODEL = ROOT / "bindings" / "engine_plugins.cpp"
# How the probe is compiled to be refused, the lock each refusal must name, and what it reads
# without.
REFUSALS = [
    ([], "engine.render_gate_.mutex_", "the control mutex"),
    (["-DSORVEL_READ_WITHOUT_HOLD"], "engine.structure_access_", "a structure-access hold"),
]
# The engine calls the probe makes, each of which must be refused.
PROBED_CALLS = ["plugin_node_count", "graph", "event_scheduler"]
ENGINE_HEADERS = [ROOT / "engine" / "core" / "audio_engine.h"]
# A member function declaration that ends in a lock requirement.
REQUIRING = re.compile(r"\b(\w+)\([^;{}]*\)[\w\s]*\bREQUIRES(?:_SHARED)?\(", re.S)
MEMBER_POINTER = re.compile(r"&AudioEngine::(\w+)\b")


def probe_command(build_dir):
    """The model source's compile command, turned to a syntax check of the probe."""
    entries = json.loads((build_dir / "compile_commands.json").read_text())
    entry = next(e for e in entries if pathlib.Path(e["file"]) == MODEL)
    args = shlex.split(entry["command"])
    out, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-MF", "-MT"):
            skip = True
        elif arg not in ("-c", "-MD", str(MODEL)):
            out.append(arg)
    # The compiler cache launcher goes: the probe's result must be the compiler's own.
    while out and "clang" not in pathlib.Path(out[0]).name:
        out.pop(0)
    return out + ["-fsyntax-only", str(PROBE)], entry["directory"]


def bound_without_analysis():
    """path:line texts of bindings that pass a lock-requiring engine member as a pointer."""
    requiring = set()
    for header in ENGINE_HEADERS:
        requiring.update(REQUIRING.findall(header.read_text()))
    found = []
    for source in sorted((ROOT / "bindings").glob("*.cpp")):
        for number, line in enumerate(source.read_text().splitlines(), 1):
            for name in MEMBER_POINTER.findall(line):
                if name in requiring:
                    found.append(f"{source.relative_to(ROOT)}:{number}: AudioEngine::{name}")
    return found, requiring


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    command, cwd = probe_command(pathlib.Path(sys.argv[1]).resolve())
    for defines, lock, missing in REFUSALS:
        refused = subprocess.run(command + defines, cwd=cwd, capture_output=True, text=True,
                                 timeout=300)
        for call in PROBED_CALLS:
            refusal = f"calling function '{call}' requires holding mutex '{lock}'"
            if refused.returncode == 0 or refusal not in refused.stderr:
                print(f"the pass let a read through {call} without {missing} through:")
                print(shlex.join(command + defines))
                print(refused.stderr)
                return 1
            line = next(l for l in refused.stderr.splitlines() if refusal in l)
            print("refused as it should be:", line)
    locked = subprocess.run(command + ["-DSORVEL_READ_UNDER_LOCK"], cwd=cwd,
                            capture_output=True, text=True, timeout=300)
    if locked.returncode != 0:
        print("the pass refused the same read under its lock:")
        print(locked.stderr)
        return 1
    print("the read under its lock compiles")
    found, requiring = bound_without_analysis()
    if not requiring:
        print("no lock-requiring member found in", [str(h) for h in ENGINE_HEADERS])
        return 1
    if found:
        print("bound as member pointers, out of the analysis' sight (call them in a function "
              "that holds the lock):")
        print("\n".join(found))
        return 1
    print(len(requiring), "lock-requiring engine members, none bound as a member pointer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
