"""The interpreter-lock probe tells a call that holds the lock from one that releases it, also
on a loaded machine."""
import hashlib
import re
import time

import pytest

from gil_probe import best_ratio, counting_ratio

BACKTRACKING = re.compile(r"(a+)+b")  # the regex engine keeps the lock while it backtracks
DATA = bytes(range(256)) * 8192  # hashing 2 MiB releases the lock


@pytest.mark.parametrize("call", [lambda: time.sleep(0.02), lambda: hashlib.sha256(DATA).digest()],
                         ids=["sleep", "hash"])
def test_a_call_releasing_the_lock_keeps_the_counting_rate(call):
    assert best_ratio(call) >= 0.9


def test_a_call_holding_the_lock_stops_the_counting_thread():
    assert counting_ratio(lambda: BACKTRACKING.match("a" * 23)) < 0.3
