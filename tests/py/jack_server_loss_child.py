"""One scenario of a JACK server paused, killed, terminated or restarted under an engine, run in
a child process by test_jack_server_loss.py so that an abort or a hang fails one test and the
library copies a lost server leaves behind stay out of the test run. Prints the server's name
first, then one JSON line of findings."""
import ctypes
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

import _sorvel_sim as sim
import sorvel_engine as se
from gil_probe import run_delay_seconds
from polling import wait_until


class Ticker:
    """A Python thread that ticks every 10 ms; its longest gap shows whether the interpreter lock
    stayed free. A gap leaves out the time the thread waited for a CPU (the scheduler's run-queue
    delay): a loaded machine can hold a runnable thread back for most of a second, while a held
    interpreter lock keeps it asleep, which counts."""

    def __init__(self):
        self.ticks = []  # marks: (time, the thread's run-queue delay so far)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.ticks.append(self.mark())
            time.sleep(0.01)

    def mark(self):
        """Now, as longest_gap measures it."""
        return time.monotonic(), run_delay_seconds(self._thread.native_id)

    def longest_gap(self, since, until):
        """The longest time between two marks from `since` to `until` (marks) that the thread
        did not spend waiting for a CPU."""
        marks = [since] + [m for m in self.ticks if since[0] <= m[0] <= until[0]] + [until]
        return max((b[0] - a[0]) - (b[1] - a[1]) for a, b in zip(marks, marks[1:]))

    def stop(self):
        self._stop.set()
        self._thread.join(5)


def jack_device():
    return next(d.index for d in se.enumerate_devices()
                if d.host_api_type == "jack" and d.max_output_channels >= 2)


def playing_engine(with_input=False):
    e = se.AudioEngine()
    e.initialize()
    device = jack_device()
    extra = dict(input_device_index=device, enable_input=True,
                 requested_input_channels=2) if with_input else {}
    r = e.open_stream(device, 48000.0, 256, **extra)
    assert r.success, (r.error_code, r.error_message)
    e.start()
    assert wait_until(lambda: e.callback_epoch >= 10, 20), "no callbacks"
    return e


# The silence after which the engine takes a running stream for lost (its last block half a
# second ago), less what polling may miss of it.
LOSS_SILENCE = 0.45

# Streams played again (see open_and_play), each with what the first one met.
replays = []


def ten_blocks(e, start):
    """Waits (at most 20 s) for ten blocks after callback_epoch `start`: None once they came,
    else what happened instead; and whether the stream was found dead only after its blocks had
    stopped for the silence that marks a loss."""
    last, moved = start, time.monotonic()
    deadline = moved + 20
    while time.monotonic() < deadline:
        epoch, now = e.callback_epoch, time.monotonic()
        if epoch >= start + 10:
            return None, False
        if epoch != last:
            last, moved = epoch, now
        if e.get_device_events().stream_died:
            return (f"no callbacks: {epoch - start} blocks, then died after {now - moved:.2f} s "
                    f"without one"), now - moved >= LOSS_SILENCE
        time.sleep(0.005)
    return (f"no callbacks: {e.callback_epoch - start} blocks, running {e.is_running}, "
            f"died {e.get_device_events().stream_died}"), False


def open_and_play(e, frames_per_buffer):
    """Opens, starts and waits for ten blocks, leaving the stream open; None once they came,
    else what failed. A loaded machine can hold the server or its client back past the silence
    that marks a loss, and the engine then rightly takes the stream for lost: on a server this
    process leaves running, a stream found dead after its blocks stopped for that silence is
    closed and played once more. One that died while its blocks still came is not."""
    for attempt in range(2):
        try:
            e.open_stream(jack_device(), 48000.0, frames_per_buffer)
            start = e.callback_epoch
            e.start()
        except (RuntimeError, StopIteration) as err:
            return f"failed: {err!r}"
        failed, silenced = ten_blocks(e, start)
        if not silenced or attempt == 1:
            return failed
        replays.append(failed)
        print(f"played again after: {failed}", file=sys.stderr, flush=True)
        e.close_stream()


def play_on(e, frames_per_buffer=256):
    """Opens, starts and waits for ten blocks, leaving the stream running; "played", or what
    failed."""
    return open_and_play(e, frames_per_buffer) or "played"


def plays(e):
    """Opens, starts, waits for ten blocks and stops; "played", or what failed."""
    failed = open_and_play(e, 256)
    e.stop()
    e.close_stream()
    return failed or "played"


def plays_again(e, attempts=3):
    """plays(), tried again a second later as a user would, up to `attempts` times in all, for
    checks that a library still serves after a case: on a loaded machine the close of a stream
    set aside in that case can outlast one open's wait for it, and a JACK MIDI listing one
    start's wait for the libjack gate."""
    for attempt in range(attempts):
        try:
            outcome = plays(e)
        except RuntimeError as err:  # the start failed
            outcome = f"start failed: {err!r}"
            e.close_stream()
        if outcome == "played" or attempt == attempts - 1:
            return outcome
        time.sleep(1.0)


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


def call_while_paused(server, e, call):
    """Runs call() with the server paused and a ticker running; (seconds, longest tick gap,
    what the call returned). The server runs again afterwards."""
    ticker = Ticker()
    safety = pause_quietly(server, e)
    start = ticker.mark()
    result = call()
    t1 = time.monotonic()
    time.sleep(0.05)
    gap = ticker.longest_gap(start, ticker.mark())
    server.resume()
    safety.wait()
    ticker.stop()
    return t1 - start[0], gap, result


def paused_call(server, call):
    """Item: a stop, close or halt under a paused server returns at once with the interpreter
    lock free."""
    e = playing_engine()
    seconds, gap, _ = call_while_paused(server, e, getattr(e, call))
    e.stop()
    e.close_stream()
    closed = sim.open_stream_count() == 0
    e.shutdown()
    return {"seconds": seconds, "longest_tick_gap": gap, "closed": closed}


# Calls that take the graph lock, which waits up to its bound for the device's next blocks.
GRAPH_WAIT_CALLS = {
    "start_recording": lambda e, d: e.start_recording(os.path.join(d, "take.wav")),
    "create_audio_file_node": lambda e, d: e.create_audio_file_node(
        bytes(8 * 4800), 2, 48000, 0.0, 1.0, 0.0, 1.0),
    "set_channel_strip_count": lambda e, d: e.set_channel_strip_count(2),
    "setup_track_nodes": lambda e, d: e.setup_track_nodes(2),
    "destroy_all_audio_file_nodes": lambda e, d: e.destroy_all_audio_file_nodes(),
}


