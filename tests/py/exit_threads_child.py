"""A process that exits while other threads use the engine, run by
test_exit_beside_engine_threads.py with a preloaded library whose static destructor holds the
end of exit() open. Daemon threads refresh the device list and probe a stream without the
interpreter lock; the MIDI owner thread runs its passes; and, by the scene, the JACK MIDI bridge
has a link open on the running server (named by JACK_DEFAULT_SERVER) or a simulated device
plays. Once the scene is set it prints "exiting" and ends: the interpreter returns, or the C
library's exit() is called from Python. Arguments: the ending ("interpreter" or "exit") and the
scene ("threads", "jack-midi", "simulated-device")."""
import ctypes
import sys
import tempfile
import threading
import time
from pathlib import Path

import _sorvel_sim as sim
import simulated_speakers
import sorvel_engine as se
from audio_files import write_constant_bank
from polling import wait_until


def jack_midi_link(e):
    """The bridge's client on the running server, with an input link open to a JACK client's
    MIDI source (kept in a global: the process ends with it open)."""
    global keys
    keys = sim.JackKeysAndEars()
    for attempt in range(5):  # a loaded machine's server may turn a client away for a moment
        if keys.open():
            break
        time.sleep(0.5)
    else:
        raise AssertionError(keys.error)
    e.set_midi_input(0)  # every input: the source opens once it is listed
    assert wait_until(lambda: keys.keys_connected), "the bridge never connected the source"


def simulated_device(e):
    """The simulated device playing a held sampler note two octaves above its sample, through
    the track's armed input: the render thread reads the sampler's interpolation tables every
    block."""
    bank = write_constant_bank(Path(tempfile.mkdtemp()), "held", 0.25)
    e.set_channel_strip_count(1)
    e.setup_track_nodes(1, [], [bank])
    e.cmd_set_track_armed(0, True)
    e.cmd_set_track_monitor(0, 2)
    e.set_midi_input(0)
    simulated_speakers.play(e)
    e.midi_send_test_event(0x90, 84, 127)
    assert wait_until(lambda: e.midi_events_seen > 0), "the note never reached the engine"


def forever(call):
    def run():
        while True:
            call()
    threading.Thread(target=run, daemon=True).start()


SCENES = {"threads": lambda e: None, "jack-midi": jack_midi_link,
          "simulated-device": simulated_device}

if __name__ == "__main__":
    ending, scene = sys.argv[1], sys.argv[2]
    if scene == "simulated-device":
        simulated_speakers.prepare()
    engine = se.AudioEngine()
    engine.initialize()
    SCENES[scene](engine)
    forever(engine.refresh_device_list)
    forever(engine.probe_stream)
    time.sleep(0.3)  # both threads go round a few times
    print("exiting", flush=True)
    if ending == "exit":
        ctypes.CDLL(None).exit(0)
