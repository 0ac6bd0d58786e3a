"""Plug-in descriptions and scans from Python: PluginFormat, PluginInfo, the scan functions,
the scan child's crash guard and the two process probes. The folder-scan test plays the
application: it scans every bundle in a child process of its own, guarded and timed out, and
records each bad plug-in with its reason."""
import json
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

from conftest import BUILD_DIR, MODULE_DIR
from gain_plugins import GAINS

pytestmark = pytest.mark.timeout(300)

PLUGIN_DIR = BUILD_DIR / "test_plugins"
GAIN_VST3_UID = "5A0B7E116A1E4C019D2B000100000001"
SINE_VST3_UID = "5A0B7E116A1E4C019D2B000200000001"


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A HOME whose .vst3 and .clap folders the scans search (besides the system folders)."""
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("SORVEL_TEST_PLUGIN_FAULT", raising=False)
    (tmp_path / ".vst3").mkdir()
    (tmp_path / ".clap").mkdir()
    return tmp_path


def copy_plugin(source, target):
    source = PLUGIN_DIR / source
    if source.is_dir():
        shutil.copytree(source, target)
    else:
        shutil.copyfile(source, target)
    return str(target)


def under(root, paths):
    return [p for p in paths if p.startswith(str(root) + "/")]


# ---- PluginFormat and PluginInfo ----------------------------------------------------------

def test_plugin_format_members(se):
    assert list(se.PluginFormat.__members__) == ["VST3", "CLAP"]
    assert [int(m) for m in se.PluginFormat.__members__.values()] == [0, 1]
    assert se.PluginFormat.CLAP != 1
    assert not hasattr(se, "VST3") and not hasattr(se, "CLAP")


def test_plugin_info_defaults_and_text(se):
    info = se.PluginInfo()
    assert (info.name, info.vendor, info.category, info.module_path) == ("", "", "", "")
    assert (info.clap_id, info.architecture, info.version, info.error) == ("", "", "", "")
    assert info.subcategories == []
    assert info.is_instrument is False and info.ok is True
    assert info.format == se.PluginFormat.VST3
    assert info.uid_string == "0" * 32
    assert repr(info) == "<PluginInfo '' by  VST3 id=" + "0" * 32 + ">"


@pytest.mark.parametrize("field", ["format", "clap_id", "uid_string"])
def test_plugin_info_read_only_fields(se, field):
    info = se.PluginInfo()
    with pytest.raises(AttributeError):
        setattr(info, field, getattr(info, field))


def test_plugin_info_fields_are_copies(se):
    info = se.PluginInfo()
    info.subcategories = ("Fx", "Delay")
    got = info.subcategories
    got.append("More")
    assert info.subcategories == ["Fx", "Delay"]
    for bad in ("Fx", ["Fx", 3]):
        with pytest.raises(TypeError):
            info.subcategories = bad
    assert info.subcategories == ["Fx", "Delay"]
    with pytest.raises(TypeError):
        info.name = 5
    info.name, info.ok, info.is_instrument = "Renamed", False, True
    assert (info.name, info.ok, info.is_instrument) == ("Renamed", False, True)
    assert repr(info).startswith("<PluginInfo 'Renamed' by  VST3 id=")


# ---- scans of single bundles -----------------------------------------------------------------

@pytest.mark.parametrize("file, text, category, instrument", [
    ("SorvelTestGain.vst3",
     f"<PluginInfo 'Sorvel Test Gain' by Sorvel Tests VST3 id={GAIN_VST3_UID}>",
     "Audio Module Class", False),
    ("SorvelDpfGain.vst3",
     f"<PluginInfo 'Sorvel DPF Gain' by Sorvel VST3 id={GAINS['dpf_vst3'].uid}>",
     "Audio Module Class", False),
    ("sorvel_dpf_gain.clap", "<PluginInfo 'Sorvel DPF Gain' by Sorvel CLAP id=org.sorvel.dpf.gain>",
     "Audio Effect", False),
    ("SorvelTestSine.vst3",
     f"<PluginInfo 'Sorvel Test Sine' by Sorvel Tests VST3 id={SINE_VST3_UID}>",
     "Audio Module Class", True),
    ("sorvel_test_gain.clap",
     "<PluginInfo 'Sorvel Test Gain' by Sorvel Tests CLAP id=org.sorvel.test.gain>", "Audio Effect",
     False),
    ("sorvel_test_sine.clap",
     "<PluginInfo 'Sorvel Test Sine' by Sorvel Tests CLAP id=org.sorvel.test.sine>", "Instrument",
     True),
])
def test_scan_bundle_of_each_test_plugin(se, file, text, category, instrument):
    path = str(PLUGIN_DIR / file)
    (info,) = se.scan_bundle(path)
    assert repr(info) == text
    assert (info.category, info.is_instrument) == (category, instrument)
    assert (info.ok, info.error) == (True, "")
    # DPF's CLAP wrapper leaves its descriptor's version empty.
    version = "" if file == "sorvel_dpf_gain.clap" else "1.0.0"
    assert (info.module_path, info.architecture, info.version) == (path, "x86_64", version)
    assert info.format == (se.PluginFormat.CLAP if file.endswith(".clap") else se.PluginFormat.VST3)
    info.name = "changed"
    assert se.scan_bundle(path)[0].name != "changed"  # every scan returns new records


def test_scan_bundle_dispatches_on_the_extension(se, tmp_path):
    assert len(se.scan_bundle(copy_plugin("SorvelTestGain.vst3", tmp_path / "Gain.VST3"))) == 1
    assert len(se.scan_bundle(copy_plugin("sorvel_test_gain.clap", tmp_path / "Gain.ClaP"))) == 1
    assert se.scan_bundle(copy_plugin("sorvel_test_gain.clap", tmp_path / "gain.txt")) == []
    assert se.scan_bundle(copy_plugin("sorvel_test_gain.clap", tmp_path / "gain")) == []
    with pytest.raises(TypeError):
        se.scan_bundle(None)


def test_scan_bundle_failure_record(se, tmp_path):
    path = tmp_path / "Broken.vst3"
    path.write_bytes(b"not a module")
    (info,) = se.scan_bundle(str(path))
    assert (info.ok, info.name, info.module_path) == (False, "Broken", str(path))
    assert info.error == "invalid or truncated ELF plug-in module"


def test_listing_finds_home_bundles_without_loading_them(se, home):
    vst3 = copy_plugin("SorvelTestGain.vst3", home / ".vst3" / "Gain.vst3")
    (home / ".vst3" / "vendor").mkdir()
    nested = copy_plugin("SorvelTestSine.vst3", home / ".vst3" / "vendor" / "S\u00efne.VST3")
    clap = copy_plugin("sorvel_test_gain.clap", home / ".clap" / "g\u00e4in.CLAP")
    (home / ".clap" / "loop").symlink_to(home / ".clap")
    assert sorted(under(home, se.list_vst3_paths())) == sorted([vst3, nested])
    assert under(home, se.list_clap_paths()) == [clap]


def test_listing_a_name_that_is_not_utf8_raises(se, home):
    (home / ".clap").joinpath(os.fsdecode(b"bad\xff.clap")).write_bytes(b"")
    with pytest.raises(UnicodeDecodeError):
        se.list_clap_paths()


def test_whole_scans_are_sorted_and_keep_one_record_per_class(se, home):
    copy_plugin("SorvelTestSine.vst3", home / ".vst3" / "Sine.vst3")
    copy_plugin("SorvelTestGain.vst3", home / ".vst3" / "Gain.vst3")
    copy_plugin("SorvelTestGain.vst3", home / ".vst3" / "GainCopy.vst3")
    copy_plugin("sorvel_test_gain.clap", home / ".clap" / "gain.clap")
    def mine(infos):
        return [(i.name, i.format.name) for i in infos if i.module_path.startswith(str(home))]

    assert mine(se.scan_vst3_plugins()) == [("Sorvel Test Gain", "VST3"),
                                            ("Sorvel Test Sine", "VST3")]
    assert mine(se.scan_clap_plugins()) == [("Sorvel Test Gain", "CLAP")]
    merged = mine(se.scan_all_plugins())
    assert [n for n, _ in merged] == ["Sorvel Test Gain", "Sorvel Test Gain", "Sorvel Test Sine"]
    assert sorted(f for _, f in merged) == ["CLAP", "VST3", "VST3"]


@pytest.mark.parametrize("name, doc", [
    ("scan_vst3_plugins",
     "Scan all VST3 search paths and return PluginInfo for each found plugin."),
    ("scan_clap_plugins",
     "Scan all CLAP search paths and return PluginInfo for each found plugin."),
    ("scan_all_plugins",
     "Scan VST3 and CLAP search paths, return combined sorted PluginInfo list."),
    ("list_vst3_paths", "List discovered .vst3 bundle paths without loading them."),
    ("list_clap_paths", "List discovered .clap bundle paths without loading them."),
    ("scan_bundle", "Scan exactly one plugin bundle (.vst3/.clap), returning its PluginInfo list. "
                    "Dispatches by extension; metadata-only."),
    ("install_scan_crash_guard", "Install a fatal-signal handler that _exit()s the current process "
                                 "(scan child only) so a crashing plugin writes no macOS crash "
                                 "report."),
    ("read_current_fp_mode", "Return the calling thread's raw FP control word (aarch64 FPCR / x86 "
                             "MXCSR); bit 24 (aarch64) / bit 15 (x86) set == flush-to-zero on."),
    ("process_rss_bytes", "Current resident set size of THIS process in bytes; 0 if unavailable."),
])
def test_docstrings(se, name, doc):
    assert getattr(se, name).__doc__.endswith("\n" + doc + "\n")


# ---- process probes -------------------------------------------------------------------------

def test_fp_mode_of_a_python_thread_has_flush_to_zero_off(se):
    seen = []
    worker = threading.Thread(target=lambda: seen.append(se.read_current_fp_mode()))
    worker.start()
    worker.join(60)
    for word in [se.read_current_fp_mode()] + seen:
        assert word & 0x1F80 == 0x1F80
        assert word & 0x8000 == 0
        assert word < 1 << 32


def test_resident_set_grows_after_touching_100_megabytes(se):
    before = se.process_rss_bytes()
    assert before > 0
    block = bytearray(100 << 20)
    block[::4096] = b"\x01" * len(range(0, len(block), 4096))  # write one byte in every page
    after = se.process_rss_bytes()
    assert after >= before + (90 << 20), (before, after)
    del block


# ---- the application's scan: one guarded child per bundle ------------------------------------

SCAN_CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
import sorvel_engine
sorvel_engine.install_scan_crash_guard()
records = sorvel_engine.scan_bundle(sys.argv[2])
print(json.dumps([[r.name, r.format.name, r.ok, r.error] for r in records]))
"""

