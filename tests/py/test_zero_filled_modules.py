"""A plug-in module of its full size whose end is zeros (a download that stopped early but kept
its size) is refused like a truncated one on every route, before the system loader could fault
in the tables it trusts; zeros where the loader reads nothing (the section header table, what
follows the mapped image, the padding after tables a packager moved to the end) still load, and
a long zero run costs no more time than a short one. Every scan and load runs in a child
process, so a relapse ends only that child."""
import json
import shutil
import struct
import subprocess
import sys

import pytest
from conftest import MODULE_DIR
from test_plugin_hosting_faults import GAINS, PLUGIN_DIR, TRUNCATED, WORKER, run_in_child

pytestmark = pytest.mark.timeout(180)

PT_LOAD, PT_DYNAMIC = 1, 2
DT_RELA = 7


def built_module(fmt):
    if fmt == "CLAP":
        return PLUGIN_DIR / GAINS["CLAP"][0]
    return PLUGIN_DIR / "SorvelTestGain.vst3" / "Contents" / "x86_64-linux" / "SorvelTestGain.so"


def layout(data):
    """Offsets in the module's file, from its own ELF64 headers: where the mapped image ends,
    where the dynamic section begins and where its DT_RELA entry lies, and where the section
    header table begins."""
    phoff, = struct.unpack_from("<Q", data, 32)
    shoff, = struct.unpack_from("<Q", data, 40)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    found = {}
    for i in range(phnum):
        kind, _, offset, _, _, filesz = struct.unpack_from("<IIQQQQ", data, phoff + i * phentsize)
        if kind == PT_LOAD:
            found["image_end"] = max(found.get("image_end", 0), offset + filesz)
        elif kind == PT_DYNAMIC:
            found["dynamic"] = offset
    entry = found["dynamic"]
    while struct.unpack_from("<q", data, entry)[0] != DT_RELA:
        entry += 16
    found["relocation_tags"] = entry
    found["section_headers"] = shoff
    return found


