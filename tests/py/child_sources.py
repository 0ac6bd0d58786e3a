"""Python sources that the tests' child interpreters run (test_fault_regressions.run_child, where
the module is imported as se), shared by the tests that need them."""
from pathlib import Path

# Opens a stream of the engine `e` (made before) on the simulated render endpoint of
# simulated_speakers, paced in real time (48000 Hz, 480-frame blocks), and starts it; finish()
# stops, closes and shuts it down. The child's ALSA and JACK settings come from the test's
# environment.
SIM_STREAM = f"""
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
import simulated_speakers
simulated_speakers.prepare()
e.initialize()
simulated_speakers.play(e)

def finish():
    e.stop()
    e.close_stream()
    e.shutdown()
"""

# race(change, names, call, seconds): a second thread runs change(r) in a loop while this one
# runs call(name, r) for each name in turn, `seconds` each, every side with a Random of the
# printed `seed` (which the source before must set). call's result is counted per name. Fails on
# an exception on either side, a changing thread that hangs, and a side that never ran.
TWO_THREAD_RACE = """
import random, threading, time

def race(change, names, call, seconds):
    errors, rounds = [], {}
    stop = threading.Event()

    def changing_side():
        r = random.Random(seed + 1)
        count = 0
        try:
            while not stop.is_set():
                change(r)
                count += 1
        except Exception as error:
            errors.append("change: " + repr(error))
        rounds["change"] = {"rounds": count}

    changer = threading.Thread(target=changing_side)
    changer.start()
    try:
        for name in names:
            print("pair", name, flush=True)
            r = random.Random(seed)
            deadline = time.monotonic() + seconds
            outcomes = {}
            while time.monotonic() < deadline and not errors:
                try:
                    outcome = call(name, r)
                    outcomes[outcome] = outcomes.get(outcome, 0) + 1
                except Exception as error:
                    errors.append(name + ": " + repr(error))
            rounds[name] = outcomes
    finally:
        stop.set()
        changer.join(120)
    assert not changer.is_alive(), "the changing thread hangs"
    assert not errors, errors[:3]
    assert all(sum(counts.values()) for counts in rounds.values()), rounds
    print("rounds", rounds, flush=True)
"""
