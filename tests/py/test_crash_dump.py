"""Native crash and hang dumps from Python. Everything that installs the handler or crashes runs
in a child interpreter, so this process keeps its own fault handlers."""
import ast
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import MODULE_DIR, ROOT

TOKEN = "SORVEL-NATIVE-CRASH-TEST-2201"
CAP = 4 << 20
# The address sanitizer's runtime, preloaded into the interpreter, owns SIGSEGV and SIGABRT.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_child(body, timeout=60):
    """Runs body in a fresh interpreter (no core files) with the module importable as se."""
    code = ("import resource, sys\nresource.setrlimit(resource.RLIMIT_CORE, (0, 0))\n"
            f"sys.path.insert(0, {str(MODULE_DIR)!r})\nimport sorvel_engine as se\n")
    code += textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=os.environ.copy())


def dump_files(directory):
    d = pathlib.Path(directory)
    return sorted(d.glob("*.dmp")), sorted(d.glob("*.json"))


def read_sidecar(path):
    text = path.read_text()
    assert text.endswith("\n") and text.count("\n") == 1 and " " not in text, text
    return json.loads(text)


SIDECAR_KEYS = ["schema_version", "timestamp_utc", "kind", "role", "pid", "thread_id",
                "exception_code", "module", "module_offset", "dump_file", "dump_created",
                "dump_bytes", "win32_error"]


