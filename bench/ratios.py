#!/usr/bin/python3
"""Prints each benchmark's time as a ratio to the baseline measured in the same run.

Benchmarks are named BM_<topic>_<Variant>[/args]; the variant called Baseline is the
reference for every other variant of its topic with the same arguments.
"""
import json
import os
import re
import sys


def main(paths):
    print(f"cores: {os.cpu_count()}")
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        rows = [b for b in data["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
        base = {}
        parsed = []
        for b in rows:
            m = re.match(r"BM_([A-Za-z0-9]+)_([A-Za-z0-9]+)(/.*)?$", b["name"])
            if not m:
                continue
            topic, variant, args = m.group(1), m.group(2), m.group(3) or ""
            parsed.append((topic, variant, args, b))
            if variant == "Baseline":
                base[(topic, args)] = b["real_time"]
        for topic, variant, args, b in parsed:
            ref = base.get((topic, args))
            ratio = f"{b['real_time'] / ref:8.3f}x baseline" if ref else ""
            extra = " ".join(f"{k}={v:.4g}" for k, v in b.items()
                             if k not in ("name", "run_name", "run_type", "repetitions",
                                          "repetition_index", "threads", "iterations",
                                          "real_time", "cpu_time", "time_unit",
                                          "family_index", "per_family_instance_index",
                                          "aggregate_name", "aggregate_unit")
                             and isinstance(v, (int, float)))
            print(f"{b['name']:60s} {b['real_time']:12.1f} {b['time_unit']} {ratio} {extra}")


if __name__ == "__main__":
    main(sys.argv[1:])
