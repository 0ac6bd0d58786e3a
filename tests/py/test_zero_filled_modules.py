"""A plug-in module of its full size whose end is zeros (a download that stopped early but kept
its size) is refused like a truncated one on every route, before the system loader could fault
in the tables it trusts; zeros where the loader reads nothing (the section header table, what
follows the mapped image) still load. Every scan and load runs in a child process, so a relapse
ends only that child."""
import shutil
import struct

import pytest
from test_plugin_hosting_faults import GAINS, PLUGIN_DIR, TRUNCATED, run_in_child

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


def place_zero_tailed(home, fmt, tail):
    source = built_module(fmt)
    data = bytearray(source.read_bytes())
    start = TAILS[tail][0](layout(data))
    assert 0 < start < len(data)
    data[start:] = bytes(len(data) - start)
    if fmt == "CLAP":
        path = home / f"{tail}.clap"
        target = path
    else:
        path = home / f"{tail}.vst3"
        shutil.copytree(PLUGIN_DIR / "SorvelTestGain.vst3", path)
        target = path / "Contents" / "x86_64-linux" / "SorvelTestGain.so"
    target.write_bytes(bytes(data))
    return str(path)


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