def test_hang_dump_before_installation_is_refused_and_writes_nothing(tmp_path):
    out = run_child(f"""
        print(repr(se.write_windows_hang_dump()))
        import os
        print(os.listdir({str(tmp_path)!r}))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["{'created': False, 'bytes': 0, 'win32_error': 170}", "[]"]


@pytest.mark.parametrize("directory, cap", [("", 1 << 20), ("@file", 1 << 20), ("@dir", 0),
                                            ("@missing", 1 << 20)])
def test_installation_refuses_bad_storage(se, tmp_path, directory, cap):
    # A refused installation changes nothing, so it runs in this process.
    (tmp_path / "plain-file").write_text("x")
    path = {"@file": str(tmp_path / "plain-file"), "@dir": str(tmp_path),
            "@missing": str(tmp_path / "missing")}.get(directory, directory)
    assert se.install_windows_crash_handler(path, "gui", cap) is False


def test_installation_argument_types(se, tmp_path):
    with pytest.raises(TypeError):
        se.install_windows_crash_handler(str(tmp_path), "gui", -1)
    with pytest.raises(TypeError):
        se.install_windows_crash_handler(str(tmp_path), "gui", 1.5)


@pytest.mark.parametrize("token", [TOKEN[:-1] + "3", TOKEN[1:], TOKEN.lower(), TOKEN + "X", ""])
def test_refused_injection_token_raises_and_the_process_continues(se, token):
    with pytest.raises(ValueError, match="invalid native crash injection token"):
        se.inject_windows_native_crash_for_test(token)


CRASHES = [
    pytest.param(f"se.inject_windows_native_crash_for_test({TOKEN!r})", signal.SIGTRAP,
                 "0xE0422201", "sorvel-engine", id="injected"),
    pytest.param("import ctypes; ctypes.string_at(0)", signal.SIGSEGV, "0xC0000005", None,
                 id="segfault", marks=pytest.mark.skipif(SANITIZED, reason="ASan owns SIGSEGV")),
    pytest.param("import os; os.abort()", signal.SIGABRT, "0x40000015", "external-or-system",
                 id="abort", marks=pytest.mark.skipif(SANITIZED, reason="ASan owns SIGABRT")),
]


@pytest.mark.parametrize("crash, signum, code, module", CRASHES)
def test_crash_leaves_a_dump_and_its_sidecar(tmp_path, crash, signum, code, module):
    out = run_child(f"""
        import threading
        print(threading.get_native_id(), flush=True)
        assert se.install_windows_crash_handler({str(tmp_path) + '//'!r}, "document", {CAP})
        {crash}
    """)
    assert out.returncode == -signum, out.stderr
    dumps, sidecars = dump_files(tmp_path)
    assert len(dumps) == 1 and len(sidecars) == 1
    side = read_sidecar(sidecars[0])
    assert list(side) == SIDECAR_KEYS
    assert side["schema_version"] == 1
    assert side["kind"] == "crash" and side["role"] == "document"
    assert side["exception_code"] == code
    if module:
        assert side["module"] == module
    assert side["thread_id"] == int(out.stdout.split()[0])
    assert side["dump_file"] == dumps[0].name
    assert side["dump_created"] is True and side["win32_error"] == 0
    assert side["dump_bytes"] == dumps[0].stat().st_size <= CAP
    assert dumps[0].name.startswith("native-crash-") and dumps[0].stem == sidecars[0].stem


def test_reader_prints_the_crashing_function_with_its_symbol(tmp_path):
    out = run_child(f"""
        assert se.install_windows_crash_handler({str(tmp_path)!r}, "gui", {CAP})
        se.inject_windows_native_crash_for_test({TOKEN!r})
    """)
    assert out.returncode == -signal.SIGTRAP, out.stderr
    dumps, _ = dump_files(tmp_path)
    assert len(dumps) == 1
    read = subprocess.run(["/usr/bin/python3", str(ROOT / "scripts" / "read_dump.py"),
                           str(dumps[0])], capture_output=True, text=True, timeout=120)
    assert read.returncode == 0, read.stderr
    frames = [line for line in read.stdout.splitlines() if line.startswith("  #")]
    assert frames, read.stdout
    assert "sorvel_engine" in frames[0], frames[0]
    assert "inject_windows_native_crash_for_test" in frames[0], frames[0]


def test_hang_dump_while_two_threads_run(tmp_path):
    out = run_child(f"""
        import threading
        stop = threading.Event()
        ready = threading.Barrier(3)
        ids = []

        def spin():
            ids.append(threading.get_native_id())
            ready.wait()
            while not stop.is_set():
                sum(range(100))

        threads = [threading.Thread(target=spin) for _ in range(2)]
        for t in threads:
            t.start()
        ready.wait()
        assert se.install_windows_crash_handler({str(tmp_path)!r}, "Document", {CAP})
        result = se.write_windows_hang_dump()
        stop.set()
        for t in threads:
            t.join()
        print(list(result.items()))
        print(*ids)
    """)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    items = ast.literal_eval(lines[0])  # the (key, value) pairs, in order
    assert [k for k, _ in items] == ["created", "bytes", "win32_error"]
    result = dict(items)
    assert result["created"] is True and result["win32_error"] == 0
    dumps, sidecars = dump_files(tmp_path)
    assert len(dumps) == 1 and len(sidecars) == 1
    assert result["bytes"] == dumps[0].stat().st_size
    side = read_sidecar(sidecars[0])
    assert (side["kind"], side["role"], side["exception_code"], side["module"],
            side["module_offset"]) == ("hang", "gui", "0x00000000", "unknown", "0x0")
    assert side["dump_bytes"] == result["bytes"]
    text = dumps[0].read_text()
    for tid in lines[1].split():
        assert f"  tid {tid} state " in text, tid  # the spinning threads, listed while running


def test_dump_over_the_cap_keeps_only_the_sidecar(tmp_path):
    out = run_child(f"""
        assert se.install_windows_crash_handler({str(tmp_path)!r}, "gui", 100)
        print(list(se.write_windows_hang_dump().items()))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[('created', False), ('bytes', 0), ('win32_error', 223)]"
    dumps, sidecars = dump_files(tmp_path)
    assert dumps == [] and len(sidecars) == 1
    side = read_sidecar(sidecars[0])
    assert side["dump_file"] == sidecars[0].stem + ".dmp"
    assert (side["dump_created"], side["dump_bytes"], side["win32_error"]) == (False, 0, 223)
