"""The layout check of the test command: it must fail on an upward include or an undefined
thread tag, and pass on a tree that keeps to the order."""
import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SPEC = importlib.util.spec_from_file_location("check_layout", ROOT / "scripts" / "check_layout.py")
check_layout = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(check_layout)

THREAD_H = """#pragma once
// Tags:
//   [audio]   the block thread
//   [control] a Python thread
"""


def make_tree(tmp_path, files):
    (tmp_path / "engine/platform").mkdir(parents=True)
    (tmp_path / "engine/platform/thread.h").write_text(THREAD_H)
    (tmp_path / "bindings").mkdir()
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return check_layout.check(tmp_path) + check_layout.check_tags(tmp_path)


@pytest.mark.parametrize(
    "files, expected",
    [
        # Downward includes, a sub-folder counting as its parent, bindings on top.
        ({"engine/nodes/a.h": '#include "engine/graph/executor/b.h"\n',
          "engine/graph/executor/b.h": '#include "engine/common/c.h"\n',
          "bindings/m.cpp": '#include "engine/core/e.h"\n'}, []),
        ({"engine/nodes/a.cpp": '#include "engine/plugins/p.h"\n'}, ["nodes -> plugins"]),
        ({"engine/graph/executor/x.cpp": '#include "engine/dsp/d.h"\n'}, ["graph -> dsp"]),
        ({"engine/core/e.h": '#include "bindings/module_body.h"\n'}, ["core -> bindings"]),
        ({"engine/nowhere/x.h": "\n"}, ["not in the layout order"]),
        ({"engine/dsp/d.h": "    // [audio, worker] Runs.\n    // [control] Sets.\n"}, []),
        ({"engine/dsp/d.h": "    // [node's thread] Runs.\n"}, ["thread tag"]),
        ({"engine/dsp/d.h": "// [any thread,\n// spanning] Runs.\n"}, ["thread tag"]),
    ],
    ids=["clean", "nodes-up", "graph-up", "bindings-up", "unknown-folder", "tags-ok",
         "adhoc-tag", "adhoc-tag-wrapped"],
)
def test_layout_check_finds_exactly_the_problems(tmp_path, files, expected):
    problems = make_tree(tmp_path, files)
    assert len(problems) == len(expected), problems
    for problem, text in zip(problems, expected):
        assert text in problem


def test_repository_passes_the_layout_check():
    assert check_layout.check(ROOT) + check_layout.check_tags(ROOT) == []
