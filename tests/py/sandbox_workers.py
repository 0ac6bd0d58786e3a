"""Finding the sandbox worker processes that this test process started, through /proc."""
import os
import pathlib


def worker_children():
    """Pids of the running sandbox workers started by this process."""
    pids = set()
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == os.getpid() and "sorvel_plugin_h" in stat:
            pids.add(int(entry.name))
    return pids