def graph_wait_call(server, call):
    """Item: a call whose graph lock waits out its bound under a paused server lets the
    interpreter lock go for that wait: a 10 ms Python ticker keeps ticking."""
    e = playing_engine(with_input=True)
    folder = tempfile.mkdtemp()
    e.create_audio_file_node(bytes(8 * 4800), 2, 48000, 0.0, 1.0, 0.0, 1.0)
    seconds, gap, result = call_while_paused(server, e,
                                             lambda: GRAPH_WAIT_CALLS[call](e, folder))
    if e.is_recording:
        e.stop_recording()
    e.stop()
    e.close_stream()
    e.shutdown()
    return {"seconds": seconds, "longest_tick_gap": gap, "result": repr(result)}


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


def repeated_losses(server, engines):
    """Item: ten losses in one process, the server killed and terminated in turn and started
    again under its name; after each, the stream closed and the server playing again in the same
    engine, in a new engine, or in the same engine after a device refresh."""
    e = se.AudioEngine()
    e.initialize()
    cycles = []
    played = play_on(e)
    for cycle in range(10):
        sig = signal.SIGKILL if cycle % 2 == 0 else signal.SIGTERM
        server.end_with_signal(sig)
        reported = wait_until(lambda: e.get_device_events().stream_died and not e.is_running, 5)
        e.close_stream()
        assert server.start_named(server.name), server.error
        refreshed = None
        if engines == "new":
            e.shutdown()
            e = se.AudioEngine()
            e.initialize()
        elif engines == "refresh":
            refreshed = e.refresh_device_list()
            # A server restarted under its name can refuse the clients of this refresh (seen
            # under load: no JACK listed after it); a user refreshes again (see reach_jack).
            reach_jack(e, refresh=False)
        cycles.append({"before": played, "reported": reported, "refreshed": refreshed})
        print(json.dumps({"cycle": cycle, **cycles[-1]}), file=sys.stderr, flush=True)
        played = play_on(e)
    e.close_stream()
    e.shutdown()
    return {"cycles": cycles, "last": played}


def jack_listed():
    return any(d.host_api_type == "jack" for d in se.enumerate_devices())


def reach_jack(e, refresh):
    """A kill that came while the last open renewed the library leaves a copy that never saw
    the restarted server: a refresh reaches it, as a user's would. Refreshing only when JACK is
    missing leaves the MIDI system listing JACK ports while servers die under it; a server
    restarted under the same name can refuse the first client this process opens on it, so
    such a user refreshes again."""
    if refresh:
        e.refresh_device_list()
        return
    refreshed = []
    for _ in range(3):
        if jack_listed():
            return
        refreshed.append(e.refresh_device_list())
        time.sleep(0.2)
    assert jack_listed(), f"no JACK device listed after refreshes that returned {refreshed}"


def kill_during_open(server, seed, refresh):
    """Item: the server dies while a stream opens or starts, at a delay drawn from a seeded
    range; the open or the start fails naming the lost server (or succeeds when the death came
    after it), and the process neither aborts nor hangs. The kill comes from another process, so
    it also lands in calls that hold the interpreter lock."""
    rng = random.Random(seed)
    e = se.AudioEngine()
    e.initialize()
    attempts = []
    for attempt in range(12):
        sig = signal.SIGKILL if attempt % 3 else signal.SIGTERM
        delay = rng.uniform(0.0, 0.04)
        reach_jack(e, refresh)
        device = jack_device()
        killer = subprocess.Popen(["sh", "-c", f"sleep {delay:.4f}; kill -{int(sig)} {server.pid}"])
        t0 = time.monotonic()
        try:
            e.open_stream(device, 48000.0, 256)
            e.start()
            outcome = "ok"
        except RuntimeError as err:
            outcome = str(err)
        seconds = time.monotonic() - t0
        killer.wait()
        server.end_with_signal(signal.SIGKILL)  # reaps the server the shell ended
        e.close_stream()
        attempts.append({"signal": sig.name, "delay_ms": round(delay * 1000, 1),
                         "outcome": outcome, "seconds": round(seconds, 3)})
        print(json.dumps(attempts[-1]), file=sys.stderr, flush=True)
        assert server.start_named(server.name), server.error
    reach_jack(e, refresh)
    played = plays(e)
    e.shutdown()
    return {"server": server.name, "attempts": attempts, "after": played}


def two_engines_loss(server, refresher):
    """Item: two engines across a loss, one idle and one playing; the playing one closes and
    tries an open while the server is down (the library is renewed then, without JACK); the
    server is restarted under its name. The open names the lost server, and the next refresh of
    either engine lists JACK again although the other engine still holds the library."""
    idle = se.AudioEngine()
    idle.initialize()
    playing = playing_engine()
    device = jack_device()
    server.end_with_signal(signal.SIGTERM)
    reported = wait_until(lambda: playing.get_device_events().stream_died, 5)
    playing.close_stream()
    try:
        playing.open_stream(device, 48000.0, 256)
        refused = "opened"
        playing.close_stream()
    except RuntimeError as err:
        refused = str(err)
    listed_while_gone = jack_listed()
    assert server.start_named(server.name), server.error
    refreshed = (idle if refresher == "idle" else playing).refresh_device_list()
    listed = jack_listed()
    played = plays(playing)
    idle.shutdown()
    playing.shutdown()
    return {"reported": reported, "refused": refused, "listed_while_gone": listed_while_gone,
            "refreshed": refreshed, "listed": listed, "played": played}


def long_blocks(server, frames_per_buffer):
    """Item: a healthy stream whose blocks last longer than the silence that marks a lost server
    runs on: 4 s without a loss, then stops and closes as a healthy stream does."""
    e = se.AudioEngine()
    e.initialize()
    e.open_stream(jack_device(), 48000.0, frames_per_buffer)
    start = e.callback_epoch
    e.start()
    time.sleep(4.0)
    died = e.get_device_events().stream_died
    running = e.is_running
    blocks = e.callback_epoch - start
    t0 = time.monotonic()
    e.stop()
    e.close_stream()
    seconds = time.monotonic() - t0
    # A stream the library had set aside would leave its copy to be replaced; a healthy one
    # leaves it serving, so the next stream plays at once.
    after = play_on(e)
    e.close_stream()
    e.shutdown()
    return {"died": died, "running": running, "blocks": blocks, "stop_close_seconds": seconds,
            "after": after}


