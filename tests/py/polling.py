"""Waiting on a condition that another thread makes true: polled against a deadline, so a
loaded machine only makes the wait longer, never the test wrong."""
import time


def wait_until(predicate, timeout=20.0):
    """True as soon as `predicate()` is; after `timeout` seconds, its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()