# The scan child's exit codes, as the application reads them.
EXIT_REASONS = {150: "aborted", 139: "crashed", 132: "illegal instruction",
                136: "floating-point exception"}


def scan_each_in_a_child(paths, patience, notes):
    """Scans every path in its own guarded child (argv built directly, no shell), all at once;
    a child still running after `patience` seconds, or one whose plug-in made its hang note (a
    file in the folder `notes`), is killed and recorded as hung. Returns (records of the good
    bundles, {path: reason} of the bad ones, standard error texts)."""
    env = {k: v for k, v in os.environ.items() if k != "SORVEL_TEST_PLUGIN_FAULT"}
    children, hang_notes = {}, {}
    for i, p in enumerate(paths):
        hang_notes[p] = notes / f"hang-{i}"
        children[p] = subprocess.Popen(
            [sys.executable, "-c", SCAN_CHILD, str(MODULE_DIR), p], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env={**env, "SORVEL_TEST_PLUGIN_HANG_NOTE": str(hang_notes[p])})
    deadline = time.monotonic() + patience
    records, bad, errors = [], {}, {}
    for path, child in children.items():
        # The child's pipes are read once it has ended; a scan child writes far less than a
        # pipe holds.
        while child.poll() is None and not hang_notes[path].exists() and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        if child.poll() is None:
            child.kill()
            child.communicate()
            bad[path] = "hung"
            continue
        out, err = child.communicate()
        errors[path] = err
        if child.returncode == 0:
            records += [tuple(r) for r in json.loads(out)]
        else:
            bad[path] = EXIT_REASONS.get(child.returncode, f"exit {child.returncode}")
    return records, bad, errors