class JackClients:
    """Counts the clients of the running server whose names start a given way, through a JACK
    client of this test's own (clients of one name are told apart by a numbered suffix)."""

    def __init__(self):
        self.jack = ctypes.CDLL("libjack.so.0")
        self.jack.jack_client_open.restype = ctypes.c_void_p
        self.jack.jack_client_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
        self.jack.jack_get_uuid_for_client_name.restype = ctypes.c_void_p
        self.jack.jack_get_uuid_for_client_name.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        self.jack.jack_free.argtypes = [ctypes.c_void_p]
        self.jack.jack_client_close.argtypes = [ctypes.c_void_p]

    def count(self, name):
        client = self.jack.jack_client_open(b"sorvel-client-census", 1, None)  # no server start
        assert client, "the census client cannot reach the server"
        found = 0
        for i in range(64):
            uuid = self.jack.jack_get_uuid_for_client_name(
                client, (name if i == 0 else f"{name}-{i:02d}").encode())
            if uuid:
                found += 1
                self.jack.jack_free(uuid)
        self.jack.jack_client_close(client)
        return found


def threads():
    return len(os.listdir("/proc/self/task"))


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def mappings():
    with open("/proc/self/maps") as maps:
        return sum(1 for _ in maps)


def pause_cycles(server):
    """Item: a pause past the silence that marks a loss, on a server that lives on, eight times;
    each lost stream is closed (after the server continued, or while it is still paused) and a
    new one opened. The set-aside streams' clients and threads go with their close: one audio
    client and one watch per open stream, and no growth of threads or descriptors."""
    census = JackClients()
    e = se.AudioEngine()
    e.initialize()
    played = [play_on(e)]
    counts = []
    for cycle in range(8):
        assert server.pause()
        time.sleep(1.0)
        closed_while_paused = cycle % 2 == 1
        if closed_while_paused:
            e.close_stream()
        assert server.resume()
        reported = wait_until(lambda: e.get_device_events().stream_died, 5)
        e.close_stream()
        played.append(play_on(e))
        # Threads of calls that returned, and of streams closed, end on their own: settle first.
        if cycle == 0:
            time.sleep(0.5)
            base = {"threads": threads(), "descriptors": descriptors(), "mappings": mappings()}
        counts.append({"cycle": cycle, "reported": reported, "threads": threads(),
                       "descriptors": descriptors(), "mappings": mappings()})
        print(json.dumps(counts[-1]), file=sys.stderr, flush=True)
    wait_until(lambda: threads() <= base["threads"] and descriptors() <= base["descriptors"], 5)
    final = {"threads": threads(), "descriptors": descriptors(), "mappings": mappings(),
             "audio_clients": census.count("PortAudio"),
             "watch_clients": census.count("sorvel-server-watch")}
    e.close_stream()
    e.shutdown()
    return {"played": played, "base": base, "final": final, "cycles": counts}


def timed(call):
    """(seconds, result) of one engine call; a failed open raises, giving [False, message]."""
    start = time.monotonic()
    try:
        result = call()
    except RuntimeError as error:
        result = [False, str(error)]
    if not isinstance(result, (bool, list)):
        result = [getattr(result, "success", getattr(result, "supported", None)),
                  result.error_message]
    return time.monotonic() - start, result

class OpenInBackground:
    """Engine `e`'s open of `device` on a thread of its own, started at once: its result
    (timed()'s) and when it began and ended, for cases that act while it waits on a server."""

    def __init__(self, e, device):
        self.result = None
        self.began = self.ended = None
        self._thread = threading.Thread(target=self._open, args=(e, device))
        self._thread.start()

    def _open(self, e, device):
        self.began = time.monotonic()
        self.result = timed(lambda: e.open_stream(device, 48000.0, 256))[1]
        self.ended = time.monotonic()

    def join(self):
        self._thread.join(60)

    def outlasted(self, t0):
        """Whether the open began before `t0` and went on for a second after it."""
        return self.began < t0 and self.ended > t0 + 1.0



