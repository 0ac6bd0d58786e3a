"""A process ends cleanly when it exits while other threads use the engine. exit() (also at the
end of an interpreter's exit) runs the static destructors while those threads go on: threads
inside engine calls that let go of the interpreter lock, the MIDI owner thread, the JACK MIDI
bridge's client and the threads libjack runs for it, a simulated device's render thread. A
library preloaded into each child, whose own static destructor only sleeps, holds the end of
exit() open after the engine's static destructors would have run, so a thread that reaches
what one of them freed meets it. Each case is a few children (exit_threads_child.py) that must
exit 0."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import BUILD_DIR, MODULE_DIR
from jack_midi_clients import server_environment
from side_by_side import run_side_by_side
from test_jack_server_loss import failure_excerpt

pytestmark = pytest.mark.timeout(180)

HERE = Path(__file__).resolve().parent

# Runs last of the process's exit handlers but the loader's own, since it is registered first.
SLEEPER = """
#include <chrono>
#include <thread>
namespace {
struct HoldsTheEndOfExitOpen {
    ~HoldsTheEndOfExitOpen() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }
} held;
}
"""


@pytest.fixture(scope="module")
def exit_sleeper(tmp_path_factory):
    """The preloaded library that holds the end of exit() open for 1.5 s."""
    folder = tmp_path_factory.mktemp("exit_sleeper")
    source, library = folder / "sleeper.cpp", folder / "libsorvel_exit_sleeper.so"
    source.write_text(SLEEPER)
    compiler = shutil.which("g++")
    assert compiler, "g++ builds the preloaded library"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(source)],
                   check=True, timeout=120)
    return library


CHILDREN_PER_CASE = 2
CHILD_LIMIT_S = 90

SCENES = [
    # Caught the MIDI owner thread's endpoint listing reading the JACK MIDI bridge after exit()
    # had destroyed it (a double free or a segmentation fault), and a refresh reading the
    # audio library's freed state.
    "jack-midi",
    # Caught a refresh reading the audio library's state after exit() had destroyed it, with no
    # JACK server (seen by the address sanitizer).
    "threads",
    # Caught the render thread reading the sampler's interpolation tables after exit() had
    # destroyed them (seen by the address sanitizer).
    "simulated-device",
]


@pytest.mark.parametrize("ending", ["interpreter", "exit"],
                         ids=["interpreter exit", "exit()"])
@pytest.mark.parametrize("scene", SCENES)
def test_exit_while_threads_use_the_engine_ends_the_process_cleanly(
        request, session_alsa_config, exit_sleeper, scene, ending):
    if scene == "jack-midi":
        request.getfixturevalue("jack_server")
        env = server_environment()
    else:
        env = dict(os.environ, JACK_DEFAULT_SERVER=f"sorvel-test-none-{os.getpid()}",
                   JACK_NO_START_SERVER="1")
    env["PYTHONPATH"] = os.pathsep.join([str(MODULE_DIR), str(HERE), env.get("PYTHONPATH", "")])
    env["SORVEL_BUILD_DIR"] = str(BUILD_DIR)
    env["ALSA_CONFIG_PATH"] = session_alsa_config
    # After the sanitizer runtimes, which must come first, when the tests run against them.
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(exit_sleeper)]))
    ends = run_side_by_side([sys.executable, str(HERE / "exit_threads_child.py"), ending, scene],
                            env, CHILDREN_PER_CASE, CHILD_LIMIT_S)
    for returncode, stdout, stderr in ends:
        assert "exiting" in stdout, stderr[-3000:]
        assert returncode == 0, failure_excerpt(stderr)


def test_no_object_of_the_engine_leaves_a_process_wide_object_to_a_static_destructor():
    """Catches a process-wide object of the engine's libraries destroyed by exit() while threads
    may still use it (the JACK MIDI bridge, the audio library, the simulated audio and MIDI
    worlds, the sampler's interpolation tables were): an object file that registers a static
    destructor calls __cxa_atexit."""
    nm = shutil.which("nm")
    assert nm, "binutils' nm reads the built objects"
    archives = [BUILD_DIR / "libsorvel_core.a", BUILD_DIR / "bindings" / "libsorvel_bindings.a"]
    for archive in archives:
        assert archive.exists(), archive
    listing = subprocess.run([nm, "-A", "--undefined-only", *map(str, archives)],
                             capture_output=True, text=True, check=True, timeout=120).stdout
    registering = sorted({line.split(":")[1] for line in listing.splitlines()
                          if line.endswith(" __cxa_atexit")})
    assert registering == []
