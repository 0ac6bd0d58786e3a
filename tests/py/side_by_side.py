"""Children run side by side, each judged only once every one has ended."""
import subprocess
import time


def run_side_by_side(argv, env, count, limit_s):
    """Starts `count` children of `argv` at once and reaps every one before any is judged; one
    still running `limit_s` seconds after the start is killed, and its stderr begins by saying
    so. A list of (returncode, stdout, stderr)."""
    started = [subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True) for _ in range(count)]
    deadline = time.monotonic() + limit_s
    ends = []
    for child in started:
        try:
            stdout, stderr = child.communicate(timeout=max(deadline - time.monotonic(), 1.0))
        except subprocess.TimeoutExpired:
            child.kill()
            stdout, stderr = child.communicate()
            stderr = f"did not end within {limit_s} s\n{stderr}"
        ends.append((child.returncode, stdout, stderr))
    return ends
