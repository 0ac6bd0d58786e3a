"""How well another Python thread keeps running while a call works: the measure of whether the
call releases the interpreter lock."""
import hashlib
import threading
import time


def counting_ratio(call, between=None, seconds=0.25):
    """The counting rate of a second Python thread while `call` runs (repeated, with `between`
    run unmeasured after each, until `seconds` of calls), divided by its rate while this thread
    keeps a core busy without the interpreter lock (hashing releases it), so the CPU contention
    of a working call and the machine's load apply to both figures alike."""
    count = [0]
    stop = threading.Event()

    def counter():
        n = 0
        while not stop.is_set():
            n += 1
            count[0] = n

    t = threading.Thread(target=counter)
    t.start()
    try:
        time.sleep(0.05)
        block = bytes(1 << 20)
        c0, t0 = count[0], time.perf_counter()
        while time.perf_counter() - t0 < seconds:
            hashlib.sha256(block).digest()
        base = (count[0] - c0) / (time.perf_counter() - t0)
        counted, spent = 0, 0.0
        while spent < seconds:
            c0, t0 = count[0], time.perf_counter()
            call()
            counted += count[0] - c0
            spent += time.perf_counter() - t0
            if between is not None:
                between()
    finally:
        stop.set()
        t.join(10)
    return (counted / spent) / base


def best_ratio(call, between=None, trials=8):
    # A held interpreter lock stops the counter for the whole call in every trial; load only
    # makes single trials noisy, so the best of a few is the figure.
    ratios = []
    for _ in range(trials):
        ratios.append(counting_ratio(call, between))
        if ratios[-1] >= 0.9:
            break
    print("counting-rate ratios:", [round(r, 3) for r in ratios])
    return max(ratios)
