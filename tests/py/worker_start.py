"""Starting an engine's graph workers in a test. Their start has a fixed deadline of 500 ms,
which a loaded machine can make them miss; the engine then stops the pool and raises
"GraphExecutor worker startup timed out". start_graph_workers waits until the late workers of
such a start have exited and starts again, so a test sees one clean start or, after several
misses, the engine's own exception."""
import os
import sys
import time

STARTUP_TIMED_OUT = "GraphExecutor worker startup timed out"
ATTEMPTS = 8
LATE_WORKER_LIMIT = 60.0  # late workers exit as soon as they get a processor


def graph_worker_threads():
    """Threads of this process that carry a graph worker's name (the first 15 bytes of it)."""
    count = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as comm:
                count += comm.read().strip() == "sorvel-graph-wo"
        except OSError:
            pass  # the thread ended meanwhile
    return count


def start_graph_workers(engine, count):
    """engine._start_graph_executor_for_test(count), started again after start-up time-outs."""
    for attempt in range(1, ATTEMPTS + 1):
        started_before = engine.graph_executor_report().threads_started
        threads_before = graph_worker_threads()
        try:
            engine._start_graph_executor_for_test(count)
            return
        except RuntimeError as error:
            if str(error) != STARTUP_TIMED_OUT or attempt == ATTEMPTS:
                raise
        assert engine.graph_executor_report().worker_count == 0, "a timed-out start left a pool"
        print(f"[test] graph worker start-up missed its deadline (attempt {attempt} of "
              f"{ATTEMPTS}); starting again", file=sys.stderr)
        # Every late worker counts itself started (and only then carries its name), then exits.
        give_up = time.monotonic() + LATE_WORKER_LIMIT
        while (engine.graph_executor_report().threads_started < started_before + count
               or graph_worker_threads() > threads_before):
            if time.monotonic() > give_up:
                raise RuntimeError("late graph workers of a timed-out start never exited")
            time.sleep(0.005)
        engine.reset_graph_executor_report()
