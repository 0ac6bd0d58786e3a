"""A child process that prints "rendering" once its render runs, then is sent a signal (or none)
and waited for; it is killed if the wait ends any other way, so no test leaves it behind."""
import subprocess
import time


def run_signalled_child(args, sig, timeout, env=None):
    """(returncode, stdout, stderr, when the signal was sent on the monotonic clock, which is
    the same in every process of the machine)."""
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
    try:
        assert child.stdout.readline().strip() == "rendering"
        sent = time.monotonic()
        if sig is not None:
            child.send_signal(sig)
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return child.returncode, out, err, sent
