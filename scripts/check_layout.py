#!/usr/bin/python3
"""Fails when a source folder includes a folder above it in the layout order.

Every folder may include itself and the folders listed after it; a sub-folder (graph/executor,
plugins/abi, platform/sim, ...) counts as its top folder. tests/ and bench/ may include anything.
Prints each upward include as path:line: folder -> folder and exits 1 if there is one.
"""
import pathlib
import re
import sys

# Top to bottom: a folder depends only on folders after it.
ORDER = [
    "bindings",
    "core",
    "render",
    "record",
    "plugins",
    "sandbox",
    "midi",
    "devices",
    "nodes",
    "timeline",
    "dsp",
    "sfz",
    "graph",
    "files",
    "common",
    "platform",
]
RANK = {name: i for i, name in enumerate(ORDER)}
INCLUDE = re.compile(r'^\s*#\s*include\s*"((?:engine|bindings)/[^"]+)"')
SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp", ".inl"}


def folder_of(rel_path):
    """The layout folder of a repository-relative path, or None outside engine/ and bindings/."""
    parts = pathlib.PurePosixPath(rel_path).parts
    if not parts:
        return None
    if parts[0] == "bindings":
        return "bindings"
    if parts[0] == "engine" and len(parts) >= 3:
        return parts[1]
    return None


def check(root):
    problems = []
    for top in ("engine", "bindings"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            here = folder_of(rel)
            if here not in RANK:
                problems.append(f"{rel}: folder '{here}' is not in the layout order")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = folder_of(m.group(1))
                    if target not in RANK:
                        problems.append(f"{rel}:{number}: includes '{m.group(1)}' outside the "
                                        "layout order")
                    elif RANK[target] < RANK[here]:
                        problems.append(f"{rel}:{number}: {here} -> {target} "
                                        f"(includes {m.group(1)})")
    return problems


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"layout check: {len(problems)} upward include(s)", file=sys.stderr)
        return 1
    print("layout check: no upward includes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
