"""MIDI output to a JACK client the project did not write: jack_midi_dump (from jackd2) on a
private dummy server receives a 200-note burst sent in one call. The dump's own ring holds
fewer events than that, and it says so for each one it skips; every note reaches its process
callback either way, and the backend counts exactly what JACK took."""
import queue
import shutil
import subprocess
import threading
import time

import pytest

from jack_midi_clients import server_environment

pytestmark = [
    pytest.mark.timeout(120),
    pytest.mark.skipif(shutil.which("jack_midi_dump") is None, reason="jack_midi_dump missing"),
]

DUMP_PORT = "midi-monitor:input"  # jack_midi_dump's client and port


def note_on(note):
    return 0x20900064 | (note & 0x7F) << 8  # MIDI 1.0 note-on word, group 0, channel 0


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.05)
    return condition()


def test_a_burst_reaches_jack_midi_dump_whole(se, alsa_null, jack_server):
    dump = subprocess.Popen(["jack_midi_dump"], env=server_environment(), text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in dump.stdout],
                     daemon=True).start()
    engine = se.AudioEngine()
    try:
        destination = wait_for(lambda: next(
            (r["unique_id"] for r in se.windows_midi_endpoints()
             if r["output"] and r["name"] == DUMP_PORT), 0))
        assert destination, "jack_midi_dump's port is not listed"
        engine.set_midi_output(destination)

        def warm_note_heard():
            engine.midi_send_ump_output([note_on(127)])
            time.sleep(0.02)
            return any("note on" in lines.get() for _ in range(lines.qsize()))

        assert wait_for(warm_note_heard), "the output never reached jack_midi_dump"
        time.sleep(0.3)  # the last warm-up notes land
        while not lines.empty():
            lines.get()

        sent_before = se.windows_midi_output_stats()["sent_packets"]
        assert engine.midi_send_ump_output([note_on(k) for k in range(200)]) is True
        heard = []
        deadline = time.monotonic() + 20
        while len(heard) < 200 and time.monotonic() < deadline:
            try:
                heard.append(lines.get(timeout=0.2))
            except queue.Empty:
                pass
        printed = [line for line in heard if "note on" in line]
        skipped = [line for line in heard if "ringbuffer was full" in line]
        assert len(printed) + len(skipped) == 200, heard[-3:]
        # What JACK took reaches the statistics at the owner thread's next pass, which can come
        # after the dump printed every note.
        wait_for(lambda: se.windows_midi_output_stats()["sent_packets"] - sent_before >= 200, 5)
        stats = se.windows_midi_output_stats()
        assert stats["sent_packets"] - sent_before == 200
        assert stats["native_send_failures"] == 0
    finally:
        engine.set_midi_output(0)
        del engine
        dump.kill()
        dump.wait()
