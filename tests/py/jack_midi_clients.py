"""Outside JACK MIDI clients for the bridge's timing tests, each a process of its own: the
test build's sorvel_jack_midi_client as a sender of notes at chosen frames or as a counter of
the absolute frame of every event it gets, and an engine in a child process that the tests can
stop and continue."""
import ctypes
import os
import pathlib
import select
import subprocess
import sys
import time

from conftest import BUILD_DIR, MODULE_DIR

CLIENT = BUILD_DIR / "test_plugins" / "sorvel_jack_midi_client"
RATE = 48000  # the private server's rate and period (conftest's jack_server)
PERIOD = 256


def server_environment():
    """The environment of a client of the private server: it sets JACK_DEFAULT_SERVER in the
    process's C environment, which os.environ does not see."""
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    name = libc.getenv(b"JACK_DEFAULT_SERVER").decode()
    return dict(os.environ, JACK_DEFAULT_SERVER=name, JACK_NO_START_SERVER="1")


def identity(note, velocity):
    """The score index of note i: note i % 128 with velocity 1 + (i / 128) % 127."""
    return (velocity - 1) * 128 + note


class LineProcess:
    """A child that answers commands on its standard input one line at a time."""

    # A JACK client opens within milliseconds; one that has not said it is ready after this
    # long waits on something that will not answer (a jammed JACK store, say).
    START_LIMIT_S = 30

    def __init__(self, argv, ready="ready"):
        self.process = subprocess.Popen(argv, env=server_environment(), text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        readable, _, _ = select.select([self.process.stdout], [], [], self.START_LIMIT_S)
        if not readable:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"{argv[0]} did not start within {self.START_LIMIT_S} s "
                                 "(its JACK client open did not return)")
        line = self.process.stdout.readline().strip()
        assert line == ready, f"{argv[0]} did not start: {line!r}"

    def ask(self, command, until="end"):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        lines = []
        while True:
            line = self.process.stdout.readline()
            assert line, f"the child ended while answering {command!r}"
            if line.strip() == until:
                return lines
            lines.append(line.split())

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
                self.process.wait(timeout=5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()


class JackMidiClient(LineProcess):
    """sorvel_jack_midi_client: kind "send" registers NAME:out, "count" NAME:in."""

    def __init__(self, kind, name):
        super().__init__([str(CLIENT), kind, name])
        self.port = f"{name}:{'out' if kind == 'send' else 'in'}"

    def play(self, count, spacing, chord=1, lead=4, first=0):
        """Note i at frame (i // chord) * spacing of the score, which starts `lead` periods
        after the next cycle (once the last score ended), with id first + i."""
        self.ask(f"go {count} {spacing} {chord} {lead} {first}", until="ok")

    def links(self):
        """How many ports are connected to this client's port."""
        return int(self.ask("links")[0][1])

    def dump(self):
        """(events, cycles): events as (absolute frame, [b0, b1, b2]) and cycles as (first
        frame, steady ns when the process callback began, jack_get_time, and the server's
        estimate of the cycle's start in microseconds)."""
        events, cycles = [], []
        for words in self.ask("dump"):
            if words[0] == "E":
                events.append((int(words[1]), [int(b) for b in words[2:5]]))
            elif words[0] == "C":
                cycles.append(tuple(int(w) for w in words[1:5]))
        return events, cycles


ENGINE_CHILD = r"""
import sys, threading, time
sys.path.insert(0, sys.argv[1])
import sorvel_engine as se

engine = se.AudioEngine()
source = sys.argv[2]
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    ids = [r["unique_id"] for r in se.windows_midi_endpoints()
           if r["input"] and r["name"] == source]
    if ids:
        break
    time.sleep(0.02)
engine.set_midi_input(ids[0] if ids else 0)
events = []
lock = threading.Lock()

def drain():
    while True:
        got = engine.drain_midi_events(4096)
        drops = se.windows_midi_queue_stats()["callback_drops"] if got else 0
        with lock:
            events.extend((e.host_time, e.status, e.data1, e.data2, drops) for e in got)
        time.sleep(0.005)

threading.Thread(target=drain, daemon=True).start()
print("ready" if ids else "no source", flush=True)
for line in sys.stdin:
    if line.strip() == "report":
        time.sleep(0.1)
        with lock:
            for e in events:
                print("E %d %d %d %d %d" % e)
        stats = se.windows_midi_queue_stats()
        print("S %d %d" % (stats["callback_drops"], stats["panic_requests"]))
        print("end", flush=True)
    elif line.strip() == "quit":
        break
"""


class EngineChild(LineProcess):
    """An engine in a child process listening to one JACK source, draining its events as they
    come; the test may stop and continue it."""

    def __init__(self, source):
        super().__init__([sys.executable, "-c", ENGINE_CHILD, str(MODULE_DIR), source])

    def report(self):
        """(events as (host_time, status, data1, data2, drops), callback_drops, panic_requests).
        An event's drops is callback_drops as read right after the event was drained: it counts
        every cycle lost before the event's own."""
        events, drops, panics = [], 0, 0
        for words in self.ask("report"):
            if words[0] == "E":
                events.append(tuple(int(w) for w in words[1:6]))
            elif words[0] == "S":
                drops, panics = int(words[1]), int(words[2])
        return events, drops, panics
