"""JACK MIDI timing against clients of other processes on a private dummy server: output
written at the frame of its time, input stamped with the time of its frame, and cycles the
engine's client missed counted as lost."""
import bisect
import os
import signal
import statistics
import time

import pytest

from jack_midi_clients import (CLIENT, PERIOD, RATE, EngineChild, JackMidiClient, identity)
from polling import wait_until

pytestmark = [
    pytest.mark.timeout(120),
    pytest.mark.skipif(not CLIENT.exists(), reason="the test JACK client is not built"),
]

NS_PER_FRAME = 1e9 / RATE


def note_on(note):
    return 0x20900064 | (note & 0x7F) << 8  # MIDI 1.0 note-on word, group 0, channel 0


def listed(se, name, output):
    def find():
        return next((r["unique_id"] for r in se.windows_midi_endpoints()
                     if r["output" if output else "input"] and r["name"] == name), 0)
    assert wait_until(find), f"{name} is not listed"
    return find()


@pytest.fixture
def clients():
    """Starts sorvel_jack_midi_client processes on the private server; ends them after."""
    started = []

    def start(kind, name):
        started.append(JackMidiClient(kind, name))
        return started[-1]

    yield start
    for c in started:
        c.close()


# ---- output ----------------------------------------------------------------------------------

def notes_by_key(events):
    """Absolute frame of each note-on the counter got, by key."""
    return {b[1]: frame for frame, b in events if b[0] == 0x90}


