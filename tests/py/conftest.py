"""Shared fixtures: the freshly built module is imported from SORVEL_BUILD_DIR/python."""
import faulthandler
import functools
import gc
import os
import pathlib
import select
import shutil
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("SORVEL_BUILD_DIR", ROOT / "build" / "release"))
MODULE_DIR = BUILD_DIR / "python"
VERSION_PROBE_DIR = BUILD_DIR / "python_version_probe"

sys.path.insert(0, str(MODULE_DIR))

# Settings of every engine the tests make, in child processes too (set before any engine exists):
# - An engine that adopts a stream starts no graph workers unless the test starts them itself
#   (worker_start.start_graph_workers): their start has a fixed 500 ms deadline that a loaded
#   machine can miss, and the tests that open streams are not about the worker pool.
# - The MIDI owner's start may take the longest budget the test override allows instead of the
#   product's 3 s, which a loaded machine can outlast (the engine then starts without MIDI).
os.environ.setdefault("SORVEL_GRAPH_WORKERS", "0")
os.environ.setdefault("SORVEL_DEVICE_FREE_TEST", "1")
os.environ.setdefault("SORVEL_TEST_WINDOWS_MIDI_STARTUP_TIMEOUT_MS", "10000")


# A test whose main thread is stuck in native code never returns to the interpreter, so the
# per-test timeout (a signal handled in Python) cannot end it and the run would wait forever.
# faulthandler's watchdog is a native thread: a minute past the test's own timeout it prints
# every thread's Python stack and ends the process. Half-way there, a Python timer prints the
# native stacks through gdb when it can run (the stuck call released the interpreter lock) and
# gdb is installed. Both write to a copy of the terminal's stderr taken while output capture is
# suspended (during a test, descriptor 2 is the capture file, lost when the process ends).
HANG_GRACE_S = 60
_hang_report = None


def pytest_configure(config):
    global _hang_report
    _hang_report = os.fdopen(os.dup(2), "w")


def _test_timeout(item):
    marker = item.get_closest_marker("timeout")
    if marker is not None:
        return marker.args[0] if marker.args else marker.kwargs.get("timeout")
    return item.config.getoption("timeout", None)


def _print_native_stacks():
    gdb = shutil.which("gdb")
    if gdb is None:
        return
    _hang_report.write(f"\n=== native stacks of the stuck test process {os.getpid()}\n")
    _hang_report.flush()
    subprocess.run([gdb, "-p", str(os.getpid()), "-batch", "-nx", "-ex", "thread apply all bt 20"],
                   stdin=subprocess.DEVNULL, stdout=_hang_report, stderr=subprocess.DEVNULL,
                   timeout=60, check=False)
    _hang_report.flush()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item):
    timeout = _test_timeout(item)
    native = None
    if timeout:
        faulthandler.dump_traceback_later(float(timeout) + HANG_GRACE_S, exit=True,
                                         file=_hang_report)
        native = threading.Timer(float(timeout) + HANG_GRACE_S / 2, _print_native_stacks)
        native.daemon = True
        native.start()
    try:
        yield
        _stop_finished_servers()
    finally:
        faulthandler.cancel_dump_traceback_later()
        if native is not None:
            native.cancel()


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_teardown(item):
    """Lets go of what a failed test made before its fixtures end. pytest keeps the failure for
    post-mortem debugging (sys.last_traceback), and with it the test's frames: every engine,
    stream and JACK client the test held would outlive the test, its fixtures' checks would
    find a stream still open, and its server would stop under clients that are closed later,
    against a server that has gone (where the JACK library crashes the process)."""
    if getattr(sys, "last_traceback", None) is None:
        return
    sys.last_type = sys.last_value = sys.last_traceback = None
    gc.collect()


@pytest.fixture(scope="session")
def se():
    import sorvel_engine

    return sorvel_engine


@pytest.fixture
def engine(se):
    """A new engine without a stream, released (and collected) after the test."""
    e = se.AudioEngine()
    yield e
    del e
    gc.collect()


@pytest.fixture(scope="session")
def sim(se):
    """The test-only module that drives the simulated Windows audio world."""
    import _sorvel_sim

    return _sorvel_sim


@pytest.fixture(scope="session", autouse=True)
def session_alsa_config(sim, tmp_path_factory):
    """One ALSA configuration of null PCMs, private to this process, named by ALSA_CONFIG_PATH
    for the whole session before anything initialises the audio library. ALSA re-reads its
    configuration whenever the file or the variable changes, also in the middle of the audio
    library's device listing, which then aborts when its two passes see different devices; a
    path that never changes keeps the device set fixed."""
    path = sim.install_alsa_null_config(str(tmp_path_factory.mktemp("alsa")))
    os.environ["ALSA_CONFIG_PATH"] = path
    return path


@pytest.fixture
def alsa_null(session_alsa_config, monkeypatch):
    """An ALSA configuration of null PCMs only (not paced: for listing devices, never timing)."""
    monkeypatch.setenv("ALSA_CONFIG_PATH", session_alsa_config)  # kept by a test that moves it
    return session_alsa_config


@pytest.fixture
def no_jack_server(monkeypatch):
    """Points JACK clients at a server name nobody runs, and forbids starting one."""
    monkeypatch.setenv("JACK_DEFAULT_SERVER", f"sorvel-test-none-{os.getpid()}")
    monkeypatch.setenv("JACK_NO_START_SERVER", "1")


