"""How well another Python thread keeps running while a call works: the measure of whether the
call releases the interpreter lock."""
import hashlib
import threading
import time


def run_delay_seconds(native_id):
    """Seconds the thread has spent runnable but waiting for a CPU (the scheduler's run-queue
    delay); 0.0 where the kernel does not report it."""
    try:
        with open(f"/proc/self/task/{native_id}/schedstat") as f:
            return int(f.read().split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        return 0.0


def counting_ratio(call, between=None, seconds=0.25):
    """The counting rate of a second Python thread while `call` runs (repeated, with `between`
    run unmeasured after each, until `seconds` of calls), divided by its rate while this thread
    keeps a core busy without the interpreter lock (hashing releases it).

    Both rates leave out the time the counting thread waited for a CPU, so neither the machine's
    load nor the threads a call starts lower them; a call that holds the interpreter lock keeps
    the counting thread asleep on the lock, which is not left out, so its figure falls to
    about 0."""
    count = [0]
    counter_id = [0]
    stop = threading.Event()

    def counter():
        counter_id[0] = threading.get_native_id()
        n = 0
        while not stop.is_set():
            n += 1
            count[0] = n

    t = threading.Thread(target=counter)
    t.start()
    try:
        time.sleep(0.05)
        tid = counter_id[0]

        def sample():
            return count[0], time.perf_counter(), run_delay_seconds(tid)

        block = bytes(1 << 20)
        c0, t0, w0 = sample()
        while time.perf_counter() - t0 < seconds:
            hashlib.sha256(block).digest()
        c1, t1, w1 = sample()
        base = (c1 - c0) / max((t1 - t0) - (w1 - w0), 1e-6)
        counted, available, spent = 0, 0.0, 0.0
        while spent < seconds:
            c0, t0, w0 = sample()
            call()
            c1, t1, w1 = sample()
            counted += c1 - c0
            available += (t1 - t0) - (w1 - w0)
            spent += t1 - t0
            if between is not None:
                between()
    finally:
        stop.set()
        t.join(10)
    return (counted / max(available, 1e-6)) / base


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