@pytest.mark.parametrize("spacing_ms", [7.0, 2.0])
def test_scheduled_notes_arrive_at_their_frames(se, alsa_null, jack_server, clients,
                                                spacing_ms):
    """Catches notes written at the last frame of their cycle (or anywhere but their own
    frame): each note sent for a time arrives at the frame of that time, so the notes keep
    their spacing to the frame, or it came late and is counted so."""
    counter = clients("count", "sorvel-counter")
    engine = se.AudioEngine()
    try:
        engine.set_midi_output(listed(se, counter.port, output=True))
        def handed():
            stats = se.windows_midi_output_stats()
            return stats["sent_packets"] + stats["native_send_failures"]

        first = handed()
        warm = 0

        def warm_note_heard():
            nonlocal warm
            engine.midi_send_ump_output([note_on(127)])
            warm += 1
            time.sleep(0.02)
            return 127 in notes_by_key(counter.dump()[0])

        assert wait_until(warm_note_heard), "the output never reached the counter"
        # The counter can hear a warm-up note before the owner thread's next pass counts it (or
        # a later one): the statistics are taken once every warm-up note is in them.
        wait_until(lambda: handed() - first >= warm, 5)
        before = se.windows_midi_output_stats()
        count = 40
        spacing = round(spacing_ms * 1e-3 * 1e7)  # counter ticks (100 ns)
        start = time.monotonic_ns() // 100 + 1_000_000  # 100 ms ahead
        for k in range(count):
            assert engine.midi_send_ump_output_at([note_on(k)], start + k * spacing)
        wait_until(lambda: len(notes_by_key(counter.dump()[0])) >= count + 1, 5)
        # What JACK took reaches the output statistics at the owner thread's next pass, which a
        # loaded machine can delay past the counter's callbacks.
        wait_until(lambda: se.windows_midi_output_stats()["sent_packets"]
                   - before["sent_packets"] >= count, 5)
        events, cycles = counter.dump()
        frames = notes_by_key(events)
        after = se.windows_midi_output_stats()
        # A note is missing only when the counter's own client missed its cycle (JACK drops a
        # late client's cycle); such notes are not judged.
        missing = [k for k in range(count) if k not in frames]
        starts = [first for first, *_ in cycles]
        missed = sum((b - a) // PERIOD - 1 for a, b in zip(starts, starts[1:]))
        assert len(missing) <= missed * 8, (missing, missed)
        late = after["late_packets"] - before["late_packets"]
        assert after["sent_packets"] - before["sent_packets"] == count
        assert after["native_send_failures"] == before["native_send_failures"]

        # Each note's frame less its time in frames: the same for every note at its frame
        # (within a frame of rounding and a frame of the clock map's moves).
        errors = note_errors(frames, cycles, start, spacing, count)
        centre = statistics.median(errors.values())
        on_time = [k for k in errors if abs(errors[k] - centre) <= 0.3e-3]
        at_starts = sum(1 for k in errors if frames[k] in set(starts))
        print(f"{len(on_time)} of {count} within 0.3 ms of their frames, {late} late, "
              f"{len(missing)} missed by the counter; errors (ms): "
              f"{[round((e - centre) * 1e3, 2) for e in errors.values()]}")
        # A loaded machine may hand a note over after its cycle began: that one goes at the
        # start of the next cycle and counts as late; a loaded dummy server moves the frames'
        # times under both maps now and then. Most notes are on time or counted late; a late
        # note the counter missed shows no frame.
        assert len(on_time) + late >= len(errors) * 3 // 4
        assert late <= at_starts + len(missing)
    finally:
        engine.set_midi_output(0)
        del engine


def note_errors(frames, cycles, start, spacing, count):
    """Each note's frame less the frame of its time (s), by note: the same for every note at
    its frame. Where each note belongs: the frame of its time, as the counter's own callbacks
    show the frames' times (they drift from the clock on a loaded dummy server). The engine's
    client keeps its own map of them: the notes are judged to 0.3 ms (the owner thread's
    passes, which used to decide, come every 2 ms)."""
    grid = sorted(frame_times(cycles).items())
    errors = {}
    for k, frame in frames.items():
        if k >= count:
            continue
        due = (start + k * spacing) * 1e-7
        first, at = max((c for c in grid if c[1] <= due), default=grid[0])
        errors[k] = (frame - first - (due - at) * RATE) / RATE
    return errors


def first_notes_on_a_new_output(se, counter, lead_ms, after_ms, count=40):
    """Selects the counter's port on a new engine, waits after_ms, then sends `count` notes
    7 ms apart, the first lead_ms ahead. Returns the notes off their frames (ms, by note) and
    how many the output statistics counted late."""
    engine = se.AudioEngine()
    try:
        port = listed(se, counter.port, output=True)
        before = se.windows_midi_output_stats()
        engine.set_midi_output(port)
        time.sleep(after_ms / 1000)
        spacing = round(7e-3 * 1e7)  # counter ticks (100 ns)
        start = time.monotonic_ns() // 100 + lead_ms * 10_000
        for k in range(count):
            assert engine.midi_send_ump_output_at([note_on(k)], start + k * spacing)
        # The output opens (its port connects to the counter) as the notes come, not when the
        # first is due: only an open output takes notes ahead of their time.
        opened = wait_until(lambda: counter.links() > 0 or time.monotonic_ns() >= start * 100,
                            10)
        assert opened and time.monotonic_ns() < start * 100, "the output opened only when due"
        wait_until(lambda: len(notes_by_key(counter.dump()[0])) >= count, 5 + lead_ms / 1000)
        wait_until(lambda: se.windows_midi_output_stats()["sent_packets"]
                   - before["sent_packets"] >= count, 5)
        events, cycles = counter.dump()
        after = se.windows_midi_output_stats()
        assert after["sent_packets"] - before["sent_packets"] == count
        errors = note_errors(notes_by_key(events), cycles, start, spacing, count)
        centre = statistics.median(errors.values())
        off = {k: round((e - centre) * 1e3, 2) for k, e in errors.items()
               if abs(e - centre) > 0.3e-3}
        return off, after["late_packets"] - before["late_packets"]
    finally:
        engine.set_midi_output(0)
        del engine


@pytest.mark.parametrize("lead_ms,after_ms", [(200, 0), (500, 0), (1000, 0), (200, 500)],
                         ids=["200ms_ahead", "500ms_ahead", "1s_ahead", "200ms_ahead_later"])
def test_the_first_notes_on_a_new_output_arrive_at_their_frames(se, alsa_null, jack_server,
                                                                clients, lead_ms, after_ms):
    """Catches an output that is opened only when its first note is due: that note, and the
    ones due while its port is made, go out late together at the start of a cycle although
    they were sent well ahead of their time. Notes sent right after the output is selected (or
    a while after) arrive at their frames like the rest.

    A loaded machine may stall the owner thread past the notes' lead now and then, which makes
    any note late, and a run of late callbacks of the engine's client moves its map of the
    frames, which puts notes early; the fault makes the first note late nearly every time. So
    each try selects a new output, and one try of three with none of the first notes late
    passes."""
    for attempt in range(3):
        counter = clients("count", f"sorvel-counter-{attempt}")
        off, late = first_notes_on_a_new_output(se, counter, lead_ms, after_ms)
        first_late = sorted(k for k in off if k < 3 and off[k] > 0)
        print(f"try {attempt}: {late} late; notes off their frames (ms): {off}")
        counter.close()
        if not first_late:
            break
    assert not first_late, f"the first notes {first_late} came late: {off}"


# ---- input -----------------------------------------------------------------------------------

def frame_times(cycles, reach=8):
    """The steady time (s) of each cycle's first frame as the sender's own callbacks show it:
    each callback bounds it (the cycle's period ended before the callback began), and the
    tightest bound of the callbacks up to `reach` cycles around it leaves out the sender's own
    late wake-ups."""
    bounds = [(first, steady * 1e-9 - (first + PERIOD) / RATE) for first, steady, *_ in cycles]
    times = {}
    for i, (first, _) in enumerate(bounds):
        near = bounds[max(0, i - reach):i + reach + 1]
        times[first] = min(b for _, b in near) + first / RATE
    return times


def stamp_errors(events, sent, cycles):
    """Each received note's stamp less the time of its frame (the sender's frame times), in
    seconds, less their median."""
    frame_of = {identity(b[1], b[2]): frame for frame, b in sent}
    times = frame_times(cycles)
    starts = sorted(times)
    errors = []
    for host_time, status, d1, d2, _ in events:
        frame = frame_of.get(identity(d1, d2))
        if status != 0x90 or frame is None:
            continue
        first = starts[bisect.bisect_right(starts, frame) - 1]
        errors.append(host_time * 1e-7 - (times[first] + (frame - first) / RATE))
    centre = statistics.median(errors)
    return [e - centre for e in errors]


def settled(events, k):
    """The last event from k on drained with event k's callback_drops: every cycle lost before
    it is counted in that figure, and none lost after it."""
    while k + 1 < len(events) and events[k + 1][4] == events[k][4]:
        k += 1
    return k


def stop_and_continue(process, times, stopped_s, every_s):
    for _ in range(times):
        time.sleep(every_s)
        os.kill(process.pid, signal.SIGSTOP)
        time.sleep(stopped_s)
        os.kill(process.pid, signal.SIGCONT)


WARM_UP = 16000  # the id of the notes that show the connection made


def play_to_the_engine(clients, count, spacing, chord, stops):
    """A sender plays a score to an engine in another process, which is stopped and continued
    `stops` = (times, stopped s, every s) meanwhile. Returns what the sender wrote, what the
    engine got, and its callback_drops and panic_requests."""
    sender = clients("send", "sorvel-sender")
    engine = EngineChild(sender.port)
    try:
        def connected():
            sender.play(1, 1, first=WARM_UP)
            time.sleep(0.05)
            return any(identity(e[2], e[3]) == WARM_UP for e in engine.report()[0])

        assert wait_until(connected, 10), "the engine never got the sender's notes"
        _, drops_before, panics_before = engine.report()
        sender.play(count, spacing, chord)
        stop_and_continue(engine.process, *stops)
        duration = (count // chord) * spacing / RATE
        time.sleep(max(0.0, duration - stops[0] * (stops[1] + stops[2])) + 0.5)
        sent, cycles = sender.dump()
        sent = [e for e in sent if identity(e[1][1], e[1][2]) < count]
        events, drops, panics = engine.report()
        events = [e for e in events if identity(e[2], e[3]) < count]
        return sent, cycles, events, drops - drops_before, panics - panics_before
    finally:
        engine.close()


def test_stamps_stay_at_their_frames_across_late_callbacks(se, jack_server, clients):
    """Catches input stamped by when the engine's process callback ran: a callback that runs
    late (here its process stopped for over a period, every 40 ms) moved the stamps of its cycle by its
    delay. The stamps stay within a millisecond (their own resolution) of their frames' times
    as the sender's callbacks show them, but where a loaded dummy server itself loses time."""
    sent, cycles, events, drops, panics = play_to_the_engine(
        clients, count=900, spacing=160, chord=3, stops=(20, 0.008, 0.04))
    errors = stamp_errors(events, sent, cycles)
    assert len(errors) >= len(sent) // 2, (len(errors), len(sent))
    worst = max(abs(e) for e in errors)
    off = sum(abs(e) > 1.05e-3 for e in errors)
    median = statistics.median(abs(e) for e in errors)
    print(f"{len(errors)} of {len(sent)} stamps; median |error| {median * 1e3:.3f} ms, worst "
          f"{worst * 1e3:.3f} ms, {off} more than 1 ms off")
    assert median <= 0.5e-3
    assert off <= len(errors) // 4


def test_cycles_the_engine_missed_count_as_lost(se, jack_server, clients):
    """Catches input lost silently while the engine's client missed JACK cycles (its process
    stopped for 0.2 s under a 1,000 notes/s stream): each missed cycle counts once in
    callback_drops and raises the panic request.

    Judged between two notes well inside the score, by what callback_drops was when each note
    was drained: every cycle there carries notes, so each one the engine's client missed loses
    some, and cycles it counts before and after the score, where nothing was lost, stay out. A
    loaded dummy server also skips cycles, which every client counts (the engine cannot tell
    nothing was lost in them), and a callback that runs so late that the server has begun the
    next cycle reads that cycle's frame and counts one cycle more than it missed (also the
    first callback after the stop): so each rise of callback_drops may hold one count more."""
    count = 3000
    sent, cycles, events, _, panics = play_to_the_engine(
        clients, count=count, spacing=48, chord=1, stops=(1, 0.2, 1.0))
    events = [e for e in events if e[1] == 0x90]
    ids = [identity(e[2], e[3]) for e in events]
    first = settled(events, next(k for k, n in enumerate(ids) if n >= 100))
    last = settled(events, max(k for k, n in enumerate(ids) if n < count - 100))
    drops = events[last][4] - events[first][4]
    got = set(ids)
    lost_ids = {identity(b[1], b[2]) for _, b in sent} - got
    lost = [frame for frame, b in sent if ids[first] < identity(b[1], b[2]) < ids[last]
            and identity(b[1], b[2]) in lost_ids]
    lost_cycles = {frame // PERIOD for frame in lost}
    # A loaded dummy server itself skips cycles: every client sees their frames jump.
    frame_of = {identity(b[1], b[2]): frame for frame, b in sent}
    skipped = sum((b[0] - a[0]) // PERIOD - 1 for a, b in zip(cycles, cycles[1:])
                  if frame_of[ids[first]] < b[0] <= frame_of[ids[last]])
    rises = sum(1 for k in range(first + 1, last + 1) if events[k][4] != events[k - 1][4])
    print(f"notes {ids[first]} to {ids[last]}: {len(lost)} lost in {len(lost_cycles)} cycles; "
          f"callback_drops {drops} in {rises} rises, panic_requests {panics}; the sender saw "
          f"{skipped} cycles skipped")
    assert len(lost) > 0, "stopping the engine lost nothing: the test shows nothing"
    assert len(lost_cycles) <= drops <= len(lost_cycles) + skipped + rises
    assert panics >= 1
