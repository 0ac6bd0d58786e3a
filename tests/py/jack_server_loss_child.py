"""One scenario of a JACK server paused, killed, terminated or restarted under an engine, run in
a child process by test_jack_server_loss.py so that an abort or a hang fails one test and the
library copies a lost server leaves behind stay out of the test run. Prints the server's name
first, then one JSON line of findings."""
import json
import signal
import subprocess
import sys
import threading
import time

import _sorvel_sim as sim
import sorvel_engine as se
from polling import wait_until


class Ticker:
    """A Python thread that ticks every 10 ms; its longest gap shows whether the interpreter lock
    stayed free."""

    def __init__(self):
        self.ticks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.ticks.append(time.monotonic())
            time.sleep(0.01)

    def longest_gap(self, since, until):
        stamps = [since] + [t for t in self.ticks if since <= t <= until] + [until]
        return max(b - a for a, b in zip(stamps, stamps[1:]))

    def stop(self):
        self._stop.set()
        self._thread.join(5)


def jack_device():
    return next(d.index for d in se.enumerate_devices()
                if d.host_api_type == "jack" and d.max_output_channels >= 2)


def playing_engine():
    e = se.AudioEngine()
    e.initialize()
    r = e.open_stream(jack_device(), 48000.0, 256)
    assert r.success, (r.error_code, r.error_message)
    e.start()
    assert wait_until(lambda: e.callback_epoch >= 10, 20), "no callbacks"
    return e


def plays(e):
    """Opens, starts, waits for ten blocks and stops; the open's error when it fails."""
    try:
        e.open_stream(jack_device(), 48000.0, 256)
    except (RuntimeError, StopIteration) as err:
        return f"open failed: {err!r}"
    e.start()
    start = e.callback_epoch
    ok = wait_until(lambda: e.callback_epoch >= start + 10, 20)
    e.stop()
    e.close_stream()
    return "played" if ok else "no callbacks"


def pause_quietly(server, e):
    """Pauses the server and waits until blocks have stopped coming. A shell resumes it after
    three seconds whatever this process does, so a call that waits on the server (holding the
    interpreter lock or not) ends."""
    assert server.pause()
    safety = subprocess.Popen(["sh", "-c", f"sleep 3; kill -CONT {server.pid}"])
    seen = e.callback_epoch
    while True:
        time.sleep(0.03)
        if e.callback_epoch == seen:
            return safety
        seen = e.callback_epoch


def paused_call(server, call):
    """Item: a stop, close or halt under a paused server returns at once with the interpreter
    lock free."""
    e = playing_engine()
    ticker = Ticker()
    safety = pause_quietly(server, e)
    t0 = time.monotonic()
    getattr(e, call)()
    t1 = time.monotonic()
    time.sleep(0.05)
    gap = ticker.longest_gap(t0, time.monotonic())
    server.resume()
    safety.wait()
    ticker.stop()
    e.stop()
    e.close_stream()
    closed = sim.open_stream_count() == 0
    e.shutdown()
    return {"seconds": t1 - t0, "longest_tick_gap": gap, "closed": closed}


def kill_during_stop(server):
    """Item: the server is killed while a stop waits on it (paused); the close that follows must
    not end the process."""
    e = playing_engine()
    safety = pause_quietly(server, e)
    stopper = threading.Thread(target=e.stop)
    stopper.start()
    time.sleep(0.2)
    server.end_with_signal(signal.SIGKILL)
    safety.wait()
    stopper.join(10)
    t0 = time.monotonic()
    e.close_stream()
    seconds = time.monotonic() - t0
    e.shutdown()
    del e
    return {"stop_returned": not stopper.is_alive(), "close_seconds": seconds}


def loss_and_restart(server, sig):
    """Items: a killed or terminated server is reported as a dead stream within a second, and
    once the stream is closed the restarted server plays, in the same engine and a new one."""
    e = playing_engine()
    t0 = time.monotonic()
    server.end_with_signal(sig)
    reported = wait_until(lambda: e.get_device_events().stream_died and not e.is_running
                          and not e.stream_state().is_running, 5)
    seconds = time.monotonic() - t0
    assert server.start_named(server.name), server.error
    other = se.AudioEngine()
    other.initialize()
    refused = ""
    try:
        other.open_stream(jack_device(), 48000.0, 256)
        other.close_stream()
    except RuntimeError as err:
        refused = str(err)
    t1 = time.monotonic()
    e.close_stream()
    close_seconds = time.monotonic() - t1
    same = plays(e)
    new = plays(other)
    other.shutdown()  # a refresh changes nothing while another engine holds the library
    refreshed = e.refresh_device_list()
    after_refresh = plays(e)
    e.shutdown()
    return {"reported": reported, "seconds": seconds, "close_seconds": close_seconds,
            "refused_while_open": refused, "same_engine": same, "new_engine": new,
            "refreshed": refreshed, "after_refresh": after_refresh}


def idle_loss(server):
    """Item: a server killed while no stream is open; the device refresh that follows must not
    end the process, and after a restart the server plays again."""
    e = se.AudioEngine()
    e.initialize()
    server.end_with_signal(signal.SIGKILL)
    refreshed_while_gone = e.refresh_device_list()
    listed_while_gone = any(d.host_api_type == "jack" for d in se.enumerate_devices())
    assert server.start_named(server.name), server.error
    refreshed = e.refresh_device_list()
    played = plays(e)
    e.shutdown()
    return {"refreshed_while_gone": refreshed_while_gone, "listed_while_gone": listed_while_gone,
            "refreshed": refreshed, "played": played}


def main(scenario):
    server = sim.JackServer()
    assert server.start(10000), server.error
    print(json.dumps({"server": server.name}), flush=True)
    if scenario.startswith("pause-"):
        found = paused_call(server, scenario[len("pause-"):])
    elif scenario == "kill-during-stop":
        found = kill_during_stop(server)
    elif scenario == "idle-kill":
        found = idle_loss(server)
    else:
        found = loss_and_restart(server, {"kill": signal.SIGKILL, "term": signal.SIGTERM}[scenario])
    if not server.running:
        assert server.start_named(server.name), server.error  # frees a SIGKILLed server's slot
    assert server.stop(), "a stream is still open on the server"
    print(json.dumps(found), flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
