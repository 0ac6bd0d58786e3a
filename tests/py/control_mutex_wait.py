"""A call made while another thread holds an engine's control mutex, as an engine call that
let go of the interpreter lock holds it (the test probe module stands in for that call)."""
import threading
import time

from polling import wait_until


def assert_waits_for_the_control_mutex(probe, engine, call):
    """Runs `call()` while the probe holds `engine`'s control mutex, which a Python thread lets
    go 0.2 s later. Fails unless the call returned only after that, having waited without the
    interpreter lock (else the releasing thread could not run and the hold runs out its limit)."""
    released = []
    holder = threading.Thread(
        target=lambda: released.append(probe.hold_control_mutex(engine, 10.0)))
    holder.start()
    releaser = None
    try:
        assert wait_until(probe.control_mutex_held)

        def release_later():
            time.sleep(0.2)
            released.append("by python")
            probe.release_control_mutex()

        releaser = threading.Thread(target=release_later)
        releaser.start()
        call()
        held_after_call = probe.control_mutex_held()
    finally:
        probe.release_control_mutex()
        holder.join(60)
        if releaser is not None:
            releaser.join(60)
    assert not held_after_call, "the call ran while another thread held the control mutex"
    assert released == ["by python", True], released