# Runs a command in a JACK store of its own: a mount namespace whose /dev/shm, where JACK keeps
# its server registry, sockets, semaphores and metadata store, is a fresh file system. A server
# that the command kills while it holds the store's lock then jams that command only, and the
# registry's few server entries are its own. A size limits the store (tmpfs's "size" option), so
# that what the command keeps of servers that ended counts against the servers it starts.
def _private_jack_store(size):
    options = "mode=1777" + (f",size={size}" if size else "")
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            f'mount -t tmpfs -o {options} sorvel-jack-store /dev/shm && exec "$@"',
            "sorvel-jack-store"]


@functools.lru_cache(maxsize=None)
def private_jack_store_prefix(size=None):
    """The command prefix that runs a child in a JACK store of its own (see above), of `size`
    (tmpfs's notation, "256m") or unlimited; empty where that is impossible (no unshare, no
    privilege), and the child then shares the machine's."""
    command = _private_jack_store(size)
    try:
        done = subprocess.run(command + ["true"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30,
                              check=False)
    except (OSError, subprocess.TimeoutExpired):
        return []
    return command if done.returncode == 0 else []


# JACK servers of finished tests, stopped once the tests' objects are gone. An engine keeps
# its MIDI client on the server until the engine is collected, and pytest holds a test's
# arguments until its teardown has ended: a server stopped inside the teardown would leave that
# client to be closed against a dead server.
_servers_to_stop = []


def _stop_finished_servers():
    if not _servers_to_stop:
        return
    gc.collect()
    while _servers_to_stop:
        _servers_to_stop.pop().stop()


@pytest.fixture
def jack_server(sim):
    """A private JACK server on its dummy driver (48000 Hz, 256 frames, 2 in, 2 out) under a
    unique name; JACK clients of this process use it while it runs. Every stream on it must be
    closed by the end of the test; the server stops after the test, once its objects are
    collected."""
    server = sim.JackServer()
    if not server.start():
        pytest.fail(server.error)
    _servers_to_stop.append(server)
    yield server
    assert sim.open_stream_count() == 0, "a stream is still open on the JACK server"


def _held_library(sim):
    sim.reset()
    assert sim.hold_library() == 0
    try:
        yield sim
    finally:
        assert sim.release_library() == 0
        sim.reset()


@pytest.fixture
def audio_library(sim, alsa_null, no_jack_server):
    """The audio library initialised by the test holder, without JACK; released afterwards."""
    yield from _held_library(sim)


@pytest.fixture
def jack_audio_library(sim, alsa_null, jack_server):
    """The audio library initialised with the private JACK server running; released before the
    server stops."""
    yield from _held_library(sim)


@pytest.fixture
def jack_engine(se, jack_audio_library):
    """An initialised engine; stopped, closed and collected before the server stops."""
    e = se.AudioEngine()
    e.initialize()
    yield e
    e.stop()
    e.close_stream()
    e.shutdown()
    del e
    gc.collect()


XVFB = "/usr/bin/Xvfb"


def _start_xvfb():
    """Starts Xvfb on a display it picks; returns (server, number), number "" when it exited."""
    read_end, write_end = os.pipe()
    # The server is not under test: an instrumented run's preloaded runtime stays out of it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    server = subprocess.Popen([XVFB, "-displayfd", str(write_end), "-screen", "0", "64x64x24",
                               "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    os.close(write_end)
    # The server writes the number and its newline in two writes and exits when the second one
    # fails, so the pipe stays open until the newline (or the end) has arrived.
    reported = b""
    deadline = time.monotonic() + 30
    try:
        while not reported.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(deadline - time.monotonic(), 0))
            chunk = os.read(read_end, 32) if ready else b""
            if not chunk:
                break
            reported += chunk
    finally:
        os.close(read_end)
    number = reported.decode().strip() if reported.endswith(b"\n") else ""
    if not number:
        server.kill()
        server.wait(timeout=30)
    return server, number


# The display of the session's tests, started by the first test that needs one. Only child
# processes of the tests connect to it, and what a client leaves there (its windows, its
# resources) the server frees when the client disconnects (-noreset only keeps the server from
# resetting when the last one has gone): a test meets the display as a fresh one would be.
_display = {}


@pytest.fixture(scope="session")
def _xvfb_session():
    yield _display
    server = _display.pop("server", None)
    if server is not None:
        server.terminate()
        server.wait(timeout=30)


@pytest.fixture
def xvfb(_xvfb_session):
    """A private Xvfb display (":N"); the server picks a free number and reports it when it is
    up. One server serves every test of the session; one that has ended is started again."""
    if not os.access(XVFB, os.X_OK):
        pytest.skip("Xvfb is not installed")
    server = _xvfb_session.get("server")
    if server is not None and server.poll() is None:
        return _xvfb_session["display"]
    # An X server starting at the same moment can take the number this one chose between its
    # socket and its lock file; this one then exits without reporting and is started again.
    for attempt in range(5):
        server, number = _start_xvfb()
        if number:
            break
        time.sleep(0.05 * (attempt + 1))
    else:
        pytest.fail("Xvfb did not report a display in 5 starts")
    _xvfb_session.update(server=server, display=":" + number)
    return _xvfb_session["display"]