def test_folder_scan_survives_bad_plugins(se, home):
    good = {
        copy_plugin("SorvelTestGain.vst3", home / ".vst3" / "Gain.vst3"),
        copy_plugin("SorvelTestSine.vst3", home / ".vst3" / "Sine.vst3"),
        copy_plugin("sorvel_test_gain.clap", home / ".clap" / "gain.clap"),
        copy_plugin("sorvel_test_sine.clap", home / ".clap" / "sine.clap"),
    }
    faults = {"crash-load": "crashed", "abort-load": "aborted", "hang-load": "hung",
              "illegal-load": "illegal instruction", "fpe-load": "floating-point exception"}
    expected_bad = {}
    for fault, reason in faults.items():
        expected_bad[copy_plugin("sorvel_test_gain.clap",
                                 home / ".clap" / f"gain.fault-{fault}.clap")] = reason
    for fault in ("crash-load", "abort-load"):
        expected_bad[copy_plugin("SorvelTestGain.vst3",
                                 home / ".vst3" / f"Gain.fault-{fault}.vst3")] = faults[fault]
    broken = home / ".clap" / "broken.clap"
    broken.write_bytes(b"\x7fELF but nothing else")

    paths = under(home, se.list_vst3_paths()) + under(home, se.list_clap_paths())
    assert sorted(paths) == sorted(good | set(expected_bad) | {str(broken)})
    notes = home / "hang-notes"
    notes.mkdir()
    records, bad, errors = scan_each_in_a_child(paths, patience=45, notes=notes)

    assert bad == expected_bad
    # A faulting plug-in ends its child quietly: no message, no report.
    for path in expected_bad:
        if path in errors:
            assert errors[path] == b"", (path, errors[path])
    assert sorted(records) == sorted([
        ("Sorvel Test Gain", "VST3", True, ""), ("Sorvel Test Sine", "VST3", True, ""),
        ("Sorvel Test Gain", "CLAP", True, ""), ("Sorvel Test Sine", "CLAP", True, ""),
        ("broken", "CLAP", False, "invalid or truncated ELF plug-in module"),
    ])