def midi_output_on_a_stopped_server(server):
    """Item: a JACK MIDI output selected while the server is stopped sends the MIDI owner into
    libjack, where it holds the libjack gate; probe_stream, open_stream and refresh_device_list
    on another thread each return within their bounds, naming the server, while a Python thread
    keeps ticking. A shell continues the server after 90 s whatever this process does."""
    from jack_midi_clients import JackMidiClient

    ears = JackMidiClient("count", "sorvel-stopped-ears")
    e = se.AudioEngine()
    e.initialize()
    device = jack_device()

    def destination():
        return next((r["unique_id"] for r in se.windows_midi_endpoints()
                     if r["output"] and r["name"] == ears.port), 0)

    assert wait_until(destination, 20), "the JACK MIDI destination is never listed"
    ticker = Ticker()
    assert server.pause()
    # Its own session and no pipes of ours: ending it early leaves no sleep holding our output.
    safety = subprocess.Popen(["sh", "-c", f"sleep 90; kill -CONT {server.pid}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    start = ticker.mark()
    t0 = start[0]
    e.set_midi_output(destination())
    # A note-on: the owner opens the output for it. An open that met the audio library inside
    # libjack (a probe, on a loaded machine) gives the note up, as the owner gives up a note it
    # cannot send; the next note opens the output again.
    note = [0x20903C64]
    e.midi_send_ump_output(note)
    sent = time.monotonic()
    # Each probe answers at once until the owner's call has stayed inside libjack, then fails.
    probes = []
    while time.monotonic() - t0 < 20:
        probes.append(timed(lambda: e.probe_stream(device, 48000.0, 256)))
        if not probes[-1][1][0]:
            break
        if time.monotonic() - sent > 1.0:
            e.midi_send_ump_output(note)
            sent = time.monotonic()
        time.sleep(0.05)
    found = {"probe_seconds": max(p[0] for p in probes), "probe": probes[-1][1]}
    found["open_seconds"], found["open"] = timed(lambda: e.open_stream(device, 48000.0, 256))
    found["refresh_seconds"], found["refresh"] = timed(e.refresh_device_list)
    found["longest_tick_gap"] = ticker.longest_gap(start, ticker.mark())
    server.resume()
    os.killpg(safety.pid, signal.SIGKILL)
    safety.wait()
    ticker.stop()
    # The owner's call returns once the server continues, and JACK serves again after a
    # refresh (the library copy set down while the gate was closed is renewed).
    def refreshed_to_jack():
        e.refresh_device_list()
        try:
            return jack_listed()
        except RuntimeError:  # the refresh found the library still unusable
            return False

    found["relisted"] = wait_until(refreshed_to_jack, 20)
    found["after"] = plays(e)
    e.set_midi_output(0)
    e.close_stream()
    e.shutdown()
    ears.close()
    return found


def refresher(e, period=0.02):
    """Refreshes `e`'s device list every `period` seconds on a thread of its own until stopped.
    After each refresh that returned True, notes whether any ALSA device is listed: a library
    that the refresh left without a usable copy lists none."""
    state = {"stop": threading.Event(), "results": [], "true_without_alsa": 0}

    def run():
        while not state["stop"].is_set():
            refreshed = e.refresh_device_list()
            state["results"].append(refreshed)
            if refreshed and not any(d.host_api_type == "alsa" for d in se.enumerate_devices()):
                state["true_without_alsa"] += 1
            time.sleep(period)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def stop():
        state["stop"].set()
        thread.join(60)
        return {"refreshes": len(state["results"]), "true": sum(state["results"]),
                "true_without_alsa": state["true_without_alsa"]}

    return stop


def refreshed_to_jack(e, limit=10.0):
    """Refreshes `e` until a refresh returns True with JACK listed; (seconds, refreshes made)
    or (None, refreshes) after `limit` seconds."""
    t0 = time.monotonic()
    made = 0
    while time.monotonic() - t0 < limit:
        made += 1
        if e.refresh_device_list() and jack_listed():
            return round(time.monotonic() - t0, 3), made
        time.sleep(0.1)
    return None, made


def refresh_storm(server, engines, seed):
    """Item: engines initialised on a running server, with no stream open; the first refreshes
    every 20 ms while the server is terminated, then fifteen times started, left up a drawn
    0-0.3 s and terminated, then started for good. Afterwards every engine's refresh lists JACK
    again, no refresh returned True with no usable library, and an open of the last engine
    plays."""
    rng = random.Random(seed)
    made = [se.AudioEngine() for _ in range(engines)]
    for e in made:
        e.initialize()
    stop = refresher(made[0])
    server.end_with_signal(signal.SIGTERM)
    ups = []
    for _ in range(15):
        assert server.start_named(server.name), server.error
        up = rng.uniform(0.0, 0.3)
        ups.append(round(up, 3))
        time.sleep(up)
        server.end_with_signal(signal.SIGTERM)
    assert server.start_named(server.name), server.error
    storm = stop()
    relisted = [refreshed_to_jack(e) for e in made]
    played = plays(made[-1])
    for e in made:
        e.shutdown()
    return {"seed": seed, "ups": ups, "storm": storm, "relisted": relisted, "played": played}


def quick_restart_open(server, engines, refreshing, seed):
    """Item: the first engine refreshes every 20 ms while the server is started, left up a drawn
    0-0.3 s, terminated and started again; 0.3 s later the last engine opens a stream on the
    running server, which must play, eight rounds. The refreshes go on until the open ("through")
    or end with the first start ("while-up"): the last refresh then made its copy of the library
    against the server that was terminated."""
    rng = random.Random(seed)
    made = [se.AudioEngine() for _ in range(engines)]
    for e in made:
        e.initialize()
    found = []
    for round_ in range(8):
        server.end_with_signal(signal.SIGTERM)
        stop = refresher(made[0])
        assert server.start_named(server.name), server.error
        up = rng.uniform(0.0, 0.3)
        time.sleep(up)
        if refreshing == "while-up":
            stop()
        server.end_with_signal(signal.SIGTERM)
        assert server.start_named(server.name), server.error
        time.sleep(0.3)
        if refreshing == "through":
            stop()
        t0 = time.monotonic()
        outcome = plays(made[-1])
        found.append({"round": round_, "up": round(up, 3), "outcome": outcome,
                      "seconds": round(time.monotonic() - t0, 3)})
        print(json.dumps(found[-1]), file=sys.stderr, flush=True)
    for e in made:
        e.shutdown()
    return {"seed": seed, "rounds": found}


def quick_restart_storm(server, engines, seed, rounds=10):
    """Item: quick restarts (the server killed or terminated, as drawn, and started again at
    once) while every engine refreshes its device list every 20 ms, through each restart and the
    open that follows it; every round JACK is listed again and the last engine's open plays."""
    rng = random.Random(seed)
    made = [se.AudioEngine() for _ in range(engines)]
    for e in made:
        e.initialize()
    stops = [refresher(e) for e in made]
    found = []
    for round_ in range(rounds):
        sig = signal.SIGKILL if rng.random() < 0.5 else signal.SIGTERM
        server.end_with_signal(sig)
        assert server.start_named(server.name), server.error
        up = rng.uniform(0.0, 0.3)
        time.sleep(up)
        t0 = time.monotonic()
        listed = wait_until(jack_listed, 10)
        outcome = plays(made[-1])
        found.append({"round": round_, "signal": sig.name, "up": round(up, 3), "listed": listed,
                      "outcome": outcome, "seconds": round(time.monotonic() - t0, 3)})
        print(json.dumps(found[-1]), file=sys.stderr, flush=True)
    storms = [stop() for stop in stops]
    for e in made:
        e.shutdown()
    return {"seed": seed, "rounds": found, "storms": storms}


def dead_segment_sizes(lines):
    """The sizes of the mappings (lines of /proc/self/maps) of servers' shared memory whose file
    is gone and that are larger than a page or two: a running server removes the files of its
    clients' small segments once they are mapped; its large ones go only as it ends."""
    sizes = []
    for m in lines:
        if "/dev/shm/jack-" in m and "(deleted)" in m:
            begin, _, end = m.split()[0].partition("-")
            size = int(end, 16) - int(begin, 16)
            if size > 65536:
                sizes.append(size)
    return sizes


def least_of(reading, samples=3, gap=0.05):
    """The least of `samples` readings taken `gap` seconds apart: what the process keeps, without
    a thread or descriptor of a call that is just starting or ending (each of the audio library's
    and the JACK MIDI bridge's calls runs on a thread of its own, which ends right after it hands
    its result back)."""
    found = [reading()]
    for _ in range(samples - 1):
        time.sleep(gap)
        found.append(reading())
    return min(found)


def process_use():
    """What the process holds now: mappings of servers' shared memory whose file is gone, copies
    of the audio library mapped, all mappings, threads, descriptors and resident memory."""
    with open("/proc/self/maps") as maps:
        lines = maps.read().splitlines()
    with open("/proc/self/statm") as statm:
        resident_pages = int(statm.read().split()[1])
    return {"dead_segments": len(dead_segment_sizes(lines)),
            "copies": len({m.split()[4] for m in lines if "sorvel-library-copy" in m}),
            "mappings": len(lines), "threads": least_of(threads),
            "descriptors": least_of(descriptors),
            "rss_mb": round(resident_pages * os.sysconf("SC_PAGE_SIZE") / 2**20, 1)}


def settled_use(made, limit=30.0):
    """process_use() once every engine's refresh lists JACK again, no dead server's memory is
    mapped and what the process holds has stayed the same over 3 s of refreshes (longer than
    the JACK MIDI bridge waits before it connects its client again after a failed try, so that
    the reading does not depend on whether that client happened to be connected, and than the
    audio library waits for a set-down copy's release or a server's answer, 2 s: a reading
    taken while such a call runs to its bound would count its thread as kept), at most `limit`
    seconds."""
    for e in made:
        refreshed_to_jack(e)
    steady = ("dead_segments", "copies", "mappings", "threads", "descriptors")
    readings = [process_use()]
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        time.sleep(0.3)
        for e in made:
            e.refresh_device_list()
        readings.append(process_use())
        last = readings[-11:]
        if (len(last) == 11 and last[-1]["dead_segments"] == 0
                and all({k: r[k] for k in steady} == {k: last[-1][k] for k in steady}
                        for r in last)):
            return last[-1]
    return readings[-1]


def seeded_engines(seed, engines):
    """A random source of `seed`, printed, and `engines` initialised engines."""
    rng = random.Random(seed)
    print(f"seed {seed}", file=sys.stderr, flush=True)
    made = [se.AudioEngine() for _ in range(engines)]
    for e in made:
        e.initialize()
    return rng, made


def bounded_storm(server, engines, seed, rounds=15):
    """Item: in a store with room for two servers' shared memory, the first engine refreshes
    every 20 ms while the server is ended (a drawn SIGTERM or SIGKILL), started (every third
    start held stopped for a while, as a slow start is) and left up a drawn 0-0.3 s, fifteen
    times; what the process holds is read once the first rounds are done and at the end, each
    time once the engines relisted JACK. Every start must succeed: a process that kept the
    memory of two servers that ended leaves no room for the next."""
    rng, made = seeded_engines(seed, engines)
    stop = refresher(made[0])
    base = None
    for round_ in range(rounds):
        server.end_with_signal(signal.SIGKILL if rng.random() < 0.5 else signal.SIGTERM)
        server.start_stall_ms = 1500 if round_ % 3 == 2 else 0
        assert server.start_named(server.name), f"round {round_}: {server.error}"
        time.sleep(rng.uniform(0.0, 0.3))
        if round_ == 3:
            storm = stop()
            base = settled_use(made)
            print(json.dumps({"base": base}), file=sys.stderr, flush=True)
            stop = refresher(made[0])
    server.start_stall_ms = 0
    storm = stop()
    final = settled_use(made)
    played = plays(made[-1])
    for e in made:
        e.shutdown()
    return {"seed": seed, "storm": storm, "base": base, "final": final, "played": played}


def failed_check(failing):
    """Item: the next call of the kind `failing` (open, start) into the audio library fails the
    library's own check as it goes in (a stand-in for PortAudio's check failing in a stream's
    clean-up after a failed activation), on a server that lives on. The open that met it, or
    after a failed start the next open, must play, and so must another engine's."""
    e = se.AudioEngine()
    e.initialize()
    other = se.AudioEngine()
    other.initialize()
    start_failed = None
    if failing == "open":
        assert sim.fail_next_audio_library_check()
        played = play_on(e)
    else:
        r = e.open_stream(jack_device(), 48000.0, 256)
        assert r.success, (r.error_code, r.error_message)
        assert sim.fail_next_audio_library_check()
        try:
            e.start()
            start_failed = False
        except RuntimeError as err:
            start_failed = str(err)
        e.close_stream()
        played = play_on(e)
    met = sim.audio_library_check_failed()
    e.stop()
    e.close_stream()
    again = plays(other)
    for engine in (e, other):
        engine.shutdown()
    return {"met": met, "start_failed": start_failed, "played": played, "again": again}


def slow_start_open(server, engines, seed, rounds=5):
    """Item: the first engine refreshes every 20 ms while the server is ended and started again
    held stopped for a drawn 0.5-2 s as it starts (slow to answer its start); 0.3 s after the
    start returned, the last engine opens a stream on the running server, which must play."""
    rng = random.Random(seed)
    print(f"seed {seed}", file=sys.stderr, flush=True)
    made = [se.AudioEngine() for _ in range(engines)]
    for e in made:
        e.initialize()
    found = []
    for round_ in range(rounds):
        stop = refresher(made[0])
        server.end_with_signal(signal.SIGTERM)
        server.start_stall_ms = int(rng.uniform(500, 2000))
        assert server.start_named(server.name), server.error
        time.sleep(0.3)
        stop()
        t0 = time.monotonic()
        outcome = plays(made[-1])
        found.append({"round": round_, "stall_ms": server.start_stall_ms, "outcome": outcome,
                      "seconds": round(time.monotonic() - t0, 3)})
        print(json.dumps(found[-1]), file=sys.stderr, flush=True)
    server.start_stall_ms = 0
    for e in made:
        e.shutdown()
    return {"seed": seed, "rounds": found}


# The faults mixed_storm draws from: the server killed or terminated and left down a while, ended
# and started again at once, started held stopped a while (slow to answer its start), or paused
# during an open or a play.
MIX_FAULTS = ("kill", "term", "quick", "stalled-start", "pause-open", "pause-play")


def restart(server, rng, fault):
    """Ends the server and starts it again under its name as `fault` says; the signal's name."""
    sig = {"kill": signal.SIGKILL, "term": signal.SIGTERM}.get(fault) or rng.choice(
        [signal.SIGKILL, signal.SIGTERM])
    server.end_with_signal(sig)
    if fault in ("kill", "term"):
        time.sleep(rng.uniform(0.0, 0.3))
    if fault == "stalled-start":
        server.start_stall_ms = int(rng.uniform(500, 1500))
    started = server.start_named(server.name)
    server.start_stall_ms = 0
    assert started, f"{fault}: {server.error}"
    return sig.name


def held_paused(server, seconds):
    """Pauses the server for `seconds`. A shell continues it after 5 s whatever this process
    does, so a call that waits on the server ends."""
    assert server.pause()
    safety = subprocess.Popen(["sh", "-c", f"sleep 5; kill -CONT {server.pid}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    time.sleep(seconds)
    assert server.resume()
    os.killpg(safety.pid, signal.SIGKILL)
    safety.wait()


def mixed_fault(server, e, rng, fault):
    """One fault of MIX_FAULTS under engine `e`; what it met, for the record. A restart comes,
    as drawn, while `e` plays or with no stream open; a dead stream is closed once reported."""
    found = {"fault": fault}
    if fault == "pause-open":
        wait_until(jack_listed, 10)
        opening = OpenInBackground(e, jack_device())
        time.sleep(rng.uniform(0.0, 0.06))
        held_paused(server, rng.uniform(0.3, 1.0))
        opening.join()
        found["open"] = opening.result
    elif fault == "pause-play":
        wait_until(jack_listed, 10)
        found["played"] = play_on(e)
        held_paused(server, rng.uniform(0.3, 1.0))
        e.stop()
    else:
        playing = rng.random() < 0.5
        if playing:
            wait_until(jack_listed, 10)
            found["played"] = play_on(e)
        found["signal"] = restart(server, rng, fault)
        if playing:
            found["reported"] = wait_until(lambda: e.get_device_events().stream_died, 5)
    if e.stream_state().is_open:
        e.close_stream()
    return found


def midi_heard(e):
    """Selects as engine `e`'s MIDI output a JACK MIDI input of a client of the running server
    (a process of its own), sends a note every 0.1 s until the client has heard one (at most
    20 s), three more, and deselects the output (the owner closes its port); whether a note was
    heard."""
    from jack_midi_clients import JackMidiClient

    ears = JackMidiClient("count", "sorvel-mix-ears")
    try:
        def destination():
            return next((r["unique_id"] for r in se.windows_midi_endpoints()
                         if r["output"] and r["name"] == ears.port), 0)

        if not wait_until(destination, 20):
            return "the JACK MIDI destination is never listed"
        e.set_midi_output(destination())
        deadline = time.monotonic() + 20
        while not ears.dump()[0] and time.monotonic() < deadline:
            e.midi_send_ump_output([0x20903C64])
            time.sleep(0.1)
        heard = bool(ears.dump()[0])
        e.midi_send_ump_output([0x20903C64, 0x20803C00, 0x20903E64])
        e.set_midi_output(0)
        return heard
    finally:
        ears.close()


def ports_of_engines(server):
    """The ports on the server of this process's streams and JACK MIDI links."""
    return [p for p in jack_ports(server) if p.startswith(("PortAudio", "sorvel-midi"))]


def mixed_storm(server, engines, seed, cycles=10):
    """Item: in a store with room for two servers' shared memory, the first engine refreshes
    every 20 ms through `cycles` faults drawn from MIX_FAULTS; after each, the last engine opens,
    starts and plays a stream and a drawn engine sends notes to a JACK MIDI input. What the
    process holds is read once the first cycles are done and at the end, as bounded_storm reads
    it. Afterwards an open plays on the living server, and once every stream and MIDI output is
    closed, and again once the engines are deleted, no port of theirs stays on the server."""
    rng, made = seeded_engines(seed, engines)
    stop = refresher(made[0])
    base = None
    found = []
    for cycle in range(cycles):
        fault = rng.choice(MIX_FAULTS)
        t0 = time.monotonic()
        met = mixed_fault(server, made[-1], rng, fault)
        met["fault_seconds"] = round(time.monotonic() - t0, 3)
        met.update(cycle=cycle, listed=wait_until(jack_listed, 10), outcome=plays(made[-1]))
        met["play_seconds"] = round(time.monotonic() - t0, 3)
        met.update(midi=midi_heard(rng.choice(made)), seconds=round(time.monotonic() - t0, 3))
        found.append(met)
        print(json.dumps(met), file=sys.stderr, flush=True)
        if cycle == 3:
            stop()
            base = settled_use(made)
            print(json.dumps({"base": base}), file=sys.stderr, flush=True)
            stop = refresher(made[0])
    storm = stop()
    final = settled_use(made)
    played = plays(made[-1])
    left_closed = ports_of_engines(server)
    for e in made:
        e.shutdown()
    del made[:], e, stop
    left_deleted = ports_of_engines(server)
    t1 = time.monotonic()
    while left_deleted and time.monotonic() - t1 < 10:
        time.sleep(0.1)
        left_deleted = ports_of_engines(server)
    return {"seed": seed, "cycles": found, "storm": storm, "base": base, "final": final,
            "played": played, "left_closed": left_closed, "left_deleted": left_deleted}


def losses_under_play(server, rounds=8):
    """Item: in a store with room for two servers' shared memory, the server is killed and
    terminated in turn under a playing stream, which is closed once reported dead, and started
    again; what the process holds is read after the first rounds and at the end, as
    bounded_storm reads it."""
    e = se.AudioEngine()
    e.initialize()
    base = None
    for round_ in range(rounds):
        played = play_on(e)
        server.end_with_signal(signal.SIGKILL if round_ % 2 == 0 else signal.SIGTERM)
        reported = wait_until(lambda: e.get_device_events().stream_died, 5)
        e.close_stream()
        assert server.start_named(server.name), f"round {round_}: {server.error}"
        print(json.dumps({"round": round_, "played": played, "reported": reported}),
              file=sys.stderr, flush=True)
        if round_ == 2:
            base = settled_use([e])
    final = settled_use([e])
    played = plays(e)
    e.shutdown()
    return {"base": base, "final": final, "played": played}


def null_device():
    return next(d.index for d in se.enumerate_devices()
                if d.host_api_type == "alsa" and d.name == "sorvel_null"
                and d.max_output_channels >= 2)


def playing_on_null():
    """An engine playing on ALSA's null PCM (unpaced: for a stream that is healthy, not for
    timing)."""
    e = se.AudioEngine()
    e.initialize()
    e.open_stream(null_device(), 48000.0, 256)
    e.start()
    assert wait_until(lambda: e.callback_epoch >= 10, 20), "no callbacks"
    return e


def start_and_hear(engine):
    """Starts the engine's open stream: "played" once ten more blocks ran within 10 s, else
    what went wrong."""
    start = engine.callback_epoch
    try:
        engine.start()
    except RuntimeError as err:
        return f"start failed: {err!r}"
    return "played" if wait_until(lambda: engine.callback_epoch >= start + 10, 10) else \
        "no callbacks"


def healthy_halt_beside_paused_open(server, call):
    """Item: engine A plays on a healthy device (ALSA's null PCM) while engine B's open waits on
    a paused JACK server, holding the audio library; A's stop, close or halt returns at once and
    cuts A's callbacks off, and A is no lost stream: no device event, a later start plays (after
    a close, a new stream), and both engines refresh once the streams are closed."""
    a = playing_on_null()
    b = se.AudioEngine()
    b.initialize()
    device = jack_device()
    assert server.pause()
    safety = subprocess.Popen(["sh", "-c", f"sleep 8; kill -CONT {server.pid}"])
    opening = OpenInBackground(b, device)
    time.sleep(0.3)
    t0 = time.monotonic()
    getattr(a, call)()
    seconds = time.monotonic() - t0
    halted_at = a.callback_epoch
    time.sleep(0.2)
    callbacks_after = a.callback_epoch - halted_at
    opening.join()
    server.resume()
    safety.kill()
    safety.wait()
    overlapped = opening.outlasted(t0)
    died = a.get_device_events().stream_died
    if call == "close_stream":
        a.open_stream(null_device(), 48000.0, 256)
    played = start_and_hear(a)
    a.stop()
    a.close_stream()
    if b.stream_state().is_open:
        b.close_stream()
    refreshed = [a.refresh_device_list(), b.refresh_device_list()]
    a.shutdown()
    b.shutdown()
    return {"seconds": round(seconds, 3), "overlapped": overlapped,
            "callbacks_after": callbacks_after, "died": died, "played": played,
            "refreshed": refreshed, "open": opening.result}


def start_beside_paused_open(server, seed, rounds=6):
    """Item: engine A plays on a healthy device (ALSA's null PCM); engine B opens a JACK stream
    and the server is paused a drawn 0-60 ms later, so that the pause lands before the open or
    inside the library's open; A is stopped while B's open waits, and started again while it
    still waits. Each round A's start plays once the library is free, and again after the
    server's resume, and A's close keeps its bound. Rounds go on until one in which B's open was
    still waiting when A's start was made and B's open met the pause inside the library (its
    error names the library's lost connection), or up to `rounds`."""
    rng = random.Random(seed)
    found = []
    for round_ in range(rounds):
        a = playing_on_null()
        b = se.AudioEngine()
        b.initialize()
        device = jack_device()
        delay = rng.uniform(0.0, 0.06)
        safety = subprocess.Popen(["sh", "-c", f"sleep 12; kill -CONT {server.pid}"])
        opening = OpenInBackground(b, device)
        time.sleep(delay)
        assert server.pause()
        time.sleep(0.3)
        a.stop()
        t0 = time.monotonic()
        played = start_and_hear(a)
        during = opening.outlasted(t0 - 1.0) or opening.ended is None or opening.ended > t0
        opening.join()
        server.resume()
        safety.kill()
        safety.wait()
        a.stop()
        resumed = start_and_hear(a)
        a.stop()
        t1 = time.monotonic()
        a.close_stream()
        close_seconds = time.monotonic() - t1
        if b.stream_state().is_open:
            b.close_stream()
        inside = bool(opening.result and not opening.result[0]
                      and "lost its JACK connection" in str(opening.result[1]))
        a.shutdown()
        b.shutdown()
        found.append({"round": round_, "delay": round(delay, 3), "start_during_open": during,
                      "open_inside_library": inside, "played": played, "resumed": resumed,
                      "close_seconds": round(close_seconds, 3), "open": opening.result})
        print(json.dumps(found[-1]), file=sys.stderr, flush=True)
        if during and inside:
            break
    return {"seed": seed, "rounds": found}


def jack_ports(server):
    """The ports of the running server, as jack_lsp lists them (a process of its own)."""
    env = dict(os.environ, JACK_DEFAULT_SERVER=server.name, JACK_NO_START_SERVER="1")
    done = subprocess.run(["jack_lsp"], env=env, capture_output=True, text=True, timeout=30,
                          check=False)
    return [line.strip() for line in done.stdout.splitlines() if line.strip()]


def leaks_beside_paused_opens(server, cycles=4):
    """Item: engine B's open waits on a paused server while engine A's stream there is stopped
    and closed (set aside: its server went quiet) and A is deleted; once the server continues,
    A's set-aside stream and B's open leave the server whatever became of B's open (jack_lsp
    lists no port of theirs), no thread or descriptor is left behind (/proc), and A's deletion
    took no longer than a close does."""
    b = se.AudioEngine()
    b.initialize()
    device = jack_device()
    found = []
    base = None
    for cycle in range(cycles):
        a = se.AudioEngine()
        a.initialize()
        played = play_on(a)
        safety = pause_quietly(server, a)
        opening = OpenInBackground(b, device)
        time.sleep(0.3)
        a.stop()
        a.close_stream()
        t0 = time.monotonic()
        del a
        deleted_seconds = time.monotonic() - t0
        server.resume()
        safety.wait()
        opening.join()
        if b.stream_state().is_open:
            b.close_stream()
        refreshed = b.refresh_device_list()  # what a user does next
        left = [p for p in jack_ports(server) if p.startswith("PortAudio")]
        if cycle == 0:
            # Threads of calls that returned, and of streams closed, end on their own.
            time.sleep(0.5)
            base = {"threads": threads(), "descriptors": descriptors()}
        found.append({"cycle": cycle, "played": played, "deleted_seconds": round(deleted_seconds, 3),
                      "open": opening.result, "refreshed": refreshed, "left": left,
                      "threads": threads(), "descriptors": descriptors()})
        print(json.dumps(found[-1]), file=sys.stderr, flush=True)
    wait_until(lambda: threads() <= base["threads"] and descriptors() <= base["descriptors"], 5)
    final = {"threads": threads(), "descriptors": descriptors(),
             "left": [p for p in jack_ports(server) if p.startswith("PortAudio")]}
    b.shutdown()
    return {"cycles": found, "base": base, "final": final}


def deletion_during_pause(server, kind):
    """Item: engine A, with a JACK stream playing ("stream"), a JACK MIDI output open ("midi") or
    both ("both"), is deleted while the server is paused; once the server continues, engine B
    refreshes, opens, plays and closes a stream. Within ten seconds no port of A's remains on the
    server (jack_lsp), and A's deletion took no longer than a close."""
    from jack_midi_clients import JackMidiClient

    ears = JackMidiClient("count", "sorvel-deletion-ears") if kind != "stream" else None
    b = se.AudioEngine()
    b.initialize()
    a = se.AudioEngine()
    a.initialize()
    found = {"kind": kind}
    if kind != "midi":
        found["played"] = play_on(a)
    if ears:
        def destination():
            return next((r["unique_id"] for r in se.windows_midi_endpoints()
                         if r["output"] and r["name"] == ears.port), 0)

        assert wait_until(destination, 20), "the JACK MIDI destination is never listed"
        a.set_midi_output(destination())

        def output_registered():
            a.midi_send_ump_output([0x20903C64])  # the owner opens the output for a note
            return any(p.startswith("sorvel-midi:out_") for p in jack_ports(server))

        assert wait_until(output_registered, 20), "the JACK MIDI output never registered"

    def of_a(ports):
        return [p for p in ports if p.startswith("PortAudio") or p.startswith("sorvel-midi:out_")]

    found["before"] = of_a(jack_ports(server))
    assert server.pause()
    safety = subprocess.Popen(["sh", "-c", f"sleep 3; kill -CONT {server.pid}"])
    time.sleep(0.6)  # past the silence that marks a loss
    t0 = time.monotonic()
    del a
    found["deleted_seconds"] = round(time.monotonic() - t0, 3)
    server.resume()
    safety.wait()
    found["refreshed"] = b.refresh_device_list()
    found["b_played"] = plays_again(b)
    t1 = time.monotonic()
    left = of_a(jack_ports(server))
    while left and time.monotonic() - t1 < 10:
        time.sleep(0.1)
        left = of_a(jack_ports(server))
    found["left"] = left
    found["left_after_seconds"] = round(time.monotonic() - t1, 3)
    b.shutdown()
    if ears:
        ears.close()
    return found


def late_server(server):
    """Item: two engines initialised while no JACK server runs; a server started afterwards is
    listed at the next refresh of either engine and plays."""
    server.end_with_signal(signal.SIGTERM)
    first, second = se.AudioEngine(), se.AudioEngine()
    first.initialize()
    second.initialize()
    listed_before = jack_listed()
    assert server.start_named(server.name), server.error
    relisted = refreshed_to_jack(first)
    played = plays_again(second)
    first.shutdown()
    second.shutdown()
    return {"listed_before": listed_before, "relisted": relisted, "played": played}


def call_beside_paused_open(server, call):
    """Item: engine B opens a stream on a paused server (its open holds the audio library while it
    waits for the server); a stop, close or halt of engine A's stream on that server returns
    within its bound meanwhile, and A plays again once the server continues."""
    a = playing_engine()
    b = se.AudioEngine()
    b.initialize()
    device = jack_device()
    safety = pause_quietly(server, a)
    opening = OpenInBackground(b, device)
    time.sleep(0.3)
    t0 = time.monotonic()
    getattr(a, call)()
    t1 = time.monotonic()
    opening.join()
    server.resume()
    safety.wait()
    # The call met B's open: it began after the open, which went on for a second longer.
    overlapped = opening.outlasted(t0)
    if b.stream_state().is_open:
        b.close_stream()
    a.stop()
    a.close_stream()
    after = plays_again(a)
    a.shutdown()
    b.shutdown()
    return {"seconds": round(t1 - t0, 3), "overlapped": overlapped,
            "open_seconds": round(opening.ended - opening.began, 3),
            "open": opening.result, "after": after}


def main(scenario):
    server = sim.JackServer()
    if scenario.startswith("long-blocks-"):
        # The dummy driver loses time at every wake-up that comes late: at 256-frame periods a
        # loaded machine slowed it to a third of its rate, and a block came later than three
        # blocks' time. At 1024 frames it keeps its rate under that load; longer periods would
        # slow the stop and close, which wait for the server's cycles.
        server.period_frames = 1024
    assert server.start(10000), server.error
    print(json.dumps({"server": server.name}), flush=True)
    if scenario == "living-server-losses":
        found = pause_cycles(server)
    elif scenario.startswith("graph-wait-"):
        found = graph_wait_call(server, scenario[len("graph-wait-"):])
    elif scenario.startswith("pause-"):
        found = paused_call(server, scenario[len("pause-"):])
    elif scenario == "kill-during-stop":
        found = kill_during_stop(server)
    elif scenario == "idle-kill":
        found = idle_loss(server)
    elif scenario.startswith("losses-"):
        found = repeated_losses(server, scenario[len("losses-"):])
    elif scenario.startswith("kill-during-open-"):
        seed, _, refresh = scenario[len("kill-during-open-"):].partition("-")
        found = kill_during_open(server, int(seed), refresh == "refresh")
    elif scenario == "stopped-midi-output":
        found = midi_output_on_a_stopped_server(server)
    elif scenario.startswith("two-engines-"):
        found = two_engines_loss(server, scenario[len("two-engines-"):])
    elif scenario.startswith("refresh-storm-"):
        engines, _, seed = scenario[len("refresh-storm-"):].partition("-")
        found = refresh_storm(server, int(engines), int(seed))
    elif scenario.startswith("quick-restart-storm-"):
        engines, _, seed = scenario[len("quick-restart-storm-"):].partition("-")
        found = quick_restart_storm(server, int(engines), int(seed))
    elif scenario.startswith("bounded-storm-"):
        engines, _, seed = scenario[len("bounded-storm-"):].partition("-")
        found = bounded_storm(server, int(engines), int(seed))
    elif scenario.startswith("failed-check-"):
        found = failed_check(scenario[len("failed-check-"):])
    elif scenario.startswith("slow-start-"):
        engines, _, seed = scenario[len("slow-start-"):].partition("-")
        found = slow_start_open(server, int(engines), int(seed))
    elif scenario.startswith("healthy-halt-"):
        found = healthy_halt_beside_paused_open(server, scenario[len("healthy-halt-"):])
    elif scenario == "leaks-beside-paused-opens":
        found = leaks_beside_paused_opens(server)
    elif scenario.startswith("quick-restart-"):
        engines, _, rest = scenario[len("quick-restart-"):].partition("-")
        refreshing, _, seed = rest.rpartition("-")
        found = quick_restart_open(server, int(engines), refreshing, int(seed))
    elif scenario.startswith("deletion-during-pause-"):
        found = deletion_during_pause(server, scenario[len("deletion-during-pause-"):])
    elif scenario.startswith("start-beside-paused-open-"):
        found = start_beside_paused_open(server, int(scenario[len("start-beside-paused-open-"):]))
    elif scenario == "late-server":
        found = late_server(server)
    elif scenario == "played-losses":
        found = losses_under_play(server)
    elif scenario.startswith("mixed-storm-"):
        engines, _, seed = scenario[len("mixed-storm-"):].partition("-")
        found = mixed_storm(server, int(engines), int(seed))
    elif scenario.startswith("beside-paused-open-"):
        found = call_beside_paused_open(server, scenario[len("beside-paused-open-"):])
    elif scenario.startswith("long-blocks-"):
        found = long_blocks(server, int(scenario[len("long-blocks-"):]))
    else:
        found = loss_and_restart(server, {"kill": signal.SIGKILL, "term": signal.SIGTERM}[scenario])
    if not server.running:
        assert server.start_named(server.name), server.error  # frees a SIGKILLed server's slot
    assert server.stop(), "a stream is still open on the server"
    found["replays"] = replays
    print(json.dumps(found), flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
