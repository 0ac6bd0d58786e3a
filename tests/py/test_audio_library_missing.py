"""An engine on a machine without the audio library: `initialize()` fails with the loader's
reason (the library it looked for and why), not with "Unknown error", which left only the
standard error stream to name the missing library."""
import subprocess
import sys

import pytest

from conftest import MODULE_DIR

pytestmark = pytest.mark.timeout(120)

CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import sorvel_engine as se
import _sorvel_sim as sim
sim.load_audio_library_for_test(sys.argv[2])  # before anything loads the library
engine = se.AudioEngine()
for attempt in range(2):  # the second initialisation meets the same missing library
    try:
        engine.initialize()
        print("initialised")
    except RuntimeError as e:
        print(e)
"""


def test_initialize_names_the_audio_library_it_could_not_load():
    """Catches an initialisation whose error said "Pa_Initialize failed: Unknown error" when
    libportaudio.so.2 was not installed: the loader's reason reached only stderr."""
    missing = "libsorvel-not-installed.so.2"
    run = subprocess.run([sys.executable, "-c", CHILD, str(MODULE_DIR), missing],
                         capture_output=True, text=True, timeout=100)
    assert run.returncode == 0, run.stderr
    expected = ("Pa_Initialize failed: the audio library could not be loaded: "
                f"{missing}: cannot open shared object file: No such file or directory")
    assert run.stdout.splitlines() == [expected, expected], run.stdout + run.stderr