# Where the zeros begin, and whether the module must still load.
TAILS = {
    "one_kilobyte_real": (lambda at: 1024, False),
    "half_the_image_real": (lambda at: at["image_end"] // 2, False),
    "from_the_dynamic_section": (lambda at: at["dynamic"], False),
    # The string and symbol tags stay, the relocation tags that follow them and the terminator
    # are zeros: the loader would find no relocations to apply.
    "from_the_relocation_tags": (lambda at: at["relocation_tags"], False),
    "after_the_image": (lambda at: at["image_end"], True),
    "section_header_table": (lambda at: at["section_headers"], True),
}


def place_module(home, fmt, name, data):
    """Writes `data` as the module of a CLAP file or a copy of the VST 3 bundle named `name`;
    returns the path to scan or load and the module file itself."""
    if fmt == "CLAP":
        path = home / f"{name}.clap"
        target = path
    else:
        path = home / f"{name}.vst3"
        shutil.copytree(PLUGIN_DIR / "SorvelTestGain.vst3", path)
        target = path / "Contents" / "x86_64-linux" / "SorvelTestGain.so"
    target.write_bytes(bytes(data))
    return str(path), target


def place_zero_tailed(home, fmt, tail):
    source = built_module(fmt)
    data = bytearray(source.read_bytes())
    start = TAILS[tail][0](layout(data))
    assert 0 < start < len(data)
    data[start:] = bytes(len(data) - start)
    return place_module(home, fmt, tail, data)[0]


ROUTES = ["scan_bundle", "create_plugin_node", "prepare_plugin_node",
          "create_sandboxed_plugin_node"]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("tail", sorted(TAILS))
@pytest.mark.parametrize("fmt", sorted(GAINS))
def test_a_module_whose_end_is_zeros_is_refused_where_the_loader_reads_it(
        tmp_path, monkeypatch, fmt, tail, route):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("SORVEL_TEST_PLUGIN_FAULT", raising=False)
    path = place_zero_tailed(tmp_path, fmt, tail)
    loads = TAILS[tail][1]
    found, errors = run_in_child(route, path, GAINS[fmt][1])
    if route == "scan_bundle":
        # [name, format, ok, error, architecture] of the module's one record
        assert [r[2:] for r in found] == [[True, "", "x86_64"] if loads else
                                          [False, TRUNCATED, "x86_64"]]
        return
    assert (found if route == "prepare_plugin_node" else found != 0) is loads, errors
    if not loads:
        assert REFUSALS[route] in errors, errors


REFUSALS = {"create_plugin_node": TRUNCATED, "prepare_plugin_node": TRUNCATED,
            # The worker refuses the module with a fatal start-up line.
            "create_sandboxed_plugin_node": "sandbox worker fatal: Failed to load"}


# ---- modules a packager edited ------------------------------------------------------------------

# patchelf moves the tables it rewrites (dynamic section, strings, symbols, hash table) into a new
# segment at the end of the file, where a few bytes of zero padding follow the last table.
PATCHES = {
    "rpath": ["--set-rpath", "$ORIGIN"],
    "needed": ["--add-needed", "libm.so.6"],
    "soname": ["--set-soname", "libpackaged.so"],
    "all_three": ["--set-rpath", "$ORIGIN", "--add-needed", "libm.so.6",
                  "--set-soname", "libpackaged.so"],
}


def place_patched(home, fmt, patch):
    path, target = place_module(home, fmt, f"patched_{patch}", built_module(fmt).read_bytes())
    patchelf = shutil.which("patchelf")
    assert patchelf, "patchelf is missing: scripts/bootstrap installs it"
    subprocess.run([patchelf, *PATCHES[patch], str(target)], check=True, timeout=60)
    return path


# Creates the node and runs one impulse through it: [node id, where the peak came out, its level].
PROCESS_CHILD = """
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import sorvel_engine as se
route, path, uid, worker = sys.argv[2:6]
engine = se.AudioEngine()
if route == "create_plugin_node":
    node = engine.create_plugin_node(path, uid)
else:
    node = engine.create_sandboxed_plugin_node(path, uid, worker, "")
out = [node, -1, 0.0]
if node:
    block = np.zeros((512, 2), dtype=np.float32)
    block[10, :] = 1.0
    engine.process_plugin_block(node, block)
    peak = int(np.argmax(np.abs(block[:, 0])))
    out = [node, peak, float(block[peak, 0])]
print(json.dumps(out))
"""
GAIN_LATENCY = 64


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("patch", sorted(PATCHES))
@pytest.mark.parametrize("fmt", sorted(GAINS))
def test_a_module_a_packager_edited_is_scanned_and_loaded(tmp_path, monkeypatch, fmt, patch,
                                                          route):
    """Catches a check that judges the padding after tables moved to the end of the file as a
    zero-filled tail and refuses a module the system loader takes."""
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("SORVEL_TEST_PLUGIN_FAULT", raising=False)
    path = place_patched(tmp_path, fmt, patch)
    uid = GAINS[fmt][1]
    if route == "scan_bundle":
        found, errors = run_in_child(route, path, uid)
        assert [r[2:] for r in found] == [[True, "", "x86_64"]], errors
        return
    if route == "prepare_plugin_node":
        found, errors = run_in_child(route, path, uid)
        assert found is True, errors
        return
    child = subprocess.run([sys.executable, "-c", PROCESS_CHILD, str(MODULE_DIR), route, path,
                            uid, WORKER], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    node, peak, level = json.loads(child.stdout)
    assert node != 0, child.stderr
    # Processed by the plug-in at unity gain: the impulse comes out late by its latency.
    assert (peak, level) == (10 + GAIN_LATENCY, pytest.approx(1.0, abs=1e-6)), child.stderr


# ---- a long zero run after the module ---------------------------------------------------------

SPARSE_TAIL_BYTES = 8 << 30
# The inspection reads at most the first bytes of the run; reading the whole run took seconds
# per GiB, so the bound is generous for a loaded machine and still far below the old cost.
SPARSE_TAIL_SECONDS = 1.0

SCAN_TIMED_CHILD = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
import sorvel_engine as se
started = time.monotonic()
infos = se.scan_bundle(sys.argv[2])
print(json.dumps([time.monotonic() - started, [[i.ok, i.error] for i in infos]]))
"""


@pytest.mark.parametrize("tail", ["none", "from_the_dynamic_section"])
@pytest.mark.parametrize("fmt", sorted(GAINS))
def test_a_long_sparse_zero_run_after_the_module_costs_no_time(tmp_path, monkeypatch, fmt, tail):
    """Catches an inspection that reads the whole zero run that ends the file (seconds per GiB,
    holding the interpreter lock) where only the bytes after the tables decide."""
    monkeypatch.setenv("HOME", str(tmp_path))
    data = bytearray(built_module(fmt).read_bytes())
    if tail != "none":
        start = TAILS[tail][0](layout(data))
        data[start:] = bytes(len(data) - start)
    path, target = place_module(tmp_path, fmt, f"sparse_{tail}", data)
    with open(target, "r+b") as module:
        module.truncate(len(data) + SPARSE_TAIL_BYTES)  # a hole: no disk is used
    child = subprocess.run([sys.executable, "-c", SCAN_TIMED_CHILD, str(MODULE_DIR), path],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    seconds, records = json.loads(child.stdout)
    assert records == ([[True, ""]] if tail == "none" else [[False, TRUNCATED]])
    assert seconds < SPARSE_TAIL_SECONDS, f"{seconds:.2f} s for an {SPARSE_TAIL_BYTES >> 30} GiB run"
