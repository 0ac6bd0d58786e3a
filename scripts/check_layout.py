#!/usr/bin/python3
"""Fails when a source folder includes a folder above it in the layout order, or when an engine
header comment opens with a thread tag that engine/platform/thread.h does not define.

Every folder may include itself and the folders listed after it; a sub-folder (graph/executor,
plugins/abi, platform/sim, ...) counts as its top folder. tests/ and bench/ may include anything.
A comment line of the form `// [tag, tag, state]` must start with a defined tag; after it come
more tags or a free-text state. Prints each finding as path:line and exits 1 if there is one.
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
TAG_COMMENT = re.compile(r"^\s*//\s*\[([^\],]*)")
TAG_DEFINITION = re.compile(r"^//\s+\[([a-z]+)\]\s")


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


def defined_tags(root):
    """The tags listed in thread.h's header comment."""
    tags = set()
    with open(root / "engine/platform/thread.h", encoding="utf-8") as f:
        for line in f:
            m = TAG_DEFINITION.match(line)
            if m:
                tags.add(m.group(1))
    return tags


def check_tags(root):
    tags = defined_tags(root)
    if not tags:
        return ["engine/platform/thread.h: no thread tags defined"]
    problems = []
    for path in sorted((root / "engine").rglob("*.h")):
        rel = path.relative_to(root).as_posix()
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = TAG_COMMENT.match(line)
                if not m:
                    continue
                first = m.group(1).strip()
                if first not in tags:
                    problems.append(f"{rel}:{number}: thread tag '[{first}' is not one of "
                                    f"{sorted(tags)}")
    return problems


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    problems = check(root) + check_tags(root)
    for p in problems:
        print(p)
    if problems:
        print(f"layout check: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print("layout check: no upward includes, thread tags all defined")
    return 0


if __name__ == "__main__":
    sys.exit(main())
