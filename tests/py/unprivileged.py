"""Running a child process as an unprivileged user, for tests of what root would never meet (a
folder's or a file's permission bits, a sticky folder's owner rule)."""
import os
import shutil
import subprocess
import sys

NOBODY = 65534


def run_as_nobody():
    """The wrapper that runs a child as nobody, or None where that is impossible: root ignores
    a folder's permission bits, so a child of root's would not meet them."""
    if os.geteuid() != 0:
        return ()
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    wrapper = (setpriv, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups")
    probe = subprocess.run([*wrapper, sys.executable, "-c", "import os; print(os.getuid())"],
                           capture_output=True, text=True, timeout=60)
    return wrapper if probe.returncode == 0 and probe.stdout.strip() != "0" else None
